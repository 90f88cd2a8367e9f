// Parsing a script into its statements, and what decides whether a parse made for one call
// may serve the next: the call's context as the parse and the translations read it, and
// the state a kept engine forgets between calls.
#include "script/script_engine.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "foundation/ansi_case.h"
#include "recordset/recordset.h"
#include "recordset/var_data.h"
#include "script/connection_fields.h"
#include "script/filters.h"
#include "script/script_command.h"
#include "script/script_scanner.h"
#include "script/script_text.h"
#include "script/table_fields.h"
#include "server/pipeline/input.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

namespace {

void AppendDecimal(std::string& out, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

// Everything of a call that the parse and the translations read besides the text: the
// method, what they read of the client's tags (row filters, user group), the user and
// group (#USER, #USERGROUP), the workstation when the parse wrote it (#WSID), the filter
// names, the server filter, the parameters' names and kinds (typed bindings), the dialect
// and the options. The rest of the client's tags (its address, its session's workstation)
// changes with every caller and is read by the run alone.
void TqelCustomScriptEngine::ParseContext(std::string& context) {
  context.assign(name_);
  context += '\n';
  context += filter_tag_;
  context += '\n';
  context += user_group_;
  context += '\n';
  context += dialect_;
  context += OnTableAccess ? "\n1" : "\n0";
  context += force_compatibility_ ? '1' : '0';
  if (IqelInput* input = input_.Get()) {
    for (auto get : {&IqelInput::GetUserName, &IqelInput::GetUserGroup,
                     &IqelInput::GetWorkstationId, &IqelInput::GetNameList}) {
      context += '\n';
      if (get == &IqelInput::GetWorkstationId && !workstation_read_) continue;
      ComPtr<IqelString> text;
      (input->*get)(text.Receive());
      context += ToStringView(text.Get());
    }
    if (ComPtr<IqelTagBag> tags = QueryAs<IqelTagBag>(input, IID_IqelTagBag)) {
      context += '\n';
      ComPtr<IqelString> filter;
      tags->GetTag("server_filter", filter.Receive());
      context += ToStringView(filter.Get());
    }
    context += '\n';
    if (auto* request_input = dynamic_cast<TqelInput*>(input)) {
      const TqelRecordset& params = request_input->Params();
      for (int32_t i = 0; i < params.GetFieldCount(); ++i) {
        const TQELSymbolDef& def = params.GetFieldDef(i);
        context += def.Name();
        context += ' ';
        context += def.Format();
        AppendDecimal(context, def.Size());
        context += '.';
        AppendDecimal(context, def.Decimals());
        context += ',';
      }
    } else {
      // An input of another kind: its parameters by name and the kind of their values.
      const int32_t count = input->GetParamCount();
      for (int32_t i = 0; i < count; ++i) {
        const std::string name = ReadText([&](IqelString** r) { input->GetParamName(i, r); });
        VarData value;
        int32_t kind = 0;
        input->GetParamTyped(name.c_str(), value.Out(), &kind);
        context += name + ' ' + std::to_string(kind) + ',';
      }
    }
  }
}

bool TqelCustomScriptEngine::CanKeepStatements() const {
  if (!parsed_ || !reuse_ || !keep_for_calls_ || definition_ran_ || shut_down_ || running_ ||
      cancelled_.load())
    return false;
  if (!run_handlers_.empty() || !drop_at_end_.empty() || !materialize_table_.empty())
    return false;
  if (parsed_generation_ != TableFieldsGeneration()) return false;
  return std::all_of(commands_.begin(), commands_.end(),
                     [](const ComPtr<TqelCommand>& command) { return command->Keepable(); });
}

void TqelCustomScriptEngine::ForgetCall() {
  ForEachCommandSnapshot([](TqelCommand& command) { command.ForgetCall(); });
  tid_ = -1;
  input_.Reset();
  caller_ = nullptr;
  caller_callback_ = nullptr;
  change_logger_ = nullptr;
  OnDataChanged = nullptr;
  OnTransactionIdSeed = nullptr;
  OnTableAccess = nullptr;
  OnResolveVariable = nullptr;
  local_vars_.clear();
  name_list_.clear();
  last_resolved_value_ = Variant();
  last_resolved_kind_ = 0;
  rows_served_ = 0;
  if (filters_) filters_->Clear();
}

void TqelCustomScriptEngine::NoteDefinitionRan() {
  definition_ran_ = true;
  // The columns known of the tables, and every translation made from them, may be wrong
  // now, here and on every other connection.
  ClearSqlTranslationCache();
}

void TqelCustomScriptEngine::ParseScript(const std::string& text) {
  IqelConnection* connection = Connection();
  if (dialect_.empty() && connection) {
    dialect_ = AnsiUpperCase(ReadText([&](IqelString** r) { connection->GetDialect(r); }));
  }
  translator_options_.reset();
  if (connection) {
    TFilterOptionBits bits = 0;
    connection->GetFilterOptions(force_compatibility_, &bits);
    translator_options_ = ToTranslatorOptions(bits);
  }
  if (OnTableAccess) translator_options_.set(1);
  translator_options_.set(2);
  if (force_compatibility_) translator_options_.set(30);
  user_name_crc_ = 0;
  if (input_) {
    user_name_crc_ = ScriptTextCrc(
        AnsiUpperCase(ReadText([&](IqelString** r) { input_->GetUserName(r); })));
  }
  name_crc_ = ScriptTextCrc(AnsiUpperCase(name_));
  ResetRunState();
  order_text_.clear();
  group_text_.clear();
  PrepareScanner();
  LoadServerFilters();
  (void)text;
  SplitStatements();
}

void TqelCustomScriptEngine::ResetRunState() {
  name_list_.clear();
  joined_mode = false;
  join_master = nullptr;
  join_key_fields.clear();
  crosstab = TCrosstabState{};
  result_field_count_ = 0;
  last_resolved_value_ = Variant();
  last_resolved_kind_ = 0;
  for (auto& command : TCommandList(commands_)) command->Close();
  commands_.clear();
  statements_.clear();
  local_vars_.clear();
}

void TqelCustomScriptEngine::PrepareScanner() {
  // The scanner is made when first asked for (Scanner): a script whose split and
  // expansions are all kept never needs one.
  statements_.clear();
  if (scanner_) scanner_->ClearTokens();
}

TScriptScanner& TqelCustomScriptEngine::Scanner() {
  if (!scanner_) scanner_ = CreateScriptScanner();
  return *scanner_;
}

void TqelCustomScriptEngine::SplitStatements() {
  const std::shared_ptr<const std::vector<std::string>> pieces = SplitScriptStatements(last_text_);
  statements_.clear();
  statements_.reserve(std::max<size_t>(10, pieces->size()));
  for (const std::string& piece : *pieces) {
    TqelCommand* command = TqelCommand::Create(*this, -1);
    try {
      command->SetText(piece);
    } catch (...) {
      command->Close();
      throw;
    }
    statements_.push_back(command);
  }
  statement_count_ = static_cast<int32_t>(statements_.size());
}

std::unique_ptr<TTokenList> TqelCustomScriptEngine::TokenizeScript(std::string_view text,
                                                                   bool drop_comments) {
  CheckCancelled();
  std::unique_ptr<TTokenList> tokens = Scanner().Tokenize(text, drop_comments);
  CheckCancelled();
  return tokens;
}

}  // namespace qel
