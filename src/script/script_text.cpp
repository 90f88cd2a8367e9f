/*
 * Turns field values, literals, numbers and select-list items into the text forms that scripts and
 * SQL need. Apart from the random generator each thread keeps, the functions hold no state between
 * calls. Value lists are built by walking the caller's cursor, which is left moved forward. The
 * alias and expression functions share one search for " AS ", so both cut an item at the same
 * place.
 */
#include "script/script_text.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include "foundation/ansi_case.h"
#include "foundation/crc32.h"
#include "foundation/field_type.h"
#include "foundation/trimmed.h"
#include "recordset/boundary_string.h"
#include "recordset/server_objects.h"
#include "recordset/var_data.h"

namespace qel {
namespace {

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Offset of the first " AS " without case, or npos.
size_t FindAs(std::string_view item) {
  for (size_t i = 0; i + 4 <= item.size(); ++i)
    if (AnsiSameText(item.substr(i, 4), " AS ")) return i;
  return std::string_view::npos;
}

bool IsNumericFieldKind(int32_t kind) {
  switch (FieldTypeOfCode(kind)) {
    case TFieldType::kSmallint:
    case TFieldType::kInteger:
    case TFieldType::kWord:
    case TFieldType::kFloat:
    case TFieldType::kCurrency:
    case TFieldType::kBCD:
    case TFieldType::kAutoInc:
    case TFieldType::kLargeint:
    case TFieldType::kFMTBcd:
      return true;
    default:
      return false;
  }
}

// An optional "-", digits, an optional "." with digits, an optional exponent: nothing a
// database reads as more than one number.
bool IsNumberLiteral(std::string_view text) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // The whole text must be consumed; "1 2" stops at the blank and is refused.
  return i == text.size();
}

// Reads the value as a variant because its string form alone cannot tell a null from an empty
// string.
bool IsNullField(IqelData& data, int32_t index) {
  VarData value;
  data.GetFieldValue(index, value.Out());
  return value.IsNull() || value.IsEmpty();
}

}  // namespace

// Positions below 1 count as 1. A position may be at most length + 1, since compare throws
// std::out_of_range beyond the end; exactly at the end it finds no "//" and the loop stops.
int32_t SkipBlanksAndLineComments(int32_t position, std::string_view text) {
  size_t i = position < 1 ? 0 : static_cast<size_t>(position - 1);
  for (;;) {
    while (i < text.size() && IsBlankChar(text[i])) ++i;
    if (text.compare(i, 2, "//") != 0) break;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
  }
  return static_cast<int32_t>(i + 1);
}

uint32_t ScriptTextCrc(std::string_view text) { return CRC32OfString(text); }

std::string DigitsOnly(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

// With mask "###.###", both "123456" and "123.456" give "123.456". Once the value runs out, "#"
// adds nothing but the other mask characters are still copied, so "12" in "##-##" gives "12-".
// Value characters left over after the mask are dropped.
std::string ApplyMask(std::string_view value, std::string_view mask) {
  if (mask.empty()) return std::string(value);
  std::string result;
  size_t next = 0;
  for (char m : mask) {
    if (m == '#') {
      if (next < value.size()) result += value[next++];
      continue;
    }
    result += m;
    if (next < value.size() && value[next] == m) ++next;
  }
  return result;
}

bool IsEmptyOrNull(const Variant& value) { return value.IsEmpty() || value.IsNull(); }

TValueList ValueListText(IqelData& data, std::string_view field_name, int32_t max_count,
                         bool plain) {
  TValueList list;
  const std::string name(field_name);
  const int32_t index = data.GetFieldIndex(name.c_str());
  // Returning here leaves field_kind at 0 and the text without parentheses, so a caller must
  // handle the empty text before placing it in an IN clause.
  if (index < 0 || data.GetEof()) return list;
  list.field_kind = data.GetFieldType(index);
  const bool numeric = IsNumericFieldKind(list.field_kind);
  int32_t count = 0;
  while (!data.GetEof()) {
    ComPtr<IqelString> value;
    data.GetFieldAsString(name.c_str(), value.Receive());
    const std::string text = ToStdString(value.Get());
    if (plain) {
      list.text += text;
    } else if (numeric && IsNumberLiteral(text)) {
      list.text += text;
    } else if (numeric && text.empty() && IsNullField(data, index)) {
      list.text += "null";
    } else {
      // Whatever the field's declared kind, anything but a plain number is one literal,
      // its double quotes doubled.
      list.text += '"';
      for (char c : text) {
        list.text += c;
        if (c == '"') list.text += '"';
      }
      list.text += '"';
    }
    list.text += ',';
    data.Next();
    // Tested after a row is added, so even a max_count of 0 yields one value. The cursor already
    // stands on the next row: with three rows and a max_count of 2, more_rows is true and another
    // call continues at the third.
    if (++count >= max_count) {
      list.more_rows = !data.GetEof();
      break;
    }
  }
  // At least one row was joined to get here, so the last character is the trailing comma.
  list.text.pop_back();
  if (!plain) list.text = "(" + list.text + ")";
  return list;
}

std::string SingleQuotedLiterals(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (c == '\'') {
      // Up to the closing quote; a doubled quote stays inside the literal.
      size_t j = i + 1;
      // Both quotes of a doubled pair are stepped over together, so 'it''s' is copied as one
      // literal. Without a closing quote the copy runs to the end of the text.
      while (j < n) {
        if (sql[j] != '\'') {
          ++j;
        } else if (j + 1 < n && sql[j + 1] == '\'') {
          j += 2;
        } else {
          ++j;
          break;
        }
      }
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '"') {
      size_t j = i + 1;
      std::string value;
      bool closed = false;
      while (j < n) {
        if (sql[j] == '"') {
          if (j + 1 < n && sql[j + 1] == '"') {
            value += '"';
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        value += sql[j++];
      }
      if (!closed) {
        // An unterminated string is the database's to refuse; it is left as written.
        out.append(sql, i, n - i);
        break;
      }
      // The value was collected with its doubled double quotes already reduced, so only single
      // quotes need doubling now: "O'Neil ""x""" becomes 'O''Neil "x"'.
      out += '\'';
      for (char v : value) {
        out += v;
        if (v == '\'') out += '\'';
      }
      out += '\'';
      i = j;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      // The line end is not part of the copied comment; the plain branch below copies it on the
      // next turns.
      size_t j = sql.find_first_of("\r\n", i);
      if (j == std::string_view::npos) j = n;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      out.append(sql, i, j - i);
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

int32_t VarTypeToFieldType(VarType type) {
  switch (type) {
    case VarType::kSmallint:
    case VarType::kInteger:
    case VarType::kByte:
      return 3;
    case VarType::kInt64:
      return 25;
    case VarType::kSingle:
    case VarType::kDouble:
      return 6;
    case VarType::kCurrency:
      return 7;
    case VarType::kDate:
      return 11;
    case VarType::kOleStr:
    case VarType::kString:
      return 1;
    case VarType::kBoolean:
      return 5;
    case VarType::kUnknown:
      return 15;
    default:
      return 0;
  }
}

std::string NormalizeNumberText(std::string_view text, char decimal_separator,
                                char thousand_separator) {
  std::string result(text);
  if (decimal_separator == '.' && thousand_separator == ',') return result;
  // Both separators are exchanged in a single pass, since two successive replacements would mix
  // them up: with "," for decimals and "." for thousands, "1.234,56" becomes "1,234.56". Thousands
  // separators are kept, not removed.
  for (char& c : result) {
    if (c == decimal_separator)
      c = '.';
    else if (c == thousand_separator)
      c = ',';
  }
  return result;
}

std::string UniqueProcessName() {
  // Each thread seeds its own generator, so no lock is needed around it.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int32_t> number(0, 2147483646);
  return std::to_string(getpid()) + "_" + std::to_string(number(generator));
}

// An item without " AS " is its own alias, and ExpressionOf answers the same trimmed text for it.
std::string AliasOf(std::string_view item) {
  const size_t as = FindAs(item);
  return Trimmed(as == std::string_view::npos ? item : item.substr(as + 4));
}

std::string ExpressionOf(std::string_view item) {
  const size_t as = FindAs(item);
  return Trimmed(as == std::string_view::npos ? item : item.substr(0, as));
}

// An index outside the list throws std::out_of_range; a negative one converts to a huge size_t and
// throws too.
std::string ExpressionAt(const std::vector<std::string>& list, int32_t index) {
  return ExpressionOf(list.at(static_cast<size_t>(index)));
}

// Items without an alias are matched by their whole trimmed text.
int32_t IndexOfAlias(const std::vector<std::string>& list, std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (AnsiSameText(AliasOf(list[i]), name)) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace qel
