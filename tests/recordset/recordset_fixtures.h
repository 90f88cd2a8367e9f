// Helpers for the recordset tests: a stand-in contract registry, definition sets built
// from a short field list, a data cursor over fixed rows, and hand-written byte helpers.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ansi_case.h"
#include "foundation/com.h"
#include "recordset/interface_error.h"
#include "recordset/recordset.h"
#include "recordset/server_objects.h"
#include "stream/stream_fixtures.h"
#include "recordset/symbol_defs_source.h"
#include "recordset/var_data.h"

namespace qel::testing {

// One field of a test structure: name, type letter, size, decimals, record type name.
struct FieldShape {
  std::string name;
  char letter;
  int size = 0;
  int decimals = 0;
  std::string record_type = {};
};

inline void AddFields(TQELCustomSymbolDefs& defs, const std::vector<FieldShape>& fields) {
  for (const auto& f : fields) {
    TQELSymbolDef& def = defs.AddSymbol(f.name);
    def.SetFormat(f.letter);
    def.SetSize(static_cast<uint16_t>(f.size));
    def.SetDecimals(static_cast<uint8_t>(f.decimals));
    if (!f.record_type.empty()) def.SetRecordTypeName(f.record_type);
  }
}

// A free set of its own definitions (as a method builds one), named "T.O.M".
inline std::unique_ptr<TQELSymbolDefs> Defs(const std::vector<FieldShape>& fields,
                                            const std::string& full_name = "T.O.M") {
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetLibraryName(full_name.substr(0, full_name.find('.')));
  defs->SetFullName(full_name);
  AddFields(*defs, fields);
  return defs;
}

inline std::unique_ptr<TqelRecordset> MakeRecordset(const std::vector<FieldShape>& fields,
                                                    const std::string& full_name = "T.O.M") {
  auto recordset = std::make_unique<TqelRecordset>();
  recordset->SetFieldDefs(Defs(fields, full_name));
  return recordset;
}

// The contract registry while it lives: interfaces by qualified name, each with its result
// fields and its parameters.
class ContractRegistryStub : public TSymbolDefsSource {
 public:
  ContractRegistryStub() { SetSymbolDefsSource(this); }
  ~ContractRegistryStub() override { SetSymbolDefsSource(nullptr); }
  ContractRegistryStub(const ContractRegistryStub&) = delete;
  ContractRegistryStub& operator=(const ContractRegistryStub&) = delete;

  void Add(const std::string& name, const std::vector<FieldShape>& params,
           const std::vector<FieldShape>& results = {}, uint16_t version = 1) {
    Interface& entry = interfaces_[AnsiUpperCase(name)];
    entry.params = Make(name, params, TQELCustomSymbolDefs::kParamKind, version);
    entry.results = Make(name, results, TQELCustomSymbolDefs::kFieldKind, version);
  }

  void CopyInterfaceDefs(std::string_view name, bool, uint8_t kind,
                         TQELCustomSymbolDefs& target) override {
    const auto found = interfaces_.find(AnsiUpperCase(name));
    if (found == interfaces_.end()) {
      throw TQELInterfaceError("Interface not found: " + std::string(name));
    }
    target.Assign(kind == TQELCustomSymbolDefs::kFieldKind ? *found->second.results
                                                           : *found->second.params);
  }

 private:
  struct Interface {
    std::unique_ptr<TQELSymbolDefs> params;
    std::unique_ptr<TQELSymbolDefs> results;
  };

  static std::unique_ptr<TQELSymbolDefs> Make(const std::string& name,
                                              const std::vector<FieldShape>& fields, uint8_t kind,
                                              uint16_t version) {
    auto defs = std::make_unique<TQELSymbolDefs>(kind);
    defs->SetLibraryName(name.substr(0, name.find('.')));
    defs->SetFullName(name);
    defs->SetVersion(version);
    AddFields(*defs, fields);
    defs->SetOwnDefinitions(false);  // a copy of a contract does not travel with the data
    return defs;
  }

  std::map<std::string, Interface> interfaces_;
};

// A data cursor over fixed rows, as a method's result presents itself to a recordset.
class RowsData final : public RefCounted, public IqelData {
 public:
  struct Column {
    std::string name;
    int32_t type;  // field_type_code
    int32_t size = 0;
    bool nested = false;
  };

  RowsData(std::vector<Column> columns, std::vector<std::vector<Variant>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  // Rows of a nested column, by column name.
  std::map<std::string, ComPtr<IqelData>> nested;

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelData) {
      *object = static_cast<IqelData*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetFieldCount() override { return static_cast<int32_t>(columns_.size()); }
  int32_t GetFieldType(int32_t index) override { return columns_[Index(index)].type; }
  void GetNestedData(const char* name, IqelData** result) override {
    const auto found = nested.find(name);
    *result = found == nested.end() ? nullptr : ComPtr<IqelData>(found->second).Detach();
  }
  void GetFieldValue(int32_t index, TqelVarData* result) override {
    FromVariant(rows_[row_][Index(index)]).CopyTo(result);
  }
  void GetFieldValueByName(const char* name, TqelVarData* result) override {
    GetFieldValue(GetFieldIndex(name), result);
  }
  void GetFieldAsString(const char*, IqelString** result) override { *result = nullptr; }
  void First() override { row_ = 0; }
  void GetBookmark(IqelString** result) override { *result = nullptr; }
  void GotoBookmark(const char*) override {}
  void GetFieldName(int32_t index, IqelString** result) override {
    PutQelString(columns_[Index(index)].name, result);
  }
  int32_t GetFieldIndex(const char* name) override {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (AnsiSameText(columns_[i].name, name)) return static_cast<int32_t>(i);
    }
    return -1;
  }
  LongBool GetEof() override { return row_ >= rows_.size() ? kLongTrue : kLongFalse; }
  void Next() override { ++row_; }
  int32_t GetFieldSize(int32_t index) override { return columns_[Index(index)].size; }
  bool IsRecordsetField(int32_t index) override { return columns_[Index(index)].nested; }

 private:
  static size_t Index(int32_t index) { return static_cast<size_t>(index); }

  std::vector<Column> columns_;
  std::vector<std::vector<Variant>> rows_;
  size_t row_ = 0;
};

// The little-endian bytes of an IEEE double, from its bit pattern written in hex.
inline std::string DoubleBits(uint64_t bits) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
  return bytes;
}

inline std::string Int16Bytes(uint16_t value) {
  return Bytes({value & 0xFF, value >> 8});
}

// The bytes of a stream form, written with the flags.
inline std::string Form(TqelRecordset& recordset, uint8_t flags) {
  TMemoryStream stream;
  recordset.SaveToStream(stream, flags);
  return stream.ToString();
}

// The data stream and the directory as they are.
inline std::string DataBytes(TqelRecordset& recordset) {
  return Contents(recordset.DataStream());
}
inline std::string DirectoryBytes(TqelRecordset& recordset) {
  return Contents(recordset.Directory());
}

}  // namespace qel::testing
