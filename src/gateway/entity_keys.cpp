#include "gateway/entity_keys.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/trimmed.h"
#include "http/odata_values.h"
#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"

namespace qel {
namespace {

// The model's data types, by the codes its documents give them.
enum : uint8_t {
  kString = 1, kSmallint = 2, kInteger = 3, kWord = 4, kBoolean = 5, kFloat = 6, kCurrency = 7,
  kBcd = 8, kDate = 9, kTime = 10, kDateTime = 11, kAutoInc = 14, kMemo = 16, kFixedChar = 23,
  kWideString = 24, kLargeint = 25, kGuid = 35, kTimeStamp = 36, kFmtBcd = 37, kFixedWideChar = 38,
  kWideMemo = 39
};

enum class TKeyKind { kWhole, kNumber, kText, kDay, kMoment, kTime, kBoolean, kOther };

TKeyKind KeyKindOf(uint8_t data_type) {
  switch (data_type) {
    case kSmallint: case kInteger: case kWord: case kAutoInc: case kLargeint: return TKeyKind::kWhole;
    case kFloat: case kCurrency: case kBcd: case kFmtBcd: return TKeyKind::kNumber;
    case kString: case kMemo: case kFixedChar: case kWideString: case kGuid: case kFixedWideChar:
    case kWideMemo: return TKeyKind::kText;
    case kDate: return TKeyKind::kDay;
    case kDateTime: case kTimeStamp: return TKeyKind::kMoment;
    case kTime: return TKeyKind::kTime;
    case kBoolean: return TKeyKind::kBoolean;
    default: return TKeyKind::kOther;
  }
}

// The text of a quoted literal ('' inside for a quote), with an escaped "/" of a path read
// as one (a query's text was decoded whole before); false when the literal is no single
// quoted text.
bool KeyUnquoted(std::string_view literal, std::string& text, bool of_path = true) {
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return false;
  text.clear();
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] == '\'') {
      if (i + 2 >= literal.size() || literal[i + 1] != '\'') return false;
      ++i;
    }
    text += literal[i];
  }
  if (!of_path) return true;
  for (size_t at = 0; (at = text.find('%', at)) != std::string::npos; ++at) {
    if (at + 2 < text.size() && text[at + 1] == '2' && (text[at + 2] == 'F' || text[at + 2] == 'f'))
      text.replace(at, 3, "/");
  }
  return true;
}

std::string KeyQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

bool KeyDigits(std::string_view text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// A whole number, or with `decimals` a number with a fraction and an exponent, with the
// suffix of its type the older protocol writes ("2L", "1.5M", "2.5d"). The digits alone.
bool KeyNumberText(std::string_view literal, bool decimals, std::string& number) {
  if (!literal.empty() && std::string_view(decimals ? "MmDdFf" : "Ll").find(literal.back()) != std::string_view::npos)
    literal.remove_suffix(1);
  size_t at = !literal.empty() && (literal[0] == '-' || literal[0] == '+') ? 1 : 0;
  const size_t digits_from = at;
  while (at < literal.size() && std::isdigit(static_cast<unsigned char>(literal[at]))) ++at;
  if (at == digits_from) return false;
  if (decimals && at < literal.size() && literal[at] == '.') {
    const size_t fraction = ++at;
    while (at < literal.size() && std::isdigit(static_cast<unsigned char>(literal[at]))) ++at;
    if (at == fraction) return false;
  }
  if (decimals && at < literal.size() && (literal[at] == 'e' || literal[at] == 'E')) {
    ++at;
    if (at < literal.size() && (literal[at] == '-' || literal[at] == '+')) ++at;
    const size_t exponent = at;
    while (at < literal.size() && std::isdigit(static_cast<unsigned char>(literal[at]))) ++at;
    if (at == exponent) return false;
  }
  if (at != literal.size()) return false;
  number = std::string(literal.front() == '+' ? literal.substr(1) : literal);
  return true;
}

// A moment as ISO writes it: "2026-01-05", "2026-01-05T10:30", "2026-01-05T10:30:15.250",
// with "Z" or an offset after the time (the wall time is read). The day and the time apart.
bool KeyMomentText(std::string_view text, std::string& day, std::string& time) {
  if (!KeyDigits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !KeyDigits(text, 5, 2) || text[7] != '-' ||
      !KeyDigits(text, 8, 2))
    return false;
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day_of_month = (text[8] - '0') * 10 + (text[9] - '0');
  if (month < 1 || month > 12 || day_of_month < 1 || day_of_month > 31) return false;
  day = std::string(text.substr(0, 10));
  time = "00:00:00";
  if (text.size() == 10) return true;
  if ((text[10] != 'T' && text[10] != ' ') || !KeyDigits(text, 11, 2) || text.size() < 16 || text[13] != ':' ||
      !KeyDigits(text, 14, 2))
    return false;
  const int hours = (text[11] - '0') * 10 + (text[12] - '0');
  const int minutes = (text[14] - '0') * 10 + (text[15] - '0');
  if (hours > 23 || minutes > 59) return false;
  time = std::string(text.substr(11, 5)) + ":00";
  size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    if (!KeyDigits(text, at + 1, 2) || (text[at + 1] - '0') * 10 + (text[at + 2] - '0') > 59) return false;
    time = std::string(text.substr(11, 8));
    at += 3;
    if (at < text.size() && text[at] == '.') {
      const size_t fraction = ++at;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
      if (at == fraction) return false;
      time += std::string(text.substr(fraction - 1, std::min<size_t>(at - fraction, 3) + 1));
    }
  }
  const std::string_view zone = text.substr(at);
  const bool offset = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && KeyDigits(zone, 1, 2) && zone[3] == ':' &&
                      KeyDigits(zone, 4, 2);
  return zone.empty() || zone == "Z" || offset;
}

// The text of a typed literal ("datetime'...'", "datetimeoffset'...'", "time'...'",
// "guid'...'") when the literal is one of `prefixes`, or of a plain quoted one.
bool KeyTypedText(std::string_view literal, std::initializer_list<std::string_view> prefixes, std::string& text) {
  const size_t quote = literal.find('\'');
  if (quote == std::string_view::npos) return false;
  const std::string prefix = LowerText(literal.substr(0, quote));
  bool known = prefix.empty();
  for (const std::string_view name : prefixes) known = known || prefix == name;
  return known && KeyUnquoted(literal.substr(quote), text);
}

// A whole number within the range of the attribute's type: 16 bits for a small integer,
// 64 for a large one, 32 (Edm.Int32, as the set declares it) for any other.
bool WithinRange(const std::string& number, uint8_t data_type) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return false;
  switch (data_type) {
    case kSmallint: return value >= std::numeric_limits<int16_t>::min() && value <= std::numeric_limits<int16_t>::max();
    case kWord: return value >= 0 && value <= std::numeric_limits<uint16_t>::max();
    case kLargeint: return true;
    default: return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
  }
}

bool IdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/'; }

// A text as the model's scanner reads it: between quotes of a kind it does not hold.
std::string ModelQuoted(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  throw Exception("The text " + KeyQuoted(text) + " holds both quote marks: the filter cannot compare it");
}

// The quoted literal at `at` (after its type's prefix, if any): its end and its text.
size_t QuotedLiteralEnd(std::string_view filter, size_t at) {
  for (size_t i = at + 1; i < filter.size(); ++i) {
    if (filter[i] != '\'') continue;
    if (i + 1 < filter.size() && filter[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i + 1;
  }
  throw Exception("A quoted text of the filter has no closing quote: " + std::string(filter.substr(at)));
}

// One literal of a filter ("'O''Neil'", "datetime'2026-01-05T10:30'", "2L", "1.5M") as the
// model reads it, by the same reading a key's literal gets.
std::string FilterLiteral(std::string_view literal) {
  std::string text;
  std::string number;
  std::string day;
  std::string time;
  if (KeyTypedText(literal, {"datetime", "datetimeoffset", "date"}, text) && literal.front() != '\'') {
    if (!KeyMomentText(text, day, time)) throw Exception("The literal " + std::string(literal) + " is no moment");
    return KeyQuoted(time.find_first_not_of("0:.") == std::string::npos ? day : day + " " + time);
  }
  if (KeyTypedText(literal, {"time"}, text) && literal.front() != '\'') {
    if (!KeyMomentText("2000-01-01T" + text, day, time)) throw Exception("The literal " + std::string(literal) + " is no time of day");
    return KeyQuoted(time);
  }
  if (KeyTypedText(literal, {"guid"}, text)) return ModelQuoted(text);
  if (KeyNumberText(literal, true, number) || KeyNumberText(literal, false, number)) return number;
  throw Exception("The literal " + std::string(literal) + " is not read by a filter");
}

}  // namespace

std::string ODataFilterLiterals(std::string_view filter) {
  std::string out;
  size_t i = 0;
  while (i < filter.size()) {
    const char c = filter[i];
    const bool starts_word = i == 0 || !IdentifierChar(filter[i - 1]);
    if (c == '"') {
      // A name or a text already in the model's quotes stays as it is.
      const size_t end = filter.find('"', i + 1);
      const size_t stop = end == std::string_view::npos ? filter.size() : end + 1;
      out.append(filter.substr(i, stop - i));
      i = stop;
    } else if (c == '\'') {
      const size_t end = QuotedLiteralEnd(filter, i);
      std::string text;
      KeyUnquoted(filter.substr(i, end - i), text, false);
      out += ModelQuoted(text);
      i = end;
    } else if (starts_word && std::isalpha(static_cast<unsigned char>(c))) {
      size_t end = i;
      while (end < filter.size() && std::isalnum(static_cast<unsigned char>(filter[end]))) ++end;
      if (end < filter.size() && filter[end] == '\'') {
        const std::string prefix = LowerText(filter.substr(i, end - i));
        if (prefix == "datetime" || prefix == "datetimeoffset" || prefix == "time" || prefix == "guid") {
          const size_t stop = QuotedLiteralEnd(filter, end);
          out += FilterLiteral(filter.substr(i, stop - i));
          i = stop;
          continue;
        }
      }
      while (end < filter.size() && IdentifierChar(filter[end])) ++end;
      out.append(filter.substr(i, end - i));
      i = end;
    } else if (starts_word && std::isdigit(static_cast<unsigned char>(c))) {
      // A number, with the suffix of its type ("2L", "1.5M", "2.5d", "1E3f").
      size_t end = i;
      while (end < filter.size() && (std::isalnum(static_cast<unsigned char>(filter[end])) || filter[end] == '.' ||
                                     ((filter[end] == '-' || filter[end] == '+') && end > i &&
                                      (filter[end - 1] == 'e' || filter[end - 1] == 'E'))))
        ++end;
      out += FilterLiteral(filter.substr(i, end - i));
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

TMDOAttribute* DeclaredKeyAttribute(TMDO& mdo) {
  if (TMDOAttribute* key = mdo.GetKeyAttribute(); key != nullptr) return key;
  TMDOAttributeList& attributes = mdo.GetAttributes();
  return attributes.Count() > 0 ? &attributes.GetItem(0) : nullptr;
}

void SplitEntityKey(const std::string& key, std::string& name, std::string& literal) {
  const size_t equals = key.find('=');
  name = equals == std::string::npos ? std::string() : Trimmed(key.substr(0, equals));
  if (!IsODataIdentifier(name)) {
    name.clear();
    literal = Trimmed(key);
    return;
  }
  literal = Trimmed(key.substr(equals + 1));
}

std::string KeyTypeWords(uint8_t data_type) {
  switch (KeyKindOf(data_type)) {
    case TKeyKind::kWhole: return "a whole number";
    case TKeyKind::kNumber: return "a number";
    case TKeyKind::kText: return "a quoted text";
    case TKeyKind::kDay: return "a date (datetime'2026-01-05T00:00')";
    case TKeyKind::kMoment: return "a moment (datetime'2026-01-05T10:30:00')";
    case TKeyKind::kTime: return "a time of day (time'10:30:00')";
    case TKeyKind::kBoolean: return "true or false";
    default: return "a number or a quoted text";
  }
}

std::string ModelKeyLiteral(const std::string& literal, uint8_t data_type) {
  std::string text;
  std::string number;
  std::string day;
  std::string time;
  bool read = false;
  switch (KeyKindOf(data_type)) {
    case TKeyKind::kWhole:
    case TKeyKind::kNumber: {
      const bool decimals = KeyKindOf(data_type) == TKeyKind::kNumber;
      // A number some clients quote reads as the number.
      read = KeyNumberText(literal, decimals, number) || (KeyUnquoted(literal, text) && KeyNumberText(text, decimals, number));
      if (read && (decimals || WithinRange(number, data_type))) return number;
      break;
    }
    case TKeyKind::kText:
      if (KeyTypedText(literal, {"guid"}, text)) return KeyQuoted(text);
      break;
    case TKeyKind::kDay:
    case TKeyKind::kMoment:
      read = (KeyTypedText(literal, {"datetime", "datetimeoffset", "date"}, text) && KeyMomentText(text, day, time)) ||
             KeyMomentText(literal, day, time);
      // A date names a day: a time of day other than its start names none.
      if (read && KeyKindOf(data_type) == TKeyKind::kDay && time.find_first_not_of("0:.") == std::string::npos)
        return KeyQuoted(day);
      if (read && KeyKindOf(data_type) == TKeyKind::kMoment) return KeyQuoted(day + " " + time);
      break;
    case TKeyKind::kTime:
      if (KeyTypedText(literal, {"time"}, text) && KeyMomentText("2000-01-01T" + text, day, time)) return KeyQuoted(time);
      break;
    case TKeyKind::kBoolean:
      if (AnsiSameText(literal, "true") || AnsiSameText(literal, "false")) return LowerText(literal);
      break;
    case TKeyKind::kOther:
      if (KeyNumberText(literal, true, number)) return number;
      if (KeyUnquoted(literal, text)) return KeyQuoted(text);
      break;
  }
  throw Exception("The key " + literal + " is not " + KeyTypeWords(data_type));
}

}  // namespace qel
