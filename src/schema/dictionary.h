// The dictionary as typed records: what the patcher and the generators work on instead of
// the recordsets' fields. Tables (with their fields, indexes, triggers, checks and
// dependencies), views and procedures are each read from the text form of their
// recordset; a changed table definition can be written back into its row, which is how
// generated triggers and checks join the dictionary.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recordset/recordset.h"

namespace qel {

// A 256-bit flag set: element n is bit n mod 8 of byte n div 8.
using TdicFlags = std::array<uint8_t, 32>;
bool HasFlag(const TdicFlags& flags, int element);
void SetFlag(TdicFlags& flags, int element, bool on);
// The flag set of a stored text: its bytes over 32 zero bytes (only 32 have a place).
TdicFlags FlagsFromText(std::string_view text);
std::string FlagsToText(const TdicFlags& flags);

// Field flag elements.
inline constexpr int kFieldRequired = 0;
inline constexpr int kFieldBlankKey = 1;
inline constexpr int kFieldBlankValue = 2;
inline constexpr int kFieldComputed = 3;
// Index flag elements.
inline constexpr int kIndexPrimary = 0;
inline constexpr int kIndexUnique = 2;
inline constexpr int kIndexDescending = 3;
inline constexpr int kIndexClustered = 4;

// The position that marks a trigger the system generated and must create.
inline constexpr int32_t kGeneratedTriggerPosition = 2147483647;

struct TdicFieldDef {
  std::string Name;
  int32_t Datatype = 0;
  int32_t Size = 0;
  int32_t Precision = 0;
  std::string Default;
  std::string Constraint;
  TdicFlags Flags{};
};

struct TdicIndexDef {
  std::string Name;
  std::string Fields;  // separated by ";"
  TdicFlags Flags{};
  std::string Filter;
};

struct TdicTriggerDef {
  std::string Name;
  uint8_t BA = 0;   // 0 before, 1 after
  uint8_t DIS = 0;  // 0 delete, 1 insert, 2 update, 3 insert or update
  int32_t Position = 0;
  std::string Body;
  std::string PreScript;  // run before the trigger is created; never stored
};

struct TdicCheckDef {
  std::string Name;
  std::string Owner;  // the view of a view's checks; empty for a table's
  uint8_t BA = 0;
  uint8_t DIS = 0;
  int32_t Position = 0;
  std::string Body;
};

struct TdicSimpleDef {
  std::string Name;
  std::string Body;
  bool Materialized = false;
  bool Done = false;
  uint8_t Phase = 0;
  uint8_t Option = 0;
  std::vector<TdicCheckDef> Checks;
};

struct TdicTableDef {
  std::string LockEscalation;  // "DISABLE", "AUTO" or empty
  std::vector<TdicFieldDef> Fields;
  std::vector<TdicIndexDef> Indexes;
  std::vector<TdicTriggerDef> Triggers;
  std::vector<TdicCheckDef> Checks;
  std::vector<std::string> Dependencies;
};

class TdicTablesDef {
 public:
  TdicTablesDef();
  void LoadFromText(std::string_view text);
  // Every row's NAME in row order (empty names too).
  std::vector<std::string> GetTableNames();
  // Makes the named table current (without case); an unknown name gives empty lists.
  void SetTableName(const std::string& name);
  void LoadCurrent();
  const std::string& TableName() const { return table_name_; }
  bool CreateBlank() const { return create_blank_; }
  // For the next AddTable or UpdateTable (LoadCurrent reads it from the row).
  void SetCreateBlank(bool create_blank) { create_blank_ = create_blank; }

  int32_t FieldCount() const { return static_cast<int32_t>(table_.Fields.size()); }
  int32_t IndexCount() const { return static_cast<int32_t>(table_.Indexes.size()); }
  int32_t TriggerCount() const { return static_cast<int32_t>(table_.Triggers.size()); }
  int32_t DependencyCount() const { return static_cast<int32_t>(table_.Dependencies.size()); }
  TdicFieldDef GetField(int32_t i) const { return table_.Fields.at(static_cast<size_t>(i)); }
  TdicIndexDef GetIndex(int32_t i) const { return table_.Indexes.at(static_cast<size_t>(i)); }
  TdicTriggerDef GetTrigger(int32_t i) const {
    return table_.Triggers.at(static_cast<size_t>(i));
  }
  std::string GetDependency(int32_t i) const {
    return table_.Dependencies.at(static_cast<size_t>(i));
  }
  const std::string& GetLockEscalation() const { return table_.LockEscalation; }
  TdicTableDef GetTableDef() const { return table_; }

  // Appends a row for the current table name from the definition.
  void AddTable(const TdicTableDef& definition);
  // Rewrites the current table's row from the definition.
  void UpdateTable(const TdicTableDef& definition);
  // The recordset's text form (with definitions), as changed by AddTable and UpdateTable.
  std::string SaveToText();

 private:
  void StoreCurrent();
  void BuildIndex();

  TdicTableDef table_;
  std::string table_name_;
  std::string text_;
  std::unique_ptr<TqelRecordset> recordset_;
  std::unordered_map<std::string, int32_t> name_index_;  // upper-case name -> row
  bool create_blank_ = false;
};

class TdicViewDef {
 public:
  TdicViewDef();
  void LoadFromText(std::string_view text);
  int32_t Count() const { return static_cast<int32_t>(views_.size()); }
  TdicSimpleDef GetView(int32_t i) const { return views_.at(static_cast<size_t>(i)); }
  void AddView(const TdicSimpleDef& definition) { views_.push_back(definition); }

 private:
  std::vector<TdicSimpleDef> views_;
  std::string text_;
  std::unique_ptr<TqelRecordset> recordset_;
};

class TdicSpDef {
 public:
  TdicSpDef();
  void LoadFromText(std::string_view text);
  int32_t Count() const { return static_cast<int32_t>(procs_.size()); }
  TdicSimpleDef GetProc(int32_t i) const { return procs_.at(static_cast<size_t>(i)); }
  void AddProc(const TdicSimpleDef& definition) { procs_.push_back(definition); }
  void MarkDone(int32_t i) { procs_.at(static_cast<size_t>(i)).Done = true; }

 private:
  std::vector<TdicSimpleDef> procs_;
  std::string text_;
  std::unique_ptr<TqelRecordset> recordset_;
};

// The whole dictionary. Views come from the file's third recordset and procedures from its
// second (and a second procedure list from its fifth): that is the file format.
class TdicDatabaseDef {
 public:
  TdicDatabaseDef(std::string_view tables_text, std::string_view views_text,
                  std::string_view procedures_text, std::string_view procedures2_text);

  TdicTablesDef Tables;
  TdicViewDef Views;
  TdicSpDef Procedures;
  TdicSpDef Procedures2;
  TdicSpDef Scripts;  // generated scripts, added by generators during a run
};

}  // namespace qel
