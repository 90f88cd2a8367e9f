// A parameter list of our own (TParams) and TqelParams, the IqelParams served over it.
// Back ends that need a detached list (a statement's CloneParams) hand one out; the
// script engine fills it through SetValue, which converts each value to the type code
// the way the statements expect (Booleans as "T"/"F", blobs from texts or streams).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/field_type.h"
#include "foundation/variant.h"

namespace qel {

struct TParam {
  std::string name;
  TFieldType data_type = TFieldType::kUnknown;
  Variant value;  // empty until set; null for a null parameter
  bool bound = false;

  bool IsNull() const { return VarIsEmptyOrNull(value); }
};

// An ordered parameter list, searched by name without regard to case.
class TParams {
 public:
  TParams() = default;

  TParam& Add(std::string name, TFieldType data_type = TFieldType::kUnknown);
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Raises EListError "List index out of bounds (n)" outside 0 to Count() - 1.
  TParam& Item(int32_t index);
  const TParam& Item(int32_t index) const;
  // Null when absent.
  TParam* Find(std::string_view name);
  int32_t IndexOf(std::string_view name) const;
  // Raises EDatabaseError "Parameter 'NAME' not found" when absent.
  TParam& ParamByName(std::string_view name);
  // A name with ";" answers an array of the listed parameters' values, in that order.
  Variant ParamValues(std::string_view names);
  void Clear() { items_.clear(); }

 private:
  std::vector<TParam> items_;
};

class TqelParams final : public RefCounted, public IqelParams {
 public:
  // Over a list the caller keeps alive, or over one the object owns.
  static ComPtr<TqelParams> Create(TParams& params);
  static ComPtr<TqelParams> Create(std::unique_ptr<TParams> params);

  TParams& Params() { return *params_; }

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetDataType(int32_t index) override;
  void GetValue(int32_t index, TqelVarData* result) override;
  void GetValueByName(const char* name, TqelVarData* result) override;
  void GetName(int32_t index, IqelString** result) override;
  int32_t GetCount() override;
  bool IsNull(int32_t index) override;
  bool IsBlob(int32_t index) override;
  int32_t IndexOf(const char* name) override;
  void GetBlobValue(int32_t index, TqelVarData* result) override;
  int32_t GetBlobBytes(int32_t index, IqelString** result) override;
  void Rebind() override {}

  void SetValue(int32_t index, int32_t type_code, const TqelVarData* value) override;
  void SetBlob(int32_t index, const void* data, int32_t length) override;
  void CloneParams(IqelParams** result) override;
  void AssignFrom(IqelBaseFields* source) override;

  // SetValue over the system's own Variant.
  void SetVariant(int32_t index, TFieldType type, const Variant& value);

 private:
  TqelParams(TParams* params, std::unique_ptr<TParams> owned);

  TParams* params_;
  std::unique_ptr<TParams> owned_;
};

}  // namespace qel
