#include "db/change_record.h"

#include <cstdio>

#include "foundation/ansi.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"

namespace qel {

namespace {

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
  if (value.IsFloat()) return std::to_string(static_cast<int64_t>(value.AsDouble()));
  return std::to_string(value.AsInt64());
}

[[noreturn]] void RaiseUnsupported(const std::string& sql) {
  throw EChangeLogError(Ansi("Tipo de dados não suportado como parâmetro na replicação.") +
                        "\r\nConsulta: " + sql);
}

}  // namespace

std::string PadNumber(int64_t value, int32_t width) {
  const uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  // A number too wide for its column overflows it rather than losing its sign.
  if (static_cast<int32_t>(digits.size()) >= width) return value < 0 ? "-" + digits : digits;
  std::string padding(static_cast<std::size_t>(width) - digits.size(), '0');
  if (value < 0) padding[0] = '-';
  return padding + digits;
}

std::string ChangeTimeText(double local_time) {
  const TDateParts parts = DecodeDateTime(local_time);
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d%03d", parts.hour, parts.minute, parts.second,
                parts.millisecond);
  return std::string(text, 8);
}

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

std::string FormatKeyRest(const std::vector<std::pair<std::string, int64_t>>& keys) {
  std::string rest;
  for (const auto& [name, value] : keys) {
    rest += ';';
    rest += name;
    rest += '=';
    rest += std::to_string(value);
  }
  return rest;
}

std::string FormatStatementRest(const std::string& sql, const std::vector<std::string>& values) {
  std::string rest = ";<SQL> ";
  for (char c : sql) rest += (c == '\r' || c == '\n') ? ' ' : c;
  rest += " <SQLP> ";
  for (const std::string& value : values) {
    rest += value;
    rest += ',';
  }
  rest.pop_back();
  return rest;
}

std::string FormatChangeParam(int32_t type_code, const Variant& value, const std::string& sql) {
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
      const TDateParts p = DecodeDateTime(VarToDateTime(value));
      return "#" + FourDigits(p.year) + TwoDigits(p.month) + TwoDigits(p.day) + " " +
             TwoDigits(p.hour) + TwoDigits(p.minute) + TwoDigits(p.second) + "#";
    }
    default:
      RaiseUnsupported(sql);
  }
}

void CheckChangeLogName(const std::string& name) {
  bool bad = name.empty() || name == "." || name.find("..") != std::string::npos;
  for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7F || c == '/' || c == '\\';
  if (bad) throw EChangeLogError("Invalid name for a change-log file: \"" + name + "\"");
}

}  // namespace qel
