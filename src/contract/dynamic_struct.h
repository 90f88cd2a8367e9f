// A field description built at run time (name, type letter, size, decimals and, for a
// nested recordset field, its children). The JavaScript bridge describes result
// structures with these before the data pool makes an empty recordset from them.
#pragma once

#include <string>
#include <string_view>

#include "recordset/server_objects.h"

namespace qel {

class TqelDynamicStruct final : public RefCounted, public IqelDynamicStruct {
 public:
  TqelDynamicStruct(std::string_view name, char field_type, int32_t size, int32_t decimals,
                    IqelDynamicStructArray* children = nullptr);

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void GetName(IqelString** result) override;
  void SetName(const char* value) override;
  char GetFieldType() override { return field_type_; }
  void SetFieldType(char value) override { field_type_ = value; }
  int32_t GetSize() override { return size_; }
  void SetSize(int32_t value) override { size_ = value; }
  int32_t GetDecimals() override { return decimals_; }
  void SetDecimals(int32_t value) override { decimals_ = value; }
  void GetChildren(IqelDynamicStructArray** result) override;
  void SetChildren(IqelDynamicStructArray* value) override { children_ = value; }

 private:
  std::string name_;
  char field_type_;
  int32_t size_;
  int32_t decimals_;
  ComPtr<IqelDynamicStructArray> children_;
};

ComPtr<IqelDynamicStruct> CreateDynamicStruct(std::string_view name, char field_type, int32_t size,
                                              int32_t decimals);
// A nested recordset field: type letter 'R', size and decimals 0.
ComPtr<IqelDynamicStruct> CreateRecordDynamicStruct(std::string_view name,
                                                    IqelDynamicStructArray* children);

}  // namespace qel
