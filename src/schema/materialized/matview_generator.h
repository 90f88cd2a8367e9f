// One generation run of materialized views: the dictionary's views marked materialized
// are read (a definition in bracketed sections, up to 11 union parts) and handed one by
// one to the trigger generator of the connection's dialect, which adds the target table,
// triggers, views, procedures and statements to the dictionary (Firebird, SQL Server) or
// runs its DDL at once (PostgreSQL, Oracle). The patcher creates what was added in its
// later steps; "compact_all" calls every compaction procedure the run registered.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/com.h"
#include "schema/dictionary.h"
#include "schema/materialized/matview_text.h"

namespace qel {

class TDatabasePatcher;

// A result column as the probe query of a trigger generator found it.
struct TFieldDesc {
  std::string Name;
  std::string SqlType;
  uint8_t NotNull = 0;
  uint8_t IsBlob = 0;
  uint8_t DataType = 0;
  int32_t Size = 0;
  int32_t Precision = 0;
};

inline constexpr int kMatViewParts = 11;
inline constexpr int kMatViewSections = 7;
enum TMatViewSection : int {
  kSectionTables = 0,
  kSectionRelations = 1,
  kSectionFields = 2,
  kSectionGroupNames = 3,
  kSectionFieldNames = 4,
  kSectionIndexes = 5,
  kSectionCondition = 6,
};

class TCustomMatViewGenerator {
 public:
  explicit TCustomMatViewGenerator(IqelConnection* connection);
  virtual ~TCustomMatViewGenerator() = default;
  TCustomMatViewGenerator(const TCustomMatViewGenerator&) = delete;
  TCustomMatViewGenerator& operator=(const TCustomMatViewGenerator&) = delete;

  virtual int32_t GetPartCount() const { return 0; }
  virtual std::vector<std::string>& GetSection(int32_t part, int32_t section) = 0;

  IqelConnection* Connection() const { return connection_.Get(); }
  virtual std::string Dialect() const;
  const std::string& ViewName() const { return view_name_; }
  int32_t ViewIndex() const { return view_index_; }
  bool Applied() const { return applied_; }
  bool NewAggregation() const { return new_aggregation_; }
  TdicDatabaseDef& Dictionary() const;
  const std::vector<std::string>& CompactProcedures() const { return compact_procedures_; }

  // --- What the trigger generators add to the dictionary ---
  void AddTable(const std::string& table, TdicTableDef definition, bool insert_checks_only);
  void AddTrigger(const std::string& name, const std::string& source_table,
                  const std::string& body, uint8_t before_after, uint8_t events);
  void AddView(const std::string& name, const std::string& body);
  void AddProcedure(const std::string& name, const std::string& body);
  // Nothing for an empty body, nor for a name already listed (without case).
  void AddStatement(const std::string& name, const std::string& body, uint8_t phase);
  void AddSequence(const std::string& name);
  void RegisterCompaction(const std::string& procedure) { compact_procedures_.push_back(procedure); }

  // --- What they read ---
  // The upper-cased field names of a dictionary table, sorted.
  std::vector<std::string> GetTableColumns(const std::string& table);
  // The fields of the table's first unique index.
  std::vector<std::string> GetKeyFields(const std::string& table);
  // The upper-cased single field of that index; empty for a compound one.
  std::string GetSingleKeyField(const std::string& table);
  std::vector<TMatViewField> Fields(int32_t part);
  // The part's fields, each name checked, with the group names and all names filled in;
  // a later union part must have as many fields as the first one (expected).
  std::vector<TMatViewField> PartFields(int32_t part, size_t expected);
  // The fields of the part's key lines ("fields;key"), each a checked name.
  std::vector<std::string> ExplicitKeys(int32_t part);
  std::string FieldExpression(int32_t part, const std::string& name, bool with_alias,
                              const std::string& fallback, const std::string& prefix);
  virtual bool IsDefinitionApplied(const std::string& body);
  ComPtr<IqelQuery> NewQuery();

  // --- What the server answers (a run without a server answers them itself) ---
  // The columns of a query's result, read without fetching rows.
  virtual std::vector<TFieldDesc> Probe(const std::string& sql);
  // Whether "select * from" the table gives a row; false when it cannot be read.
  virtual bool TableHasRows(const std::string& table);
  // Whether "select * from" the table can be read at all.
  virtual bool TableReadable(const std::string& table);
  // Runs a statement at once, in the transaction open or in one of its own (committed on
  // success, rolled back on failure); a failure raises unless ignored, then answers false.
  virtual bool ExecuteNow(const std::string& sql, bool ignore_errors);
  // The first column of every row of a query, trimmed.
  std::vector<std::string> Names(const std::string& sql);
  // Called before each statement the run sends itself (the patcher's statement hook).
  void SetBeforeStatement(std::function<void()> hook) { before_statement_ = std::move(hook); }
  void BeforeStatement() {
    if (before_statement_) before_statement_();
  }
  // Called when the run changes what the view holds or how it is kept (its target made,
  // its rows reloaded, on PostgreSQL a trigger function made because the catalogue
  // lacked it as its text makes it), which the patcher's outcome counts.
  void SetOnChange(std::function<void()> hook) { on_change_ = std::move(hook); }
  void Changed() {
    if (on_change_) on_change_();
  }
  virtual TFilterOptionBits FilterOptions();
  // The database's name as the server knows it (SQL Server's agent job needs it).
  virtual std::string DatabaseName();

 protected:
  void BeginView(const std::string& name, int32_t index, const std::string& body,
                 bool new_aggregation);
  void SetDictionary(TdicDatabaseDef* dictionary, std::vector<std::string>* tables) {
    dictionary_ = dictionary;
    table_list_ = tables;
  }
  void AddCompactAll();
  // The qelsys_upd name that marks the current view's definition applied.
  std::string AppliedMark() const { return applied_mark_; }
  void ForgetOtherDefinitions();

 private:
  bool SelectDictionaryTable(const std::string& table);

  ComPtr<IqelConnection> connection_;
  std::string view_name_;
  int32_t view_index_ = -1;
  bool applied_ = false;
  std::string applied_mark_;
  bool new_aggregation_ = false;
  TdicDatabaseDef* dictionary_ = nullptr;
  std::vector<std::string>* table_list_ = nullptr;
  std::vector<std::string> compact_procedures_;
  std::function<void()> before_statement_;
  std::function<void()> on_change_;
};

class TMatViewGenerator : public TCustomMatViewGenerator {
 public:
  using TCustomMatViewGenerator::TCustomMatViewGenerator;
  int32_t GetPartCount() const override { return part_count_; }
  std::vector<std::string>& GetSection(int32_t part, int32_t section) override;
  // Generates every materialized view of the dictionary (only the one named by a
  // non-empty filter); tables gets the target tables defined.
  void Generate(TdicDatabaseDef& dictionary, const std::string& filter,
                std::vector<std::string>& tables);
  // Reads a definition text into the section grid.
  void ReadDefinition(const std::string& body);
  // The qelsys_upd names of the views Generate made from a definition not yet applied;
  // the patcher writes them once the run has created every object they need.
  const std::vector<std::string>& GeneratedMarks() const { return generated_marks_; }

 private:
  std::vector<std::string> generated_marks_;
  std::array<std::array<std::vector<std::string>, kMatViewSections>, kMatViewParts> sections_;
  int32_t part_count_ = 0;
  bool read_new_aggregation_ = false;
};

class TCustomTriggerGenerator {
 public:
  virtual ~TCustomTriggerGenerator() = default;
  virtual void Generate(TCustomMatViewGenerator& run) = 0;
  virtual std::string DriverName() const = 0;
};

// Every line of the part's relations section followed by a blank.
std::string RelationsText(TCustomMatViewGenerator& run, int32_t part);
// Whether any field is a "group" field.
bool HasGroupFields(const std::vector<TMatViewField>& fields);

// A target table with one field per probe column ("required" when it cannot be null).
TdicTableDef TargetTable(const std::vector<TFieldDesc>& columns);
// The main index's fields: the explicit keys, or else the group fields that cannot be
// null followed by the other group fields.
std::vector<std::string> MainIndexFields(const std::vector<std::string>& keys,
                                         const std::vector<TMatViewField>& fields,
                                         const std::vector<TFieldDesc>& columns);
// One index per line of the first part's index section that is not a key line, named
// "idx_" + n + "_" + target, unique when the line says ";unique".
void AddSectionIndexes(TCustomMatViewGenerator& run, const std::string& target,
                       TdicTableDef& table);

// The columns of a query's result (without their type text), read without fetching rows.
std::vector<TFieldDesc> ProbeColumns(TCustomMatViewGenerator& run, const std::string& sql);

// The trigger generator of a dialect ("FIREBIRD", "FIREBIRD21", "MSSQL", "ORACLE",
// "POSTGRES"); raises for any other.
std::unique_ptr<TCustomTriggerGenerator> MakeTriggerGenerator(const std::string& dialect);

// The patcher's materialized-view step: one run over the patcher's dictionary and
// connection (the caller makes the bookkeeping tables and reports progress).
void GenerateMaterializedViews(TDatabasePatcher& patcher, const std::string& filter,
                               std::vector<std::string>& tables);

}  // namespace qel
