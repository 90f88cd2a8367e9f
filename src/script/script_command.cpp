// One statement of a script: its preparation (expansion, kind), translation, binding,
// execution and the cursor over its result.
#include "script/script_command.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "db/change_logger.h"
#include "db/data_source.h"
#include "db/db_errors.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/component_interfaces.h"
#include "foundation/log_files.h"
#include "foundation/byte_stream.h"
#include "foundation/stream_adapters.h"
#include "foundation/trimmed.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "recordset/date_time.h"
#include "recordset/expression_parser.h"
#include "recordset/variant_convert.h"
#include "script/connection_fields.h"
#include "script/execute_retry.h"
#include "script/filters.h"
#include "script/macro_evaluator.h"
#include "script/method_call.h"
#include "script/recordset_copy.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "script/script_scanner.h"
#include "script/script_text.h"
#include "script/sql_translator.h"
#include "script/statement_parser.h"
#include "stream/ole_stream_adapter.h"

namespace qel {

namespace {

TqelCommand::TReferenceMaker& ReferenceMaker() {
  static TqelCommand::TReferenceMaker maker;
  return maker;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Characters that continue a word of the language (the scanner's identifier characters).
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '.' ||
         c == '!' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

std::string FromBlanks(const std::string& text) {
  const int32_t pos = SkipBlanksAndLineComments(1, text);
  return pos > static_cast<int32_t>(text.size()) ? std::string() : text.substr(pos - 1);
}

int32_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - since)
                                  .count());
}

// The back ends read a parameter name up to its first "."; a reference to a command's
// field (":command.field") goes to them in the quoted form :"command.field".
std::string QuoteDottedParameters(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  const size_t n = sql.size();
  auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
  };
  for (size_t i = 0; i < n;) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < n && sql[j] != c) ++j;
      j = std::min(j + 1, n);
      out.append(sql, i, j - i);
      i = j;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      out += "::";  // a cast, whose type may be qualified
      i += 2;
    } else if (c == ':' && i + 1 < n &&
               (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
      size_t j = i + 1;
      while (j < n && name_char(sql[j])) ++j;
      const std::string name = sql.substr(i + 1, j - i - 1);
      if (name.find('.') != std::string::npos) {
        out += ":\"" + name + "\"";
      } else {
        out += ":" + name;
      }
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> OutputColumnNames(std::string_view select) {
  std::unique_ptr<TScriptScanner> scanner = CreateScriptScanner();
  std::unique_ptr<TTokenList> tokens = scanner->Tokenize(select, true);
  const int32_t count = tokens->Count();
  auto is_op = [&](int32_t i, char c) {
    const TScanToken& t = tokens->Get(i);
    return t.kind == TTokenKind::kOperator && t.length == 1 &&
           tokens->Text()[static_cast<size_t>(t.start)] == c;
  };
  int32_t i = 0;
  while (i < count && !(tokens->Get(i).kind == TTokenKind::kKeyword &&
                        tokens->Get(i).keyword_id == kKwSqlSelect))
    ++i;
  std::vector<std::string> names;
  int32_t depth = 0;
  int32_t last = -1;
  auto take = [&] {
    if (last < 0) return;
    const TScanToken& t = tokens->Get(last);
    std::string name = tokens->TextAt(last);
    if (t.kind == TTokenKind::kString) {
      names.push_back(name);
    } else if (t.kind == TTokenKind::kIdentifier || t.kind == TTokenKind::kKeyword) {
      const size_t dot = name.find('.');
      names.push_back(dot == std::string::npos ? name : name.substr(dot + 1));
    } else {
      throw Exception(Ansi("Nome de campo inválido:") + name);
    }
    last = -1;
  };
  for (++i; i < count; ++i) {
    const TScanToken& t = tokens->Get(i);
    if (is_op(i, '(')) ++depth;
    if (is_op(i, ')')) --depth;
    if (depth == 0 && t.kind == TTokenKind::kKeyword && t.keyword_id == 94) break;  // FROM
    if (depth == 0 && is_op(i, ',')) {
      take();
      continue;
    }
    last = i;
  }
  take();
  return names;
}

// ---- Life and text -----------------------------------------------------------------------

TqelCommand::TqelCommand(TqelCustomScriptEngine& engine)
    : engine_(&engine), evaluator_(std::make_unique<TqelEvaluator>(*this)) {}

TqelCommand* TqelCommand::Create(TqelCustomScriptEngine& engine, int32_t position) {
  ComPtr<TqelCommand> command(new TqelCommand(engine));
  engine.CommandList().push_back(command);
  if (position >= 0) {
    auto& statements = engine.StatementList();
    const size_t at = std::min(static_cast<size_t>(position), statements.size());
    statements.insert(statements.begin() + static_cast<std::ptrdiff_t>(at), command.Get());
  }
  return command.Get();
}

TqelCommand::~TqelCommand() = default;

HRESULT TqelCommand::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelData) {
    *object = static_cast<IqelData*>(this);
  } else if (iid == IID_IqelReferenceable) {
    *object = static_cast<IqelReferenceable*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

void TqelCommand::SetText(std::string_view text) {
  if (text == text_ && !text_.empty()) return;
  text_ = text;
  expanded_text_.clear();
  prepared_ = false;
  sql_prepared_ = false;
  const TEachHeaderScan scan = PreScanEachHeader(text_);
  flags.loop = scan.loop;
  flags.each_then_next = scan.each_then_next;
}

void TqelCommand::Close() {
  if (closed_) return;
  ComPtr<TqelCommand> hold(this);
  // References still attached copy the rows before they go.
  try {
    NotifyRerun();
  } catch (const std::exception& e) {
    WriteLog(0, std::string("REFERENCE_COPY_ERROR:") + e.what());
  }
  closed_ = true;
  try {
    FlushBatch();
  } catch (const std::exception& e) {
    WriteLog(0, std::string("BATCH_FLUSH_ERROR:") + e.what());
  }
  RunDeferred();
  for (auto& nested : nested_commands_) nested->Close();
  nested_commands_.clear();
  block_commands_.clear();
  ReleaseCursor();
  cross_state_.reset();
  call_state_.reset();
  fields_.Reset();
  query_.Reset();
  batch_query_.Reset();
  if (engine_) {
    TqelCustomScriptEngine* engine = std::exchange(engine_, nullptr);
    engine->RemoveCommand(this);
  }
}

void TqelCommand::RunDeferred() {
  std::vector<std::string> deferred;
  deferred.swap(deferred_);
  if (!engine_) return;
  for (const std::string& sql : deferred) {
    try {
      engine_->ExecuteDirect(sql);
    } catch (const std::exception&) {
      // Dropping a temporary object that is already gone changes nothing.
    }
  }
}

void TqelCommand::ReleaseCursor() {
  result_cursor_.Reset();
  opened_ = false;
}

TqelCallState& TqelCommand::CallState() {
  if (!call_state_) call_state_ = std::make_unique<TqelCallState>();
  return *call_state_;
}

void TqelCommand::NotifyRerun() { change_handlers_.Notify(this, TChangeAction::kRerun); }

void TqelCommand::NotifyChange(const void* source) {
  change_handlers_.Notify(source, TChangeAction::kMove);
  for (auto& nested : nested_commands_) nested->NotifyChange(source);
}

void TqelCommand::Reset() {
  FlushBatch();
  for (TqelCommand* block : block_commands_) block->Close();
  block_commands_.clear();
  ReleaseCursor();
  cross_state_.reset();
  fields_.Reset();
  if (query_ && query_->GetActive()) query_->Close();
  prepared_ = false;
  sql_prepared_ = false;
  kind_ = kCmdEmpty;
  flags.loop = flags.each_then_next = flags.inline_loop_source = flags.block_condition = false;
  const TEachHeaderScan scan = PreScanEachHeader(text_);
  flags.loop = scan.loop;
  flags.each_then_next = scan.each_then_next;
}

void TqelCommand::FlushBatch() {
  struct TEndBatch {
    TqelCommand& command;
    ~TEndBatch() {
      command.batching_ = command.flushing_ = command.batch_requested_ = false;
      command.queued_.clear();
      command.rows_queued_ = 0;
    }
  };
  if (!batching_ || rows_queued_ == 0) {
    TEndBatch end{*this};
    return;
  }
  TEndBatch end{*this};
  flushing_ = true;
  Execute();
}

void TqelCommand::BufferOpenResult() {
  sql_prepared_ = false;
  if (kind_ != kCmdSelect || result_cursor_ || !query_ || !query_->GetActive() || query_->Eof())
    return;
  query_->Materialize(result_cursor_.Receive());
}

bool TqelCommand::Keepable() const {
  return !closed_ && deferred_.empty() && rows_queued_ == 0 && !batching_ && !flushing_ &&
         change_handlers_.Empty();
}

void TqelCommand::ForgetCall() {
  ReleaseCursor();
  // The queries go back to the connection, whose own cache keeps them prepared under its
  // rules (emptied by its definition statements, its reconnects and its checks).
  fields_.Reset();
  query_.Reset();
  batch_query_.Reset();
  sql_prepared_ = false;
  call_state_.reset();
  condition_ = false;
}

// The statement goes with its translation; the next bind translates and prepares anew.
void TqelCommand::PrepareAgain() {
  prepared_again_ = true;
  ForgetCall();
  kept_translation_.reset();
  prepared_sql_.clear();
}

void TqelCommand::RunNested() {
  if (AtEnd()) return;
  for (auto& nested : nested_commands_) ExecuteWithRetry(*nested);
}

// ---- Preparing ---------------------------------------------------------------------------

void TqelCommand::Classify() {
  if (flags.block_condition) {
    kind_ = kCmdCondition;
    return;
  }
  const std::string text = Trimmed(expanded_text_);
  struct Word {
    const char* word;
    uint8_t kind;
  };
  static const Word kWords[] = {{"COMMIT", kCmdCommit},   {"SELECT", kCmdSelect},
                                {"WITH", kCmdSelect},     {"UPDATE", kCmdUpdate},
                                {"INSERT", kCmdInsert},   {"DELETE", kCmdDelete},
                                {"EXEC", kCmdExec},       {"CREATE", kCmdDefinition},
                                {"DROP", kCmdDefinition}, {"ALTER", kCmdDefinition},
                                {"DESCRIBE", kCmdDescribe},  {"#CALL", kCmdCall}};
  if (text.empty()) {
    kind_ = kCmdEmpty;
    return;
  }
  for (const Word& w : kWords) {
    const size_t length = std::strlen(w.word);
    if (StartsWithNoCase(text, w.word) && (length == text.size() || !IsWordChar(text[length]) ||
                                           w.word[length - 1] == ' ')) {
      kind_ = w.kind;
      return;
    }
  }
  kind_ = kCmdRecordset;
}

void TqelCommand::Prepare() {
  if (prepared_) return;
  engine_->CheckCancelled();
  return_list_.clear();
  ReleaseCursor();
  for (TqelCommand* block : block_commands_) {
    auto& statements = engine_->StatementList();
    statements.erase(std::remove(statements.begin(), statements.end(), block), statements.end());
    block->Close();
  }
  block_commands_.clear();
  options.cacheable = true;
  reads_loop_row = depends_on_loop_row = false;
  cross = TCrosstabDeclarations{};

  TScriptDepthGuard depth;
  flags.stop_expanding = false;  // set again when this expansion splits the text
  std::string expanded = evaluator_->ExpandText(text_);
  if (!flags.stop_expanding) expanded_text_ = FromBlanks(expanded);
  prepared_ = true;
  if (kind_ == kCmdEmpty) {
    Classify();
    if (kind_ == kCmdRecordset) name_ = AliasOf(expanded_text_);
  }
  if (!name_.empty()) {
    for (const auto& other : engine_->CommandList()) {
      if (other.Get() != this && SameNoCase(other->Name(), name_)) {
        throw EqelScriptError("Duplicate variable name " + name_ + " found.");
      }
    }
  }
  for (auto& nested : nested_commands_) {
    try {
      nested->Prepare();
    } catch (const std::exception& e) {
      WriteLog(1, std::string("ROWSET_PREPARE_ERROR:") + e.what());
    }
  }
}

bool TqelCommand::IsPlainSelect() const {
  return kind_ == kCmdSelect && !flags.loop && !options.is_private && !flags.block_member &&
         !flags.pivot_source && !flags.crosstab && nested_commands_.empty();
}

struct TqelCommand::TCommandTranslation {
  ComPtr<IqelConnection> connection;  // held: its address names no other connection
  uint64_t generation = 0;
  TTranslatorOptions options;
  std::string dialect;
  std::string group;
  std::vector<std::string> names;
  bool substituting = false;
  std::string substitutions;
  std::string expanded_text;
  std::string sql;
  std::vector<std::string> tables;  // as the translation heard them, in order
};

TTranslatorOptions TqelCommand::EffectiveTranslatorOptions() const {
  TTranslatorOptions translator_options = engine_->TranslatorOptions();
  if (options.no_filter_all) translator_options.set(14);
  if (options.no_protect) translator_options.set(15);
  if (options.safe_sub_aggregates) translator_options.reset(11);
  return translator_options;
}

// The kept translation when nothing it was made under has changed; its tables are heard
// again, as a translation would tell them.
const std::string* TqelCommand::ReuseTranslation() {
  if (!kept_translation_) return nullptr;
  const TCommandTranslation& kept = *kept_translation_;
  TqelCustomScriptEngine& engine = *engine_;
  if (engine.Filters() != nullptr && engine.Filters()->Count() > 0) return nullptr;
  const bool substituting = engine.TableSubstitutions().Count() > 0;
  if (kept.generation != TableFieldsGeneration() || kept.connection.Get() != engine.Connection() ||
      kept.expanded_text != expanded_text_ || kept.options != EffectiveTranslatorOptions() ||
      kept.dialect != engine.DriverName() || kept.group != engine.UserGroup() ||
      kept.names != engine.NameList() || kept.substituting != substituting)
    return nullptr;
  if (substituting &&
      (!engine.SharedSubstitutions() || engine.SharedSubstitutions()->text != kept.substitutions))
    return nullptr;
  for (const std::string& table : kept.tables) {
    engine.NotifyTableAccess(table);
    if (kind_ == kCmdInsert || kind_ == kCmdUpdate || kind_ == kCmdDelete) target_table_ = table;
  }
  engine.CountReusedTranslation();
  return &kept.sql;
}

// Translates, and keeps the result when the same inputs always give it: no row filters,
// no names of the command's own, nothing created or dropped for it.
std::string TqelCommand::TranslateAndKeep() {
  kept_translation_.reset();
  TqelCustomScriptEngine& engine = *engine_;
  auto candidate = std::make_unique<TCommandTranslation>();
  candidate->generation = TableFieldsGeneration();  // before: a clear meanwhile retires it
  const size_t deferred_before = deferred_.size();
  struct THearing {
    std::vector<std::string>*& heard;
    ~THearing() { heard = nullptr; }
  } hearing{heard_tables_};
  heard_tables_ = &candidate->tables;
  std::string sql = TranslateStatement();
  heard_tables_ = nullptr;
  const bool filtered = engine.Filters() != nullptr && engine.Filters()->Count() > 0;
  if (filtered) filtered_tables_.swap(candidate->tables);
  const bool keep = translation_repeatable_ && deferred_.size() == deferred_before &&
                    options.no_filter_names.empty() && engine.Connection() != nullptr &&
                    !filtered;
  if (!keep) return sql;
  candidate->connection = engine.Connection();
  candidate->options = EffectiveTranslatorOptions();
  candidate->dialect = engine.DriverName();
  candidate->group = engine.UserGroup();
  candidate->names = engine.NameList();
  candidate->substituting = engine.TableSubstitutions().Count() > 0;
  if (candidate->substituting) {
    if (!engine.SharedSubstitutions()) return sql;
    candidate->substitutions = engine.SharedSubstitutions()->text;
  }
  candidate->expanded_text = expanded_text_;
  candidate->sql = sql;
  kept_translation_ = std::move(candidate);
  return sql;
}

std::string TqelCommand::TranslateStatement(std::vector<std::string>* created,
                                            std::vector<std::string>* dropped) {
  TqelCustomScriptEngine& engine = *engine_;
  TFilterParams params;
  params.filters = engine.Filters();
  params.names = engine.NameList();
  if (!options.no_filter_names.empty()) {
    if (params.names.empty()) {
      params.names = options.no_filter_names;
    } else {
      std::vector<std::string> merged = options.no_filter_names;
      for (const std::string& n : params.names) {
        if (std::none_of(merged.begin(), merged.end(),
                         [&](const std::string& m) { return SameNoCase(m, n); }))
          merged.push_back(n);
      }
      params.names = std::move(merged);
    }
  }
  params.sql = expanded_text_;
  params.options = EffectiveTranslatorOptions();
  // Captures one pointer: the handler lives inside the function object, not on the heap.
  params.on_table_access = [this](const std::string& table) {
    if (heard_tables_ != nullptr) heard_tables_->push_back(table);
    engine_->NotifyTableAccess(table);
    if (kind_ == kCmdInsert || kind_ == kCmdUpdate || kind_ == kCmdDelete) target_table_ = table;
  };
  if (engine.Connection()) params.table_fields = TableFieldsOfConnection(engine.Connection());
  params.group = engine.UserGroup();
  std::vector<std::string> first;
  params.created_objects = created ? created : &first;
  params.dropped_objects = dropped ? dropped : &deferred_;
  params.substitutions = &engine.TableSubstitutions();
  if (engine.SharedSubstitutions()) params.substitutions_text = &engine.SharedSubstitutions()->text;
  std::string sql;
  translation_repeatable_ = false;
  try {
    TranslateSql(params, sql);
  } catch (const std::exception& e) {
    WriteLog(0, std::string("SQL_LAYERC_ERROR:") + e.what() + " SQL:" + expanded_text_);
    throw;
  }
  translation_repeatable_ = params.repeatable && first.empty();
  const std::string& dialect = engine.DriverName();
  if (dialect == "DB2" || dialect == "POSTGRESQL" || dialect == "POSTGRES" || dialect == "MSSQL") {
    sql = SingleQuotedLiterals(sql);
  }
  sql = QuoteDottedParameters(sql);
  if (!created) {
    for (const std::string& statement : first) engine.ExecuteDirect(statement);
  }
  return sql;
}

bool TqelCommand::BindParameters(bool bind) {
  TqelCustomScriptEngine& engine = *engine_;
  IqelConnection* connection = engine.Connection();
  if (!connection) throw EqelScriptError("No database connection for the script");
  if (!sql_prepared_) {
    RunDeferred();
    const std::string* kept = ReuseTranslation();
    std::string translated;
    if (kept == nullptr) translated = TranslateAndKeep();
    const std::string& sql = kept != nullptr ? *kept : translated;
    if (query_ && prepared_sql_ == sql && query_->GetPrepared()) {
      WriteLog(5, [&] { return "SQL_PREPARE REUSING " + sql; });
    } else {
      const auto start = std::chrono::steady_clock::now();
      if (IsLogLevelEnabled(5)) {
        WriteLog(5, "SQL_PREPARE TRANSACTION_ID:" +
                        std::to_string(connection->GetTransactionId()) + " " + sql);
      }
      fields_.Reset();
      query_.Reset();
      connection->PrepareQuery(sql.c_str(), query_.Receive());
      query_->Prepare();
      WriteLog(5, [&] { return "PREPARED TIME:" + std::to_string(ElapsedMs(start)); });
    }
    prepared_sql_ = sql;
    query_->SetCacheable(options.cacheable);
    sql_prepared_ = true;
  }
  batching_ = (batch_requested_ || flushing_) && SetUpBatch();
  if (!bind) return true;
  if (!flushing_) {
    for (TReturnEntry& entry : return_list_) {
      entry.value = TqelCustomScriptEngine::NextNsuCounterValue(
          engine.Alias(), ExpressionOf(entry.text), 1);
    }
  }
  ComPtr<IqelParams> params;
  query_->GetParams(params.Receive());
  if (batching_ && !flushing_) {
    if (!QueueBatchRow(*params)) return false;
  }
  if (batching_) {
    PrepareBatchStatement(*params);
    return true;
  }
  BindValues();
  return true;
}

bool TqelCommand::SetUpBatch() {
  if (flushing_) {
    // The queued rows were taken under the same conditions; they all go now.
    rows_per_batch_ = rows_queued_;
    return true;
  }
  ComPtr<IqelParams> params;
  query_->GetParams(params.Receive());
  const int32_t count = params ? params->GetCount() : 0;
  rows_per_batch_ = count > 0 ? std::min(40, 2099 / count) : 1;
  IqelConnection* connection = engine_->Connection();
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    names.push_back(ReadText([&](IqelString** r) { params->GetName(i, r); }));
  }
  const bool allowed = kind_ == kCmdInsert && !depends_on_loop_row && !flags.loop &&
                       (connection->GetCapabilities() & kCapabilityBatchParams) != 0 &&
                       (!engine_->ChangeLogger() || (options.replication & 4) != 0) &&
                       count > 0 && !BatchInsertSql(prepared_sql_, names, 2).empty();
  if (!allowed) batch_requested_ = false;
  return allowed;
}

// Resolves the row's parameter values into the queue; true once the batch is full.
bool TqelCommand::QueueBatchRow(IqelParams& params) {
  std::vector<TQueuedValue> row;
  const int32_t count = params.GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = ReadText([&](IqelString** r) { params.GetName(i, r); });
    TQueuedValue queued;
    try {
      int32_t source = 0;
      queued.value = ResolveName(name, false, queued.field_kind, source);
    } catch (const ENullParameter&) {
      throw;
    } catch (const std::exception& e) {
      throw EqelScriptError("Error evaluating parameter " + name + ":" + e.what());
    }
    row.push_back(std::move(queued));
  }
  queued_.push_back(std::move(row));
  ++rows_queued_;
  return rows_queued_ >= rows_per_batch_;
}

// Sets the queued rows as the parameters of the statement that sends them: the statement
// itself for one row, else a multi-row statement made once per row count.
void TqelCommand::PrepareBatchStatement(IqelParams& params) {
  const int32_t count = params.GetCount();
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    names.push_back(ReadText([&](IqelString** r) { params.GetName(i, r); }));
  }
  const int32_t rows = static_cast<int32_t>(queued_.size());
  if (rows <= 1) {
    batch_query_.Reset();
    batch_sql_.clear();
    for (int32_t i = 0; i < count && rows == 1; ++i) {
      const TQueuedValue& q = queued_[0][static_cast<size_t>(i)];
      SetParamValue(params, i, names[static_cast<size_t>(i)], q.value, q.field_kind);
    }
    return;
  }
  if (!batch_query_ || batch_query_rows_ != rows) {
    batch_sql_ = BatchInsertSql(prepared_sql_, names, rows);
    batch_query_.Reset();
    engine_->Connection()->PrepareQuery(batch_sql_.c_str(), batch_query_.Receive());
    batch_query_->Prepare();
    batch_query_->SetCacheable(false);
    batch_query_rows_ = rows;
  }
  ComPtr<IqelParams> batch_params;
  batch_query_->GetParams(batch_params.Receive());
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t i = 0; i < count; ++i) {
      const std::string renamed = names[static_cast<size_t>(i)] + "_" + std::to_string(r);
      const int32_t at = batch_params->IndexOf(renamed.c_str());
      if (at < 0) continue;
      const TQueuedValue& q = queued_[static_cast<size_t>(r)][static_cast<size_t>(i)];
      SetParamValue(*batch_params, at, renamed, q.value, q.field_kind);
    }
  }
}

void TqelCommand::BindValues() {
  ComPtr<IqelParams> params;
  query_->GetParams(params.Receive());
  if (!params) return;
  if (kind_ != kCmdInsert && kind_ != kCmdUpdate && kind_ != kCmdDelete &&
      kind_ != kCmdDefinition) {
    query_->Reserved2();
  }
  const int32_t count = params->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = ReadText([&](IqelString** r) { params->GetName(i, r); });
    Variant value;
    int32_t field_kind = 0;
    try {
      int32_t source = 0;
      value = ResolveName(name, false, field_kind, source);
    } catch (const ENullParameter&) {
      throw;
    } catch (const std::exception& e) {
      throw EqelScriptError("Error evaluating parameter " + name + ":" + e.what());
    }
    SetParamValue(*params, i, name, value, field_kind);
  }
}

void TqelCommand::SetParamValue(IqelParams& params, int32_t index, const std::string& name,
                                const Variant& value, int32_t field_kind) {
  if (field_kind == 0) field_kind = VarTypeToFieldType(value.Type());
  WriteLog(5, [&] {
    return "PREPARE_VALUE " + name + "=" +
           (value.IsInterface() ? std::string(" (interface)") : VarToText(value).substr(0, 100));
  });
  if (engine_->DriverName() == "MSSQL" && field_kind == 10) field_kind = 11;
  const bool text_kind = field_kind == 1 || field_kind == 24;
  if (VarIsEmptyOrNull(value) || (!text_kind && value.IsString() && value.AsString().empty())) {
    const int32_t null_kind = (field_kind == 0 || field_kind == 5) ? 1 : field_kind;
    const VarData null_value = VarData::Null();
    params.SetValue(index, null_kind, null_value.In());
  } else {
    const VarData data = FromVariant(value);
    params.SetValue(index, field_kind, data.In());
  }
}

bool TqelCommand::ShouldRun(bool bind) {
  Prepare();
  if (TrimmedView(expanded_text_).empty()) return false;
  switch (kind_) {
    case kCmdRecordset:
    case kCmdCall:
    case kCmdDescribe:
    case kCmdCommit:
    case kCmdCondition:
      return true;
    default:
      break;
  }
  try {
    engine_->CheckCancelled();
    const bool ready = BindParameters(bind);
    engine_->CheckCancelled();
    return ready;
  } catch (const ENullParameter&) {
    return false;
  } catch (const std::exception&) {
    if (options.trap_errors && !engine_->Cancelled()) return false;
    throw;
  }
}

// ---- Running -----------------------------------------------------------------------------

int32_t TqelCommand::Execute() {
  TqelCustomScriptEngine& engine = *engine_;
  engine.CheckCancelled();
  const auto start = std::chrono::steady_clock::now();
  if (!flushing_) {
    if (kind_ == kCmdSelect) {
      // The rows under handed-out references are about to be replaced.
      if (opened_ || result_cursor_) NotifyRerun();
      ReleaseCursor();
      cross_state_.reset();
    }
    if (depends_on_loop_row) Reset();
  }
  prepared_again_ = false;
  if (!ShouldRun(true)) return 0;
  IqelConnection* connection = engine.Connection();
  switch (kind_) {
    case kCmdSelect:
      try {
        OpenQuery(start);
      } catch (const std::exception& e) {
        if (!PrepareAgainAfterSchemaChange(e)) throw;
        OpenQuery(start);
      }
      if (!prepared_again_ && ResultShowsChangedTable()) {
        PrepareAgain();
        if (!ShouldRun(true)) return 0;
        OpenQuery(start);
      }
      break;
    case kCmdRecordset:
      OpenRecordsetVariable();
      break;
    case kCmdCommit:
      // Through the change logger when there is one, so that the records of what is
      // committed are published with it.
      if (auto* logger = engine.ChangeLogger()) {
        if (logger->InTransaction()) logger->CommitRetaining();
        logger->StartTransaction();
      } else if (connection->InTransaction()) {
        connection->CommitRetaining(false);
        connection->StartTransaction();
      }
      break;
    case kCmdCondition:
      condition_ = EvaluateCondition();
      break;
    case kCmdCall:
      ExecuteCallCommand(*this);
      break;
    case kCmdDescribe:
      ExecuteDescribeCommand(*this);
      break;
    case kCmdInsert:
    case kCmdUpdate:
    case kCmdDelete:
    case kCmdDefinition:
    case kCmdExec: {
      int32_t outcome = 0;
      try {
        outcome = ExecuteChange(start);
      } catch (const std::exception& e) {
        if (!PrepareAgainAfterSchemaChange(e)) throw;
        outcome = ExecuteChange(start);
      }
      if (outcome == 1) return 1;
      break;
    }
    default:
      break;
  }
  if (!check_rule.empty()) {
    bool holds = false;
    try {
      holds = TestCheckRule();
    } catch (const std::exception& e) {
      throw Exception(Ansi("Erro resolvendo #check() ") + check_rule + ":" + e.what());
    }
    if (holds) throw EValidationError(CheckMessageText());
  }
  RunBodies();
  RunNested();
  if (flags.join_slave && kind_ == kCmdSelect) BuildJoinIndex();
  // A #PIVOT source that ran gives the crosstabs that ran before it their columns; a
  // crosstab after its source starts at once.
  if (flags.pivot_source) engine.StartCrosstabs();
  if (flags.crosstab && kind_ == kCmdSelect && engine.crosstab.source != nullptr &&
      !engine.crosstab.loading) {
    StartCrosstab();
  }
  return 0;
}

// Opens the statement; while #MAKELIST asks for more values the command is expanded and
// bound again for the next slice, and the rows of every slice are gathered in one
// recordset.
void TqelCommand::OpenQuery(std::chrono::steady_clock::time_point start) {
  TqelCustomScriptEngine& engine = *engine_;
  IqelConnection* connection = engine.Connection();
  ComPtr<IqelWriteData> gathered;
  for (;;) {
    engine.CheckCancelled();
    WriteLog(5, "OPENING");
    if (query_->GetActive()) query_->Close();
    query_->Open();
    engine.CheckCancelled();
    fields_.Reset();
    query_->GetFields(fields_.Receive());
    opened_ = true;
    rows_read_ = 0;
    WriteLog(5, [&] {
      return std::string(query_->Eof() ? "RESULT_EOF TIME:" : "RESULT_NOT_EOF TIME:") +
             std::to_string(ElapsedMs(start));
    });
    const bool slices = options.more_values || gathered;
    if (slices) {
      ComPtr<IqelData> rows;
      query_->Materialize(rows.Receive());
      if (!gathered) {
        ComPtr<IqelData> copy = CopyDataToRecordset(*rows);
        gathered = QueryAs<IqelWriteData>(copy.Get(), IID_IqelWriteData);
      } else {
        gathered->AppendData(rows.Get());
      }
    } else if (options.fetch_all || flags.join_slave || flags.crosstab ||
               (connection->GetCapabilities() & 2) != 0) {
      query_->Materialize(result_cursor_.Receive());
      if (result_cursor_) result_cursor_->First();
    }
    if (!options.more_values) break;
    options.more_values = false;
    query_->Close();
    prepared_ = false;
    sql_prepared_ = false;
    Prepare();
    BindParameters(true);
  }
  if (gathered) {
    result_cursor_ = ComPtr<IqelData>(static_cast<IqelData*>(gathered.Get()));
    result_cursor_->First();
  }
}

void TqelCommand::OpenRecordsetVariable() {
  int32_t field_kind = 0;
  int32_t source = 0;
  const std::string expression = ExpressionOf(expanded_text_);
  const Variant value = ResolveName(expression, false, field_kind, source);
  IUnknown* unknown = value.AsInterface();
  if (!unknown) {
    throw EqelScriptError(
        Ansi("Não foi possível identificar o tipo de comando, use somente "
             "SELECT,INSERT,UPDATE,DELETE ou um campo RECORDSET"));
  }
  ComPtr<IqelData> data = QueryAs<IqelData>(unknown, IID_IqelData);
  if (data && data.Get() == static_cast<IqelData*>(this)) {
    throw Exception("Variable " + name_ + " not found");
  }
  if (!data) {
    // Another object (a stream): it becomes the caller's input data of that name.
    if (IqelInput* input = engine_->Input()) {
      ComPtr<IqelWriteData> target;
      input->GetParamData(expression.c_str(), target.Receive());
      if (target) {
        if (const auto stream = QueryAs<IStream>(unknown, IID_IStream)) {
          target->LoadFromStream(unknown);
        } else {
          target->Clear();
        }
      }
    }
    return;
  }
  result_cursor_ = data;
  result_cursor_->First();
}

// Kinds 2, 3, 4, 8 and 11: 1 when a duplicate generated key asks for another try.
int32_t TqelCommand::ExecuteChange(std::chrono::steady_clock::time_point start) {
  TqelCustomScriptEngine& engine = *engine_;
  engine.CheckCancelled();
  if (engine.OnDataChanged && !target_table_.empty()) engine.OnDataChanged(target_table_);
  IqelQuery* statement = batching_ && batch_query_ ? batch_query_.Get() : query_.Get();
  const std::string& sql = batching_ && batch_query_ ? batch_sql_ : prepared_sql_;
  const std::string at_sql = batching_ && batch_query_ ? " at SQL_BATCH: " : " at SQL: ";
  auto* logger = engine.ChangeLogger();
  std::optional<TChangeLogger::TRecordMark> logged_from;
  try {
    if (logger && (kind_ == kCmdUpdate || kind_ == kCmdDelete)) {
      try {
        logged_from = logger->RecordMark();
        LogChange(*logger, statement, sql);
      } catch (const std::exception& e) {
        // The database's own failure (its connection went away, a table changed) is told
        // as it is.
        if (IsConnectionLostError(e) || IsSchemaChangeError(e)) throw;
        throw Exception(std::string("Error in replication engine:") + e.what());
      }
      engine.CheckCancelled();
    }
    WriteLog(5, "EXECUTING_SQL");
    if (kind_ == kCmdDefinition) {
      engine.ExecuteDirect(expanded_text_);
      engine.NoteDefinitionRan();
    } else {
      statement->ExecSQL();
      // A delete or an update that found no row changed nothing: nothing to publish.
      if (logged_from && statement->RowsAffected() == 0) logger->DropRecordsAfter(*logged_from);
    }
    if (logger && kind_ == kCmdInsert) {
      engine.CheckCancelled();
      LogChange(*logger, statement, sql);
    }
  } catch (const EKeyViolation& e) {
    if (engine.Cancelled()) RaiseCancelled();
    if (options.trap_errors) {
      WriteLog(0, std::string("EXEC_SQL_TRAPPED_ERROR:") + e.what());
      return 0;
    }
    if (!return_list_.empty() && !batching_) {
      last_duplicate_sql_ = prepared_sql_;
      last_key_violation_ = std::current_exception();
      std::string keys;
      for (const TReturnEntry& entry : return_list_) {
        if (!keys.empty()) keys += ",";
        keys += entry.text;
      }
      WriteLog(0, "DUP_KEY_ERROR:TABLE=" + target_table_ + " KEYS=" + keys);
      return 1;
    }
    throw Exception(std::string("ERROR:") + e.what() + at_sql + sql, e.ClassName());
  } catch (const Exception& e) {
    if (engine.Cancelled()) RaiseCancelled();
    if (!prepared_again_ && !batching_ && kind_ != kCmdDefinition && IsSchemaChangeError(e)) {
      // Prepared again and run once more by Execute: what this try logged goes.
      if (logged_from) logger->DropRecordsAfter(*logged_from);
      throw;
    }
    if (options.trap_errors) {
      WriteLog(0, std::string("EXEC_SQL_TRAPPED_ERROR:") + e.what());
      return 0;
    }
    throw Exception(std::string("ERROR:") + e.what() + at_sql + sql, e.ClassName());
  }
  if (batching_) {
    queued_.clear();
    rows_queued_ = 0;
  }
  engine.CheckCancelled();
  WriteLog(5, [&] { return "RESULT_EXEC TIME:" + std::to_string(ElapsedMs(start)); });
  engine.ReportWrittenTable(target_table_);
  insert_row_ = 0;
  opened_ = true;
  return 0;
}

void TqelCommand::LogChange(TChangeLogger& logger, IqelQuery* statement, const std::string& sql) {
  ComPtr<IqelParams> params;
  if (statement) statement->GetParams(params.Receive());
  const uint8_t flags = (options.replication & 4) != 0 ? TChangeLogger::kNotLogged : 0;
  logger.LogStatement(engine_->Connection()->GetTransactionId(), 0, flags, params.Get(), sql,
                      engine_->Alias(), 0, 0);
}

bool TqelCommand::EvaluateCondition() {
  TConstraintParser parser;
  parser.SetOnGetVariable([this](TExprParser&, const std::string& name, Variant& value) {
    value = ResolveExpressionName(name);
  });
  parser.Parse(expanded_text_);
  const Variant result = parser.Evaluate();
  return !VarIsEmptyOrNull(result) && result.AsBool();
}

void TqelCommand::RunBodies() {
  const bool runs_block = kind_ == kCmdCondition && condition_;
  if (!flags.loop && !runs_block) return;
  std::vector<TqelCommand*> bodies = block_commands_;
  if (bodies.empty() || flags.each_then_next) {
    bodies.clear();
    auto& statements = engine_->StatementList();
    auto it = std::find(statements.begin(), statements.end(), this);
    if (it != statements.end() && it + 1 != statements.end()) bodies.push_back(*(it + 1));
  }
  if (bodies.empty()) RaiseLoopIncomplete();
  for (TqelCommand* body : bodies) body->flags.hidden = true;
  TScriptDepthGuard depth;
  if (runs_block) {
    for (TqelCommand* body : bodies) ExecuteWithRetry(*body);
    return;
  }
  TqelCommand* single = bodies.size() == 1 ? bodies[0] : nullptr;
  if (single) single->RequestBatch(true);
  try {
    while (!AtEnd()) {
      engine_->CheckCancelled();
      for (TqelCommand* body : bodies) ExecuteWithRetry(*body);
      Next();
    }
  } catch (...) {
    if (single) {
      try {
        single->FlushBatch();
      } catch (const std::exception& e) {
        WriteLog(0, std::string("BATCH_FLUSH_ERROR:") + e.what());
      }
    }
    throw;
  }
  if (single) single->FlushBatch();
}

// ---- Check rules -------------------------------------------------------------------------

namespace {

bool HasFraction(double value) { return std::floor(value) != value; }

bool Compare(int order, const std::string& op) {
  if (op == "=") return order == 0;
  if (op == ">") return order > 0;
  if (op == "<") return order < 0;
  if (op == ">=") return order >= 0;
  if (op == "<=") return order <= 0;
  return false;
}

template <typename T>
int OrderOf(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

bool TqelCommand::TestCheckRule() {
  const std::unique_ptr<TTokenList> tokens = engine_->TokenizeScript(check_rule, true);
  if (tokens->Count() <= 2) return false;
  const std::string field = tokens->TextAt(0);
  std::string op;
  int32_t at = 1;
  for (; at < tokens->Count(); ++at) {
    const TTokenKind kind = tokens->Get(at).kind;
    if (kind != TTokenKind::kOperator && kind != TTokenKind::kComparison) break;
    op += tokens->TextAt(at);
  }
  const bool have_value = at < tokens->Count();
  const TTokenKind value_kind = have_value ? tokens->Get(at).kind : TTokenKind::kNone;
  const std::string right = have_value ? tokens->TextAt(at) : std::string();

  bool at_end = true;
  if (result_cursor_) {
    at_end = result_cursor_->GetEof() != kLongFalse;
  } else if (kind_ == kCmdSelect) {
    at_end = !query_ || !query_->GetActive() || query_->Eof();
  } else if (kind_ == kCmdInsert) {
    at_end = return_list_.empty();
  }
  Variant left;
  if (!at_end) {
    const int32_t index = GetFieldIndex(field.c_str());
    if (index < 0) throw Exception("Field " + field + " not found in command " + name_);
    left = FieldValue(index);
  }
  if (value_kind == TTokenKind::kInteger || value_kind == TTokenKind::kFloat) {
    const double right_number = right.empty() ? 0.0 : ParseFloat(right);
    double left_number = 0.0;
    if (!at_end && !VarIsEmptyOrNull(left)) {
      left_number = left.IsString() ? ParseFloat(Trimmed(left.AsString())) : VarToDouble(left);
    }
    if (HasFraction(left_number) || HasFraction(right_number)) {
      return Compare(OrderOf(left_number, right_number), op);
    }
    return Compare(OrderOf(static_cast<int64_t>(left_number), static_cast<int64_t>(right_number)),
                   op);
  }
  const std::string left_text = at_end || VarIsEmptyOrNull(left) ? std::string() : VarToText(left);
  return Compare(left_text.compare(right) < 0 ? -1 : (left_text == right ? 0 : 1), op);
}

std::string TqelCommand::CheckMessageText() const {
  constexpr std::string_view kPrefix = "const.";
  if (!StartsWithNoCase(check_message, kPrefix)) return check_message;
  const platform::IniFile constants(platform::ProgramFolder() + "const.ini");
  return constants.ReadString("Messages", check_message.substr(kPrefix.size()),
                              Ansi("Erro de validação"));
}

// ---- Batched inserts ---------------------------------------------------------------------

namespace {

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// The position just after the word at `at` when the text has it there (without case) and it
// ends there; npos otherwise.
size_t AfterWord(const std::string& text, size_t at, std::string_view word) {
  if (text.size() - std::min(at, text.size()) < word.size()) return std::string::npos;
  if (!StartsWithNoCase(std::string_view(text).substr(at), word)) return std::string::npos;
  const size_t end = at + word.size();
  if (end < text.size() && IsNameChar(text[end])) return std::string::npos;
  return end;
}

size_t SkipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ') ++at;
  return at;
}

// The bracket that closes the one at `open`, skipping quoted texts; npos when none.
size_t ClosingBracket(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const size_t close = text.find(c, i + 1);
      if (close == std::string::npos) return std::string::npos;
      i = close;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// Every ":name" of the text (name compared without case, whole names only) gets the suffix;
// quoted texts are values and stay as they are.
std::string RenameParameter(const std::string& text, const std::string& name,
                            const std::string& suffix) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\'' || text[i] == '"') {
      // A doubled quote inside closes and reopens the text, which comes to the same.
      size_t close = text.find(text[i], i + 1);
      close = close == std::string::npos ? text.size() : close + 1;
      out.append(text, i, close - i);
      i = close;
      continue;
    }
    if (text[i] == ':' && AfterWord(text, i + 1, name) != std::string::npos) {
      out += ':';
      out.append(text, i + 1, name.size());
      out += suffix;
      i += 1 + name.size();
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string BatchInsertSql(const std::string& sql, const std::vector<std::string>& params,
                           int32_t rows) {
  size_t at = AfterWord(sql, SkipBlanks(sql, 0), "insert");
  if (at == std::string::npos) return {};
  at = AfterWord(sql, SkipBlanks(sql, at), "into");
  if (at == std::string::npos) return {};
  at = SkipBlanks(sql, at);
  const size_t table = at;
  while (at < sql.size() && (IsNameChar(sql[at]) || sql[at] == '.' || sql[at] == '"')) ++at;
  if (at == table) return {};
  at = SkipBlanks(sql, at);
  if (at < sql.size() && sql[at] == '(') {
    const size_t close = ClosingBracket(sql, at);
    if (close == std::string::npos) return {};
    at = SkipBlanks(sql, close + 1);
  }
  at = AfterWord(sql, at, "values");
  if (at == std::string::npos) return {};
  const size_t open = SkipBlanks(sql, at);
  if (open >= sql.size() || sql[open] != '(') return {};
  const size_t close = ClosingBracket(sql, open);
  if (close == std::string::npos) return {};
  const std::string list = sql.substr(open, close - open + 1);
  std::string out = sql.substr(0, open);
  for (int32_t row = 0; row < rows; ++row) {
    std::string item = list;
    for (const std::string& name : params) {
      item = RenameParameter(item, name, "_" + std::to_string(row));
    }
    if (row > 0) out += ",";
    out += item;
  }
  out += sql.substr(close + 1);
  return out;
}

// ---- Joined reading -----------------------------------------------------------------------

std::string TqelCommand::KeyText(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& field : fields) {
    const int32_t index = GetFieldIndex(field.c_str());
    const Variant value = index < 0 ? Variant() : FieldValue(index);
    if (!VarIsEmptyOrNull(value) && !value.IsInterface()) text += VarToText(value);
    text += '\t';
  }
  return text;
}

void TqelCommand::BuildJoinIndex() {
  join_index_.clear();
  match_state = 0;
  ++inner_reads_;
  struct TInnerRead {
    int32_t& count;
    ~TInnerRead() { --count; }
  } inner{inner_reads_};
  // A crosstab slave is indexed by the first row of each of its groups.
  const std::vector<std::string> no_groups;
  const std::vector<std::string>& groups = flags.crosstab ? cross.group_fields : no_groups;
  const std::vector<std::string>& keys = join_keys;
  for (const std::vector<std::string>* names : {&keys, &groups}) {
    for (const std::string& key : *names) {
      if (GetFieldIndex(key.c_str()) < 0) RaiseMissingField(key);
    }
  }
  if (!result_cursor_) return;
  const bool at_end = result_cursor_->GetEof() != kLongFalse;
  const std::string here =
      at_end ? std::string() : ReadText([&](IqelString** r) { result_cursor_->GetBookmark(r); });
  std::string previous_group;
  for (result_cursor_->First(); !result_cursor_->GetEof(); result_cursor_->Next()) {
    if (!groups.empty()) {
      std::string group = KeyText(groups);
      if (group == previous_group && !join_index_.empty()) continue;
      previous_group = std::move(group);
    }
    std::string bookmark = ReadText([&](IqelString** r) { result_cursor_->GetBookmark(r); });
    join_index_.try_emplace(KeyText(join_keys), std::move(bookmark));
  }
  if (!at_end) result_cursor_->GotoBookmark(here.c_str());
}

int32_t TqelCommand::LocateJoinKey(const std::string& key) {
  const auto found = join_index_.find(key);
  if (found == join_index_.end()) return 0;
  NotifyChange(this);
  GotoBookmark(found->second.c_str());
  RunNested();
  if (flags.crosstab && CrosstabStarted()) {
    cross_state_->exhausted = false;
    NextCrosstabRow();
  }
  return 1;
}

// ---- Name resolution ---------------------------------------------------------------------

Variant TqelCommand::ResolveExpressionName(const std::string& name) {
  if (SameNoCase(name, "null")) return Variant::Null();
  if (SameNoCase(name, "true")) return Variant(true);
  if (SameNoCase(name, "false")) return Variant(false);
  int32_t kind = 0;
  int32_t source = 0;
  return ResolveName(name, false, kind, source);
}

Variant TqelCommand::ResolveName(const std::string& written, bool loop_dependency,
                                 int32_t& field_kind, int32_t& source) {
  TqelCustomScriptEngine& engine = *engine_;
  std::string name = written;
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  field_kind = 0;
  source = kNameVariable;
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    if (SameNoCase(name, "null")) return Variant::Null();
    if (SameNoCase(name, "false")) return Variant(false);
    if (SameNoCase(name, "true")) return Variant(true);
    if (kind_ == kCmdInsert) {
      for (const TReturnEntry& entry : return_list_) {
        if (SameNoCase(AliasOf(entry.text), name)) {
          field_kind = 3;
          return Variant(entry.value);
        }
      }
    }
    Variant value;
    engine.ResolveVariable(name, value, field_kind);
    return value;
  }
  const std::string head = name.substr(0, dot);
  std::string rest = name.substr(dot + 1);
  std::string extra;
  if (const size_t second = rest.find('.'); second != std::string::npos) {
    extra = rest.substr(second + 1);
    rest = rest.substr(0, second);
  }
  if (SameNoCase(head, "SYS")) {
    const double now = static_cast<double>(Now());
    if (SameNoCase(rest, "DATE")) {
      field_kind = 9;
      return Variant::Date(std::floor(now));
    }
    if (SameNoCase(rest, "NOW")) {
      field_kind = 11;
      return Variant::Date(now);
    }
    return Variant();
  }
  if (SameNoCase(head, "INPUT")) {
    Variant value;
    engine.ResolveVariable(rest, value, field_kind);
    if (SameNoCase(extra, "_EOF") && value.IsInterface()) {
      if (auto data = QueryAs<IqelData>(value.AsInterface(), IID_IqelData)) {
        field_kind = 5;
        return Variant(data->GetEof() != kLongFalse);
      }
    }
    return value;
  }
  TqelCommand* command = engine.FindCommandByName(head);
  ComPtr<IqelData> data;
  std::string owner = head;
  if (command) {
    source = kNameCommandField;
    if (command->flags.loop || command->flags.pivot_source || command->reads_loop_row ||
        command == parent) {
      reads_loop_row = true;
      if (loop_dependency) depends_on_loop_row = true;
    }
    if (SameNoCase(rest, "_EOF")) {
      field_kind = 5;
      return Variant(command->AtEnd());
    }
    if (command->AtEnd()) throw ENullParameter("Invalid reference to EOF recordset " + head);
    data = command;
  } else {
    Variant value;
    engine.ResolveVariable(head, value, field_kind);
    if (!value.IsInterface()) return value;
    data = QueryAs<IqelData>(value.AsInterface(), IID_IqelData);
    if (!data) throw EqelScriptError("Variable " + head + " not found");
  }
  const int32_t index = data->GetFieldIndex(rest.c_str());
  if (index < 0) throw Exception("Field " + rest + " not found in command " + owner);
  constexpr std::string_view kNestedList = "._LIST";
  if (extra.size() > kNestedList.size() &&
      SameNoCase(std::string_view(extra).substr(extra.size() - kNestedList.size()),
                   kNestedList)) {
    const std::string inner = extra.substr(0, extra.size() - kNestedList.size());
    ComPtr<IqelData> nested;
    data->GetNestedData(rest.c_str(), nested.Receive());
    TValueList list;
    if (nested) {
      nested->First();
      list = ValueListText(*nested, inner, 2147483647, true);
    }
    field_kind = 1;
    return list.text.empty() ? Variant::Null() : Variant(list.text);
  }
  if (SameNoCase(extra, "_LIST")) {
    data->First();
    TValueList list = ValueListText(*data, rest, 2147483647, true);
    field_kind = 1;
    return list.text.empty() ? Variant::Null() : Variant(list.text);
  }
  field_kind = data->GetFieldType(index);
  VarData value;
  data->GetFieldValue(index, value.Out());
  return ToVariant(value.Raw());
}

// ---- Cursor ------------------------------------------------------------------------------

int32_t TqelCommand::ResultFieldCount() {
  if (result_cursor_) return result_cursor_->GetFieldCount();
  if (kind_ == kCmdSelect && opened_ && fields_) return fields_->GetCount();
  if (kind_ == kCmdInsert) return static_cast<int32_t>(return_list_.size());
  return 0;
}

int32_t TqelCommand::GetFieldCount() {
  if (options.is_private && engine_ && !engine_->Running()) return 0;
  return ResultFieldCount() + CrossExtra() + static_cast<int32_t>(nested_commands_.size());
}

bool TqelCommand::CrossPivotedField(int32_t index) {
  if (!ServesCrosstab()) return false;
  const TCrossDeclaration* declared = cross.Find(FieldName(index));
  return declared != nullptr && declared->aggregate == kCrossPivoted;
}

int32_t TqelCommand::GetFieldType(int32_t index) {
  const int32_t count = ResultFieldCount();
  // The captions of a crosstab and its pivoted cells are texts.
  if (CrossExtra() != 0 && index == count) return 1;
  if (index < 0 || index >= count) return kNestedResultKind;
  if (CrossPivotedField(index)) return 1;
  if (result_cursor_) return result_cursor_->GetFieldType(index);
  if (kind_ == kCmdInsert) return 3;
  return fields_->GetDataType(index);
}

// What the back end said comes after the command's own words: a value that does not fit
// its field is named there.
EqelScriptError TqelCommand::FieldReadError(int32_t index, const std::exception& cause) const {
  return EqelScriptError("Error trying to read a field value (index=" + std::to_string(index) +
                         ",command=" + name_ + "): " + cause.what());
}

Variant TqelCommand::FieldValue(int32_t index) {
  const int32_t count = ResultFieldCount();
  const int32_t extra = CrossExtra();
  if (extra != 0 && index >= 0 && index <= count) {
    if (flags.join_slave && match_state != 1) return Variant::Null();
    if (IsCrosstabOutput()) return cross_state_->output_row[static_cast<size_t>(index)];
    // Read before the crosstab computed a row: the underlying row, with the captions and
    // blank cells.
    if (index == count) return Variant(engine_->GetCrosstabCaptions());
    if (CrossPivotedField(index)) return Variant(engine_->GetCrosstabBlanks());
  }
  if (index >= count) {
    const int32_t nested = index - count - extra;
    if (nested >= 0 && nested < static_cast<int32_t>(nested_commands_.size())) {
      return Variant::Interface(static_cast<IqelData*>(nested_commands_[nested].Get()));
    }
    return Variant();
  }
  if (index < 0) return Variant();
  if (flags.join_slave && match_state != 1 && inner_reads_ == 0) return Variant::Null();
  try {
    if (result_cursor_) {
      VarData value;
      result_cursor_->GetFieldValue(index, value.Out());
      return ToVariant(value.Raw());
    }
    if (kind_ == kCmdInsert) return Variant(return_list_[static_cast<size_t>(index)].value);
    if (fields_->IsNull(index)) return Variant::Null();
    if (fields_->IsBlob(index)) {
      ComPtr<IqelString> bytes;
      fields_->GetBlobBytes(index, bytes.Receive());
      return Variant(ToStdString(bytes.Get()));
    }
    VarData value;
    fields_->GetValue(index, value.Out());
    return ToVariant(value.Raw());
  } catch (const std::exception& e) {
    throw FieldReadError(index, e);
  }
}

void TqelCommand::GetFieldValue(int32_t index, TqelVarData* result) {
  // A blob of the statement's row leaves as a stream that keeps its bytes once the row
  // moves on and whoever holds it asked for a reference.
  if (IsOwnColumn(index) && !fields_->IsNull(index) && fields_->IsBlob(index)) {
    ComPtr<IqelString> bytes;
    fields_->GetBlobBytes(index, bytes.Receive());
    auto memory = std::make_unique<TMemoryStream>();
    const std::string content = ToStdString(bytes.Get());
    memory->Write(content.data(), static_cast<int64_t>(content.size()));
    memory->Seek(0, SeekOrigin::kBeginning);
    ComPtr<IUnknown> engine;
    if (engine_) engine = ComPtr<IUnknown>(static_cast<IqelData*>(engine_));
    ComPtr<IOleStream> stream(
        new TqelReferencedStream(change_handlers_, MakeOleStream(std::move(memory)), engine));
    VarData::Interface(stream.Get()).CopyTo(result);
    return;
  }
  if (OwnRowValue(index, result)) return;
  TqelVariantCursor::GetFieldValue(index, result);
}

bool TqelCommand::IsOwnColumn(int32_t index) {
  return !result_cursor_ && kind_ == kCmdSelect && fields_ && index >= 0 &&
         index < ResultFieldCount();
}

bool TqelCommand::OwnRowValue(int32_t index, TqelVarData* result) {
  if (!IsOwnColumn(index) || CrossExtra() != 0 ||
      (flags.join_slave && match_state != 1 && inner_reads_ == 0))
    return false;
  // The Variant that FieldValue would make of the value converts back to the same value.
  try {
    if (fields_->IsNull(index) || fields_->IsBlob(index)) return false;
    VarData value;
    fields_->GetValue(index, value.Out());
    value.CopyTo(result);
  } catch (const std::exception& e) {
    throw FieldReadError(index, e);
  }
  return true;
}

void TqelCommand::First() {
  if (!check_rule.empty()) return;
  NotifyChange(this);
  rows_read_ = 0;
  if (ServesCrosstab() && CrosstabStarted()) {
    result_cursor_->First();
    cross_state_->exhausted = false;
    NextCrosstabRow();
  } else if (result_cursor_) {
    result_cursor_->First();
  } else if (kind_ == kCmdInsert) {
    insert_row_ = 0;
  } else if (kind_ == kCmdSelect && query_ && query_->GetActive()) {
    query_->First();
  }
}

void TqelCommand::GetBookmark(IqelString** result) {
  if (result_cursor_) {
    result_cursor_->GetBookmark(result);
  } else if (kind_ == kCmdInsert) {
    PutQelString(std::to_string(insert_row_), result);
  } else if (query_ && query_->GetActive() && check_rule.empty()) {
    query_->GetBookmark(result);
  } else {
    PutQelString("", result);
  }
}

void TqelCommand::GotoBookmark(const char* bookmark) {
  if (result_cursor_) {
    result_cursor_->GotoBookmark(bookmark);
  } else if (kind_ == kCmdInsert) {
    insert_row_ = std::atoi(std::string(TextArg(bookmark)).c_str());
  } else if (query_ && query_->GetActive() && check_rule.empty()) {
    query_->SetBookmark(bookmark);
  }
}

std::string TqelCommand::FieldName(int32_t index) {
  const int32_t count = ResultFieldCount();
  if (index < 0) return {};
  const int32_t extra = CrossExtra();
  if (extra != 0 && index == count) return engine_->crosstab.title_field;
  if (index >= count) {
    const size_t nested = static_cast<size_t>(index - count - extra);
    return nested < nested_commands_.size() ? nested_commands_[nested]->Name() : std::string();
  }
  if (result_cursor_) {
    return ReadText([&](IqelString** r) { result_cursor_->GetFieldName(index, r); });
  }
  if (kind_ == kCmdInsert) return ExpressionOf(return_list_[static_cast<size_t>(index)].text);
  return ReadText([&](IqelString** r) { fields_->GetName(index, r); });
}

int32_t TqelCommand::GetFieldIndex(const char* name) {
  const std::string_view wanted = TextArg(name);
  if (kind_ == kCmdInsert && !result_cursor_) {
    for (size_t i = 0; i < return_list_.size(); ++i) {
      if (SameNoCase(AliasOf(return_list_[i].text), wanted)) return static_cast<int32_t>(i);
    }
  } else {
    const int32_t columns = ResultFieldCount();
    const int32_t count = columns + CrossExtra();
    // The statement's own columns are compared in the text the fields answer, uncopied.
    const bool own_columns = !result_cursor_ && kind_ != kCmdInsert && fields_;
    for (int32_t i = 0; i < count; ++i) {
      if (own_columns && i < columns) {
        ComPtr<IqelString> text;
        fields_->GetName(i, text.Receive());
        if (SameNoCase(ToStringView(text.Get()), wanted)) return i;
      } else if (SameNoCase(FieldName(i), wanted)) {
        return i;
      }
    }
  }
  const int32_t base = ResultFieldCount() + CrossExtra();
  for (size_t i = 0; i < nested_commands_.size(); ++i) {
    if (SameNoCase(nested_commands_[i]->Name(), wanted)) return base + static_cast<int32_t>(i);
  }
  return -1;
}

LongBool TqelCommand::GetEof() {
  if (row_limit > 0 && rows_read_ >= row_limit) return kLongTrue;
  if (ServesCrosstab() && CrosstabStarted()) return cross_state_->exhausted ? kLongTrue : kLongFalse;
  if (result_cursor_) return result_cursor_->GetEof() ? kLongTrue : kLongFalse;
  switch (kind_) {
    case kCmdSelect:
      if (!query_ || !query_->GetActive() || !check_rule.empty()) return kLongTrue;
      return query_->Eof() ? kLongTrue : kLongFalse;
    case kCmdInsert:
      // The generated keys of an insert form one row; an insert without them selects
      // nothing.
      if (return_list_.empty() || !opened_) return kLongTrue;
      return insert_row_ > 0 ? kLongTrue : kLongFalse;
    default:
      // Statements that select nothing are at the end of their (empty) result.
      return kLongTrue;
  }
}

void TqelCommand::Next() {
  if (!check_rule.empty()) return;
  NotifyChange(this);
  if (ServesCrosstab() && CrosstabStarted()) {
    NextCrosstabRow();
  } else if (result_cursor_) {
    result_cursor_->Next();
  } else if (kind_ == kCmdInsert) {
    ++insert_row_;
  } else if (kind_ == kCmdSelect && query_ && query_->GetActive()) {
    query_->MoveBy(1);
  } else {
    return;
  }
  ++rows_read_;
  RunNested();
}

int32_t TqelCommand::GetFieldSize(int32_t index) {
  const int32_t count = ResultFieldCount();
  if (CrossExtra() != 0 && index == count) return 8192;
  if (index < 0 || index >= count) return 0;
  if (CrossPivotedField(index)) return 8192;
  if (result_cursor_) return result_cursor_->GetFieldSize(index);
  if (kind_ == kCmdInsert) return 4;
  return fields_->GetSize(index);
}

bool TqelCommand::IsRecordsetField(int32_t index) {
  return GetFieldType(index) == kNestedResultKind;
}

void TqelCommand::CreateReference(IUnknown** result) {
  *result = nullptr;
  if (ReferenceMaker()) {
    ReferenceMaker()(*this, result);
    return;
  }
  ComPtr<IUnknown> engine;
  if (engine_) engine = ComPtr<IUnknown>(static_cast<IqelData*>(engine_));
  ComPtr<IqelData> reference(new TqelReferencedCommand(
      change_handlers_, this, ComPtr<IqelData>(static_cast<IqelData*>(this)), engine));
  *result = reference.Detach();
}

void TqelCommand::SetReferenceMaker(TReferenceMaker maker) { ReferenceMaker() = std::move(maker); }

}  // namespace qel
