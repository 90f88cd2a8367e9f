// One statement of a script and its result. A command owns its statement text and what it
// takes to run it: the expansion of its macros, the translation with row filters, a
// prepared statement on the engine's connection, the binding of its ":name" parameters,
// the execution and the cursor over the result. It is itself an IqelData, so the engine
// serves its fields and other statements read its current row by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/com.h"
#include "foundation/variant.h"
#include "recordset/server_objects.h"
#include "recordset/variant_cursor.h"
#include "script/result_reference.h"
#include "script/script_error.h"
#include "script/sql_translator.h"

namespace qel {

class TChangeLogger;
struct TqelCallState;
class TqelCustomScriptEngine;
class TqelEvaluator;

// Command kinds, fixed at the first preparation.
enum TCommandKind : uint8_t {
  kCmdEmpty = 0,
  kCmdSelect = 1,
  kCmdInsert = 2,
  kCmdUpdate = 3,
  kCmdDelete = 4,
  kCmdRecordset = 5,
  kCmdCall = 6,
  kCmdDescribe = 7,
  kCmdDefinition = 8,
  kCmdCommit = 9,
  kCmdCondition = 10,
  kCmdExec = 11,
};

// Where ResolveName found a value.
enum TNameSource : int32_t { kNameVariable = 0, kNameCommandField = 2 };

// Field kind of a nested result.
inline constexpr int32_t kNestedResultKind = 29;

// One #RETURN entry: an expression alone or "expression AS alias", and its generated key.
struct TReturnEntry {
  std::string text;
  int64_t value = 0;
};

// Options the macros set on their command.
struct TCommandOptions {
  bool is_private = false;
  bool trap_errors = false;
  bool fetch_all = false;
  bool no_filter_all = false;
  std::vector<std::string> no_filter_names;
  bool no_protect = false;
  bool safe_sub_aggregates = false;
  uint8_t replication = 0;  // 1 generic, 2 strict, 4 no
  bool more_values = false;
  bool cacheable = true;
  int32_t nesting = 0;
};

// Structure and loop flags.
struct TCommandFlags {
  bool loop = false;
  bool each_then_next = false;
  bool inline_loop_source = false;
  bool block_condition = false;
  bool hidden = false;
  bool block_member = false;
  bool stop_expanding = false;
  bool pivot_source = false;
  bool crosstab = false;
  bool join_slave = false;
};

// How a crosstab column combines the rows of its group.
enum TCrossAggregate : int32_t {
  kCrossFirst = 0,
  kCrossSum = 1,
  kCrossAverage = 2,
  kCrossCount = 3,
  kCrossPivoted = 4,
};

// A column registered by a crosstab macro: its aggregate and, for the "_FLD" macros, the
// field whose values it combines.
struct TCrossDeclaration {
  int32_t aggregate = kCrossFirst;
  std::string source_name;
};

// What the crosstab macros declared on a command (made again at every expansion).
struct TCrosstabDeclarations {
  std::vector<std::pair<std::string, TCrossDeclaration>> columns;  // by column name
  std::vector<std::string> group_fields;
  bool no_catch_all = false;  // no "*" column for cross texts that match no column key
  bool sum_cells = false;     // every cell adds the values that fall into it
  void Declare(const std::string& name, TCrossDeclaration declaration);
  const TCrossDeclaration* Find(const std::string& name) const;
};

// The output column names of a select: the last token of each top-level item before FROM,
// an identifier (without what precedes its first ".") or a quoted name. Raises
// "Nome de campo inválido:" + token for an item that ends otherwise.
std::vector<std::string> OutputColumnNames(std::string_view select);

class TqelCommand final : public RefCounted, public TqelVariantCursor, public IqelReferenceable {
 public:
  // Makes a command of the engine (the engine's command list holds it) and inserts it into
  // the statement list at position when position is not negative.
  static TqelCommand* Create(TqelCustomScriptEngine& engine, int32_t position);
  ~TqelCommand() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // ---- Text and identity -------------------------------------------------------------
  // No effect when unchanged; else forgets the preparation and pre-scans for #EACH.
  void SetText(std::string_view text);
  const std::string& Text() const { return text_; }
  const std::string& ExpandedText() const { return expanded_text_; }
  void SetExpandedText(std::string text) { expanded_text_ = std::move(text); }
  const std::string& PreparedSql() const { return prepared_sql_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name) { name_ = name; }
  const std::string& TargetTable() const { return target_table_; }
  void SetTargetTable(std::string_view table) { target_table_ = table; }
  const std::string& ViewName() const { return view_name_; }
  void SetViewName(std::string_view name) { view_name_ = name; }
  std::string check_rule;
  std::string check_message;
  uint8_t Kind() const { return kind_; }
  void SetKind(uint8_t kind) { kind_ = kind; }
  std::vector<TReturnEntry>& ReturnList() { return return_list_; }
  int32_t row_limit = 0;  // #TOP; 0 = none
  int32_t header_length = 0;
  TCommandOptions options;
  TCommandFlags flags;
  TqelCustomScriptEngine* Engine() const { return engine_; }
  TqelEvaluator& Evaluator() { return *evaluator_; }
  // The statements of the command's #EACH or #IF block.
  std::vector<TqelCommand*>& BlockCommands() { return block_commands_; }
  // The #ROWSET commands; each adds one field after the result fields.
  std::vector<ComPtr<TqelCommand>>& NestedCommands() { return nested_commands_; }
  TqelCommand* parent = nullptr;  // the command whose nested rowset this is

  // ---- Preparing and running ---------------------------------------------------------
  // Expands the macros and fixes the kind; nothing when already prepared.
  void Prepare();
  bool Prepared() const { return prepared_; }
  // The final SQL of the expanded text; the lists receive the statements the translator
  // asks to run before and after it (they are run here when not given).
  std::string TranslateStatement(std::vector<std::string>* created = nullptr,
                                 std::vector<std::string>* dropped = nullptr);
  // Prepares the SQL on the connection and, with bind, sets the parameters; answers
  // whether the statement is ready to execute.
  bool BindParameters(bool bind);
  bool ShouldRun(bool bind);
  // 1 when a duplicate key was met that another try can cure, else 0.
  int32_t Execute();
  void Reset();
  void Close();
  bool Closed() const { return closed_; }
  void FlushBatch();
  // Forgets that the SQL is prepared on the connection and copies an open query result
  // into memory, so the connection can go back while the result is still read.
  void BufferOpenResult();
  // Whether the command may wait for a later call as it is: no rows queued, no objects
  // to drop, no open result under a reference.
  bool Keepable() const;
  // Ends what the finished call left open (results, the queries, which go back to the
  // connection) and keeps the parsed and expanded statement; the next bind translates
  // again (from the translation cache) and asks the connection for the query.
  void ForgetCall();
  void RunNested();
  // Before the engine runs again, and when the command closes: result references take
  // their copy here.
  void NotifyRerun();
  // Before this command's rows move: its own handlers, then those of its nested rowsets
  // (depth first), each told that source moves.
  void NotifyChange(const void* source);
  TqelChangeHandlers& ChangeHandlers() { return change_handlers_; }
  // The kind by the first word of the expanded text; a word counts only when it ends
  // there (a recordset variable "commitments" is no COMMIT).
  void Classify();
  // Whether the check rule holds on the statement's current row. Numbers compare as
  // integers, or as floating point when either side has a fraction; texts compare
  // ordinally.
  bool TestCheckRule();
  // The message of a failing check rule: "const.KEY" is looked up in section "Messages"
  // of the program folder's "const.ini".
  std::string CheckMessageText() const;
  // A plain select: kind 1, not a loop, private, block member, pivot source or crosstab,
  // and without nested rowsets.
  bool IsPlainSelect() const;
  // Whether the script's result cursor serves this command's fields: statements of the
  // script that are no loop, no block member, not hidden and not private.
  bool ServesResult() const {
    return !flags.loop && !flags.block_member && !flags.hidden && !options.is_private;
  }
  // The key violation that made Execute answer 1 (null when none).
  std::exception_ptr LastKeyViolation() const { return last_key_violation_; }
  const std::string& LastDuplicateSql() const { return last_duplicate_sql_; }
  IqelQuery* Query() const { return query_.Get(); }
  // What a #CALL command keeps between its executions (made on first use, freed when the
  // command closes).
  TqelCallState& CallState();
  // The recordset a #CALL or DESCRIBE filled becomes the command's rows.
  void SetResultCursor(ComPtr<IqelData> cursor) { result_cursor_ = std::move(cursor); }
  bool HasResultCursor() const { return static_cast<bool>(result_cursor_); }

  // ---- Joined reading ---------------------------------------------------------------
  // The fields a join slave is matched on, and its match state (1 found, 0 not). A slave
  // that matches no master row reads as nulls.
  std::vector<std::string> join_keys;
  int32_t match_state = 0;
  // Indexes a slave's rows by their join-key text (the first row of a key wins); raises
  // "Campo <name> não encontrado em <command>" for a key that is no field.
  void BuildJoinIndex();
  // Moves to the first row whose join-key text (each value followed by a tab) equals key;
  // answers 1 when found, else 0, leaving the slave where it was.
  int32_t LocateJoinKey(const std::string& key);
  // The values of the named fields of the current row as text, each followed by a tab.
  std::string KeyText(const std::vector<std::string>& fields);

  // ---- Crosstab (crosstab.cpp) ---------------------------------------------------------
  // A crosstab command serves one row per group of its rows (sorted by the group fields):
  // its fields plus one holding the captions of the pivot columns. Declared by the
  // crosstab macros.
  TCrosstabDeclarations cross;
  // Sets up the columns and computes the first group's row; once per execution.
  void StartCrosstab();
  bool CrosstabStarted() const { return cross_state_ != nullptr && cross_state_->started; }
  // The next group's row (at the end of the rows: the crosstab is exhausted).
  void NextCrosstabRow();
  // The underlying rows have been read and the crosstab is not yet exhausted.
  bool CrosstabAtEnd() const { return cross_state_ != nullptr && cross_state_->exhausted; }
  // The pivot cells of the pivoted fields are emptied (the columns changed).
  void FreePivotCells();
  // "Campo <field> não encontrado em <command>" ("(sem nome)" for a command without name).
  [[noreturn]] void RaiseMissingField(const std::string& field) const;

  // ---- Name resolution ---------------------------------------------------------------
  Variant ResolveName(const std::string& name, bool loop_dependency, int32_t& field_kind,
                      int32_t& source);
  Variant ResolveExpressionName(const std::string& name);
  bool reads_loop_row = false;
  bool depends_on_loop_row = false;

  // ---- IqelData (reads by name, nested and as text: TqelVariantCursor) ---------
  int32_t GetFieldCount() override;
  int32_t GetFieldType(int32_t index) override;
  void GetFieldValue(int32_t index, TqelVarData* result) override;
  // A value of the statement's own row as the fields give it, where FieldValue would give
  // the same value by way of a Variant (a column that is neither null nor a blob, outside
  // crosstabs and joins); false, *result untouched, for any other.
  bool OwnRowValue(int32_t index, TqelVarData* result);
  void First() override;
  void GetBookmark(IqelString** result) override;
  void GotoBookmark(const char* bookmark) override;
  int32_t GetFieldIndex(const char* name) override;
  LongBool GetEof() override;
  void Next() override;
  int32_t GetFieldSize(int32_t index) override;
  bool IsRecordsetField(int32_t index) override;

  Variant FieldValue(int32_t index) override;
  std::string FieldName(int32_t index) override;
  bool AtEnd() { return GetEof() != kLongFalse; }

  // ---- IqelReferenceable -------------------------------------------------------------
  void CreateReference(IUnknown** result) override;
  using TReferenceMaker = std::function<void(TqelCommand& command, IUnknown** result)>;
  static void SetReferenceMaker(TReferenceMaker maker);

 private:
  explicit TqelCommand(TqelCustomScriptEngine& engine);
  void RunDeferred();
  void ReleaseCursor();
  IqelData* ResultCursor() const { return result_cursor_.Get(); }
  int32_t ResultFieldCount();
  // Whether the index is a column of the statement's own row (a select's, not a result
  // cursor's).
  bool IsOwnColumn(int32_t index);
  EqelScriptError FieldReadError(int32_t index, const std::exception& cause) const;
  void BindValues();
  void SetParamValue(IqelParams& params, int32_t index, const std::string& name,
                     const Variant& value, int32_t field_kind);
  bool SetUpBatch();
  bool QueueBatchRow(IqelParams& params);
  void PrepareBatchStatement(IqelParams& params);
  void OpenQuery(std::chrono::steady_clock::time_point start);
  void OpenRecordsetVariable();
  int32_t ExecuteChange(std::chrono::steady_clock::time_point start);
  // A table the statement reads changed its columns outside the broker: the statement is
  // translated again (its row filters found anew), prepared and bound, once per execution.
  // False when the failure is another one, or when the command no longer runs.
  bool PrepareAgainAfterSchemaChange(const std::exception& failure);
  // Whether the failure met a table whose columns changed outside the broker: the server
  // says so, or a table the statement's row filters were fitted to has other columns now
  // (a filter's column dropped). Asked once per execution; the answer stays.
  bool MetChangedTable(const std::exception& failure);
  bool FilteredTableChanged();
  // Whether the open result has a column a row filter names that none of the filtered
  // tables the translation read had, while the database's table now has it: the
  // translation missed a filter, and the caches of the tables' columns are cleared.
  bool ResultShowsChangedTable();
  void PrepareAgain();
  void LogChange(TChangeLogger& logger, IqelQuery* statement, const std::string& sql);
  // Refuses a filtered UPDATE or DELETE that names rows outside the caller's row filters.
  void CheckWriteGuard(IqelQuery* statement);
  void RunBodies();
  bool EvaluateCondition();

  // The statement's last translation for BindParameters and everything it was made under
  // Kept across calls by a kept engine; used again only while all of it stays the same,
  // the table columns' generation included.
  struct TCommandTranslation;
  TTranslatorOptions EffectiveTranslatorOptions() const;
  const std::string* ReuseTranslation();
  std::string TranslateAndKeep();

  TqelCustomScriptEngine* engine_;
  std::unique_ptr<TCommandTranslation> kept_translation_;
  std::vector<std::string>* heard_tables_ = nullptr;  // while TranslateAndKeep translates
  std::vector<TFilteredTable> filtered_tables_;  // the last translation's, under row filters
  bool prepared_again_ = false;  // in this execution, after a schema change
  std::optional<bool> met_changed_table_;  // this execution's MetChangedTable answer
  bool translation_repeatable_ = false;               // the last TranslateStatement's
  std::unique_ptr<TqelEvaluator> evaluator_;
  std::string text_;
  std::string expanded_text_;
  std::string prepared_sql_;
  TWriteGuard write_guard_;  // of the prepared statement, under row filters
  std::string name_;
  std::string target_table_;
  std::string view_name_;
  uint8_t kind_ = kCmdEmpty;
  std::vector<TReturnEntry> return_list_;
  std::vector<TqelCommand*> block_commands_;
  std::vector<ComPtr<TqelCommand>> nested_commands_;
  std::vector<std::string> deferred_;

  ComPtr<IqelQuery> query_;
  ComPtr<IqelFields> fields_;
  ComPtr<IqelData> result_cursor_;
  bool prepared_ = false;
  bool sql_prepared_ = false;
  bool opened_ = false;
  bool condition_ = false;
  int32_t insert_row_ = 0;
  int64_t rows_read_ = 0;  // since the cursor was (re)opened; #TOP compares with it
  std::exception_ptr last_key_violation_;
  std::string last_duplicate_sql_;
  bool closed_ = false;
  TqelChangeHandlers change_handlers_;
  std::unique_ptr<TqelCallState> call_state_;
  // A join slave's rows by join-key text (bookmarks of its result); while inner_reads_ is
  // positive its own code reads the rows whatever the match state.
  std::unordered_map<std::string, std::string> join_index_;
  int32_t inner_reads_ = 0;

  // Crosstab state, made when the crosstab starts and freed when the command runs again,
  // is reset or closes.
  struct TCrossColumn {
    int32_t aggregate = kCrossFirst;
    int32_t source_index = 0;
  };
  struct TCrosstabState {
    bool started = false;
    bool exhausted = false;
    int32_t cross_field_index = -1;
    std::vector<TCrossColumn> columns;  // one per underlying field
    std::vector<int32_t> group_indexes;
    std::vector<Variant> output_row;    // underlying fields plus the captions
    // Per pivoted field (by field index): one slot per column key.
    std::unordered_map<int32_t, std::vector<std::string>> pivot_cells;
    // Per averaged field: the sum and the count of the group's non-null values.
    std::unordered_map<int32_t, std::pair<double, int64_t>> averages;
    std::string group_key;
  };
  std::unique_ptr<TCrosstabState> cross_state_;
  bool IsCrosstabOutput() const {
    return cross_state_ != nullptr && cross_state_->started && !cross_state_->output_row.empty() &&
           inner_reads_ == 0;
  }
  bool ServesCrosstab() const { return flags.crosstab && kind_ == kCmdSelect && inner_reads_ == 0; }
  // 1 for the captions field a crosstab serves after its own fields, else 0.
  int32_t CrossExtra() { return ServesCrosstab() && ResultFieldCount() > 0 ? 1 : 0; }
  bool CrossPivotedField(int32_t index);
  std::string GroupKeyText();
  void CrossField(int32_t field, int32_t row, const std::string& cross_text);
  std::string UnderlyingText(int32_t index);

  // Batched inserts: the rows of a loop's single INSERT body go to the database in one
  // multi-row statement on connections that take parameter arrays.
  struct TQueuedValue {
    Variant value;
    int32_t field_kind = 0;
  };
  bool batch_requested_ = false;
  bool batching_ = false;
  bool flushing_ = false;
  int32_t rows_per_batch_ = 1;
  int32_t rows_queued_ = 0;
  std::vector<std::vector<TQueuedValue>> queued_;  // per row, per parameter
  ComPtr<IqelQuery> batch_query_;
  int32_t batch_query_rows_ = 0;
  std::string batch_sql_;

 public:
  // A loop with a single body asks it to batch its rows; FlushBatch sends what is queued.
  void RequestBatch(bool requested) { batch_requested_ = requested; }
  bool Batching() const { return batching_; }
};

// The text of a multi-row INSERT: the values list of `sql` repeated `rows` times, each
// ":p" of a parameter in `params` renamed ":p_n" for row n (whole names only: ":id" leaves
// ":id_ext" alone). Empty when the text has no values list after insert, into and a table.
std::string BatchInsertSql(const std::string& sql, const std::vector<std::string>& params,
                           int32_t rows);

}  // namespace qel
