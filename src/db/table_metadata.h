// The one implementation of the table-metadata interfaces, shared by every back end and
// the schema patcher. A back end either fills a TqelTableMetadata at once (AddField,
// AddIndex) or gives it loaders that fill fields and indexes the first time somebody asks.
// LoadAll ends the loader phase, so a cached object no longer refers to its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/field_type.h"

namespace qel {

class TqelFieldMetadata final : public RefCounted, public IqelFieldMetadata {
 public:
  std::string Name;
  std::string Caption;
  std::string Description;
  TFieldType DataType = TFieldType::kUnknown;
  int32_t Size = 0;
  int32_t Precision = 0;
  bool Required = false;
  bool Visible = true;
  bool Computed = false;
  std::string DefaultValue;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void GetName(IqelString** result) override { PutQelString(Name, result); }
  int32_t GetDataType() override { return FieldTypeCode(DataType); }
  int32_t GetSize() override { return Size; }
  int32_t GetPrecision() override { return Precision; }
  bool GetRequired() override { return Required; }
  void GetCaption(IqelString** result) override { PutQelString(Caption, result); }
  void GetDescription(IqelString** result) override { PutQelString(Description, result); }
  bool GetVisible() override { return Visible; }
  void GetDefaultValue(IqelString** result) override { PutQelString(DefaultValue, result); }
  bool GetComputed() override { return Computed; }
};

class TqelIndexMetadata final : public RefCounted, public IqelIndexMetadata {
 public:
  std::string Name;
  std::vector<std::string> FieldNames;
  bool Unique = false;
  bool Descending = false;
  bool Clustered = false;
  std::string Filter;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void GetName(IqelString** result) override { PutQelString(Name, result); }
  void GetFieldName(int32_t index, IqelString** result) override;
  int32_t GetFieldCount() override { return static_cast<int32_t>(FieldNames.size()); }
  bool GetUnique() override { return Unique; }
  bool GetDescending() override { return Descending; }
  void GetFieldsText(IqelString** result) override;
  bool GetClustered() override { return Clustered; }
  void GetFilter(IqelString** result) override { PutQelString(Filter, result); }

  // FieldNames joined with ";".
  std::string FieldsText() const;
};

class TqelTableMetadata final : public RefCounted, public IqelTableMetadata {
 public:
  using TLoader = std::function<void(TqelTableMetadata& metadata)>;

  static ComPtr<TqelTableMetadata> Create(std::string table_name = {});

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void GetTableName(IqelString** result) override { PutQelString(table_name_, result); }
  int32_t GetFieldCount() override;
  void GetField(int32_t index, IqelFieldMetadata** result) override;
  int32_t GetIndexCount() override;
  void GetIndex(int32_t index, IqelIndexMetadata** result) override;
  void FieldByName(const char* name, IqelFieldMetadata** result) override;
  int32_t IndexOfField(const char* name) override;
  int32_t PrimaryKeyIndex() override;
  void SetLockEscalation(const char* value) override { lock_escalation_ = TextArg(value); }
  void GetLockEscalation(IqelString** result) override {
    PutQelString(lock_escalation_, result);
  }
  bool IsView() override { return is_view_; }
  void ClearIndexes() override;
  void ClearFields() override;
  void LoadAll() override;

  // For the back ends.
  const std::string& TableName() const { return table_name_; }
  void SetTableName(std::string name) { table_name_ = std::move(name); }
  bool GetLoadIndexes() const { return load_indexes_; }
  void SetLoadIndexes(bool load) { load_indexes_ = load; }
  void SetIsView(bool is_view) { is_view_ = is_view; }
  TLoader OnLoadFields;
  TLoader OnLoadIndexes;

  // A field of the same name (same case) is replaced in place; others are appended.
  void AddField(const std::string& name, TFieldType data_type, int32_t size, int32_t precision,
                bool required, bool computed, const std::string& default_value,
                const std::string& caption = {}, const std::string& description = {},
                bool visible = true);
  // The fields text is split at "," and ";" (leading blanks skipped, empty items dropped,
  // a quoted part kept whole).
  void AddIndex(const std::string& name, std::string_view fields_text,
                const std::string& filter = {}, bool clustered = false, bool descending = false,
                bool unique = false);

  // Direct access for the system's own readers (loads on first use like the interface).
  TqelFieldMetadata& Field(int32_t index);
  TqelIndexMetadata& Index(int32_t index);

 private:
  TqelTableMetadata() = default;
  void EnsureFieldsLoaded();
  void EnsureIndexesLoaded();

  std::unordered_map<std::string, int32_t> field_positions_;  // exact names
  std::string table_name_;
  std::vector<ComPtr<TqelFieldMetadata>> fields_;
  std::vector<ComPtr<TqelIndexMetadata>> indexes_;
  bool fields_loaded_ = false;
  bool indexes_loaded_ = false;
  std::string lock_escalation_;
  bool load_indexes_ = false;
  bool is_view_ = false;
};

// The process-wide metadata cache. An entry is keyed by the database's identity (the
// connection's database GUID, else its dialect and data source) and the table name
// without regard to case, so two databases with same-named tables never share one.
// The lock is held only for the look-up and the insertion, never while the database is
// read; tables whose name contains "TMP_" and tables without fields are not cached.
ComPtr<IqelTableMetadata> GetCachedTableMetadata(IqelConnection* connection,
                                                  std::string_view table_name,
                                                  bool with_indexes = false);
// Forgets the entries of the connection's database (after its schema changed).
void ClearCachedTableMetadata(IqelConnection* connection);
// Forgets every entry.
void ClearAllCachedTableMetadata();

// Whether the connection lists a user table of that name (any case).
bool TableNameExists(IqelConnection* connection, std::string_view table_name);

}  // namespace qel
