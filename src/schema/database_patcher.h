// The database patcher: brings one data source's live database to the state its
// dictionary describes. One object serves one run (Execute) against one alias; the data
// pool's schema evolution and the dictionary tool are its callers.
//
// Every DDL text the run produces is a script of statements separated by "^"; a statement
// whose very first character is "?" may fail: its failure goes to the error summary and
// the log, and the script goes on. Any other failure ends the script (and the step).
// Each statement runs in a transaction of its own, and every step is written so that a
// run interrupted at any statement leaves a database that the next run completes: the
// bookkeeping tables are made only when missing (and qelsys_main gets its row also when
// an earlier run stopped between the two), and table steps record what they are in the
// middle of in qelsys_activity.
//
// Progress goes through the progress event: kind 0 step messages, kind 1 run status,
// kind 2 errors, kind 3 questions (the answer True stops the run). A patcher made for a
// console program also writes every failed statement and the error summary to stdout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/com.h"
#include "schema/dictionary.h"
#include "schema/metadata_persister.h"
#include "schema/patcher_steps.h"

namespace qel {

class TDatabasePatcher;

enum TPatcherEventKind : uint8_t {
  kPatcherStep = 0,
  kPatcherStatus = 1,
  kPatcherError = 2,
  kPatcherQuestion = 3,
};

// sender, object name, flag, answer (in and out, starts false), message, kind.
using TPatcherProgressEvent = std::function<void(TDatabasePatcher& sender,
                                                 const std::string& object_name, bool flag,
                                                 bool& answer, const std::string& message,
                                                 uint8_t kind)>;

inline constexpr const char* kAllTables = "ALL_TABLES";

class TDatabasePatcher {
 public:
  TDatabasePatcher(std::string objects_text, std::string storedprocs_text,
                   std::string views_text, std::string checks_text, std::string alias,
                   std::string filter, TPatcherProgressEvent progress, bool event_flag);
  static std::unique_ptr<TDatabasePatcher> CreateFromPersister(TMetadataPersister& persister,
                                                               const std::string& alias,
                                                               const std::string& filter,
                                                               TPatcherProgressEvent progress);
  ~TDatabasePatcher();
  TDatabasePatcher(const TDatabasePatcher&) = delete;
  TDatabasePatcher& operator=(const TDatabasePatcher&) = delete;

  // --- Set before Execute ---
  // The folder of the maintenance scripts, function files and report descriptors (the
  // program's folder unless set); files that scripts name must lie inside it.
  void SetFilesFolder(const std::string& folder);
  const std::string& FilesFolder() const { return files_folder_; }
  // A console program's patcher echoes failed statements and prints the error summary.
  void SetConsole(bool console) { console_ = console; }
  // The table steps (the installed ones unless set).
  void SetTableSteps(std::unique_ptr<IPatcherTableSteps> steps);

  // One run; true when it ended without an exception of the system's own. A run that
  // goes on past failures (a refused statement, a view that does not build) ends true
  // with Errors() set and every failure in ErrorSummary().
  bool Execute(bool restructure);

  // --- For the steps ---
  void Notify(const std::string& object_name, const std::string& message);
  // Without ask: a kind 2 event, answers false. With ask: a kind 3 question, answers true
  // to go on. A caller that gets false raises its failure again.
  bool ReportError(const std::string& object_name, const std::string& message, bool ask);
  void ExecScript(const std::string& script, const std::string& object_name);
  // A change the run leaves undone and goes on past: listed once in the error summary (as
  // a refused statement of a script is) and in the log.
  void ListFailure(const std::string& object_name, const std::string& message);
  // One statement, whole (a body may hold "^"), in a transaction of its own.
  void ExecStatement(const std::string& statement);
  // Every statement that writes (DDL, the bookkeeping's rows, defaults, the blank row)
  // passes here first; the hook sees its number in the run, from 1. A test stops a run
  // at a chosen statement through it, as a kill would.
  void BeforeStatement();
  void SetStatementHook(std::function<void(int64_t)> hook) { statement_hook_ = std::move(hook); }
  // The statements that passed BeforeStatement in this run.
  int64_t StatementsWritten() const { return statements_written_; }

  void RefreshTableList();
  void CreateSystemTables();
  void CreateScriptTable();
  void CreateCompactTable();
  void SetActivity(const std::string& table, int32_t code, bool remove, const std::string& data);
  bool GetActivity(const std::string& table, int32_t code, std::string& data);
  void DropTable(const std::string& name);
  static std::string NameHash(const std::string& text);
  bool TableExists(const std::string& name) const;
  void AddExistingTable(const std::string& name);
  void RemoveExistingTable(const std::string& name);
  const std::vector<std::string>& ExistingTables() const { return existing_tables_; }

  // The dialect's type declaration of an existing field, at least minimum_size long.
  std::string FieldMetadataTypeText(IqelFieldMetadata& field, bool flag, int32_t minimum_size);
  // Writes a line to the console of a console program (nothing otherwise).
  void Console(const std::string& line) const;

  void RunScripts(int phase);
  // A qelsys_upd row written when the run ends without errors (a materialized view's
  // definition is applied only once every object it needs is in place).
  void MarkAppliedAtEnd(const std::string& script_name);
  void RenameTable(const std::string& old_name, const std::string& new_name, bool tolerate);
  void RegisterFunctions();
  void LoadSqlFunctions();
  void RegisterReports();

  IqelConnection* Connection() const { return connection_.Get(); }
  ComPtr<IqelQuery> NewQuery();
  const std::string& Dialect() const { return dialect_; }
  const std::string& Alias() const { return alias_; }
  const std::string& Filter() const { return filter_; }
  bool Restructure() const { return restructure_; }
  // While set, a script's statement that fails and is not tolerated is not said on the
  // console: its caller has another way (a rebuild by copy) and reports what remains.
  void SetFailureExpected(bool expected) { failure_expected_ = expected; }
  bool FirebirdFeatures() const { return firebird_features_; }
  bool Errors() const { return errors_; }
  const std::vector<std::string>& ErrorSummary() const { return error_summary_; }
  TdicDatabaseDef& Dictionary() { return *dictionary_; }
  const std::string& VersionText() const { return version_text_; }
  // Statements that reached the database in this run.
  int64_t StatementsRun() const { return statements_run_; }
  // A change a step made by statements of its own (a materialized view reloaded) counts
  // as one more statement run.
  void CountChange() { ++statements_run_; }
  bool Terminated() const { return false; }
  std::vector<std::string>& KeptTriggers() { return kept_triggers_; }

 private:
  void Event(const std::string& object_name, const std::string& message, uint8_t kind,
             bool flag, bool& answer);
  void Connect();
  void MergeLegacyDictionary();
  void RunSteps(bool database_is_new);
  void EvolveTables(std::vector<std::string>& names);
  std::vector<std::string> SortedDictionaryTables();
  void StoreVersionText(bool version_row);
  void StoreAppliedMarks();
  void InsertMainRow();
  void DropUnfinishedTables();
  // A rebuild that ended without its rows back (a table's copy and its record stand) is a
  // failure of the run, whatever else it did.
  void ReportRowsOutsideTheirTables();

  ComPtr<IqelConnection> connection_;
  std::string alias_;
  std::string filter_;
  TPatcherProgressEvent progress_;
  std::string objects_text_;
  std::string storedprocs_text_;
  std::string views_text_;
  std::string checks_text_;
  bool event_flag_ = false;
  bool errors_ = false;
  bool restructure_ = false;
  std::vector<std::string> existing_tables_;
  bool firebird_features_ = false;
  std::string dialect_;
  std::string database_text_;
  std::unique_ptr<TdicDatabaseDef> dictionary_;
  std::vector<std::string> error_summary_;
  std::vector<std::string> kept_triggers_;
  std::string version_text_;
  std::string files_folder_;
  bool console_ = false;
  bool failure_expected_ = false;
  std::unique_ptr<IPatcherTableSteps> steps_;
  int64_t statements_run_ = 0;
  int64_t statements_written_ = 0;
  std::function<void(int64_t)> statement_hook_;
  std::vector<std::string> applied_marks_;
};

}  // namespace qel
