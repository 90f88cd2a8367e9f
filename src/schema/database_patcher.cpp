// The patcher's run: connection, legacy dictionary merge, the run order of its steps,
// DDL scripts, error reporting and the version text.
#include "schema/database_patcher.h"
#include "schema/patcher_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "db/connection_factory_registry.h"
#include "db/data_source.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/field_type.h"
#include "foundation/log_files.h"
#include "platform/program.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "schema/dictionary_structures.h"
#include "schema/folder_files.h"
#include "schema/object_steps.h"
#include "schema/sql_text.h"

namespace qel {
namespace {

// Control characters count as blank, and so does an empty text. The cast matters where char is
// signed: without it, accented letters would be negative and pass as blank.
bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

bool SameNameIn(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return AnsiSameText(n, name); });
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order written here. The
// dictionary reads the four text members, since the parameters have been moved from by then, so
// dictionary_ must stay declared below them.
TDatabasePatcher::TDatabasePatcher(std::string objects_text, std::string storedprocs_text,
                                   std::string views_text, std::string checks_text,
                                   std::string alias, std::string filter,
                                   TPatcherProgressEvent progress, bool event_flag)
    : alias_(std::move(alias)),
      filter_(std::move(filter)),
      progress_(std::move(progress)),
      objects_text_(std::move(objects_text)),
      storedprocs_text_(std::move(storedprocs_text)),
      views_text_(std::move(views_text)),
      checks_text_(std::move(checks_text)),
      event_flag_(event_flag),
      dictionary_(std::make_unique<TdicDatabaseDef>(objects_text_, storedprocs_text_,
                                                    views_text_, checks_text_)),
      files_folder_(platform::ProgramFolder()),
      steps_(MakePatcherTableSteps()) {}

TDatabasePatcher::~TDatabasePatcher() = default;

std::unique_ptr<TDatabasePatcher> TDatabasePatcher::CreateFromPersister(
    TMetadataPersister& persister, const std::string& alias, const std::string& filter,
    TPatcherProgressEvent progress) {
  // The texts keep their definitions, so that what the file wrote is read back as it
  // wrote it, whatever the built-in field lists say.
  return std::make_unique<TDatabasePatcher>(
      persister.objects->SaveToStringWithDefs(), persister.storedprocs->SaveToStringWithDefs(),
      persister.views->SaveToStringWithDefs(), persister.checks->SaveToStringWithDefs(), alias,
      filter, std::move(progress), false);
}

void TDatabasePatcher::SetFilesFolder(const std::string& folder) {
  files_folder_ = FolderWithSlash(folder);
}

// A null argument installs the empty steps, because RunSteps calls through steps_ without checking
// it.
void TDatabasePatcher::SetTableSteps(std::unique_ptr<IPatcherTableSteps> steps) {
  steps_ = steps ? std::move(steps) : std::make_unique<TNoTableSteps>();
}

// --- Progress and errors ---

void TDatabasePatcher::Console(const std::string& line) const {
  // The line is held in the ANSI character set and converted for output. The flush puts each line
  // out at once, so it is not lost if the program ends abruptly.
  if (!console_) return;
  const std::string text = AnsiToUtf8(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The log is written before the handler is called and does not depend on there being one: level 0
// for errors and questions, 1 for the rest. With no handler, answer keeps the value the caller
// gave it.
void TDatabasePatcher::Event(const std::string& object_name, const std::string& message,
                             uint8_t kind, bool flag, bool& answer) {
  const std::string where = object_name.empty() ? alias_ : alias_ + ":" + object_name;
  WriteLog(kind >= kPatcherError ? 0 : 1, "EVOLVE[" + where + "] " + message, "EVOLVE");
  if (progress_) progress_(*this, object_name, flag, answer, message, kind);
}

// The answer is thrown away, so a handler cannot stop the run from a step message.
void TDatabasePatcher::Notify(const std::string& object_name, const std::string& message) {
  bool answer = false;
  Event(object_name, message, kPatcherStep, event_flag_, answer);
}

// The handler's answer means different things in the two modes. Without ask, True only keeps
// errors_ from being set, and the result is false either way. With ask, True means stop and gives
// false, while False marks the run as failed, lists the failure and gives true. With no handler a
// question therefore goes on.
bool TDatabasePatcher::ReportError(const std::string& object_name, const std::string& message,
                                   bool ask) {
  bool answer = false;
  if (!ask) {
    Event(object_name, message, kPatcherError, event_flag_, answer);
    if (!answer) errors_ = true;
    return false;
  }
  Event(object_name,
        message + "\r\n" + Ansi("Continuar? (alto risco de mal funcionamento do sistema!)"),
        kPatcherQuestion, event_flag_, answer);
  if (!answer) {
    errors_ = true;
    // The run goes on past it: the failure joins the summary.
    ListFailure(object_name, message);
  }
  return !answer;
}

// Runs the statements one by one, so those before a failure have already been executed when it is
// raised. "?DROP TABLE A^CREATE TABLE B" runs two statements, and the second runs even if the
// first fails.
void TDatabasePatcher::ExecScript(const std::string& script, const std::string& object_name) {
  size_t start = 0;
  while (start < script.size()) {
    const size_t caret = NextStatementSeparator(script, start);
    const std::string_view rest = std::string_view(script).substr(start);
    // The test covers the whole remainder, so a final "^" followed by line breaks does not send an
    // empty statement to the server.
    if (IsBlank(rest)) return;
    std::string statement = script.substr(start, caret == std::string::npos ? std::string::npos
                                                                            : caret - start);
    // The mark counts only as the very first character. With a line break between "^" and "?", the
    // statement is not tolerated and the mark is sent to the server with it.
    const bool tolerant = !statement.empty() && statement[0] == '?';
    if (tolerant) statement.erase(0, 1);
    try {
      // Both counters move before the statement runs, so a refused statement is counted too. The
      // hook is called inside the try, which means an exception it throws is handled like a
      // failure of the statement.
      BeforeStatement();
      ++statements_run_;
      connection_->ExecuteDDL(statement.c_str());
    } catch (const std::exception& e) {
      // A failure its caller awaits (an ALTER a rebuild replaces) is no error of the run.
      if (!tolerant && failure_expected_) throw;
      Console("ERRO:" + std::string(e.what()) + ":" + statement);
      // Ends the script here; the caller decides whether to report the failure. A tolerated one
      // goes on below and joins the summary without setting errors_.
      if (!tolerant) throw;
      const std::string line = "ERRO ATUALIZANDO " + object_name + ":" + e.what();
      // A statement the run tries again (its tables are evolved twice) is listed once.
      if (std::find(error_summary_.begin(), error_summary_.end(), line) == error_summary_.end())
        error_summary_.push_back(line);
      // A tolerated failure is not lost: the log keeps it with its statement.
      WriteLog(0, "EVOLVE[" + alias_ + "] " + line + " STATEMENT:" + statement, "EVOLVE");
    }
    if (caret == std::string::npos) return;
    start = caret + 1;
  }
}

// A repeated line returns before the console and the log, so it appears once in all three places.
// errors_ is left alone: a caller that wants the run to count as failed must set it, as
// ReportError does.
void TDatabasePatcher::ListFailure(const std::string& object_name, const std::string& message) {
  const std::string line = "ERRO ATUALIZANDO " + object_name + ":" + message;
  if (std::find(error_summary_.begin(), error_summary_.end(), line) != error_summary_.end()) return;
  Console(line);
  error_summary_.push_back(line);
  WriteLog(0, "EVOLVE[" + alias_ + "] " + line, "EVOLVE");
}

// The count goes up before the hook is called, so the first statement is number 1, and a hook that
// throws keeps that statement from being run.
void TDatabasePatcher::BeforeStatement() {
  ++statements_written_;
  if (statement_hook_) statement_hook_(statements_written_);
}

// Unlike ExecScript, this neither splits the text nor looks for a leading "?", and a failure goes
// straight to the caller.
void TDatabasePatcher::ExecStatement(const std::string& statement) {
  BeforeStatement();
  ++statements_run_;
  connection_->ExecuteDDL(statement.c_str());
}

std::string TDatabasePatcher::FieldMetadataTypeText(IqelFieldMetadata& field, bool flag,
                                                    int32_t minimum_size) {
  return steps_->FieldTypeText(*this, field.GetDataType(), std::max(field.GetSize(), minimum_size),
                               flag, field.GetPrecision());
}

// --- The run ---

void TDatabasePatcher::Connect() {
  TDataSourceInfo info;
  GetDataSourceInfo(alias_, info);
  const std::string db_type = info.DbType.empty() ? "FIREBIRD" : info.DbType;
  // An alias without a database type was taken as Firebird above; a type with no registered
  // factory ends the run here, before anything is opened.
  ComPtr<IqelConnectionFactory> factory = GetConnectionFactory(db_type);
  if (!factory) throw Exception("No driver found for " + alias_);
  database_text_ = info.Database;
  factory->CreateConnection(alias_.c_str(), 0, connection_.Receive());
}

// Older databases keep a dictionary of their own in qelsys_tables: the tables it knows
// and the dictionary lacks join the texts (those the dictionary has stay as it has them).
void TDatabasePatcher::MergeLegacyDictionary() {
  // Without a qelsys_tables table the method returns early, with this text empty and the four
  // dictionary texts unchanged.
  version_text_.clear();
  ComPtr<IqelString> packed;
  connection_->GetTableNames(false, false, packed.Receive());
  const TqelTableNames names = ReadTableNames(packed.Get());
  if (!SameNameIn(names, "qelsys_tables")) return;
  TMetadataPersister legacy;
  ComPtr<IqelQuery> tables;
  connection_->PrepareQuery("select qelsys_table,name from qelsys_tables", tables.Receive());
  tables->Open();
  ComPtr<IqelFields> table_fields;
  tables->GetFields(table_fields.Receive());
  for (; !tables->Eof(); tables->MoveBy(1)) {
    VarData key;
    table_fields->GetValue(0, key.Out());
    // Each legacy table collects its columns in a recordset of its own, which is then written as
    // the nested field list of one appended objects row.
    std::unique_ptr<TqelRecordset> fields = NewNestedRecordset(kDicFields);
    ComPtr<IqelQuery> columns = NewQuery();
    columns->SetSQL("select name,datatype,datasize from qelsys_table_fields where qelsys_table=:qelsys_table");
    columns->Prepare();
    ComPtr<IqelParams> params;
    columns->GetParams(params.Receive());
    SetParam(params.Get(), 0, TFieldType::kInteger, VarData(VarToInteger(ToVariant(key.Raw()))));
    columns->Open();
    ComPtr<IqelFields> values;
    columns->GetFields(values.Receive());
    for (; !columns->Eof(); columns->MoveBy(1)) {
      fields->Append();
      DicSet(*fields, "name", Variant(ColumnText(values.Get(), 0)));
      // Type and size are read as text and then converted, so the numeric type the legacy columns
      // have in the database does not matter.
      DicSet(*fields, "datatype", Variant(VarToInteger(Variant(ColumnText(values.Get(), 1)))));
      DicSet(*fields, "size", Variant(VarToInteger(Variant(ColumnText(values.Get(), 2)))));
      fields->Post();
    }
    columns->Close();
    TqelRecordset& objects = *legacy.objects;
    objects.Append();
    DicSet(objects, "name", Variant(ColumnText(table_fields.Get(), 1)));
    objects.WriteFieldRecordset(objects.GetFieldIndex(kDicFields), *fields);
    objects.Post();
  }
  tables->Close();
  // Only reads were made so far, so a transaction they left open can be rolled back without losing
  // anything.
  if (connection_->InTransaction()) connection_->Rollback();
  TMetadataPersister merged;
  merged.objects->LoadFromString(objects_text_);
  merged.storedprocs->LoadFromString(storedprocs_text_);
  merged.views->LoadFromString(views_text_);
  merged.checks->LoadFromString(checks_text_);
  merged.Merge(legacy, true);
  objects_text_ = merged.objects->SaveToStringWithDefs();
  storedprocs_text_ = merged.storedprocs->SaveToStringWithDefs();
  views_text_ = merged.views->SaveToStringWithDefs();
  checks_text_ = merged.checks->SaveToStringWithDefs();
  char version[64];
  // The four checksums go in as signed numbers, so one with its top bit set shows a minus sign
  // after the separator. The longest text is four times 11 characters plus three dashes, 47 in
  // all, which fits the buffer.
  std::snprintf(version, sizeof version, "%d-%d-%d-%d",
                static_cast<int32_t>(merged.objects->GetDataCrc()),
                static_cast<int32_t>(merged.views->GetDataCrc()),
                static_cast<int32_t>(merged.storedprocs->GetDataCrc()),
                static_cast<int32_t>(merged.checks->GetDataCrc()));
  version_text_ = version;
}

// Sorting without regard to case gives the tables the same order on each run, whatever order the
// dictionary returns them in.
std::vector<std::string> TDatabasePatcher::SortedDictionaryTables() {
  std::vector<std::string> names = dictionary_->Tables.GetTableNames();
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return AnsiCompareText(a, b) < 0;
  });
  return names;
}

void TDatabasePatcher::EvolveTables(std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (Terminated()) break;
    steps_->EvolveTable(*this, name);
  }
}

// The filter selects one of three runs. Empty does everything; kAllTables skips the preparation
// (functions, drops, first scripts) but does all the rest; any other text is taken as a table name
// and handles that table alone.
void TDatabasePatcher::RunSteps(bool database_is_new) {
  if (filter_.empty()) {
    RegisterFunctions();
    if (restructure_) {
      // Comes before the drops, so that if it throws, no trigger, procedure or view has been
      // dropped yet.
      RefuseForeignDependants(*this);
      bool triggers = false, procedures = false, views = false;
      // Triggers, procedures and views can depend on each other, so a drop refused in one round
      // may succeed once another object is gone. A kind that reports true is not tried again, and
      // the fifth round tells the steps that no other follows.
      for (int attempt = 1; attempt <= 5; ++attempt) {
        const bool last = attempt == 5;
        if (!triggers) triggers = steps_->DropStaleTriggers(*this, last);
        if (!procedures) procedures = steps_->DropAllProcedures(*this, last);
        if (!views) views = steps_->DropAllViews(*this, last);
        if (triggers && procedures && views) break;
      }
    }
    if (!database_is_new) RunScripts(1);
    // The scripts may have created, renamed or removed tables, so the list read before them is
    // discarded and read again.
    existing_tables_.clear();
    RefreshTableList();
  }
  std::vector<std::string> names = SortedDictionaryTables();
  if (!filter_.empty() && filter_ != kAllTables) {
    for (const std::string& name : names) {
      // Names are compared without regard to case and the first match ends the search. A filter
      // that matches no table changes nothing and raises no error.
      if (!AnsiSameText(name, filter_)) continue;
      steps_->EvolveTable(*this, name);
      steps_->CreateTableDependencies(*this, name);
      break;
    }
    return;
  }
  // The first pass brings the tables up to date before the materialized views and the phase 2
  // scripts, which may read them.
  EvolveTables(names);
  try {
    CreateScriptTable();
    CreateCompactTable();
    Notify("", "Definindo views materializadas");
    steps_->CreateMaterializedViews(*this, filter_);
  } catch (const std::exception& e) {
    Console("ERRO CRIANDO VIEW MATERIALIZADA:" + std::string(e.what()));
    throw;
  }
  RunScripts(2);
  // The materialized views may have added their target tables to the dictionary.
  names = SortedDictionaryTables();
  // The second pass reaches the tables added since the first one. Views follow once the tables are
  // in place, then the procedures that may use them, and the tables' dependencies come last.
  EvolveTables(names);
  steps_->CreateViews(*this);
  steps_->CreateProcedures(*this);
  names = SortedDictionaryTables();
  for (const std::string& name : names) steps_->CreateTableDependencies(*this, name);
  steps_->DropStaleTriggers(*this, false);
  RunScripts(0);
  RegisterReports();
}

// Both statements have :dt as their only parameter, so index 0 binds it either way. version_row
// must come from the probe in Execute, as it decides between update and insert.
void TDatabasePatcher::StoreVersionText(bool version_row) {
  BeforeStatement();
  connection_->StartTransaction();
  ComPtr<IqelQuery> query;
  connection_->PrepareQuery(
      version_row ? "update qelsys_activity set data=:dt where tablename='_version_hash'"
                  : "insert into qelsys_activity(data,tablename) values(:dt,'_version_hash')",
      query.Receive());
  ComPtr<IqelParams> params;
  query->GetParams(params.Receive());
  SetParam(params.Get(), 0, TFieldType::kString, VarData(version_text_));
  query->ExecSQL();
  connection_->Commit();
}

// Only remembers the name; nothing is written until StoreAppliedMarks, so a run that fails before
// that leaves the script unmarked. Repeated names do no harm.
void TDatabasePatcher::MarkAppliedAtEnd(const std::string& script_name) {
  applied_marks_.push_back(script_name);
}

// Each mark is looked up and written in a transaction of its own. If the run stops halfway, the
// marks already committed are found again next time and not inserted twice.
void TDatabasePatcher::StoreAppliedMarks() {
  for (const std::string& name : applied_marks_) {
    connection_->StartTransaction();
    ComPtr<IqelQuery> query;
    connection_->PrepareQuery("select scriptname from qelsys_upd where scriptname=:n",
                              query.Receive());
    ComPtr<IqelParams> params;
    query->GetParams(params.Receive());
    SetParam(params.Get(), 0, TFieldType::kString, VarData(name));
    query->Open();
    const bool stored = !query->Eof();
    query->Close();
    if (!stored) {
      // Reached only when a row is really to be written, so the hook and its numbering do not see
      // marks that are already stored.
      BeforeStatement();
      connection_->PrepareQuery("insert into qelsys_upd(scriptname) values(:n)", query.Receive());
      query->GetParams(params.Receive());
      SetParam(params.Get(), 0, TFieldType::kString, VarData(name));
      query->ExecSQL();
    }
    connection_->Commit();
  }
  applied_marks_.clear();
}

// Connecting and merging the legacy dictionary happen outside the main try, so their exceptions
// reach the caller instead of turning into a false result.
bool TDatabasePatcher::Execute(bool restructure) {
  connection_ = nullptr;
  applied_marks_.clear();
  errors_ = false;
  statements_run_ = 0;
  statements_written_ = 0;
  bool answer = false;
  Event("", "Conectando...", kPatcherStatus, false, answer);
  // Drops the connection on every way out, exceptions included. It is destroyed only when the
  // method ends, so the rollback in the last catch block still has a connection to work with.
  struct TRelease {
    ComPtr<IqelConnection>& connection;
    ~TRelease() { connection = nullptr; }
  } release{connection_};
  Connect();
  MergeLegacyDictionary();
  bool version_row = false;
  // A failed query, for instance because the table does not exist yet, counts as having no version
  // row, so the text is inserted at the end.
  try {
    ComPtr<IqelQuery> query;
    connection_->PrepareQuery("select data from qelsys_activity where tablename='_version_hash'",
                              query.Receive());
    query->Open();
    version_row = !query->Eof();
    query->Close();
  } catch (const std::exception&) {
  }
  // The probe's transaction (or its failure) must not hold up the steps' statements.
  if (connection_->InTransaction()) connection_->Rollback();
  const std::string dialect = ReadText([&](IqelString** r) { connection_->GetDialect(r); });
  answer = false;
  Event("", "Processando:" + database_text_ + " (" + dialect + ")", kPatcherStatus, false, answer);
  restructure_ = restructure;
  try {
    // A dictionary text that would not stay what it is in a statement stops the run
    // before it changes anything.
    CheckDictionaryTexts(*dictionary_);
    RefreshTableList();
    // A database with at most two tables is treated as new, which skips the phase 1 scripts.
    RunSteps(existing_tables_.size() <= 2);
    // Must come before the two checks of errors_, so that rows left outside their table can still
    // hold back the marks and the version text.
    ReportRowsOutsideTheirTables();
    if (!errors_) StoreAppliedMarks();
    // A run limited by a filter has not done every step, so it leaves the stored version as it
    // was. Tolerated failures do not set errors_ and therefore do not prevent the version from
    // being stored.
    if (!errors_ && filter_.empty()) StoreVersionText(version_row);
    if (console_ && !error_summary_.empty()) {
      Console("");
      Console("==Resumo dos erros==");
      for (const std::string& line : error_summary_) Console(line);
    }
    // Gives "nothing to do, 0 errors" for a run without statements or failures, and "12
    // statements, 1 errors" otherwise. The second number counts lines of the summary, not failed
    // attempts.
    const std::string outcome =
        (statements_run_ == 0 && error_summary_.empty()
             ? std::string("nothing to do")
             : std::to_string(statements_run_) + " statements") +
        ", " + std::to_string(error_summary_.size()) + " errors";
    WriteLog(1, "EVOLVE[" + alias_ + "] " + outcome, "EVOLVE");
    Console(alias_ + ": " + outcome);
    return true;
  } catch (const Exception& e) {
    ReportError("", Ansi("ERRO DE EXECUÇÃO:") + e.what(), false);
    if (connection_ && connection_->InTransaction()) {
      // A failing rollback is swallowed, so the error already reported remains the outcome of the
      // run.
      try {
        connection_->Rollback();
      } catch (const std::exception&) {
      }
    }
    return false;
  }
}

}  // namespace qel
