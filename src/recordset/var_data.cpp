/*
 * Converts values between the system's Variant and the plain struct that crosses a boundary,
 * choosing by type code in both directions. An array goes out as a counted object that wraps the
 * Variant and converts an item only when it is asked for. On the way back the items are read
 * through that interface and converted recursively, so arrays may hold arrays.
 */
#include "recordset/var_data.h"

#include <utility>
#include <vector>

#include "foundation/variant.h"

namespace qel {
namespace {

// An array value as it crosses a boundary: its items kept as the system's Variants.
class TqelVarArray final : public RefCounted, public IqelVarArray {
 public:
  explicit TqelVarArray(Variant array) : array_(std::move(array)) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelVarArray) {
      *object = static_cast<IqelVarArray*>(this);
      // The pointer handed out carries its own reference, which the caller releases.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  int32_t GetCount() override { return static_cast<int32_t>(array_.AsArray().size()); }
  void GetItem(int32_t index, TqelVarData* result) override {
    const std::vector<Variant>& items = array_.AsArray();
    // A position outside the array gives an empty value, not an error.
    if (index < 0 || static_cast<size_t>(index) >= items.size()) {
      *result = TqelVarData{};
      return;
    }
    // CopyTo adds the caller's reference before the temporary holder releases its own at the end
    // of the statement.
    FromVariant(items[static_cast<size_t>(index)]).CopyTo(result);
  }

 private:
  Variant array_;
};

}  // namespace

Variant ToVariant(const TqelVarData& value) {
  switch (value.type) {
    case var_code::kNull:
      return Variant::Null();
    case var_code::kSmallint:
      return Variant::Smallint(static_cast<int16_t>(value.integer));
    case var_code::kInteger:
      return Variant(static_cast<int32_t>(value.integer));
    case var_code::kByte:
      return Variant::Byte(static_cast<uint8_t>(value.integer));
    case var_code::kInt64:
      return Variant(value.integer);
    case var_code::kBoolean:
      // Any nonzero integer counts as true, so both -1 and 1 are accepted.
      return Variant(value.integer != 0);
    case var_code::kSingle:
      return Variant::Single(static_cast<float>(value.real));
    case var_code::kDouble:
      return Variant(value.real);
    case var_code::kCurrency:
      return Variant::Currency(value.real);
    case var_code::kDate:
      return Variant::Date(value.real);
    case var_code::kString:
    case var_code::kOleStr:
      return Variant(ToStdString(value.text));
    case var_code::kUnknown:
      return Variant::Interface(value.unknown);
    case var_code::kArray: {
      std::vector<Variant> items;
      if (IqelVarArray* array = value.array) {
        const int32_t count = array->GetCount();
        // Without the clamp a negative count would become a huge size_t; the loop below simply
        // does not run for it.
        items.reserve(static_cast<size_t>(count > 0 ? count : 0));
        for (int32_t i = 0; i < count; ++i) {
          // A fresh holder in each round owns the item's reference and releases it once ToVariant
          // has made its own value.
          VarData item;
          array->GetItem(i, item.Out());
          items.push_back(ToVariant(item.Raw()));
        }
      }
      return Variant::Array(std::move(items));
    }
    default:
      // Empty and codes not listed above both become an empty Variant.
      return Variant();
  }
}

VarData FromVariant(const Variant& value) {
  // The cast works because var_code repeats the numbers of VarType.
  const auto code = static_cast<uint16_t>(value.Type());
  switch (value.Type()) {
    case VarType::kEmpty:
      return VarData();
    case VarType::kNull:
      return VarData::Null();
    case VarType::kBoolean:
      return VarData(value.AsBool());
    case VarType::kString:
    case VarType::kOleStr:
      return VarData(value.AsString());
    case VarType::kUnknown:
      return VarData::Interface(value.AsInterface());
    case VarType::kArray: {
      TqelVarData raw{};
      raw.type = var_code::kArray;
      raw.array = new TqelVarArray(value);
      // This is the one reference that raw owns; Adopt takes it over without adding another.
      raw.array->AddRef();
      return VarData::Adopt(raw);
    }
    case VarType::kSingle:
    case VarType::kDouble:
    case VarType::kCurrency:
    case VarType::kDate:
      return VarData::Real(code, value.AsDouble());
    default:
      // The remaining integer kinds keep their own code, so a smallint does not come out as an
      // int64.
      return VarData::Integer(code, value.AsInt64());
  }
}

}  // namespace qel
