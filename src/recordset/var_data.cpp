#include "recordset/var_data.h"

#include "foundation/variant.h"

namespace qel {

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
    default:
      return Variant();
  }
}

VarData FromVariant(const Variant& value) {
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
    case VarType::kSingle:
    case VarType::kDouble:
    case VarType::kCurrency:
    case VarType::kDate:
      return VarData::Real(code, value.AsDouble());
    default:
      return VarData::Integer(code, value.AsInt64());
  }
}

}  // namespace qel
