// The tables of an object: a table's names (model, column, physical, qualified), the
// contract or method behind it, and its columns. Columns are asked for once, on first
// use, from the universe's data source, and the list is shared between every schema of
// the same source table through the loader's column cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/small_lists.h"

namespace qel {

class TMDO;

struct TFieldsSchema {
  std::string Name;
  std::string Text1;
  std::string Text2;
  uint8_t DataType = 0;
  int32_t Size = 0;
  uint8_t Flag = 0;
};

using TFieldsList = std::vector<TFieldsSchema>;

class TTablesSchema {
 public:
  // Registers in the universe's list of tables when it has an object.
  explicit TTablesSchema(TMDO* mdo);
  ~TTablesSchema();
  TTablesSchema(const TTablesSchema&) = delete;
  TTablesSchema& operator=(const TTablesSchema&) = delete;

  TMDO* MDO() const { return mdo_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string text) { name_ = std::move(text); }
  // The column source, else the column part of the name.
  std::string SourceName() const;
  // The physical name, else the column part of the name.
  std::string PhysicalTableName() const;

  // Loads the source's columns first, then copies names, source and columns.
  void Assign(TTablesSchema& source);
  void AddField(std::string name, uint8_t data_type, int32_t size);
  // Each loads the columns first.
  int32_t FieldCount();
  const TFieldsSchema& GetField(int32_t index);
  const TFieldsSchema* FindField(std::string_view name);
  // Raises "Field X not found in table <name>".
  const TFieldsSchema& FieldByName(std::string_view name);
  void ClearFields() { fields_.clear(); }
  bool FieldsLoaded() const { return fields_loaded_; }

  std::string QualifiedName;
  int32_t DesignLeft = 0;
  int32_t DesignTop = 0;
  int32_t DesignRight = 200;
  int32_t DesignBottom = 200;
  std::string PhysicalName;
  std::string MethodName;
  std::string ColumnSource;
  uint8_t IsContract = 0;
  std::string ContractName;
  // Set for a table a query run fills itself: the temporary table's name, whether it is
  // the union of the objects implementing a class, and the select it is filled from.
  std::string TemporaryName;
  uint8_t ClassUnion = 0;
  std::string SourceText;

 private:
  void LoadFields();

  TMDO* mdo_;
  std::string name_;
  TFieldsList fields_;
  bool fields_loaded_ = false;
};

class TMDOTablesList : public TOwnedList<TTablesSchema> {
 public:
  explicit TMDOTablesList(TMDO* mdo) : mdo_(mdo) {}

  TTablesSchema& AddTable() { return Emplace(mdo_); }
  void Assign(const TMDOTablesList& other);
  int32_t CountBySource(std::string_view source) const;
  // The n-th schema (from 0) of that source, or null.
  TTablesSchema* GetBySource(int32_t n, std::string_view source) const;
  // The first schema whose model table name (or qualified name) is name, or null.
  TTablesSchema* FindByName(std::string_view name) const;
  // The first schema of that physical name and, when source is given, exactly that
  // source, or null.
  TTablesSchema* FindTable(std::string_view physical_name, std::string_view source) const;

 private:
  TMDO* mdo_;
};

}  // namespace qel
