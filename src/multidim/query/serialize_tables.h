// The rows a serialize statement writes, gathered per table and column before the
// script is written: tables and their columns are kept sorted by name (case ignored,
// each name once), so the script lists them in name order whatever order the statement
// named them in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct TSerializeField {
  std::string Name;
  std::string Value;
};

class TSerializeTbls {
 public:
  explicit TSerializeTbls(std::string table_name) : table_name_(std::move(table_name)) {}

  const std::string& TableName() const { return table_name_; }
  // The column entry, made on first use.
  TSerializeField& GetField(const std::string& name);
  int32_t GetFieldCount() const { return static_cast<int32_t>(fields_.size()); }
  TSerializeField& GetFieldItem(int32_t index) const;
  // The field whose generated value the insert returns.
  std::string ReturnField;

 private:
  std::string table_name_;
  std::vector<std::unique_ptr<TSerializeField>> fields_;
};

class TSerializeTblsList {
 public:
  // The table entry, made on first use.
  TSerializeTbls& GetTable(const std::string& name);
  int32_t GetCount() const { return static_cast<int32_t>(tables_.size()); }
  TSerializeTbls& GetItem(int32_t index) const;
  std::vector<std::string> GetNames() const;

 private:
  std::vector<std::unique_ptr<TSerializeTbls>> tables_;
};

// The tables a level reads, each with the sorted names of its fields that the level uses.
class TDimTablesList {
 public:
  // The field list of the table, made on first use.
  std::vector<std::string>& GetFields(const std::string& table_name);
  // Adds the field to the table's list once, in name order.
  void AddField(const std::string& table_name, const std::string& field_name);
  int32_t Count() const { return static_cast<int32_t>(tables_.size()); }
  const std::string& Name(int32_t index) const;
  const std::vector<std::string>& Fields(int32_t index) const;
  int32_t IndexOf(std::string_view table_name) const;
  void Clear() { tables_.clear(); }

 private:
  struct TEntry {
    std::string Name;
    std::vector<std::string> Fields;
  };
  std::vector<TEntry> tables_;
};

}  // namespace qel
