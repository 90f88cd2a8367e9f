/*
 * Turns Variants into text, numbers, Booleans and dates, and parses text back into numbers and
 * dates. The VarTo functions choose by the value's type: strings go to the Parse functions, which
 * must use up the whole text or raise EConvertError, while other values are read directly. The
 * date and time parsers are chains of small Take helpers that eat a string_view from the front.
 * Number text goes through std::to_chars and std::from_chars, which ignore the locale.
 */
#include "recordset/variant_convert.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qel {

namespace {

// Strips spaces and tabs only; the result is a view into the caller's characters and must not
// outlive them.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

[[noreturn]] void RaiseNotValid(std::string_view text, const char* what) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

[[noreturn]] void RaiseCannotConvert(const Variant& value, const char* target) {
  const char* source = value.IsNull() ? "Null" : value.IsInterface() ? "Unknown" : "Empty";
  throw EConvertError(std::string("Could not convert variant of type (") + source +
                      ") into type (" + target + ")");
}

// "1e+20" -> "1E20", "1.5e-07" -> "1.5E-7".
std::string DelphiExponent(std::string text) {
  // std::to_chars writes a signed exponent of at least two digits. The plus and the leading zeros
  // are dropped, but one digit is kept.
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string_view exponent(text.c_str() + e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    if (exponent.front() == '-') sign = "-";
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  return mantissa + "E" + sign + std::string(exponent);
}

// Parses a fixed number of digits; false when they are not all there.
bool TakeDigits(std::string_view& text, size_t count, int32_t& value) {
  // The text moves forward only on success, while value may already be overwritten on failure.
  // With count 4, "2024-05" yields 2024 and leaves "-05".
  if (text.size() < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(count);
  return true;
}

bool TakeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// "hh:nn[:ss[.zzz]]" to the end of the text.
bool ParseTime(std::string_view text, TDateTime& result) {
  // The view is taken by value, so a failed attempt leaves the caller's text whole for another
  // parser.
  int32_t hour = 0, minute = 0, second = 0, msec = 0;
  if (!TakeDigits(text, 2, hour) || !TakeChar(text, ':') || !TakeDigits(text, 2, minute)) {
    return false;
  }
  if (TakeChar(text, ':')) {
    if (!TakeDigits(text, 2, second)) return false;
    // A fraction needs exactly three digits: "10:20:30.500" is accepted, "10:20:30.5" is not.
    if (TakeChar(text, '.') && !TakeDigits(text, 3, msec)) return false;
  }
  if (!text.empty() || hour > 23 || minute > 59 || second > 59) return false;
  result = EncodeTime(hour, minute, second, msec);
  return true;
}

// Unlike ParseTime this advances the caller's view, which afterwards holds whatever follows the
// date.
bool ParseDate(std::string_view& text, TDateTime& result) {
  int32_t year = 0, month = 0, day = 0;
  return TakeDigits(text, 4, year) && TakeChar(text, '-') && TakeDigits(text, 2, month) &&
         TakeChar(text, '-') && TakeDigits(text, 2, day) && TryEncodeDate(year, month, day, result);
}

std::string TwoDigits(int32_t value) {
  char text[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10), 0};
  return text;
}

std::string DateTimeText(TDateTime value) {
  const TDateParts parts = DecodeDateTime(value);
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", parts.year, parts.month, parts.day);
  std::string time =
      TwoDigits(parts.hour) + ":" + TwoDigits(parts.minute) + ":" + TwoDigits(parts.second);
  if (parts.millisecond != 0) {
    char msec[8];
    std::snprintf(msec, sizeof msec, ".%03d", parts.millisecond);
    time += msec;
  }
  const bool has_time = parts.hour || parts.minute || parts.second || parts.millisecond;
  // Tested before the day-zero case, so the value 0 is written as its date and not as an empty
  // time.
  if (!has_time) return date;
  // A whole part of zero means a bare time: 0.5 gives "12:00:00" without a date.
  if (std::trunc(value) == 0) return time;
  return std::string(date) + " " + time;
}

int32_t CheckedInteger(double value, const Variant& source) {
  // Under the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  const double rounded = std::nearbyint(value);
  // The condition is written as a negated range test so that NaN, which fails every comparison,
  // also raises.
  if (!(rounded >= std::numeric_limits<int32_t>::min() &&
        rounded <= std::numeric_limits<int32_t>::max())) {
    RaiseNotValid(VarToText(source), "integer value");
  }
  return static_cast<int32_t>(rounded);
}

}  // namespace

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Negative zero compares equal to 0 too, so "-0" is not written.
  if (value == 0) return "0";
  char text[64];
  const auto result =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
  return DelphiExponent(std::string(text, result.ptr));
}

int32_t ParseInteger(std::string_view text) {
  std::string_view digits = Trim(text);
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end pointer check rejects trailing characters as in "12a". Parsing in 64 bits lets
  // "2147483648" reach the range test, and longer numbers fail through ec.
  if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size() ||
      value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    RaiseNotValid(text, "integer value");
  }
  return static_cast<int32_t>(value);
}

double ParseFloat(std::string_view text) {
  std::string_view digits = Trim(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // The sign is taken off here and applied at the end, so "-.5" is parsed as ".5" and then
    // negated.
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only digits and a point may start the number: no "inf", "nan" or second sign.
  if (digits.empty() ||
      !((digits.front() >= '0' && digits.front() <= '9') || digits.front() == '.')) {
    RaiseNotValid(text, "floating point value");
  }
  double value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                      std::chars_format::general);
  // Numbers beyond the range of double, such as "1E400", fail here just as trailing characters do.
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
    RaiseNotValid(text, "floating point value");
  }
  return negative ? -value : value;
}

TDateTime ParseDateTime(std::string_view text) {
  std::string_view rest = Trim(text);
  TDateTime time = 0;
  // The time form is tried first; for "2024-01-02" it fails after "20", where a colon is required,
  // and rest is still complete for ParseDate.
  if (ParseTime(rest, time)) return time;
  TDateTime date = 0;
  if (!ParseDate(rest, date)) RaiseNotValid(text, "date and time");
  if (rest.empty()) return date;
  if (rest.front() != ' ' && rest.front() != 'T') RaiseNotValid(text, "date and time");
  rest.remove_prefix(1);
  if (!ParseTime(rest, time)) RaiseNotValid(text, "date and time");
  // Before day zero the time counts away from zero: day -2 at 06:00 is -2.25, not -1.75.
  return date < 0 ? date - time : date + time;
}

std::string VarToText(const Variant& value) {
  switch (value.Type()) {
    case VarType::kEmpty:
    case VarType::kNull:
      return std::string();
    case VarType::kString:
    case VarType::kOleStr:
      return value.AsString();
    case VarType::kBoolean:
      return value.AsBool() ? "True" : "False";
    case VarType::kSingle:
    case VarType::kDouble:
    case VarType::kCurrency:
      return FormatFloat(value.AsDouble());
    case VarType::kDate:
      // A day count that cannot be decoded into a date is written as a plain number instead of
      // failing the conversion.
      try {
        return DateTimeText(value.AsDouble());
      } catch (const EConvertError&) {
        return FormatFloat(value.AsDouble());
      }
    case VarType::kUnknown:
      RaiseCannotConvert(value, "String");
    default:
      return std::to_string(value.AsInt64());
  }
}

int32_t VarToInteger(const Variant& value) {
  if (value.IsString()) return ParseInteger(value.AsString());
  if (value.IsNull() || value.IsInterface()) RaiseCannotConvert(value, "Integer");
  // The source goes along so that the error text shows the original value, not the rounded one.
  if (value.IsFloat()) return CheckedInteger(value.AsDouble(), value);
  const int64_t number = value.AsInt64();
  if (number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max()) {
    RaiseNotValid(std::to_string(number), "integer value");
  }
  return static_cast<int32_t>(number);
}

double VarToDouble(const Variant& value) {
  if (value.IsString()) return ParseFloat(value.AsString());
  if (value.IsNull() || value.IsInterface()) RaiseCannotConvert(value, "Double");
  return value.AsDouble();
}

bool VarToBoolean(const Variant& value) {
  if (value.IsNull() || value.IsInterface()) RaiseCannotConvert(value, "Boolean");
  if (!value.IsString()) return value.AsBool();
  const std::string_view text = Trim(value.AsString());
  auto same = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      // Setting bit 0x20 lowers ASCII letters, so the word passed in must be lower case. Only the
      // two cases of a letter can match it.
      if ((text[i] | 0x20) != word[i]) return false;
    }
    return true;
  };
  if (same("true")) return true;
  if (same("false")) return false;
  // Numeric text counts as true when it is not zero. The catch replaces the floating point message
  // with one that names a Boolean.
  try {
    return ParseFloat(text) != 0;
  } catch (const EConvertError&) {
    RaiseNotValid(value.AsString(), "boolean value");
  }
}

TDateTime VarToDateTime(const Variant& value) {
  if (value.IsString()) return ParseDateTime(value.AsString());
  if (value.IsNull() || value.IsInterface()) RaiseCannotConvert(value, "Date");
  // Other values are taken as a day count, with the fraction as the time of day.
  return value.AsDouble();
}

}  // namespace qel
