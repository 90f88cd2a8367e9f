// Holding, parsing and running a script; variables; the result as one cursor over every
// command that selected something; cancellation; the caller's row filters.
#include "script/script_engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "script/ascii_no_case.h"
#include "db/change_logger.h"
#include "db/data_source.h"
#include "db/table_metadata.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/log_files.h"
#include "foundation/scanner.h"
#include "foundation/server_settings.h"
#include "foundation/stream_adapters.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "script/connection_fields.h"
#include "script/filters.h"
#include "script/script_command.h"
#include "script/script_error.h"
#include "script/script_text.h"
#include "script/table_fields.h"
#include "server/counters/counter_generator.h"
#include "server/pipeline/input.h"
#include "server/counters/nsu_server.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

namespace {

std::vector<std::string> SplitCommaText(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && static_cast<unsigned char>(item.back()) <= ' ') item.pop_back();
    size_t b = 0;
    while (b < item.size() && static_cast<unsigned char>(item[b]) <= ' ') ++b;
    if (b < item.size()) items.push_back(item.substr(b));
    start = comma + 1;
  }
  return items;
}

void RemoveTrailingComma(std::string& text) {
  if (!text.empty() && text.back() == ',') text.pop_back();
}

TqelCustomScriptEngine::TReferenceMaker& EngineReferenceMaker() {
  static TqelCustomScriptEngine::TReferenceMaker maker;
  return maker;
}

// The process-wide counter client and the lock held while it is asked.
std::mutex& CounterLock() {
  static std::mutex lock;
  return lock;
}
std::unique_ptr<TCounterGenerator>& CounterClient() {
  static std::unique_ptr<TCounterGenerator> client;
  return client;
}

// A server_filter condition compares a column with a literal: anything else could change
// the statement it is pasted into.
bool IsFilterComparison(std::string_view op) {
  return op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=";
}

}  // namespace

bool TNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
  });
}

// ---- Life ----------------------------------------------------------------------------------

TqelCustomScriptEngine::TqelCustomScriptEngine() {
  force_compatibility_ = TqelServerCfg::ForceCompatibility();
}

TqelCustomScriptEngine::~TqelCustomScriptEngine() { Shutdown(); }

HRESULT TqelCustomScriptEngine::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelData) {
    *object = static_cast<IqelData*>(this);
  } else if (iid == IID_IqelMaterializeToTable) {
    *object = static_cast<IqelMaterializeToTable*>(this);
  } else if (iid == IID_IqelReferenceable) {
    *object = static_cast<IqelReferenceable*>(this);
  } else if (iid == IID_IqelFieldLists) {
    *object = static_cast<IqelFieldLists*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

void TqelCustomScriptEngine::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  tid_ = -1;
  // Closing takes a command out of the list; work on a copy.
  TCommandList commands = commands_;
  for (auto& command : commands) command->Close();
  commands.clear();
  commands_.clear();
  statements_.clear();
  scanner_.reset();
  local_vars_.clear();
  filters_.reset();
  name_list_.clear();
  for (auto it = drop_at_end_.rbegin(); it != drop_at_end_.rend(); ++it) {
    try {
      ExecuteDirect(*it);
    } catch (const std::exception&) {
    }
  }
  drop_at_end_.clear();
  std::lock_guard lock(connection_mutex_);
  connection_.Reset();
}

void TqelCustomScriptEngine::RemoveCommand(TqelCommand* command) {
  statements_.erase(std::remove(statements_.begin(), statements_.end(), command),
                    statements_.end());
  auto it = std::find_if(commands_.begin(), commands_.end(),
                         [&](const ComPtr<TqelCommand>& c) { return c.Get() == command; });
  if (it != commands_.end()) {
    ComPtr<TqelCommand> hold = *it;  // released after the list no longer holds it
    commands_.erase(it);
  }
}

// ---- Settings --------------------------------------------------------------------------------

void TqelCustomScriptEngine::SetConnection(IqelConnection* connection) {
  {
    std::lock_guard lock(connection_mutex_);
    connection_ = connection;
  }
  table_substs_.reset();
  if (!connection) return;
  const std::string alias =
      ReadText([&](IqelString** r) { connection->GetDataSourceName(r); });
  if (alias.empty()) return;
  try {
    table_substs_ = SharedTableSubstitutions(alias);
  } catch (const std::exception& e) {
    WriteLog(1, std::string("TABLE_SUBSTS_ERROR:") + e.what());
  }
}

const THashMap& TqelCustomScriptEngine::TableSubstitutions() const {
  static const TTableSubstitutions* const kNone = new TTableSubstitutions();
  return (table_substs_ ? table_substs_.get() : kNone)->map;
}

void TqelCustomScriptEngine::SetDriverName(std::string_view name) { dialect_ = AnsiUpperCase(name); }

void TqelCustomScriptEngine::SetClientTags(std::string_view tags) {
  client_tags_ = tags;
  if (filters_) filters_->Clear();
  filter_tag_.clear();
  if (tags.empty()) {
    filters_.reset();
    user_group_.clear();  // a kept engine's next caller may have no group at all
    return;
  }
  TqelTagBag& bag = client_tag_scratch_;
  struct TEmptyAfterUse {
    TqelTagBag& bag;
    ~TEmptyAfterUse() { bag.Clear(); }
  } empty_after_use{bag};
  bag.LoadFromString(tags);
  const std::string_view filter = bag.TagView("castelwyne_data_filter");
  filter_tag_.assign(filter);
  if (!filter.empty()) {
    if (!filters_) filters_ = std::make_unique<TFilters>();
    TMemoryStream stream;
    stream.WriteBuffer(filter.data(), static_cast<int64_t>(filter.size()));
    stream.SetPosition(0);
    filters_->LoadFromStream(stream);
  }
  user_group_ = bag.TagView("castelwyne_c_grp");
}

void TqelCustomScriptEngine::SetMaterializeTable(const char* table) {
  materialize_table_ = TextArg(table);
  materialized_ = false;
}

void TqelCustomScriptEngine::GetMaterializeTable(IqelString** result) {
  PutQelString(materialize_table_, result);
}

TScriptClock& TqelCustomScriptEngine::RetryClock() const {
  return retry_clock_ ? *retry_clock_ : SystemScriptClock();
}

// ---- Running ---------------------------------------------------------------------------------

void TqelCustomScriptEngine::Cancel() {
  // The flag goes first: a statement that starts after this point meets it at its safe
  // point instead of running to its end.
  cancelled_.store(true);
  std::lock_guard lock(connection_mutex_);
  if (connection_) connection_->CancelRunningStatements();
}

void TqelCustomScriptEngine::BeginSavePoint(const std::string& name) {
  if (auto* logger = static_cast<TChangeLogger*>(change_logger_)) {
    logger->BeginSavePoint(name);
  } else if (connection_) {
    connection_->BeginSavePoint(name.c_str());
  }
}

void TqelCustomScriptEngine::RollBackToSavePoint(const std::string& name) {
  if (auto* logger = static_cast<TChangeLogger*>(change_logger_)) {
    logger->RollBackToSavePoint(name);
  } else if (connection_) {
    connection_->RollBackToSavePoint(name.c_str());
  }
}

void TqelCustomScriptEngine::CheckCancelled() const {
  if (cancelled_.load()) RaiseCancelled();
}

void TqelCustomScriptEngine::RunScript(std::string_view text) {
  for (auto& [key, handler] : std::vector(run_handlers_)) handler(*this, kRunHandlerBeforeRun);
  ForEachCommandSnapshot([](TqelCommand& command) { command.NotifyRerun(); });
  run_start_tick_ = platform::GetTickCount64();
  materialized_ = false;
  rows_served_ = 0;
  running_ = true;
  struct TRunningFlag {
    bool& flag;
    ~TRunningFlag() { flag = false; }
  } running_flag{running_};
  TScriptDepthGuard depth;
  try {
    CheckCancelled();
    bool parse = !parsed_ || text != last_text_ || !reuse_ ||
                 parsed_generation_ != TableFieldsGeneration();
    if (!parse) {
      ParseContext(context_scratch_);
      parse = context_scratch_ != parse_context_;
      // The caller's client tags came anew with this run; the input's server filter joins
      // them as the parse would have.
      if (!parse) LoadServerFilters();
    }
    ++run_count_;
    if (parse) {
      ++parse_count_;
      last_text_ = text;
      parsed_ = false;
      definition_ran_ = false;
      keep_for_calls_ = true;
      workstation_read_ = false;
      parsed_generation_ = TableFieldsGeneration();
      ParseScript(last_text_);
      // After the parse, which settles the dialect when nobody named it.
      ParseContext(parse_context_);
      parsed_ = true;
    }
    ReloadNameList();
    const bool workstation_read = workstation_read_;
    RunStatements();
    // A statement wrote the caller's workstation into the text it keeps, at its first run:
    // from now on the kept statements are this workstation's.
    if (workstation_read_ && !workstation_read) ParseContext(parse_context_);
    if (joined_mode) FirstJoined();
  } catch (const std::exception&) {
    // Once cancelled, the database's own report of the cancel is not what the client reads.
    if (cancelled_.load()) RaiseCancelled();
    throw;
  }
  RemoveTrailingComma(order_text_);
  RemoveTrailingComma(group_text_);
}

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

void TqelCustomScriptEngine::ReloadNameList() {
  name_list_.clear();
  if (!input_) return;
  const std::string names = ReadText([&](IqelString** r) { input_->GetNameList(r); });
  name_list_ = SplitCommaText(names);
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

void TqelCustomScriptEngine::LoadServerFilters() {
  if (!input_) return;
  ComPtr<IqelTagBag> tags = QueryAs<IqelTagBag>(input_.Get(), IID_IqelTagBag);
  if (!tags) return;
  const std::string value = ReadTag(tags.Get(), "server_filter");
  if (value.empty()) return;
  TScanner scanner;
  scanner.SetIdentChars("#_.|!");
  scanner.SetOperatorChars("$()*+,-/:;<=>@[]^{}");
  scanner.SetText(value);
  const TTokenList& tokens = scanner.Tokens();
  const int32_t count = tokens.Count();
  auto refuse = [&](const std::string& why) {
    throw EqelScriptError("Invalid server_filter \"" + value + "\": " + why);
  };
  auto is_comparison_char = [&](int32_t k) {
    if (k >= count) return false;
    const TScanToken& t = tokens.Get(k);
    if (t.kind != TTokenKind::kOperator && t.kind != TTokenKind::kComparison) return false;
    const std::string text = tokens.TextAt(k);
    return text.find_first_not_of("<>=") == std::string::npos;
  };
  for (int32_t i = 0; i < count;) {
    const TScanToken& name = tokens.Get(i);
    const std::string name_text = tokens.TextAt(i);
    if (name.kind != TTokenKind::kIdentifier || name_text.find('|') != std::string::npos) {
      refuse("\"" + name_text + "\" is no column name");
    }
    // "<", ">" and "=" are operator characters here: "<>" and ">=" come as adjacent pieces.
    int32_t k = i + 1;
    std::string op_text;
    while (is_comparison_char(k) &&
           (op_text.empty() || tokens.Get(k).start == tokens.Get(k - 1).start + tokens.Get(k - 1).length)) {
      op_text += tokens.TextAt(k);
      ++k;
    }
    if (!IsFilterComparison(op_text)) refuse("\"" + op_text + "\" is no comparison");
    if (k >= count) refuse("a condition is name, comparison and value");
    const TScanToken& val = tokens.Get(k);
    std::string literal;
    if (val.kind == TTokenKind::kString) {
      // Always a single-quoted SQL literal: a double-quoted value would name a column, and
      // dialects that turn double quotes into single ones would let its content out.
      literal = "'";
      for (char c : tokens.TextAt(k)) {
        literal += c;
        if (c == '\'') literal += '\'';
      }
      literal += "'";
    } else if (val.kind == TTokenKind::kInteger || val.kind == TTokenKind::kFloat) {
      literal = tokens.TextAt(k);
    } else {
      refuse("\"" + tokens.TextAt(k) + "\" is neither a quoted text nor a number");
    }
    i = k + 1;
    if (!filters_) filters_ = std::make_unique<TFilters>();
    filters_->Add(name_text, op_text + literal, true, "");
  }
}

void TqelCustomScriptEngine::RunStatements() {
  if (!parsed_) throw Exception("Can not run an empty command");
  materialized_ = false;
  result_field_count_ = 0;
  bool plain_select_seen = false;
  bool previous_each_then_next = false;
  // The list may grow while it runs (statements split off a command).
  for (size_t index = 0; index < statements_.size(); ++index) {
    TqelCommand* command = statements_[index];
    ComPtr<TqelCommand> hold(command);
    if (command->flags.block_member) continue;
    const bool run_here = !previous_each_then_next;
    if (run_here) {
      CheckCancelled();
      const bool last = index + 1 == statements_.size();
      if (!materialize_table_.empty() && last && !plain_select_seen) {
        command->Prepare();
        // A statement whose rows the table cannot take answers them in the result.
        if (!command->IsPlainSelect() || !MaterializeLastStatement(*command)) ExecuteWithRetry(*command);
      } else {
        ExecuteWithRetry(*command);
      }
      if (command->IsPlainSelect()) plain_select_seen = true;
      // The count covers exactly the statements the cursor serves (LocateField).
      if (command->ServesResult()) {
        result_field_count_ =
            static_cast<int16_t>(result_field_count_ + command->GetFieldCount());
      }
    }
    previous_each_then_next = command->flags.loop && command->flags.each_then_next;
  }
  // Crosstabs whose #PIVOT source came first, or that have none, start once all ran.
  StartCrosstabs();
}

bool TqelCustomScriptEngine::MaterializeLastStatement(TqelCommand& command) {
  const auto start = std::chrono::steady_clock::now();
  IqelConnection* connection = Connection();
  command.BindParameters(true);
  ComPtr<IqelTableMetadata> metadata;
  GetTableMetadata(materialize_table_, metadata);
  if (!metadata) return false;
  const bool direct = dialect_ == "MSSQL" && !connection->GetModified();
  auto copy_params = [&command](IqelQuery& target) {
    ComPtr<IqelParams> from;
    ComPtr<IqelParams> to;
    command.Query()->GetParams(from.Receive());
    target.GetParams(to.Receive());
    if (!from || !to) return;
    for (int32_t i = 0; i < from->GetCount() && i < to->GetCount(); ++i) {
      VarData value;
      from->GetValue(i, value.Out());
      to->SetValue(i, from->GetDataType(i), value.In());
    }
  };
  ComPtr<IqelFields> source_fields;
  command.Query()->GetFields(source_fields.Receive());
  // A back end that describes a statement's columns only once it ran (ODBC) learns them
  // from a run of the same statement that reads no row.
  ComPtr<IqelQuery> described;
  if (!source_fields || source_fields->GetCount() == 0) {
    const std::string prepared = ReadText([&](IqelString** r) { command.Query()->GetSQL(r); });
    connection->NewQuery(described.Receive());
    described->SetSQL(("select * from (" + prepared + ") tbl where 1=0").c_str());
    described->Prepare();
    copy_params(*described);
    described->Open();
    described->GetFields(source_fields.Receive());
  }
  std::string names;
  std::string items;
  const int32_t count = metadata->GetFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    ComPtr<IqelFieldMetadata> field;
    metadata->GetField(i, field.Receive());
    const std::string name = ReadText([&](IqelString** r) { field->GetName(r); });
    const int32_t at = source_fields ? source_fields->IndexOf(name.c_str()) : -1;
    if (at < 0) continue;
    std::string item = name;
    if (!direct && field->GetDataType() == 1 && field->GetSize() < source_fields->GetSize(at)) {
      item = SubstringSql(name, "1", std::to_string(field->GetSize())) + " AS " + name;
    }
    if (!names.empty()) {
      names += ",";
      items += ",";
    }
    names += name;
    items += item;
  }
  if (names.empty()) return false;
  std::string expanded = command.ExpandedText();
  std::string lower = expanded;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("order") != std::string::npos) {
    const size_t select = lower.find("select");
    if (select != std::string::npos) {
      expanded.insert(select + 7, " first 100000000 ");
      command.SetExpandedText(expanded);
    }
  }
  const std::string sql = command.TranslateStatement();
  ComPtr<IqelQuery> query;
  connection->NewQuery(query.Receive());
  WriteLog(1, "OPENING_INTO");
  if (direct) {
    try {
      connection->ExecuteDDL(("drop table " + materialize_table_).c_str());
    } catch (const std::exception&) {
    }
    try {
      query->SetSQL(("select " + items + " into " + materialize_table_ + " from (" + sql + ") tbl")
                        .c_str());
      query->Prepare();
      copy_params(*query);
      connection->CommitRetaining(false);
      query->ExecSQL();
    } catch (...) {
      connection->StartTransaction();
      throw;
    }
    connection->StartTransaction();
  } else {
    query->SetSQL(("insert into " + materialize_table_ + " (" + names + ")select " + items +
                   " from (" + sql + ") tbl")
                      .c_str());
    query->Prepare();
    copy_params(*query);
    query->ExecSQL();
  }
  const std::string query_sql = ReadText([&](IqelString** r) { query->GetSQL(r); });
  WriteLog(1, [&] {
    return "MATERIALIZE_TO_TABLE:" + query_sql + " TIME:" +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
  });
  materialized_ = true;
  return true;
}

void TqelCustomScriptEngine::ExecuteDirect(const std::string& sql) {
  IqelConnection* connection = Connection();
  if (!connection) throw EqelScriptError("No database connection for the script");
  connection->ExecuteDDL(sql.c_str());
}

void TqelCustomScriptEngine::GetTableMetadata(const std::string& table,
                                              ComPtr<IqelTableMetadata>& metadata) {
  metadata.Reset();
  if (IqelConnection* connection = Connection()) {
    metadata = GetCachedTableMetadata(connection, table, false);
  }
}

void TqelCustomScriptEngine::BufferOpenResults() {
  for (auto& command : TCommandList(commands_)) command->BufferOpenResult();
}

void TqelCustomScriptEngine::ClearLocalVars() { local_vars_.clear(); }

int32_t TqelCustomScriptEngine::GetTID() {
  if (tid_ == -1) {
    if (!OnTransactionIdSeed) {
      throw EqelScriptError(
          "TqelCustomScriptEngine.GetTID: Can not get a transaction ID, seed event not assigned");
    }
    OnTransactionIdSeed(*this, tid_);
  }
  return tid_;
}

// ---- Variables ---------------------------------------------------------------------------------

void TqelCustomScriptEngine::ResolveVariable(const std::string& name, Variant& value,
                                             int32_t& field_kind) {
  bool found = false;
  value = Variant();
  field_kind = 0;
  if (OnResolveVariable) OnResolveVariable(*this, name, found, field_kind, value);
  if (!found) {
    if (auto it = local_vars_.find(name); it != local_vars_.end()) {
      value = it->second.value;
      field_kind = it->second.field_kind;
      found = true;
    }
  }
  if (!found && input_) {
    if (input_->GetParamIndex(name.c_str()) >= 0) {
      VarData data;
      int32_t kind = 0;
      input_->GetParamTyped(name.c_str(), data.Out(), &kind);
      value = ToVariant(data.Raw());
      field_kind = kind;
      found = true;
    } else if (auto tags = QueryAs<IqelTagBag>(input_.Get(), IID_IqelTagBag)) {
      const int32_t count = tags->GetTagCount();
      for (int32_t i = 0; i < count; ++i) {
        const std::string tag = ReadText([&](IqelString** r) { tags->GetTagName(i, r); });
        if (EqualsNoCase(tag, name)) {
          value = Variant(ReadTag(tags.Get(), tag));
          field_kind = 1;
          found = true;
        }
      }
    }
  }
  if (!found) {
    if (TqelCommand* command = FindCommandByName(name)) {
      value = Variant::Interface(static_cast<IqelData*>(command));
      field_kind = 15;
      found = true;
    }
  }
  if (!found && name.size() >= 6 && EqualsNoCase(name.substr(0, 6), "QELSYS")) {
    value = Variant::Null();
    field_kind = 0;
    found = true;
  }
  if (!found) throw EqelScriptError("Can not find variable " + name);
  last_resolved_value_ = value;
  last_resolved_kind_ = field_kind;
}

void TqelCustomScriptEngine::GetVariable(const std::string& name, Variant& value) {
  int32_t kind = 0;
  ResolveVariable(name, value, kind);
}

int32_t TqelCustomScriptEngine::GetVariableKind(const std::string& name) {
  Variant value;
  int32_t kind = 0;
  ResolveVariable(name, value, kind);
  return kind;
}

void TqelCustomScriptEngine::SetVariable(const std::string& name, const Variant& value,
                                         int32_t field_kind) {
  TLocalVar& var = local_vars_[name];
  var.value = value;
  var.field_kind = static_cast<uint8_t>(field_kind != 0 ? field_kind : VarTypeToFieldType(value.Type()));
}

TqelCommand* TqelCustomScriptEngine::FindCommandByName(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (const auto& command : commands_) {
    if (EqualsNoCase(command->Name(), name)) return command.Get();
  }
  return nullptr;
}

void TqelCustomScriptEngine::AddNames(const std::string& names) {
  if (!input_) {
    for (std::string& n : SplitCommaText(names)) name_list_.push_back(std::move(n));
    return;
  }
  input_->AddToNameList(names.c_str());
  ReloadNameList();
}

// ---- Translation helpers --------------------------------------------------------------------

std::string TqelCustomScriptEngine::SubstringSql(const std::string& expression,
                                                 const std::string& start,
                                                 const std::string& length) const {
  if (dialect_ == "ORACLE") return "SUBSTR(" + expression + "," + start + "," + length + ")";
  if (dialect_ == "MSSQL") return "SUBSTRING(" + expression + "," + start + "," + length + ")";
  return "SUBSTRING(" + expression + " FROM " + start + " FOR " + length + ")";
}

void TqelCustomScriptEngine::NotifyTableAccess(const std::string& table) {
  IqelConnection* connection = Connection();
  if (!connection || !OnTableAccess) return;
  const std::string id = ReadText([&](IqelString** r) { connection->GetDatabaseGuid(r); });
  if (!id.empty()) OnTableAccess(id, table, false);
}

void TqelCustomScriptEngine::ReportWrittenTable(const std::string& table) {
  if (table.empty() || EqualsNoCase(table, "#replace") || table.find("TMP_") != std::string::npos)
    return;
  IqelConnection* connection = Connection();
  if (!connection || !OnTableAccess) return;
  const std::string id = ReadText([&](IqelString** r) { connection->GetDatabaseGuid(r); });
  if (!id.empty()) OnTableAccess(id, table, true);
}

void TqelCustomScriptEngine::DbLock(const std::string& name) {
  WriteLog(1, [&] { return "DBLOCK NAME=" + name; });
  Connection()->DbLock(name.c_str());
}

void TqelCustomScriptEngine::DbUnlock() {
  Connection()->DbUnlock();
  WriteLog(1, "DBUNLOCK");
}

void TqelCustomScriptEngine::AddRunHandler(void* key, TRunHandler handler) {
  run_handlers_.emplace_back(key, std::move(handler));
}

void TqelCustomScriptEngine::RemoveRunHandler(void* key) {
  auto it = std::find_if(run_handlers_.begin(), run_handlers_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it != run_handlers_.end()) run_handlers_.erase(it);
}

TqelCommand& TqelCustomScriptEngine::ParseSingleStatement(std::string_view script) {
  last_text_ = script;
  ParseScript(last_text_);
  parsed_ = true;
  if (statements_.empty()) {
    throw Exception(Ansi("Não é possível contruir View sem nenhum comando."));
  }
  if (statements_.size() > 1) {
    throw Exception(Ansi("Não é possível construir SQL para múltiplos comandos."));
  }
  statements_[0]->Prepare();
  return *statements_[0];
}

void TqelCustomScriptEngine::ExpandToSql(std::string_view script, std::string& sql) {
  last_text_ = script;
  ParseScript(last_text_);
  parsed_ = true;
  if (statements_.size() > 1) {
    throw Exception(Ansi("Não é possível construir SQL para múltiplos comandos"));
  }
  if (statements_.empty()) throw Exception(Ansi("Não é possível construir SQL sem nenhum comando"));
  statements_[0]->Prepare();
  std::vector<std::string> created;
  std::vector<std::string> dropped;
  sql = statements_[0]->TranslateStatement(&created, &dropped);
}

void TqelCustomScriptEngine::BuildViewSql(const std::string& view_name, std::string_view script,
                                          std::string& sql, std::vector<std::string>& dropped,
                                          std::vector<std::string>& created) {
  try {
    ClearSqlTranslationCache();
    TqelCommand& command = ParseSingleStatement(script);
    const std::string select = command.TranslateStatement(&created, &dropped);
    std::string names;
    for (const std::string& name : OutputColumnNames(select)) {
      if (!names.empty()) names += ",";
      names += name;
    }
    sql = "CREATE OR ALTER VIEW " + view_name + "(" + names + ") AS " + select;
  } catch (const Exception& e) {
    throw Exception("Erro montando view " + view_name + ":\r\n" + e.Message(), e.ClassName());
  }
}

void TqelCustomScriptEngine::BuildCheckSql(std::string& sql, std::string& rule,
                                           std::vector<std::string>& dropped,
                                           std::vector<std::string>& created,
                                           std::string_view script, std::string& message) {
  try {
    ClearSqlTranslationCache();
    TqelCommand& command = ParseSingleStatement(script);
    sql = command.TranslateStatement(&created, &dropped);
    rule = command.check_rule;
    message = command.check_message;
  } catch (const Exception& e) {
    throw Exception("Erro codificando #check :\r\n" + e.Message(), e.ClassName());
  }
}

int32_t TqelCustomScriptEngine::NextNsuCounterValue(const std::string& name, const std::string& key,
                                                    int32_t step) {
  std::lock_guard lock(CounterLock());
  std::unique_ptr<TCounterGenerator>& client = CounterClient();
  if (!client) {
    const std::string address = TqelServerCfg::ForceCounterAddress();
    std::string host = address;
    int32_t port = DefaultCounterPort();
    if (const size_t colon = address.find(':'); colon != std::string::npos) {
      host = address.substr(0, colon);
      try {
        port = std::stoi(address.substr(colon + 1));
      } catch (const std::exception&) {
      }
    }
    client = std::make_unique<TCounterGenerator>(port, host);
  }
  const int32_t value = client->NextCounterValue(name, key, step);
  if (value == -1) {
    WriteLog(0, "Error Get Counter");
    RaiseNoCounterValue(key);
  }
  return value;
}

// ---- Joined reading ---------------------------------------------------------------------------

std::string TqelCustomScriptEngine::JoinKeyText() {
  return join_master ? join_master->KeyText(join_key_fields) : std::string();
}

void TqelCustomScriptEngine::FirstJoined() {
  if (!join_master) return;
  const bool master_at_end = join_master->AtEnd();
  if (!master_at_end) join_master->match_state = 1;
  const std::string key = master_at_end ? std::string() : JoinKeyText();
  for (const auto& command : TCommandList(commands_)) {
    if (!command->flags.join_slave) continue;
    command->match_state = master_at_end ? 0 : command->LocateJoinKey(key);
  }
}

void TqelCustomScriptEngine::NextJoined() {
  if (!join_master) return;
  join_master->Next();
  const bool master_at_end = join_master->AtEnd();
  const std::string key = master_at_end ? std::string() : JoinKeyText();
  for (const auto& command : TCommandList(commands_)) {
    if (!command->flags.join_slave) continue;
    command->match_state = master_at_end ? 0 : command->LocateJoinKey(key);
  }
}

// ---- Result cursor ---------------------------------------------------------------------------

TqelCommand* TqelCustomScriptEngine::LocateField(int32_t index, int32_t& local_index) {
  if (index < 0) return nullptr;
  int32_t base = 0;
  for (TqelCommand* command : statements_) {
    if (!command->ServesResult()) continue;
    const int32_t count = command->GetFieldCount();
    if (index < base + count) {
      local_index = index - base;
      return command;
    }
    base += count;
  }
  return nullptr;
}

int32_t TqelCustomScriptEngine::GetFieldCount() { return result_field_count_; }

int32_t TqelCustomScriptEngine::GetFieldType(int32_t index) {
  int32_t local = 0;
  TqelCommand* command = LocateField(index, local);
  return command ? command->GetFieldType(local) : 0;
}

Variant TqelCustomScriptEngine::FieldValue(int32_t index) {
  int32_t local = 0;
  TqelCommand* command = LocateField(index, local);
  if (!command) return Variant();
  return command->FieldValue(local);
}

void TqelCustomScriptEngine::GetFieldValue(int32_t index, TqelVarData* result) {
  int32_t local = 0;
  TqelCommand* command = LocateField(index, local);
  if (command && command->OwnRowValue(local, result)) return;
  FromVariant(command ? command->FieldValue(local) : Variant()).CopyTo(result);
}

void TqelCustomScriptEngine::GetFieldValueAs(const std::string& name, VarType type,
                                             Variant& value) {
  const int32_t index = GetFieldIndex(name.c_str());
  if (index < 0) throw Exception("Field " + name + " not found in dataset");
  value = FieldValue(index);
  if (VarIsEmptyOrNull(value) || value.IsInterface()) return;
  switch (type) {
    case VarType::kString:
    case VarType::kOleStr:
      value = Variant(VarToText(value));
      break;
    case VarType::kInteger:
      value = Variant(VarToInteger(value));
      break;
    case VarType::kDouble:
      value = Variant(VarToDouble(value));
      break;
    case VarType::kBoolean:
      value = Variant(VarToBoolean(value));
      break;
    default:
      break;
  }
}

void TqelCustomScriptEngine::GetFieldAsString(const char* name, IqelString** result) {
  Variant value;
  GetFieldValueAs(std::string(TextArg(name)), VarType::kString, value);
  std::string text;
  if (value.IsInterface()) {
    // A stream field (either kind) gives its content; any other interface gives nothing.
    TqelRecordset::ReadStreamInterface(value.AsInterface(), text);
  } else if (!VarIsEmptyOrNull(value)) {
    text = value.IsString() ? value.AsString() : VarToText(value);
  }
  PutQelString(text, result);
}

void TqelCustomScriptEngine::First() {
  rows_served_ = 0;
  if (joined_mode) {
    FirstJoined();
    return;
  }
  for (TqelCommand* command : statements_) {
    if (!command->flags.hidden && !command->flags.loop && !command->flags.block_member) {
      command->First();
    }
  }
}

void TqelCustomScriptEngine::GetBookmark(IqelString** result) { PutQelString("", result); }

void TqelCustomScriptEngine::GotoBookmark(const char*) {
  throw Exception("Bookmarking is not supported");
}

std::string TqelCustomScriptEngine::FieldName(int32_t index) {
  int32_t local = 0;
  TqelCommand* command = LocateField(index, local);
  return command ? command->FieldName(local) : std::string();
}

int32_t TqelCustomScriptEngine::GetFieldIndex(const char* name) {
  int32_t base = 0;
  for (TqelCommand* command : statements_) {
    if (!command->ServesResult()) continue;
    const int32_t local = command->GetFieldIndex(name);
    if (local >= 0) return base + local;
    base += command->GetFieldCount();
  }
  return -1;
}

LongBool TqelCustomScriptEngine::GetEof() {
  if (joined_mode && join_master) return join_master->AtEnd() ? kLongTrue : kLongFalse;
  for (TqelCommand* command : statements_) {
    if (!command->ServesResult()) continue;
    if (!command->AtEnd()) return kLongFalse;
  }
  return kLongTrue;
}

void TqelCustomScriptEngine::Next() {
  if (statements_.empty()) return;
  CheckCancelled();
  running_ = true;
  struct TRunningFlag {
    bool& flag;
    ~TRunningFlag() { flag = false; }
  } running_flag{running_};
  if (GetEof() == kLongFalse) ++rows_served_;
  try {
    if (joined_mode) {
      NextJoined();
      return;
    }
    // A move may change the list: the statements are taken first, a short list without
    // the heap (this runs once per row served).
    constexpr std::size_t kInlineStatements = 8;
    const std::size_t count = statements_.size();
    if (count > kInlineStatements) {
      const std::vector<TqelCommand*> statements = statements_;
      for (TqelCommand* command : statements) {
        if (command->ServesResult()) command->Next();
      }
      return;
    }
    std::array<TqelCommand*, kInlineStatements> statements{};
    std::copy_n(statements_.begin(), count, statements.begin());
    for (std::size_t i = 0; i < count; ++i) {
      if (statements[i]->ServesResult()) statements[i]->Next();
    }
  } catch (const std::exception&) {
    if (cancelled_.load()) RaiseCancelled();
    throw;
  }
}

int32_t TqelCustomScriptEngine::GetFieldSize(int32_t index) {
  int32_t local = 0;
  TqelCommand* command = LocateField(index, local);
  return command ? command->GetFieldSize(local) : 0;
}

bool TqelCustomScriptEngine::IsRecordsetField(int32_t index) {
  int32_t local = 0;
  TqelCommand* command = LocateField(index, local);
  return command && command->IsRecordsetField(local);
}

void TqelCustomScriptEngine::CreateReference(IUnknown** result) {
  *result = nullptr;
  if (EngineReferenceMaker()) {
    EngineReferenceMaker()(*this, result);
    return;
  }
  ComPtr<IqelData> reference(new TqelReferencedScript(*this));
  *result = reference.Detach();
}

void TqelCustomScriptEngine::SetReferenceMaker(TReferenceMaker maker) {
  EngineReferenceMaker() = std::move(maker);
}

void TqelCustomScriptEngine::GetOrderFields(IqelString** result) {
  std::string text = order_text_;
  RemoveTrailingComma(text);
  PutQelString(text, result);
}

void TqelCustomScriptEngine::GetGroupFields(IqelString** result) {
  std::string text = group_text_;
  RemoveTrailingComma(text);
  PutQelString(text, result);
}

}  // namespace qel
