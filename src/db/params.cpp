/*
 * Keeps an ordered list of named, typed parameter values and exposes it through a
 * reference-counted COM-style object. Reads fetch the stored variant by index or name and copy it
 * out. Writes through SetValue and AssignFrom meet in SetVariant, which normalises the value to
 * suit its field type, while SetBlob stores raw bytes directly. Both paths mark the parameter as
 * bound.
 */
#include "db/params.h"

#include <cmath>
#include <utility>
#include <vector>

#include "db/db_errors.h"
#include "foundation/component_interfaces.h"
#include "foundation/light_list.h"
#include "foundation/stream_adapters.h"
#include "foundation/text_compare.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

bool IsBlobParamType(TFieldType type) {
  return type == TFieldType::kBytes || type == TFieldType::kBlob || type == TFieldType::kMemo;
}

}  // namespace

TParam& TParams::Add(std::string name, TFieldType data_type) {
  items_.push_back(TParam{std::move(name), data_type, Variant(), false});
  return items_.back();
}

TParam& TParams::Item(int32_t index) {
  // The range is checked while the index is still signed, so the -1 that IndexOf gives for an
  // unknown name raises the error instead of becoming a huge unsigned subscript.
  if (index < 0 || index >= Count()) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<std::size_t>(index)];
}

const TParam& TParams::Item(int32_t index) const {
  return const_cast<TParams*>(this)->Item(index);
}

// The first match wins. Add accepts duplicate names, so a later namesake can be reached by index
// but not by name.
int32_t TParams::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (CompareTextAscii(items_[i].name, name) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

TParam* TParams::Find(std::string_view name) {
  const int32_t index = IndexOf(name);
  return index < 0 ? nullptr : &items_[static_cast<std::size_t>(index)];
}

TParam& TParams::ParamByName(std::string_view name) {
  if (TParam* param = Find(name)) return *param;
  throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

TqelParams::TqelParams(TParams* params, std::unique_ptr<TParams> owned)
    : params_(params), owned_(std::move(owned)) {}

// The wrapper borrows the list here, so the caller must keep it alive as long as the object is in
// use.
ComPtr<TqelParams> TqelParams::Create(TParams& params) {
  return ComPtr<TqelParams>(new TqelParams(&params, nullptr));
}

ComPtr<TqelParams> TqelParams::Create(std::unique_ptr<TParams> params) {
  // The raw pointer is taken before the move, because the order in which constructor arguments are
  // evaluated is not fixed and get() could otherwise see an emptied owner.
  TParams* raw = params.get();
  return ComPtr<TqelParams>(new TqelParams(raw, std::move(params)));
}

HRESULT TqelParams::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelParams || iid == IID_IqelBaseFields) {
    *object = static_cast<IqelParams*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

int32_t TqelParams::GetDataType(int32_t index) {
  return FieldTypeCode(params_->Item(index).data_type) & 0x7F;
}

void TqelParams::GetValue(int32_t index, TqelVarData* result) {
  FromVariant(params_->Item(index).value).CopyTo(result);
}

void TqelParams::GetValueByName(const char* name, TqelVarData* result) {
  const std::string_view names = TextArg(name);
  // A single name yields a plain value, not an array of one.
  if (names.find(';') == std::string_view::npos) {
    FromVariant(params_->ParamByName(names).value).CopyTo(result);
    return;
  }
  // A list of names: their values in the listed order.
  std::vector<Variant> values;
  for (size_t start = 0;;) {
    const size_t end = names.find(';', start);
    // For "a;b" the first pass takes "a" and the second starts at 2 with end at npos; the
    // oversized length is clipped by substr, giving "b". A trailing semicolon adds a lookup of the
    // empty name.
    values.push_back(params_->ParamByName(names.substr(start, end - start)).value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  FromVariant(Variant::Array(std::move(values))).CopyTo(result);
}

void TqelParams::GetName(int32_t index, IqelString** result) {
  PutQelString(params_->Item(index).name, result);
}

int32_t TqelParams::GetCount() { return params_->Count(); }

bool TqelParams::IsNull(int32_t index) { return params_->Item(index).IsNull(); }

bool TqelParams::IsBlob(int32_t index) { return IsBlobParamType(params_->Item(index).data_type); }

int32_t TqelParams::IndexOf(const char* name) { return params_->IndexOf(TextArg(name)); }

void TqelParams::GetBlobValue(int32_t index, TqelVarData* result) {
  VarData(VarToText(params_->Item(index).value)).CopyTo(result);
}

int32_t TqelParams::GetBlobBytes(int32_t index, IqelString** result) {
  const std::string content = VarToText(params_->Item(index).value);
  PutQelString(content, result);
  return static_cast<int32_t>(content.size());
}

// A null value pointer counts as an empty variant and therefore binds Null.
void TqelParams::SetValue(int32_t index, int32_t type_code, const TqelVarData* value) {
  SetVariant(index, FieldTypeOfCode(type_code),
             value ? ToVariant(*value) : Variant());
}

void TqelParams::SetVariant(int32_t index, TFieldType type, const Variant& value) {
  TParam& param = params_->Item(index);
  param.bound = true;
  // Null keeps the requested type, so a null kBoolean stays kBoolean although a non-null one is
  // stored as kString.
  if (VarIsEmptyOrNull(value)) {
    param.data_type = type;
    param.value = Variant::Null();
    return;
  }
  // A Boolean value overrides the requested type: even for kCurrency it is stored as the string
  // "T" or "F".
  if (value.Type() == VarType::kBoolean) {
    param.data_type = TFieldType::kString;
    param.value = Variant(value.AsBool() ? "T" : "F");
    return;
  }
  switch (type) {
    case TFieldType::kBoolean: {
      const std::string text = VarToText(value);
      // Text other than these two spellings, such as "1", becomes "F".
      const bool yes = CompareTextAscii(text, "T") == 0 || CompareTextAscii(text, "TRUE") == 0;
      param.data_type = TFieldType::kString;
      param.value = Variant(yes ? "T" : "F");
      return;
    }
    case TFieldType::kCurrency:
      // Currency holds four decimals.
      param.data_type = type;
      // For example, 2.34567 scales to 23456.7, rounds to 23457 and is stored as 2.3457.
      param.value = Variant::Currency(std::round(VarToDouble(value) * 10000.0) / 10000.0);
      return;
    case TFieldType::kDate:
    case TFieldType::kTime:
    case TFieldType::kDateTime:
      param.data_type = type;
      param.value = Variant::Date(VarToDateTime(value));
      return;
    case TFieldType::kBlob:
    case TFieldType::kMemo: {
      std::string content;
      if (value.IsString()) {
        content = value.AsString();
      } else {
        ComPtr<IStream> stream = QueryAs<IStream>(value.AsInterface(), IID_IStream);
        if (!stream) throw EDatabaseError("Invalid value for MEMO/BLOB parameter " + param.name);
        try {
          content = IStreamToString(stream.Get());
        } catch (const std::exception&) {
          throw EDatabaseError("Invalid value for MEMO/BLOB parameter " + param.name);
        }
      }
      // Type and value change once the content has been read, so a failed stream leaves the
      // previous ones in place.
      param.data_type = type;
      param.value = Variant(std::move(content));
      return;
    }
    default:
      param.data_type = type;
      param.value = value;
      return;
  }
}

void TqelParams::SetBlob(int32_t index, const void* data, int32_t length) {
  TParam& param = params_->Item(index);
  param.data_type = TFieldType::kBlob;
  // A zero or negative length stores an empty string, not Null, and data is not read.
  param.value = Variant(length > 0 ? std::string(static_cast<const char*>(data),
                                                 static_cast<std::size_t>(length))
                                   : std::string());
  param.bound = true;
}

void TqelParams::CloneParams(IqelParams** result) {
  // The clone owns its copy of the list, so it does not depend on the lifetime of the original.
  auto copy = std::make_unique<TParams>(*params_);
  *result = TqelParams::Create(std::move(copy)).Detach();
}

void TqelParams::AssignFrom(IqelBaseFields* source) {
  // Values are pulled by this list's own names, so extra source fields are ignored. If the source
  // throws on a name, the parameters before it keep their new values.
  for (int32_t i = 0; i < params_->Count(); ++i) {
    VarData value;
    source->GetValueByName(params_->Item(i).name.c_str(), value.Out());
    SetValue(i, FieldTypeCode(params_->Item(i).data_type), value.In());
  }
}

}  // namespace qel
