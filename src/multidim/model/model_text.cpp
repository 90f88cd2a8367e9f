// Text routines of the model; see model_text.h.
#include "multidim/model/model_text.h"

#include <array>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/field_type.h"
#include "foundation/text_compare.h"
#include "recordset/variant_convert.h"

namespace qel {

namespace {

// Subtracting 32 moves "a" (97) onto "A" (65). Bytes above 127 fall outside the tested range and
// come back unchanged.
char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool IsBlankOrBreak(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// Each character is replaced one for one, so the result is as long as text and positions in it
// still match.
std::string Replaced(std::string_view text, std::string_view from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (from.find(c) != std::string_view::npos) c = to;
  }
  return out;
}

}  // namespace

// The length test comes first, so the loop can index b with positions of a.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

int CompareNames(std::string_view a, std::string_view b) { return CompareTextAscii(a, b); }

std::string LowerName(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool StartsWithName(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

// An empty sub is found at offset 0 and so gives 1, not 0.
int32_t TextPos(std::string_view sub, std::string_view text) {
  const size_t at = text.find(sub);
  return at == std::string_view::npos ? 0 : static_cast<int32_t>(at) + 1;
}

std::string TrimText(std::string_view text) {
  size_t start = 0;
  // Both loops compare as unsigned char: where char is signed, an accented byte would be negative
  // and be stripped as if it were a control character. In a text of blanks start reaches end, the
  // second loop does nothing and the result is empty.
  size_t end = text.size();
  while (start < end && static_cast<unsigned char>(text[start]) <= ' ') ++start;
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(start, end - start));
}

// Null and empty text are false without a conversion. Only the first character counts for the
// letters and digits, so "10" is true and "05" false, while "-1" must be the whole text. Lower
// case "true" matches none of these and goes to VarToBoolean.
bool VarToBool(const Variant& value) {
  const std::string text = VarToText(value);
  if (text.empty()) return false;
  const char first = text[0];
  if (first == 'S' || first == 'T' || first == '1' || text == "-1") return true;
  if (first == 'N' || first == 'F' || first == '0') return false;
  return VarToBoolean(value);
}

// Null and empty text count as 0 here and do not reach the conversion.
double VarToFloat(const Variant& value) {
  if (VarToText(value).empty()) return 0;
  return VarToDouble(value);
}

std::string NameToIdentifier(std::string_view text) { return Replaced(text, "./", '_'); }

// The case depends on the position in the whole text, not in a word: "NET_SALES.total" becomes
// "Net sales total".
std::string NameToCaption(std::string_view text) {
  std::string out = Replaced(text, "./_", ' ');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = i == 0 ? AnsiUpperChar(out[i]) : AnsiLowerChar(out[i]);
  }
  return out;
}

// Only the first "$" splits. A text without one is taken as it stands, untrimmed, and clears
// prefix.
void SplitFullName(std::string_view text, std::string& name, std::string& prefix,
                   std::string& target) {
  const size_t dollar = text.find('$');
  if (dollar == std::string_view::npos) {
    name = std::string(text);
    target = name;
    prefix.clear();
    return;
  }
  prefix = TrimText(text.substr(0, dollar));
  name = TrimText(text.substr(dollar + 1));
  // For "A$$C" the part after the first "$" is "$C". The target "C" has to be cut from name before
  // name is overwritten with the prefix "A".
  if (!name.empty() && name[0] == '$') {
    target = name.substr(1);
    name = prefix;
  } else {
    target = name;
  }
}

// Cuts after the first "$" only, so "A$$C" gives "$C". A text without "$" comes back whole, from
// here and from BeforeDollar alike.
std::string AfterDollar(std::string_view text) {
  const size_t at = text.find('$');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

std::string BeforeDollar(std::string_view text) {
  return std::string(text.substr(0, text.find('$')));
}

// "SALES%QTY" gives "QTY" here and "SALES" in ModelPart. Without a "%" both return the whole text,
// so a bare name serves as either part.
std::string ColumnPart(std::string_view text) {
  const size_t at = text.find('%');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

std::string ModelPart(std::string_view text) { return std::string(text.substr(0, text.find('%'))); }

void SplitAtLastDot(std::string_view text, std::string& left, std::string& right) {
  int depth = 0;
  // The scan runs from the right, so ")" opens a level and "(" closes it. In "a.f(b.c)" the dot
  // between b and c is met at depth 1 and skipped, and the split gives "a" and "f(b.c)".
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == ')') {
      ++depth;
    } else if (c == '(') {
      --depth;
    } else if (c == '.' && depth == 0) {
      left = std::string(text.substr(0, i));
      right = std::string(text.substr(i + 1));
      return;
    }
  }
  left = std::string(text);
  right.clear();
}

bool IsSpecialMemberName(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames = {"_report", "_top", "_line",
                                                             "_break"};
  if (name == "~") return true;
  for (std::string_view special : kNames) {
    if (SameName(name, special)) return true;
  }
  return false;
}

// The codes are positions in kFieldTypeNames below. "A" with a size is a String (1), without one a
// Memo (16); "N" is a Float (6) when it has decimals, else an Integer (3). An unknown letter
// raises before either output is written.
void format_to_db_info(char type_letter, int32_t size, int32_t decimals, int32_t& out_size,
                       uint8_t& field_type) {
  switch (type_letter) {
    case '+': field_type = 3; break;
    case 'A': field_type = size != 0 ? 1 : 16; break;
    case 'B': field_type = 5; break;
    case 'D': field_type = 9; break;
    case 'H': field_type = 11; break;
    case 'I': field_type = 15; break;
    case 'M': field_type = 7; break;
    case 'N': field_type = decimals != 0 ? 6 : 3; break;
    case 'T': field_type = 10; break;
    default:
      throw Exception("Incompatible format " + std::string(1, type_letter) +
                      " in format_to_db_info");
  }
  // Just code 1 carries a length; for the other codes the size passed in is dropped.
  out_size = field_type == 1 ? size : 0;
}

std::string SqlTypeName(uint8_t field_type, int32_t size) {
  // The mask drops the top bit, so 0x81 is treated as code 1.
  const int code = field_type & 0x7F;
  // A string without a size still needs a length in SQL and gets 8000.
  if (code == 1) return "varchar(" + std::to_string(size == 0 ? 8000 : size) + ")";
  if (code >= 2 && code <= 4) return "int";
  if (code == 5) return "varchar(1)";
  if (code >= 6 && code <= 8) return "double precision";
  if (code >= 9 && code <= 11) return "date";
  if (code == 15) return "blob";
  if (code == 16) return "blob sub_type text";
  // Codes without a mapping, such as 0, 12 to 14 and those above 16, give an empty type name,
  // which the caller has to expect.
  return "";
}

// Codes 10 and 11 must be taken out first, because SqlTypeName turns both into "date" and the time
// of day would be lost.
std::string KeptColumnTypeName(uint8_t field_type, int32_t size) {
  const int code = field_type & 0x7F;
  if (code == 10) return "time";
  if (code == 11) return "timestamp";
  return SqlTypeName(field_type, size);
}

// One character decides, so "-x" counts as a number. A tab is not skipped and gives 0, as does an
// accented first letter.
uint8_t FirstTokenKind(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlankOrBreak(text[i])) ++i;
  if (i == text.size()) return 2;
  const char c = text[i];
  if (c == '"' || c == '\'') return 10;
  if (c == '-' || (c >= '0' && c <= '9')) return 8;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return 5;
  return 0;
}

// The code is compared whole, without the mask SqlTypeName applies. Scale matters for code 8 only,
// where 11 gives 3 and other values give 2; integer codes give 0.
uint8_t NumericKind(uint8_t field_type, int32_t scale) {
  if (field_type == 6 || field_type == 7) return 1;
  if (field_type == 8) return scale == 11 ? 3 : 2;
  return 0;
}

// The gaps are deliberate to keep: 14 (AutoInc) and 23 to 25 (FixedChar, WideString, Largeint) can
// be grouped.
bool IsNonGroupableType(uint8_t field_type) {
  return field_type == 12 || field_type == 13 || (field_type >= 15 && field_type <= 22) ||
         (field_type >= 26 && field_type <= 29);
}

std::string JoinLines(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Testing the index and not out keeps the separator after an empty first item: "" and "a" give
    // a comma, a line break and "a".
    if (i > 0) out += ",\r\n";
    out += items[i];
  }
  return out;
}

// Items are compared by position, so the same texts in another order are not the same.
bool SameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameName(a[i], b[i])) return false;
  }
  return true;
}

namespace {

// The platform's field type names, by code, as prompt calls name them after "ft".
constexpr std::array<std::string_view, kFieldTypeCount> kFieldTypeNames = {
    "Unknown",    "String",    "Smallint",  "Integer",       "Word",       "Boolean",
    "Float",      "Currency",  "BCD",       "Date",          "Time",       "DateTime",
    "Bytes",      "VarBytes",  "AutoInc",   "Blob",          "Memo",       "Graphic",
    "FmtMemo",    "ParadoxOle", "DBaseOle", "TypedBinary",   "Cursor",     "FixedChar",
    "WideString", "Largeint",  "ADT",       "Array",         "Reference",  "DataSet",
    "OraBlob",    "OraClob",   "Variant",   "Interface",     "IDispatch",  "Guid",
    "TimeStamp",  "FMTBcd",    "FixedWideChar", "WideMemo",  "OraTimeStamp", "OraInterval"};

}  // namespace

// The position in the table is the code, so the order of the names must not change: "ftdate" gives
// 9.
uint8_t FieldTypeOfName(const std::string& name) {
  for (size_t i = 0; i < kFieldTypeNames.size(); ++i) {
    if (SameName("ft" + std::string(kFieldTypeNames[i]), name)) return static_cast<uint8_t>(i);
  }
  return 255;
}

}  // namespace qel
