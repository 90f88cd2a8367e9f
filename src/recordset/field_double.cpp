#include "recordset/field_double.h"

#include "foundation/exact_decimal.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

constexpr int32_t kMoneyPlaces = 4;

}  // namespace

double FieldDoubleOf(const TFieldInfo& field, const Variant& value) {
  const double number = VarToDouble(value);
  if (!value.IsString()) return number;
  const int32_t places = field.kind == TFieldKind::kMoney ? kMoneyPlaces : field.decimals;
  // Texts with digits past the field's places, or in another form, keep the double's
  // reading: the field's places say nothing about them.
  const std::optional<int64_t> asked = ParseScaledDecimal(value.AsString(), places);
  if (!asked || ScaledOfDouble(number, places) == asked) return number;
  throw EqelInexactDecimalError("Value " + value.AsString() + " for field " + field.name +
                           " has more digits than a floating-point number holds");
}

}  // namespace qel
