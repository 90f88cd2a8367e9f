/*
 * Turns a data change into the text pieces of one log record and refuses values the format cannot
 * carry. A record is a head of fixed-width columns followed by a rest, either key pairs or a
 * statement with its parameters. Values are turned into text first, by FormatKeyValue or
 * FormatChangeParam, and the finished strings are then joined by FormatKeyRest or
 * FormatStatementRest. Key values settle their own type rules and then mostly borrow the parameter
 * format, so both kinds of record spell texts, dates and nulls alike. No state is kept between
 * calls, and bad input is reported by exception.
 */
#include "db/change_record.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "foundation/ansi.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"

namespace qel {

namespace {

// The remainder keeps a non-negative value within two digits, so a larger number cannot widen the
// column.
std::string TwoDigits(int32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value % 100);
  return text;
}

std::string FourDigits(int32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", value % 10000);
  return text;
}

std::string IntegerText(const Variant& value) {
  if (value.IsString()) return value.AsString();
  // A fraction is cut toward zero here, so 2.9 is written as 2; ChangeKeyInteger raises for the
  // same value.
  if (value.IsFloat()) return std::to_string(static_cast<int64_t>(value.AsDouble()));
  return std::to_string(value.AsInt64());
}

[[noreturn]] void RaiseKeyNotInteger(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid integer value");
}

int64_t ParseKeyInt64(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  // This must come before the view is built: for an empty or all-blank text both positions are
  // npos and the length would be meaningless.
  if (first == std::string::npos) RaiseKeyNotInteger(text);
  std::string_view digits(text.data() + first, last - first + 1);
  // from_chars accepts a leading '-' but not a '+'.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end pointer must reach the end of the text, otherwise "12ab" would pass as 12. A number
  // beyond 64 bits is caught through the error code.
  if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size())
    RaiseKeyNotInteger(text);
  return value;
}

bool IsIntegerKeyType(TFieldType type) {
  return type == TFieldType::kSmallint || type == TFieldType::kInteger ||
         type == TFieldType::kWord || type == TFieldType::kAutoInc || type == TFieldType::kLargeint;
}

bool IsTextKeyType(TFieldType type) {
  switch (type) {
    case TFieldType::kString:
    case TFieldType::kFixedChar:
    case TFieldType::kWideString:
    case TFieldType::kFixedWideChar:
    case TFieldType::kMemo:
    case TFieldType::kWideMemo:
    case TFieldType::kFmtMemo:
    case TFieldType::kOraClob:
    case TFieldType::kGuid:
      return true;
    default:
      return false;
  }
}

bool IsDateKeyType(TFieldType type) {
  return type == TFieldType::kDate || type == TFieldType::kTime ||
         type == TFieldType::kDateTime || type == TFieldType::kTimeStamp ||
         type == TFieldType::kOraTimeStamp;
}

[[noreturn]] void RaiseUnsupported(const std::string& sql) {
  throw EChangeLogError(Ansi("Tipo de dados não suportado como parâmetro na replicação.") +
                        "\r\nConsulta: " + sql);
}

}  // namespace

std::string PadNumber(int64_t value, int32_t width) {
  // Negating in unsigned arithmetic keeps the lowest int64_t valid, whose magnitude has no signed
  // counterpart.
  const uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  // A number too wide for its column overflows it rather than losing its sign.
  if (static_cast<int32_t>(digits.size()) >= width) return value < 0 ? "-" + digits : digits;
  std::string padding(static_cast<std::size_t>(width) - digits.size(), '0');
  // The sign takes the place of a zero, so the width holds: -42 in 7 columns gives "-000042".
  if (value < 0) padding[0] = '-';
  return padding + digits;
}

std::string ChangeTimeText(double local_time) {
  const TDateParts parts = DecodeDateTime(local_time);
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d%03d", parts.hour, parts.minute, parts.second,
                parts.millisecond);
  // Nine digits are printed and the last is dropped, which cuts milliseconds to hundredths without
  // rounding: 14:05:09.987 becomes "14050998".
  return std::string(text, 8);
}

// With a time text of 8 characters and numbers that fit their columns, the head is 52 characters
// long. The time text goes in unchecked, so another length shifts every column after it.
std::string FormatChangeHead(const TChangeHead& head, const std::string& time_text) {
  std::string line = "01";
  line += head.kind;
  line += time_text;
  line += PadNumber(head.transaction, 10);
  line += PadNumber(head.sequence, 7);
  line += PadNumber(head.companion, 2);
  line += PadNumber(head.origin_a, 11);
  line += PadNumber(head.origin_b, 11);
  return line;
}

std::string FormatKeyRest(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string rest;
  for (const auto& [name, value] : keys) {
    rest += ';';
    rest += name;
    rest += '=';
    rest += value;
  }
  return rest;
}

std::string FormatStatementRest(const std::string& sql, const std::vector<std::string>& values) {
  std::string rest = ";<SQL> ";
  // Each CR or LF becomes one blank, so a CR LF pair leaves two and the record stays on one line.
  for (char c : sql) rest += (c == '\r' || c == '\n') ? ' ' : c;
  rest += " <SQLP> ";
  for (const std::string& value : values) {
    rest += value;
    rest += ',';
  }
  // Drops the comma after the last value. With no values it drops the blank after the marker
  // instead, so the text ends in "<SQLP>"; the string is never empty here.
  rest.pop_back();
  return rest;
}

std::string FormatChangeParam(int32_t type_code, const Variant& value, const std::string& sql) {
  // Tested before the type, so a null is written even for a code the switch would refuse. A null
  // of type 3 gives "N03".
  if (value.IsNull() || value.IsEmpty()) return "N" + TwoDigits(type_code);
  switch (type_code) {
    case change_type::kString:
    case change_type::kMemo:
    case change_type::kFixedChar:
    case change_type::kWideString:
    case change_type::kOraClob: {
      const std::string text = VarToText(value);
      std::string quoted = "\"";
      for (char c : text) {
        if (c == '\r' || c == '\n')
          throw EChangeLogError(Ansi("Caractere inválido para codificação texto"));
        // A quote is written twice, so a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
      }
      quoted += '"';
      return quoted;
    }
    case change_type::kSmallint:
    case change_type::kInteger:
    case change_type::kWord:
    case change_type::kAutoInc:
    case change_type::kLargeint:
      return IntegerText(value);
    case change_type::kFloat:
    case change_type::kCurrency:
    case change_type::kBCD:
      return FormatFloat(VarToDouble(value));
    case change_type::kDate:
    case change_type::kTime:
    case change_type::kDateTime: {
      // Date, time and date-time share one full form, such as "#20240305 140709#"; milliseconds
      // are not written.
      const TDateParts p = DecodeDateTime(VarToDateTime(value));
      return "#" + FourDigits(p.year) + TwoDigits(p.month) + TwoDigits(p.day) + " " +
             TwoDigits(p.hour) + TwoDigits(p.minute) + TwoDigits(p.second) + "#";
    }
    default:
      RaiseUnsupported(sql);
  }
}

int64_t ChangeKeyInteger(const Variant& value) {
  if (value.IsString()) return ParseKeyInt64(value.AsString());
  if (value.IsNull() || value.IsEmpty() || value.IsInterface() || value.IsArray())
    throw EConvertError("Could not convert variant of type (Null) into type (Int64)");
  if (value.IsFloat()) {
    const double real = value.AsDouble();
    // The first test also stops NaN, which never equals itself. The second stops infinities and
    // keeps the value below 2^63, about 9.22e18, so that the cast is defined.
    if (real != std::floor(real) || std::fabs(real) > 9.2e18) RaiseKeyNotInteger(FormatFloat(real));
    return static_cast<int64_t>(real);
  }
  return value.AsInt64();
}

bool KeyTypeWritable(TFieldType type) {
  return type == TFieldType::kUnknown || IsIntegerKeyType(type) || IsTextKeyType(type) ||
         IsDateKeyType(type) || type == TFieldType::kBCD || type == TFieldType::kFMTBcd ||
         type == TFieldType::kFloat || type == TFieldType::kCurrency;
}

std::string FormatKeyValue(TFieldType type, const Variant& value) {
  if (!KeyTypeWritable(type))
    throw EChangeLogError("A key field of type " + std::to_string(FieldTypeCode(type)) +
                          " cannot be written to the change log");
  // Nulls leave before the integer branch, because ChangeKeyInteger raises on them. Every text
  // type shares the string code, so a null memo key is written as "N01".
  if (value.IsNull() || value.IsEmpty())
    return FormatChangeParam(IsTextKeyType(type) ? change_type::kString : FieldTypeCode(type), value,
                             "");
  if (IsIntegerKeyType(type)) return std::to_string(ChangeKeyInteger(value));
  if (IsTextKeyType(type)) return FormatChangeParam(change_type::kString, value, "");
  // Timestamps are passed as date-times because FormatChangeParam has no case for them.
  if (IsDateKeyType(type)) return FormatChangeParam(change_type::kDateTime, value, "");
  if (type == TFieldType::kFloat || type == TFieldType::kCurrency)
    return FormatChangeParam(FieldTypeCode(type), value, "");
  // Decimals, and keys whose column type is not known: whole numbers as integers, other
  // numbers as decimals, texts quoted.
  if (value.IsString() && type == TFieldType::kUnknown) {
    // A text that reads as a 64-bit integer loses its quotes, blanks and leading zeros: " 007 " is
    // written as 7, while "A7" stays quoted.
    try {
      return std::to_string(ParseKeyInt64(value.AsString()));
    } catch (const EConvertError&) {
      return FormatChangeParam(change_type::kString, value, "");
    }
  }
  // The failed conversion selects the format: 5.0 is written as 5, and 2.5 raises and goes on as a
  // decimal.
  try {
    return std::to_string(ChangeKeyInteger(value));
  } catch (const EConvertError&) {
    return FormatChangeParam(change_type::kBCD, value, "");
  }
}

void CheckChangeLogName(const std::string& name) {
  bool bad = name.empty() || name == "." || name.find("..") != std::string::npos;
  // The bytes are taken as unsigned, since with a signed char those from 0x80 up would be negative
  // and count as control characters.
  for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7F || c == '/' || c == '\\';
  if (bad) throw EChangeLogError("Invalid name for a change-log file: \"" + name + "\"");
}

}  // namespace qel
