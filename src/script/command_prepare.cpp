// Preparing a statement: its kind, the translation (kept and reused), binding its
// parameters and setting up batched execution.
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
#include "foundation/elapsed.h"
#include "foundation/log_files.h"
#include "foundation/byte_stream.h"
#include "foundation/stream_adapters.h"
#include "foundation/trimmed.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "recordset/date_time.h"
#include "recordset/expression_parser.h"
#include "recordset/variant_convert.h"
#include "script/ascii_no_case.h"
#include "script/command_translation.h"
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

// Characters that continue a word of the language (the scanner's identifier characters).
bool IsWordChar(char c) {
  // The casts matter: isalnum is undefined for negative values, which a char may have. Bytes from
  // 0x80 up count as word characters, so letters outside ASCII do not end a word.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '.' ||
         c == '!' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

std::string FromBlanks(const std::string& text) {
  // The scanner counts positions from 1, hence the pos - 1. A position past the end means nothing
  // but blanks and comments was there.
  const int32_t pos = SkipBlanksAndLineComments(1, text);
  return pos > static_cast<int32_t>(text.size()) ? std::string() : text.substr(pos - 1);
}

// The back ends read a parameter name up to its first "."; a reference to a command's
// field (":command.field") goes to them in the quoted form :"command.field".
std::string QuoteDottedParameters(const std::string& sql) {
  // Copies the text piece by piece and changes only dotted parameter names: ":a.b = :c" becomes
  // :"a.b" = :c.
  std::string out;
  out.reserve(sql.size() + 8);
  const size_t n = sql.size();
  auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
  };
  for (size_t i = 0; i < n;) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // Quoted text is copied whole, so a colon inside it is not read as a parameter. A doubled
      // quote simply reads as two literals side by side, and min keeps j within the text when the
      // closing quote is absent.
      size_t j = i + 1;
      while (j < n && sql[j] != c) ++j;
      j = std::min(j + 1, n);
      out.append(sql, i, j - i);
      i = j;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      // Both colons are taken together, as the second would otherwise start a parameter.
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

// ---- Preparing ---------------------------------------------------------------------------

void TqelCommand::Classify() {
  // The flag outranks the text: the condition of a block is never classified by its first word.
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
    // The keyword must end where the match ends: "SELECT*" is a select, while "SELECTED" is not,
    // because "E" continues the word.
    if (StartsWithNoCase(text, w.word) && (length == text.size() || !IsWordChar(text[length]) ||
                                           w.word[length - 1] == ' ')) {
      kind_ = w.kind;
      return;
    }
  }
  // Text that starts with none of the words is taken as a recordset expression, and Prepare then
  // names the command after its alias.
  kind_ = kCmdRecordset;
}

// Does its work once, until prepared_ is cleared. It drops what an earlier preparation left
// behind, expands the macros, settles kind and name, then prepares the nested commands.
void TqelCommand::Prepare() {
  if (prepared_) return;
  engine_->CheckCancelled();
  return_list_.clear();
  ReleaseCursor();
  for (TqelCommand* block : block_commands_) {
    auto& statements = engine_->StatementList();
    // The engine's list has to let go of the block commands before they are closed and forgotten
    // here, or it would go on listing closed statements.
    statements.erase(std::remove(statements.begin(), statements.end(), block), statements.end());
    block->Close();
  }
  block_commands_.clear();
  options.cacheable = true;
  // ResolveName only sets these marks and never clears them, so each preparation has to start from
  // false.
  reads_loop_row = depends_on_loop_row = false;
  cross = TCrosstabDeclarations{};

  TScriptDepthGuard depth;
  flags.stop_expanding = false;  // set again when this expansion splits the text
  std::string expanded = evaluator_->ExpandText(text_);
  // When the expansion has split the text, its result is not stored and expanded_text_ keeps what
  // it holds.
  if (!flags.stop_expanding) expanded_text_ = FromBlanks(expanded);
  prepared_ = true;
  // The text is classified only while no kind is known, so a kind found once stays through later
  // preparations.
  if (kind_ == kCmdEmpty) {
    Classify();
    if (kind_ == kCmdRecordset) name_ = AliasOf(expanded_text_);
  }
  if (!name_.empty()) {
    for (const auto& other : engine_->CommandList()) {
      // Names are compared without regard to case, so "Orders" and "orders" clash. Commands
      // without a name skip the test.
      if (other.Get() != this && EqualsNoCase(other->Name(), name_)) {
        throw EqelScriptError("Duplicate variable name " + name_ + " found.");
      }
    }
  }
  for (auto& nested : nested_commands_) {
    try {
      nested->Prepare();
    } catch (const std::exception& e) {
      // A nested command that fails is only logged, so its siblings and this command are still
      // prepared.
      WriteLog(1, std::string("ROWSET_PREPARE_ERROR:") + e.what());
    }
  }
}

// True only for a select that stands alone: a part in a loop, block, pivot or crosstab, nested
// commands or the private option rule it out.
bool TqelCommand::IsPlainSelect() const {
  return kind_ == kCmdSelect && !flags.loop && !options.is_private && !flags.block_member &&
         !flags.pivot_source && !flags.crosstab && nested_commands_.empty();
}

TTranslatorOptions TqelCommand::EffectiveTranslatorOptions() const {
  // Works on a copy, so the engine's own options stay as they are. The command can only switch
  // bits 14 and 15 on and bit 11 off. ReuseTranslation compares this result too, so changing one
  // of these options leads to a new translation.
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
  // A translation is kept only when no row filters were in force, so it cannot serve once there
  // are some.
  if (engine.Filters() != nullptr && engine.Filters()->Count() > 0) return nullptr;
  const bool substituting = engine.TableSubstitutions().Count() > 0;
  // Compares the inputs TranslateAndKeep recorded; a single difference means translating again. An
  // input newly used by TranslateStatement has to be recorded there and compared here, or an
  // outdated statement would be sent.
  if (kept.generation != TableFieldsGeneration() || kept.connection.Get() != engine.Connection() ||
      kept.expanded_text != expanded_text_ || kept.options != EffectiveTranslatorOptions() ||
      kept.dialect != engine.DriverName() || kept.group != engine.UserGroup() ||
      kept.names != engine.NameList() || kept.substituting != substituting)
    return nullptr;
  // Substitutions are compared by their shared text. Without that text there is no telling whether
  // they are still the same.
  if (substituting &&
      (!engine.SharedSubstitutions() || engine.SharedSubstitutions()->text != kept.substitutions))
    return nullptr;
  // Repeats what the handler in TranslateStatement does, so listeners and target_table_ end up the
  // same on either path. For a write, the last table heard becomes the target.
  for (const std::string& table : kept.tables) {
    engine.NotifyTableAccess(table);
    if (kind_ == kCmdInsert || kind_ == kCmdUpdate || kind_ == kCmdDelete) target_table_ = table;
  }
  engine.CountReusedTranslation();
  // Points into kept_translation_, so it is good only until TranslateAndKeep resets or replaces
  // that.
  return &kept.sql;
}

// Translates, and keeps the result when the same inputs always give it: no row filters,
// no names of the command's own, nothing created or dropped for it.
std::string TqelCommand::TranslateAndKeep() {
  // Dropped first, so that a translation that throws leaves no older one to be reused.
  kept_translation_.reset();
  TqelCustomScriptEngine& engine = *engine_;
  auto candidate = std::make_unique<TCommandTranslation>();
  candidate->generation = TableFieldsGeneration();  // before: a clear meanwhile retires it
  const size_t deferred_before = deferred_.size();
  // The list belongs to candidate, which dies with this call. Clearing the pointer in a destructor
  // keeps it from dangling when TranslateStatement throws.
  struct THearing {
    std::vector<std::string>*& heard;
    ~THearing() { heard = nullptr; }
  } hearing{heard_tables_};
  heard_tables_ = &candidate->tables;
  std::string sql = TranslateStatement();
  heard_tables_ = nullptr;
  const bool filtered = engine.Filters() != nullptr && engine.Filters()->Count() > 0;
  // Growth of deferred_ shows that objects are to be dropped afterwards. The command's own filter
  // names rule out keeping because ReuseTranslation compares only the engine's names.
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
    // The substitutions could not be compared later, so the statement is used now but not kept.
    if (!engine.SharedSubstitutions()) return sql;
    candidate->substitutions = engine.SharedSubstitutions()->text;
  }
  candidate->expanded_text = expanded_text_;
  candidate->sql = sql;
  kept_translation_ = std::move(candidate);
  return sql;
}

// Without a created list this is a translation for a run: setup statements are executed here,
// drops wait in deferred_ and the write guard is stored. With one, the caller gets the setup
// statements back, none of them is executed and write_guard_ stays as it was.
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
      // The command's own names come first and an engine name joins them unless it is there in
      // some casing: own {A} and engine {a, B} give {A, B}.
      std::vector<std::string> merged = options.no_filter_names;
      for (const std::string& n : params.names) {
        if (std::none_of(merged.begin(), merged.end(),
                         [&](const std::string& m) { return EqualsNoCase(m, n); }))
          merged.push_back(n);
      }
      params.names = std::move(merged);
    }
  }
  params.sql = expanded_text_;
  params.options = EffectiveTranslatorOptions();
  // Captures one pointer: the handler lives inside the function object, not on the heap.
  params.on_table_access = [this](const std::string& table) {
    // A list is set while TranslateAndKeep runs; at other times the table is announced without
    // being recorded.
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
  TWriteGuard guard;
  if (created == nullptr) params.write_guard = &guard;
  std::vector<TFilteredTable> filter_tables;
  params.filter_tables = &filter_tables;
  std::string sql;
  // Cleared up front, so that a translation that throws does not leave the answer of an earlier
  // one.
  translation_repeatable_ = false;
  try {
    TranslateSql(params, sql);
  } catch (const std::exception& e) {
    WriteLog(0, std::string("SQL_LAYERC_ERROR:") + e.what() + " SQL:" + expanded_text_);
    throw;
  }
  // A statement that needs objects created first cannot be repeated from its text alone, since
  // reuse would not create them.
  translation_repeatable_ = params.repeatable && first.empty();
  filtered_tables_ = std::move(filter_tables);
  const std::string& dialect = engine.DriverName();
  if (dialect == "DB2" || dialect == "POSTGRESQL" || dialect == "POSTGRES" || dialect == "MSSQL") {
    // Runs before the parameters are quoted, so it never meets the double quotes that
    // QuoteDottedParameters adds. The guard goes through the same steps as the statement itself.
    sql = SingleQuotedLiterals(sql);
    if (!guard.sql.empty()) guard.sql = SingleQuotedLiterals(guard.sql);
  }
  sql = QuoteDottedParameters(sql);
  if (!guard.sql.empty()) guard.sql = QuoteDottedParameters(guard.sql);
  if (created == nullptr) write_guard_ = std::move(guard);
  if (!created) {
    // The objects must exist before the caller prepares the statement that uses them.
    for (const std::string& statement : first) engine.ExecuteDirect(statement);
  }
  return sql;
}

// Prepares the statement if needed, decides on batching, then resolves the values. Returns false
// in one case: the row went into the queue and the batch is not yet full, so there is nothing to
// run. With bind false it stops before any value is resolved.
bool TqelCommand::BindParameters(bool bind) {
  TqelCustomScriptEngine& engine = *engine_;
  IqelConnection* connection = engine.Connection();
  if (!connection) throw EqelScriptError("No database connection for the script");
  if (!sql_prepared_) {
    // Statements left waiting by the previous translation run before a new one can add its own.
    RunDeferred();
    write_guard_.Clear();
    const std::string* kept = ReuseTranslation();
    std::string translated;
    if (kept == nullptr) translated = TranslateAndKeep();
    const std::string& sql = kept != nullptr ? *kept : translated;
    // The same text with a query still prepared spares another prepare, even when the statement
    // had to be translated again.
    if (query_ && prepared_sql_ == sql && query_->GetPrepared()) {
      WriteLog(5, [&] { return "SQL_PREPARE REUSING " + sql; });
    } else {
      const auto start = std::chrono::steady_clock::now();
      if (IsLogLevelEnabled(5)) {
        // Asking for the number begins the call's transaction, which marks the call as one
        // that may have written (and keeps its answer out of the cache): a statement before
        // that begins reads 0.
        const int32_t transaction = connection->GetModified() ? connection->GetTransactionId() : 0;
        WriteLog(5, "SQL_PREPARE TRANSACTION_ID:" + std::to_string(transaction) + " " + sql);
      }
      fields_.Reset();
      query_.Reset();
      connection->PrepareQuery(sql.c_str(), query_.Receive());
      query_->Prepare();
      WriteLog(5, [&] { return "PREPARED TIME:" + std::to_string(MillisecondsSince(start)); });
    }
    prepared_sql_ = sql;
    // Set on both paths, because the option may have changed since a reused query was made.
    query_->SetCacheable(options.cacheable);
    sql_prepared_ = true;
  }
  // A guarded write is checked row by row, before each run.
  batching_ = (batch_requested_ || flushing_) && write_guard_.sql.empty() && SetUpBatch();
  if (!bind) return true;
  // Queued rows took their numbers when they were queued, so a flush draws no more. Otherwise each
  // run takes a new counter value per return entry, which ResolveName then hands to the insert.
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
  // Reached with a full batch, or on a flush, when fewer rows may be waiting.
  if (batching_) {
    PrepareBatchStatement(*params);
    return true;
  }
  BindValues();
  return true;
}

// Decides whether rows may be gathered, and how many go into one statement.
bool TqelCommand::SetUpBatch() {
  if (flushing_) {
    // The queued rows were taken under the same conditions; they all go now.
    rows_per_batch_ = rows_queued_;
    return true;
  }
  ComPtr<IqelParams> params;
  query_->GetParams(params.Receive());
  const int32_t count = params ? params->GetCount() : 0;
  // At most 40 rows and, from two rows up, at most 2099 parameters: 10 per row allow 40 rows, 100
  // per row allow 20. More than 2099 per row give 0, and then every row counts as a full batch.
  rows_per_batch_ = count > 0 ? std::min(40, 2099 / count) : 1;
  IqelConnection* connection = engine_->Connection();
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    names.push_back(ReadText([&](IqelString** r) { params->GetName(i, r); }));
  }
  // A row is queued only for an insert that does not depend on a loop row, on a connection able to
  // batch, and with no change logger unless replication bit 4 is set. The last test builds a
  // two-row statement as a trial; an empty result rules batching out.
  const bool allowed = kind_ == kCmdInsert && !depends_on_loop_row && !flags.loop &&
                       (connection->GetCapabilities() & kCapabilityBatchParams) != 0 &&
                       (!engine_->ChangeLogger() || (options.replication & 4) != 0) &&
                       count > 0 && !BatchInsertSql(prepared_sql_, names, 2).empty();
  // A refusal withdraws the request, so the following rows go straight to single execution.
  if (!allowed) batch_requested_ = false;
  return allowed;
}

// Resolves the row's parameter values into the queue; true once the batch is full.
bool TqelCommand::QueueBatchRow(IqelParams& params) {
  // Values are resolved now, not when the batch is sent, because the variables and rows they come
  // from may have moved on by then. The row joins the queue only when complete, so a failing
  // parameter leaves the queue unchanged.
  std::vector<TQueuedValue> row;
  const int32_t count = params.GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = ReadText([&](IqelString** r) { params.GetName(i, r); });
    TQueuedValue queued;
    try {
      int32_t source = 0;
      queued.value = ResolveName(name, false, queued.field_kind, source);
    } catch (const ENullParameter&) {
      // Passed on as it is, since ShouldRun recognises it by its type; wrapped like the others it
      // would count as an error.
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
  // A single row goes through the statement already prepared. The rows == 1 test in the loop keeps
  // an empty queue from being indexed.
  if (rows <= 1) {
    batch_query_.Reset();
    batch_sql_.clear();
    for (int32_t i = 0; i < count && rows == 1; ++i) {
      const TQueuedValue& q = queued_[0][static_cast<size_t>(i)];
      SetParamValue(params, i, names[static_cast<size_t>(i)], q.value, q.field_kind);
    }
    return;
  }
  // The statement is rebuilt only when the number of rows changes: batches of 40, 40 and 7 rows
  // prepare two statements, not three.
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
      // Each row has its own parameters, named with the row number counted from 0: "ID" of the
      // third row is "ID_2". The names must match those BatchInsertSql writes.
      const std::string renamed = names[static_cast<size_t>(i)] + "_" + std::to_string(r);
      const int32_t at = batch_params->IndexOf(renamed.c_str());
      if (at < 0) continue;
      const TQueuedValue& q = queued_[static_cast<size_t>(r)][static_cast<size_t>(i)];
      SetParamValue(*batch_params, at, renamed, q.value, q.field_kind);
    }
  }
}

// Unlike QueueBatchRow, this sets each value on the query as soon as it is resolved. A query
// without a parameter list needs no binding.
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
  // Kind 0 means that the source of the value gave no type, so the value's own type decides.
  if (field_kind == 0) field_kind = VarTypeToFieldType(value.Type());
  WriteLog(5, [&] {
    return "PREPARE_VALUE " + name + "=" +
           (value.IsInterface() ? std::string(" (interface)") : VarToText(value).substr(0, 100));
  });
  // On MSSQL, kind 10 is sent as 11, the kind ResolveName also gives to SYS.NOW.
  if (engine_->DriverName() == "MSSQL" && field_kind == 10) field_kind = 11;
  const bool text_kind = field_kind == 1 || field_kind == 24;
  // An empty string is a value only for the text kinds 1 and 24. For another kind it stands for
  // "no value": "" with kind 9 is bound as a null of kind 9.
  if (VarIsEmptyOrNull(value) || (!text_kind && value.IsString() && value.AsString().empty())) {
    // A null needs a type as well: an unknown kind 0 and kind 5 are sent as kind 1, the others
    // keep theirs.
    const int32_t null_kind = (field_kind == 0 || field_kind == 5) ? 1 : field_kind;
    const VarData null_value = VarData::Null();
    params.SetValue(index, null_kind, null_value.In());
  } else {
    const VarData data = FromVariant(value);
    params.SetValue(index, field_kind, data.In());
  }
}

// Tells whether the statement is to be run now. False covers blank text, a reference to a
// recordset at its end, a row that was only queued, and an error the command traps.
bool TqelCommand::ShouldRun(bool bind) {
  Prepare();
  if (TrimmedView(expanded_text_).empty()) return false;
  switch (kind_) {
    // These kinds skip BindParameters, so they do not need a database connection at this point.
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
    // Checked again, so that a cancel arriving during the prepare or the binding stops the
    // statement before it runs.
    engine_->CheckCancelled();
    return ready;
  } catch (const ENullParameter&) {
    // The statement refers to a row that is not there, so it is skipped quietly, even without
    // trap_errors.
    return false;
  } catch (const std::exception& e) {
    // A filtered table that lost a column another program dropped fails the prepare.
    if (MetChangedTable(e)) {
      WriteLog(1, "SCHEMA_CHANGED_PREPARE_AGAIN:" + expanded_text_);
      // After this the call starts over from the top, so the new attempt goes through the same
      // checks and its result is the one returned.
      PrepareAgain();
      return ShouldRun(bind);
    }
    // Trapping turns an error into "do not run", but once the engine is cancelled the exception is
    // passed on regardless.
    if (options.trap_errors && !engine_->Cancelled()) return false;
    throw;
  }
}

}  // namespace qel
