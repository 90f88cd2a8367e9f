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
  // Texts in another form than a plain decimal ("1e3") keep the double's reading.
  const std::string text = value.AsString();
  const std::optional<TDecimalShape> shape = DecimalShapeOf(text);
  if (!shape) return number;
  if (shape->places > places)
    throw EqelInexactDecimalError("Value " + text + " for field " + field.name + " has more than " +
                                  std::to_string(places) + " decimal places");
  // A number field's size counts its digits, the places among them.
  if (field.kind == TFieldKind::kFloat && field.size > places &&
      shape->integer_digits > field.size - places)
    throw EqelInexactDecimalError("Value " + text + " for field " + field.name + " has more than " +
                                  std::to_string(field.size) + " digits");
  // Every decimal of at most 15 digits has a double of its own.
  if (shape->integer_digits + shape->places <= 15) return number;
  const std::optional<int64_t> asked = ParseScaledDecimal(text, places);
  if (asked && ScaledOfDouble(number, places) == asked) return number;
  throw EqelInexactDecimalError("Value " + text + " for field " + field.name +
                                " has more digits than a floating-point number holds");
}

}  // namespace qel
