// The one reading of a client's parameter value by its declared type (see the header).
#include "recordset/declared_value.h"

#include <cmath>
#include <limits>
#include <string>

#include "foundation/ansi_case.h"
#include "foundation/trimmed.h"
#include "recordset/date_time.h"
#include "recordset/field_layout.h"
#include "recordset/symbol_def.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// Never returns, so callers may end a branch with it. A value that has no text form must not
// replace the refusal with its own conversion error, hence the inner catch.
[[noreturn]] void Refuse(const TQELSymbolDef& definition, const char* takes, const Variant& value) {
  std::string shown;
  try {
    shown = VarToText(value);
  } catch (const std::exception&) {
    shown = "a value of another type";
  }
  throw EConvertError("Parameter " + definition.Name() + " takes " + takes + ", not '" + shown + "'");
}

bool IsBoolean(const Variant& value) { return value.Type() == VarType::kBoolean; }

// A number a text writes, or nothing: digits with a sign, a point and an exponent.
bool NumberOfText(const std::string& text, double& number) {
  try {
    number = ParseFloat(text);
  } catch (const std::exception&) {
    return false;
  }
  // A parse that yields an infinity or NaN counts as a failure too.
  return std::isfinite(number);
}

// Integers, floats and texts all meet in one double, so a single check covers them: 3.0 passes and
// 3.5 is refused. A 64-bit integer may lose low digits in the double, but only at sizes far
// outside the accepted range. A date is excluded explicitly, so that it is not read as its day
// count.
Variant WholeNumber(const Variant& value, const TQELSymbolDef& definition) {
  constexpr const char* kTakes = "a whole number between -2147483648 and 2147483647";
  double number = 0;
  if (value.IsInteger()) {
    number = static_cast<double>(value.AsInt64());
  } else if (value.IsString()) {
    if (!NumberOfText(Trimmed(value.AsString()), number)) Refuse(definition, kTakes, value);
  } else if (value.IsFloat() && value.Type() != VarType::kDate) {
    number = value.AsDouble();
  } else {
    Refuse(definition, kTakes, value);
  }
  // Must precede the cast, which is undefined for a double that does not fit int32_t.
  if (!std::isfinite(number) || std::trunc(number) != number ||
      number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    Refuse(definition, kTakes, value);
  return Variant(static_cast<int32_t>(number));
}

// The parsed number only proves that the text is numeric; the trimmed text itself is returned, so
// that its digits do not pass through a binary double.
Variant Decimal(const Variant& value, const TQELSymbolDef& definition) {
  constexpr const char* kTakes = "a number";
  double number = 0;
  if (value.IsString()) {
    if (!NumberOfText(Trimmed(value.AsString()), number)) Refuse(definition, kTakes, value);
    return Variant(Trimmed(value.AsString()));
  }
  if (value.IsInteger()) return value;
  if (!value.IsFloat() || value.Type() == VarType::kDate || !std::isfinite(value.AsDouble()))
    Refuse(definition, kTakes, value);
  return value;
}

// Integers follow the zero test, so 2 is true, while the text "2" is refused. A value of another
// type leaves the text empty, matches no word and is refused, and so is a text of blanks.
Variant Boolean(const Variant& value, const TQELSymbolDef& definition) {
  if (IsBoolean(value)) return value;
  if (value.IsInteger()) return Variant(value.AsInt64() != 0);
  const std::string text = value.IsString() ? Trimmed(value.AsString()) : std::string();
  if (AnsiSameText(text, "true") || AnsiSameText(text, "t") || text == "1") return Variant(true);
  if (AnsiSameText(text, "false") || AnsiSameText(text, "f") || text == "0") return Variant(false);
  Refuse(definition, "true or false", value);
}

Variant Moment(const Variant& value, const TQELSymbolDef& definition) {
  constexpr const char* kTakes = "a date (yyyy-mm-dd, with hh:nn:ss for a moment)";
  if (value.Type() == VarType::kDate) return value;
  if (!value.IsString()) {
    // A count of days, as the binary port carries a date it does not type.
    if ((value.IsInteger() || value.IsFloat()) && std::isfinite(value.AsDouble()))
      return Variant::Date(value.AsDouble());
    Refuse(definition, kTakes, value);
  }
  try {
    const TDateTime moment = ParseDateTime(value.AsString());
    // Called only for the error it raises; its stamp is dropped. The catch turns that error, like
    // a parse error, into a refusal that names the parameter.
    DateTimeToTimeStamp(moment);  // a moment outside the years 1 to 9999 is no date
    return Variant::Date(moment);
  } catch (const std::exception&) {
    Refuse(definition, kTakes, value);
  }
}

}  // namespace

// Null and empty values are settled first, so the readers above never have to give them a meaning.
// Interfaces and arrays pass before the declared type is looked at.
Variant DeclaredValue(const Variant& value, const TQELSymbolDef& definition) {
  if (value.IsEmpty() || value.IsNull() || (value.IsString() && value.AsString().empty()))
    return Variant::Null();
  if (value.IsInterface() || value.IsArray()) return value;
  // The kind follows from format, size and decimals together, so the same format letter can lead
  // to different readers.
  switch (FieldKindOf(definition.Format(), definition.Size(), definition.Decimals())) {
    case TFieldKind::kInteger:
      return WholeNumber(value, definition);
    case TFieldKind::kFloat:
    case TFieldKind::kMoney:
      return Decimal(value, definition);
    case TFieldKind::kBoolean:
      return Boolean(value, definition);
    case TFieldKind::kDate:
    case TFieldKind::kTime:
    case TFieldKind::kDateTime:
      return Moment(value, definition);
    default:
      return value;
  }
}

}  // namespace qel
