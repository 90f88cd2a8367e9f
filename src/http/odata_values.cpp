#include "http/odata_values.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <zlib.h>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exact_decimal.h"
#include "foundation/json.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/variant_convert.h"

namespace qel {

namespace {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as days from 1899-12-30

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    text += kAlphabet[n >> 18];
    text += kAlphabet[(n >> 12) & 63];
    text += kAlphabet[(n >> 6) & 63];
    text += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                       (two ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0);
    text += kAlphabet[n >> 18];
    text += kAlphabet[(n >> 12) & 63];
    text += two ? kAlphabet[(n >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

bool IsDateLetter(char letter) { return letter == 'D' || letter == 'H' || letter == 'T'; }

double ValueAsDate(const Variant& value) {
  return value.IsString() ? VarToDateTime(value) : value.AsDouble();
}

std::string IntegerText(const Variant& value) {
  if (value.IsInteger()) return std::to_string(value.AsInt64());
  if (value.IsString()) return std::to_string(VarToInteger(value));
  return std::to_string(static_cast<int64_t>(std::llround(value.AsDouble())));
}

// Every digit the field holds: the decimal the double stands for, to the field's places
// (four for money); a value past the range of plain decimals keeps the general form.
std::string FloatText(const Variant& value, const TQELSymbolDef& definition) {
  const double number = value.IsString() ? VarToDouble(value) : value.AsDouble();
  if (!std::isfinite(number)) return "null";
  if (std::fabs(number) >= 1e18) return FormatFloat(number);
  const int32_t places = definition.Format() == 'M' ? 4 : std::max<int32_t>(definition.Decimals(), 0);
  return DecimalTextOfDouble(number, places).value_or(FormatFloat(number));
}

// The whole content of a stream held in a Variant, or of a byte or text value.
std::string ValueBytes(const Variant& value) {
  std::string content;
  if (value.IsInterface() && TqelRecordset::ReadStreamInterface(value.AsInterface(), content))
    return content;
  return value.AsString();
}

// The picture bytes of a value held in an image container (a 43-byte header: "KXIMG", the
// class name, a compressed flag and the picture's size, then the picture, zlib-compressed
// when flagged); other bytes unchanged. A damaged container is written as it is.
std::string ContainedPicture(std::string bytes) {
  constexpr size_t kHeader = 43;
  constexpr uint32_t kMaxPicture = 32 * 1024 * 1024;
  if (bytes.size() < kHeader || bytes.compare(0, 5, "KXIMG") != 0) return bytes;
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes[39 + i]);
  if (bytes[38] == 0) return bytes.substr(kHeader);
  if (size > kMaxPicture) return bytes;
  std::string picture(size, '\0');
  uLongf length = size;
  if (uncompress(reinterpret_cast<Bytef*>(picture.data()), &length,
                 reinterpret_cast<const Bytef*>(bytes.data() + kHeader), bytes.size() - kHeader) != Z_OK ||
      length != size)
    return bytes;
  return picture;
}

// The offset of local time at the value's moment: the local time's own broken-down form
// taken through mktime, which decides whether daylight time was in force then.
int32_t BiasSecondsFromSystem(TDateTime local) {
  TDateParts parts;
  try {
    parts = DecodeDateTime(local);
  } catch (const EConvertError&) {
    return 0;
  }
  std::tm broken{};
  broken.tm_year = parts.year - 1900;
  broken.tm_mon = parts.month - 1;
  broken.tm_mday = parts.day;
  broken.tm_hour = parts.hour;
  broken.tm_min = parts.minute;
  broken.tm_sec = parts.second;
  broken.tm_isdst = -1;
  if (std::mktime(&broken) == static_cast<std::time_t>(-1) && broken.tm_gmtoff == 0) return 0;
  return static_cast<int32_t>(-broken.tm_gmtoff);
}

// mktime costs microseconds (it looks at the zone file each time when TZ is unset) and
// takes a process-wide lock, too much for every date of every row. So each thread keeps
// what it learnt: per local day, the offsets at its first and its last moment (a day
// whose two agree has one offset throughout), and for the few days of a change, per
// quarter hour (offsets change only at quarter-hour boundaries of local time). Both are
// forgotten when TZ changes and once a minute, so a new zone file is seen as soon as
// mktime itself would see it.
int32_t BiasSecondsAt(TDateTime local) {
  struct TDayEntry {
    int32_t day = INT32_MIN;
    int32_t first = 0;
    int32_t last = 0;
  };
  struct TQuarterEntry {
    int64_t quarter = INT64_MIN;
    int32_t bias = 0;
  };
  struct TCache {
    std::string zone;
    bool zone_set = false;
    std::chrono::steady_clock::time_point since;
    std::array<TDayEntry, 1024> days;
    std::array<TQuarterEntry, 256> quarters;
  };
  thread_local TCache cache;
  const char* zone = std::getenv("TZ");
  const auto now = std::chrono::steady_clock::now();
  if (cache.zone_set != (zone != nullptr) || (zone && cache.zone != zone) ||
      now - cache.since > std::chrono::minutes(1)) {
    cache.zone_set = zone != nullptr;
    cache.zone = zone ? zone : "";
    cache.since = now;
    cache.days.fill(TDayEntry{});
    cache.quarters.fill(TQuarterEntry{});
  }
  TTimeStamp stamp;
  try {
    stamp = DateTimeToTimeStamp(local);
  } catch (const EConvertError&) {
    return 0;
  }
  TDayEntry& day = cache.days[static_cast<uint32_t>(stamp.date) & 1023];
  if (day.day != stamp.date) {
    const TDateTime midnight = TimeStampToDateTime(TTimeStamp{0, stamp.date});
    day.day = stamp.date;
    day.first = BiasSecondsFromSystem(midnight);
    day.last = BiasSecondsFromSystem(midnight + (kMSecsPerDay - 1000) / double{kMSecsPerDay});
  }
  if (day.first == day.last) return day.first;
  // From the millisecond stamp, so that the key and mktime see the same moment.
  const int64_t quarter = int64_t{stamp.date} * 96 + stamp.time / 900000;
  TQuarterEntry& entry = cache.quarters[static_cast<uint64_t>(quarter) & 255];
  if (entry.quarter != quarter) {
    entry.quarter = quarter;
    entry.bias = BiasSecondsFromSystem(local);
  }
  return entry.bias;
}

int32_t BiasSecondsFor(char letter, TDateTime value) {
  // A time of day has no date of its own: today's offset.
  if (letter == 'T') return BiasSecondsAt(std::floor(Now()) + (value - std::floor(value)));
  return BiasSecondsAt(value);
}

std::string ReplaceText(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// UTF-8 text with the characters XML 1.0 cannot hold replaced by U+FFFD.
std::string XmlSafe(std::string utf8) {
  std::string safe;
  safe.reserve(utf8.size());
  for (char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')
      safe += "\xEF\xBF\xBD";
    else
      safe += c;
  }
  return safe;
}

}  // namespace

std::string EscapeODataText(std::string_view text) { return EscapeJSONString(text); }

std::string ApplyIdentifierCase(std::string_view name, const TODataParams& params) {
  std::string key(name);
  if (params.IdentifierCase == 0) {
    for (char& c : key) c = AnsiLowerChar(c);
  } else if (params.IdentifierCase == 1) {
    key = AnsiUpperCase(key);
  }
  return key;
}

namespace {

bool IdentifierLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

bool IdentifierCharacter(unsigned char c) { return IdentifierLetter(c) || (c >= '0' && c <= '9'); }

}  // namespace

bool IsODataIdentifier(std::string_view name) {
  if (name.empty() || !IdentifierLetter(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IdentifierCharacter(static_cast<unsigned char>(c)); });
}

std::string ODataPropertyName(std::string_view alias, const TODataParams& params) {
  std::string name = ApplyIdentifierCase(alias, params);
  for (char& c : name)
    if (!IdentifierCharacter(static_cast<unsigned char>(c))) c = '_';
  if (name.empty() || !IdentifierLetter(static_cast<unsigned char>(name[0]))) name.insert(0, "_");
  return name;
}

std::string EdmTypeName(const TQELSymbolDef& definition) {
  switch (definition.Format()) {
    case 'N':
    case '+': return definition.Decimals() > 0 ? "Edm.Decimal" : "Edm.Int32";
    case 'A': return "Edm.String";
    case 'B': return "Edm.Boolean";
    case 'D':
    case 'H': return "Edm.DateTime";
    case 'I': return "Edm.Binary";
    case 'T': return "Edm.Time";
    case 'M': return "Edm.Decimal";
    default: return {};
  }
}

int32_t LocalTimeBias(TDateTime local) { return BiasSecondsAt(local) / 60; }

std::string IsoDateText(TDateTime value) {
  const TDateParts p = DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return text;
}

std::string JSONValueText(const TQELSymbolDef& definition, const Variant& value,
                          const TODataParams& params, bool raw) {
  if (VarIsEmptyOrNull(value)) return "null";
  const char letter = definition.Format();
  auto quoted = [raw](std::string text) {
    if (raw) return text;
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
  };
  if (IsDateLetter(letter)) {
    const TDateTime local = ValueAsDate(value);
    const int32_t bias = BiasSecondsFor(letter, local);
    if (params.IsoDates) {
      return quoted(IsoDateText(params.IsoTzDates ? local + bias / 86400.0 : local));
    }
    const TTimeStamp stamp = DateTimeToTimeStamp(local);
    const int64_t local_ms = static_cast<int64_t>(stamp.date - (kDateDelta + 25569)) * kMSecsPerDay +
                             stamp.time;
    const int64_t utc_ms = local_ms + static_cast<int64_t>(bias) * 1000;
    const int32_t offset = -bias / 60;
    return quoted("\\/Date(" + std::to_string(utc_ms) + (offset < 0 ? "-" : "+") +
                  std::to_string(offset < 0 ? -offset : offset) + ")\\/");
  }
  if ((letter == '+' || letter == 'N') && definition.Decimals() == 0) return IntegerText(value);
  if (letter == 'M' || (letter == 'N' && definition.Decimals() > 0)) return FloatText(value, definition);
  if (letter == 'B') return VarToBoolean(value) ? "true" : "false";
  if (letter == 'I') return quoted(Base64(ContainedPicture(ValueBytes(value))));
  if (value.IsInterface()) return quoted(EscapeODataText(ValueBytes(value)));
  return quoted(EscapeODataText(VarToText(value)));
}

std::string XMLValueText(const TODataParams& params, const TQELSymbolDef& definition,
                         const Variant& value, bool plain) {
  const char letter = definition.Format();
  switch (letter) {
    case '+':
    case 'M':
    case 'N':
      return definition.Decimals() > 0 || letter == 'M' ? FloatText(value, definition) : IntegerText(value);
    case 'A': {
      const std::string text = XmlSafe(EncodeUTF8FromAnsi(
          value.IsInterface() ? ValueBytes(value) : VarToText(value)));
      if (plain) return text;
      return "<![CDATA[" + ReplaceText(text, "]]>", "]]]]><![CDATA[>") + "]]>";
    }
    case 'B': return VarToBoolean(value) ? "true" : "false";
    case 'D':
    case 'H': {
      const TDateTime local = ValueAsDate(value);
      return IsoDateText(params.IsoTzDates ? local + BiasSecondsFor(letter, local) / 86400.0
                                           : local);
    }
    case 'T': {
      const TDateParts p = DecodeDateTime(ValueAsDate(value));
      char text[16];
      std::snprintf(text, sizeof text, "%02d:%02d:%02d", p.hour, p.minute, p.second);
      return text;
    }
    case 'I': return Base64(ContainedPicture(ValueBytes(value)));
    default: return EscapeXMLText(XmlSafe(EncodeUTF8FromAnsi(VarToText(value))));
  }
}

std::string EscapeXMLText(std::string_view utf8) {
  std::string escaped;
  escaped.reserve(utf8.size());
  for (char c : XmlSafe(std::string(utf8))) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

namespace {

// The number a piece of a date text reads as; 0 when it reads as none.
int32_t DatePart(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 9) return 0;
  int32_t value = 0;
  size_t at = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || negative) at = 1;
  if (at == text.size()) return 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return 0;
    value = value * 10 + (text[at] - '0');
  }
  return negative ? -value : value;
}

// Cuts `rest` at the chosen separator: the text before it is answered, the text after
// it stays in `rest`; without a separator the whole rest is answered.
std::string_view CutAt(std::string_view& rest, size_t at) {
  if (at == std::string_view::npos) {
    const std::string_view piece = rest;
    rest = {};
    return piece;
  }
  const std::string_view piece = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return piece;
}

// The later-listed separator that occurs wins: `first`, unless `second` occurs.
size_t Separator(std::string_view rest, char first, char second) {
  const size_t later = rest.find(second);
  return later != std::string_view::npos ? later : rest.find(first);
}

// Local time of a UTC moment given as days from 1899-12-30: the offset is the one in force
// at the local moment it gives.
TDateTime LocalFromUtc(TDateTime utc) {
  TDateTime local = utc - BiasSecondsAt(utc) / 86400.0;
  local = utc - BiasSecondsAt(local) / 86400.0;
  return local;
}

}  // namespace

Variant ParseODataDate(std::string_view text, bool utc) {
  if (text.empty()) return Variant::Null();
  if (const size_t at = text.find("/Date("); at != std::string_view::npos) {
    std::string_view digits = text.substr(at + 6);
    // The sign of a negative count is its own, not an offset's.
    const size_t from = !digits.empty() && digits[0] == '-' ? 1 : 0;
    size_t end = digits.find('-', from);
    if (end == std::string_view::npos) end = digits.find('+', from);
    if (end == std::string_view::npos) end = digits.find(')');
    if (end == std::string_view::npos) return Variant::Null();
    digits = digits.substr(0, end);
    char* stop = nullptr;
    const std::string number(digits);
    const long long ms = std::strtoll(number.c_str(), &stop, 10);
    if (number.empty() || stop == nullptr || *stop != '\0')
      throw EConvertError("'" + std::string(text) + "' is not a valid date");
    const TTimeStamp stamp =
        MSecsToTimeStamp(static_cast<double>(ms) + (kDateDelta + kUnixEpochDays) * kMSecsPerDay);
    const TDateTime local = LocalFromUtc(TimeStampToDateTime(stamp));
    DateTimeToTimeStamp(local);  // raises for a moment outside the years 1 to 9999
    return Variant::Date(local);
  }
  if (text.find('-') == std::string_view::npos) return Variant::Null();
  std::string_view rest = text;
  const int32_t year = DatePart(CutAt(rest, rest.find('-')));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  const size_t month_end = rest.find('-');
  const int32_t month = month_end == std::string_view::npos ? 0 : DatePart(CutAt(rest, month_end));
  size_t day_end = rest.find('T');
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) day_end = dash;
  if (const size_t space = rest.find(' '); space != std::string_view::npos) day_end = space;
  const int32_t day = DatePart(CutAt(rest, day_end));
  const int32_t hour = DatePart(CutAt(rest, Separator(rest, '-', ':')));
  const int32_t minute = DatePart(CutAt(rest, Separator(rest, '-', ':')));
  if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) rest.remove_suffix(1);
  const size_t second_end = Separator(rest, '.', ':');
  const bool fraction = second_end != std::string_view::npos && rest[second_end] == '.';
  const int32_t second = DatePart(CutAt(rest, second_end));
  // After "." the digits are a fraction of the second: ".5" is 500 milliseconds.
  std::string milliseconds(rest);
  if (fraction && !milliseconds.empty()) milliseconds = (milliseconds + "00").substr(0, 3);
  const int32_t millisecond = DatePart(milliseconds);
  TDateTime value;
  if (year != 0 || month != 0) {
    value = EncodeDate(year, month, day) + EncodeTime(hour, minute, second, millisecond);
  } else {
    value = std::floor(Now()) - day;
  }
  if (utc) value = LocalFromUtc(value);
  return Variant::Date(value);
}

}  // namespace qel
