/*
 * Turns resolved script values into pieces of SQL text. A value is either written into the
 * statement as a literal, chosen by the variant's own type, or stays a bind parameter inside a
 * cast, chosen by the field kind. For a literal the field kind matters just when the value is
 * empty or null.
 */
#include "script/macro_values.h"

#include <cstdio>

#include "recordset/date_time.h"
#include "recordset/variant_convert.h"
#include "script/script_error.h"
#include "script/script_text.h"
#include "script/sql_function_macros.h"

namespace qel {
namespace {

// The width is a minimum: 5 at width 2 gives "05", while a longer number keeps all its digits.
std::string Padded(int32_t n, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, n);
  return buffer;
}

// Month comes first: 5 March 2024, 14:07:09 gives '03/05/2024 14:07:09', quotes included.
std::string DateLiteral(double value) {
  const TDateParts p = DecodeDateTime(value);
  return "'" + Padded(p.month, 2) + "/" + Padded(p.day, 2) + "/" + Padded(p.year, 4) + " " +
         Padded(p.hour, 2) + ":" + Padded(p.minute, 2) + ":" + Padded(p.second, 2) + "'";
}

}  // namespace

std::string QuotedSqlText(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  quoted += '\'';
  return quoted;
}

std::string TypedSqlLiteral(const Variant& value, int32_t field_kind, std::string_view name) {
  // The mask drops the bit above the low seven, so kind 129 counts as 1, a string.
  if (value.IsEmpty() || value.IsNull())
    return (field_kind & 0x7F) == kKindString ? "cast(null as varchar(1))" : "cast(null as integer)";
  switch (value.Type()) {
    case VarType::kSingle:
    case VarType::kDouble:
    case VarType::kCurrency:
      return NormalizeNumberText(FormatFloat(value.AsDouble()));
    case VarType::kDate:
      return DateLiteral(value.AsDouble());
    case VarType::kString:
    case VarType::kOleStr:
      return QuotedSqlText(value.AsString());
    case VarType::kBoolean:
      return value.AsBool() ? "'T'" : "'F'";
    case VarType::kSmallint:
    case VarType::kInteger:
    case VarType::kInt64:
    case VarType::kByte:
      return std::to_string(value.AsInt64());
    default:
      RaiseScriptError("Type of variable " + std::string(name) + " not supported in #REPLACE");
  }
}

// The dialect changes the answer for blobs and memos alone; an unknown kind falls back to the
// string type.
std::string BindParameterType(int32_t field_kind, std::string_view dialect) {
  const bool firebird = IsFirebirdPrefixed(dialect);
  switch (field_kind & 0x7F) {
    case kKindString:
      return "VARCHAR(1000)";
    case kKindInteger:
      return "INT";
    case kKindBoolean:
      return "VARCHAR(1)";
    case kKindFloat:
    case kKindCurrency:
      return "DOUBLE PRECISION";
    case kKindDate:
      return "DATE";
    case kKindDateTime:
      return "TIMESTAMP";
    case kKindBlob:
      return firebird ? "BLOB" : "VARBINARY(MAX)";
    case kKindMemo:
      return firebird ? "BLOB" : "VARCHAR(MAX)";
    default:
      return "VARCHAR(1000)";
  }
}

// The name brings its own colon: ":qty" of the integer kind gives "COALESCE(CAST(:qty AS
// INT),NULL)".
std::string CastBindParameter(std::string_view name_with_colon, int32_t field_kind,
                              std::string_view dialect) {
  return "COALESCE(CAST(" + std::string(name_with_colon) + " AS " +
         BindParameterType(field_kind, dialect) + "),NULL)";
}

}  // namespace qel
