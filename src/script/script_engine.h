// The script engine: runs one script of the system's SQL script language on one database
// connection and serves what its statements select as one read cursor. It owns the
// statements (TqelCommand), their parse and expansion, the script's local variables, the
// caller's row filters and the link to the SQL translator. The data pool's data command
// derives from it; the schema evolution uses it only to expand one-statement scripts.
//
// One engine serves one request on one thread; Cancel is the only operation that may come
// from another thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/com.h"
#include "foundation/hash_map.h"
#include "foundation/variant.h"
#include "recordset/server_objects.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_cursor.h"
#include "script/execute_retry.h"
#include "script/script_scanner.h"
#include "script/sql_translator.h"
#include "server/pipeline/field_lists.h"

namespace qel {

class TFilters;
class TqelCaller;
class TChangeLogger;
class TqelCommand;
class TqelRecordset;
class IqelTagBag;
struct TTableSubstitutions;

// A script variable: its value and the field kind it is known by.
struct TLocalVar {
  Variant value;
  uint8_t field_kind = 0;
};

// Case-insensitive (ASCII) ordering for names of variables.
struct TNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Every command made for an engine, in creation order; the list holds one reference on
// each and drops it when a command leaves it.
using TCommandList = std::vector<ComPtr<TqelCommand>>;

// What the engine reports to a run handler before a run replaces its results.
inline constexpr int32_t kRunHandlerBeforeRun = 1;

class TqelCustomScriptEngine : public RefCounted,
                               public TqelVariantCursor,
                               public IqelMaterializeToTable,
                               public IqelReferenceable,
                               public IqelFieldLists {
 public:
  // Events, each optional; set by the subclass.
  using TDataChangedEvent = std::function<void(const std::string& table)>;
  using TTransactionIdSeedEvent = std::function<void(TqelCustomScriptEngine& engine, int32_t& id)>;
  using TTableAccessEvent =
      std::function<void(const std::string& database_id, const std::string& table, bool written)>;
  using TResolveVariableEvent =
      std::function<void(TqelCustomScriptEngine& engine, const std::string& name, bool& found,
                         int32_t& field_kind, Variant& value)>;
  using TRunHandler = std::function<void(TqelCustomScriptEngine& sender, int32_t action)>;

  TqelCustomScriptEngine();
  ~TqelCustomScriptEngine() override;

  // IUnknown
  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // Frees the statements, the scanner and the lists; runs once.
  void Shutdown();

  // ---- Settings -------------------------------------------------------------------
  // Keeps the connection and reloads the table substitutions of its data-source alias.
  virtual void SetConnection(IqelConnection* connection);
  IqelConnection* Connection() const { return connection_.Get(); }
  void SetDriverName(std::string_view name);
  const std::string& DriverName() const { return dialect_; }
  // Reads the row filters ("castelwyne_data_filter") and the user group
  // ("castelwyne_c_grp") from the client's tag bag, in its stream form.
  void SetClientTags(std::string_view tags);
  const std::string& ClientTags() const { return client_tags_; }
  void SetInput(IqelInput* input) { input_ = input; }
  IqelInput* Input() const { return input_.Get(); }
  void SetAlias(std::string_view alias) { alias_ = alias; }
  const std::string& Alias() const { return alias_; }
  void SetName(std::string_view name) { name_ = name; }
  const std::string& Name() const { return name_; }
  void SetCaller(IUnknown* caller) { caller_ = caller; }
  IUnknown* Caller() const { return caller_; }
  // Where #CALL statements send their calls of other methods (not owned; none: #CALL
  // is refused).
  void SetCallerCallback(TqelCaller* caller) { caller_callback_ = caller; }
  TqelCaller* CallerCallback() const { return caller_callback_; }
  // The change logger of the connection (not owned; set by the data pool as it hands the
  // connection out).
  void SetChangeLogger(TChangeLogger* logger) { change_logger_ = logger; }
  TChangeLogger* ChangeLogger() const { return change_logger_; }
  // Defaults to the server setting ForceCompatibility.
  void SetForceCompatibility(bool value) { force_compatibility_ = value; }
  bool ForceCompatibility() const { return force_compatibility_; }
  // The clock and retry limits of ExecuteWithRetry (the system's clock by default).
  void SetRetryClock(TScriptClock* clock) { retry_clock_ = clock; }
  TScriptClock& RetryClock() const;
  TRetryPolicy& RetryPolicy() { return retry_policy_; }

  TDataChangedEvent OnDataChanged;
  TTransactionIdSeedEvent OnTransactionIdSeed;
  TTableAccessEvent OnTableAccess;
  TResolveVariableEvent OnResolveVariable;

  // ---- Running --------------------------------------------------------------------
  void RunScript(std::string_view text);
  // Asks the connection to cancel its running statements; final for the engine.
  virtual void Cancel();
  // A savepoint over the request's transaction, and the rollback to it (a trapped #CALL
  // undoes the callee's changes with them). Here on the engine's connection, through its
  // change logger when it has one; a data command of a data pool covers every connection
  // of its context.
  virtual void BeginSavePoint(const std::string& name);
  virtual void RollBackToSavePoint(const std::string& name);
  bool Cancelled() const { return cancelled_.load(); }
  // Raises "A requisição foi cancelada" once the engine is cancelled.
  void CheckCancelled() const;
  bool Running() const { return running_; }
  // Rows the result cursor has moved past since the last run or First: after a reader
  // took the whole result, the rows the script gave.
  int32_t RowsServed() const { return rows_served_; }
  virtual void ExecuteDirect(const std::string& sql);
  // A statement run by Shutdown (failures ignored): drops objects made for this request.
  void DropAtEnd(std::string sql) { drop_at_end_.push_back(std::move(sql)); }
  // Null when the table has no metadata.
  virtual void GetTableMetadata(const std::string& table, ComPtr<IqelTableMetadata>& metadata);
  void BufferOpenResults();
  void ClearLocalVars();
  int32_t GetTID();
  uint64_t RunStartTick() const { return run_start_tick_; }

  // ---- Variables ------------------------------------------------------------------
  void GetVariable(const std::string& name, Variant& value);
  int32_t GetVariableKind(const std::string& name);
  // Resolves a name: the resolver event, the local variables, the input's parameters and
  // tags, a command of that name, "QELSYS..." names (null). Raises "Can not find variable".
  void ResolveVariable(const std::string& name, Variant& value, int32_t& field_kind);
  void SetVariable(const std::string& name, const Variant& value, int32_t field_kind);
  const std::map<std::string, TLocalVar, TNameLess>& LocalVars() const { return local_vars_; }
  TqelCommand* FindCommandByName(std::string_view name) const;
  void AddNames(const std::string& names);
  const std::vector<std::string>& NameList() const { return name_list_; }
  const Variant& LastResolvedValue() const { return last_resolved_value_; }
  int32_t LastResolvedKind() const { return last_resolved_kind_; }

  // ---- Statements -----------------------------------------------------------------
  void PrepareScanner();
  void SplitStatements();
  // The tokens of a text for the caller, with the cancellation check before and after.
  std::unique_ptr<TTokenList> TokenizeScript(std::string_view text, bool drop_comments);
  TScriptScanner& Scanner();
  TCommandList& CommandList() { return commands_; }
  std::vector<TqelCommand*>& StatementList() { return statements_; }
  int32_t StatementCount() const { return statement_count_; }
  // Where the statement parser inserts statements split off a command.
  int32_t InsertPosition() const { return insert_position_; }
  void SetInsertPosition(int32_t position) { insert_position_ = position; }
  // Takes the command out of the command list (and the statement list).
  void RemoveCommand(TqelCommand* command);

  // ---- Translation ----------------------------------------------------------------
  const TTranslatorOptions& TranslatorOptions() const { return translator_options_; }
  TFilters* Filters() const { return filters_.get(); }
  const std::string& UserGroup() const { return user_group_; }
  // The table substitutions of the connection's data-source alias (shared, read-only).
  const THashMap& TableSubstitutions() const;
  const std::shared_ptr<const TTableSubstitutions>& SharedSubstitutions() const {
    return table_substs_;
  }
  std::string SubstringSql(const std::string& expression, const std::string& start,
                           const std::string& length) const;
  void NotifyTableAccess(const std::string& table);
  void ReportWrittenTable(const std::string& table);
  void DbLock(const std::string& name);
  void DbUnlock();
  uint32_t NameCrc() const { return name_crc_; }
  uint32_t UserNameCrc() const { return user_name_crc_; }

  // ---- Keeping the parsed script between calls ----------------------------------------
  // True when nothing of the finished run stays behind but the parsed and prepared
  // statements: no references handed out, no objects to drop, no definition statement
  // run, nothing value-dependent in the text. Only then may the engine serve a later call.
  bool CanKeepStatements() const;
  // Forgets everything the finished call gave the engine (input, caller, events, variables,
  // open results and queries) and keeps the parsed statements.
  void ForgetCall();
  // A definition statement (CREATE, ALTER, DROP) ran: the database's objects changed.
  void NoteDefinitionRan();
  bool DefinitionRan() const { return definition_ran_; }
  bool Parsed() const { return parsed_; }
  const std::string& LastText() const { return last_text_; }
  // Runs since the engine was made, and how many of them parsed the script.
  int32_t RunCount() const { return run_count_; }
  int32_t ParseCount() const { return parse_count_; }
  // Statements whose last translation was used again instead of translating them anew.
  int32_t TranslationsReused() const { return translations_reused_; }
  void CountReusedTranslation() { ++translations_reused_; }

  // ---- Macro-controlled state -------------------------------------------------------
  // The script's text depends on values: parse it at every run from now on.
  void ClearReuse() { reuse_ = false; }
  // The parse did something for this call alone (a lock, objects named for the request, a
  // limit read from a value): the statements may serve later runs of this call, never
  // another call.
  void KeepOnlyForThisCall() { keep_for_calls_ = false; }
  // The parse wrote the caller's workstation into the text (#WSID): a caller from another
  // workstation parses again.
  void NoteWorkstationRead() { workstation_read_ = true; }
  bool Reuse() const { return reuse_; }
  // Entries of #ORDER and #GROUP, each followed by ",".
  std::string& OrderText() { return order_text_; }
  std::string& GroupText() { return group_text_; }

  // ---- Joined reading (set by the joined-result macros) -------------------------------
  // With joined mode on, the cursor follows the master command and every join slave is
  // positioned on the master's key.
  bool joined_mode = false;
  TqelCommand* join_master = nullptr;  // not owned
  std::vector<std::string> join_key_fields;
  std::string JoinKeyText();
  void FirstJoined();
  void NextJoined();

  // ---- Crosstab state (set by #PIVOT, read by the crosstab commands) -------------------
  struct TCrosstabState {
    std::string title_field;
    std::string key_field;
    std::string cross_field;
    std::string refresh_field;
    TqelCommand* source = nullptr;  // not owned
    std::vector<std::string> column_keys;
    std::string captions;
    std::string blanks;
    std::string last_refresh_value;
    bool loaded = false;   // the columns were loaded once
    bool loading = false;  // the source runs for a crosstab
  };
  TCrosstabState crosstab;
  // Loads the crosstab's columns from the #PIVOT source (crosstab.cpp): once, or again
  // when the command's refresh field changes its value.
  void RefreshCrosstab(TqelCommand& command);
  // Starts every crosstab command that ran and has not started.
  void StartCrosstabs();
  const std::string& GetCrosstabCaptions() const { return crosstab.captions; }
  const std::string& GetCrosstabBlanks() const { return crosstab.blanks; }
  TqelCommand* CrosstabSource() const { return crosstab.source; }

  // ---- Run handlers (result references) ---------------------------------------------
  void AddRunHandler(void* key, TRunHandler handler);
  void RemoveRunHandler(void* key);

  // ---- Parse-only uses ---------------------------------------------------------------
  void ExpandToSql(std::string_view script, std::string& sql);
  // "CREATE OR ALTER VIEW name(columns) AS select" for a one-statement script: the
  // columns as the view declares them, or without a declaration the select's own names.
  void BuildViewSql(const std::string& view_name, std::string_view script, std::string& sql,
                    std::vector<std::string>& dropped, std::vector<std::string>& created,
                    std::string_view declared_columns = {});
  // The SQL of a one-statement script and the check rule and message its #CHECK set.
  void BuildCheckSql(std::string& sql, std::string& rule, std::vector<std::string>& dropped,
                     std::vector<std::string>& created, std::string_view script,
                     std::string& message);

  // ---- Describe requests (DESCRIBE statements; describe_request.cpp) -------------------
  // Each fills the recordset with the structure "QELSYSTEM.INTERNALTYPES.DESCRIBE": one
  // row per item, NAME, DATATYPE (a field kind) and SIZE, then CAPTION, DESCRIPTION and
  // VISIBLE where known.
  // The fields of a table of the connection, by its metadata.
  void DescribeTable(const std::string& table, TqelRecordset& recordset);
  // The tables and views of the connection (none whose name holds "TMP_"); with names,
  // only those that have every one of these fields.
  void DescribeObjects(const std::vector<std::string>& field_names, TqelRecordset& recordset);
  // The result fields (or, with params, the parameters) of an interface method.
  void DescribeMethod(const std::string& method, bool params, TqelRecordset& recordset);

  // ---- Counters ----------------------------------------------------------------------
  // The next value of a counter from the process-wide counter client.
  static int32_t NextNsuCounterValue(const std::string& name, const std::string& key,
                                     int32_t step);

  // ---- IqelData (reads by name and nested: TqelVariantCursor) ------------------
  int32_t GetFieldCount() override;
  int32_t GetFieldType(int32_t index) override;
  void GetFieldAsString(const char* name, IqelString** result) override;
  void First() override;
  void GetBookmark(IqelString** result) override;
  void GotoBookmark(const char* bookmark) override;
  int32_t GetFieldIndex(const char* name) override;
  LongBool GetEof() override;
  void Next() override;
  int32_t GetFieldSize(int32_t index) override;
  bool IsRecordsetField(int32_t index) override;

  // The value of a named field converted to the Variant type.
  virtual void GetFieldValueAs(const std::string& name, VarType type, Variant& value);

  // ---- IqelMaterializeToTable ---------------------------------------------------------
  bool GetMaterialized() override { return materialized_; }
  void SetMaterializeTable(const char* table) override;
  void GetMaterializeTable(IqelString** result) override;

  // ---- IqelReferenceable ------------------------------------------------------------
  // A TqelReferencedScript, which copies the result before the engine runs again (unless
  // a maker is registered).
  void CreateReference(IUnknown** result) override;
  using TReferenceMaker = std::function<void(TqelCustomScriptEngine& engine, IUnknown** result)>;
  static void SetReferenceMaker(TReferenceMaker maker);

  // ---- IqelFieldLists ---------------------------------------------------------------
  void GetOrderFields(IqelString** result) override;
  void GetGroupFields(IqelString** result) override;

 protected:
  void ParseScript(const std::string& text);
  // Parses a script that must hold exactly one statement and answers it prepared.
  TqelCommand& ParseSingleStatement(std::string_view script);
  void ResetRunState();
  void LoadServerFilters();
  void RunStatements();
  // Writes the last statement's rows into the table of materialize_table_; false when the
  // table has none of its columns (the statement has not run then).
  bool MaterializeLastStatement(TqelCommand& command);
  // The command owning a cursor index and the index inside it; null when none.
  TqelCommand* LocateField(int32_t index, int32_t& local_index);
  // What `read` answers of the command owning a cursor index (given the index inside it),
  // or `missing` when no command owns it.
  template <typename Result, typename Read>
  Result ReadField(int32_t index, Result missing, Read read) {
    int32_t local = 0;
    TqelCommand* command = LocateField(index, local);
    return command ? read(command, local) : missing;
  }

 private:
  void ReloadNameList();
  Variant FieldValue(int32_t index) override;
  std::string FieldName(int32_t index) override;

 public:
  void GetFieldValue(int32_t index, TqelVarData* result) override;

 private:
  std::mutex connection_mutex_;  // guards connection_ against Cancel from another thread
  ComPtr<IqelConnection> connection_;
  std::string dialect_;
  TTranslatorOptions translator_options_;
  ComPtr<IqelInput> input_;
  std::string client_tags_;
  TqelTagBag client_tag_scratch_;  // emptied after each use; its room stays
  std::unique_ptr<TFilters> filters_;
  std::string filter_tag_;  // the client tags' row filters, as they came
  std::string user_group_;
  std::string alias_;
  std::string name_;
  uint32_t name_crc_ = 0;
  uint32_t user_name_crc_ = 0;
  IUnknown* caller_ = nullptr;
  TqelCaller* caller_callback_ = nullptr;
  TChangeLogger* change_logger_ = nullptr;
  int32_t tid_ = -1;
  bool force_compatibility_ = false;

  std::unique_ptr<TScriptScanner> scanner_;
  std::vector<TqelCommand*> statements_;
  TCommandList commands_;
  int32_t statement_count_ = 0;
  int32_t insert_position_ = -1;
  int32_t result_field_count_ = 0;

  // What the kept statements were parsed under: the generation of the table-field cache
  // and what the call gave the translation (ParseContext, written into `context`).
  void ParseContext(std::string& context);
  // Calls `visit` on every command of a copy of the list taken first (a visit may change
  // the list); a short list is copied without the heap.
  template <typename Visit>
  void ForEachCommandSnapshot(const Visit& visit) {
    constexpr std::size_t kInlineCommands = 8;
    const std::size_t count = commands_.size();
    if (count > kInlineCommands) {
      const TCommandList kept(commands_);
      for (const auto& command : kept) visit(*command);
      return;
    }
    std::array<ComPtr<TqelCommand>, kInlineCommands> kept;
    std::copy_n(commands_.begin(), count, kept.begin());
    for (std::size_t i = 0; i < count; ++i) visit(*kept[i]);
  }

  std::string last_text_;
  bool reuse_ = true;
  bool parsed_ = false;
  uint64_t parsed_generation_ = 0;
  std::string parse_context_;
  std::string context_scratch_;  // this run's ParseContext, its room kept between runs
  bool definition_ran_ = false;
  bool keep_for_calls_ = true;
  bool workstation_read_ = false;
  int32_t run_count_ = 0;
  int32_t parse_count_ = 0;
  int32_t translations_reused_ = 0;
  std::string order_text_;
  std::string group_text_;
  std::string materialize_table_;
  bool materialized_ = false;
  std::atomic<bool> cancelled_{false};
  bool running_ = false;
  bool shut_down_ = false;
  int32_t rows_served_ = 0;
  uint64_t run_start_tick_ = 0;

  std::map<std::string, TLocalVar, TNameLess> local_vars_;
  std::shared_ptr<const TTableSubstitutions> table_substs_;  // null: none
  std::vector<std::string> name_list_;
  Variant last_resolved_value_;
  int32_t last_resolved_kind_ = 0;
  std::vector<std::pair<void*, TRunHandler>> run_handlers_;
  std::vector<std::string> drop_at_end_;

  TScriptClock* retry_clock_ = nullptr;
  TRetryPolicy retry_policy_;
};

}  // namespace qel
