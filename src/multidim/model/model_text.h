// The small text routines the whole model shares: how names compare (ASCII letters
// fold, accented letters must match), captions worked out from names, the splitting of
// keys ("alias$name"), table names ("model%column") and dotted paths, and the mapping of
// contract type letters and field types to the model's type codes and SQL type names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/variant.h"

namespace qel {

// ---- comparison of model names ----
// Equal length and equal once "a" to "z" fold onto "A" to "Z"; other bytes exact.
bool SameName(std::string_view a, std::string_view b);
// Negative, zero or positive, folding as SameName; a prefix sorts first.
int CompareNames(std::string_view a, std::string_view b);
// Lower case of "A" to "Z" only.
std::string LowerName(std::string_view text);
// Whether text begins with prefix, folding as SameName.
bool StartsWithName(std::string_view text, std::string_view prefix);
// 1-based position of the first exact occurrence of sub in text, 0 when absent.
int32_t TextPos(std::string_view sub, std::string_view text);
// Strips blanks and control characters from both ends.
std::string TrimText(std::string_view text);

// ---- values ----
// (VarToText, empty for null, is the recordset's: recordset/variant_convert.h.)
// "S", "T", "1" and "-1" are true, "N", "F" and "0" false (first character, upper case
// only); anything else goes through the standard conversion, which raises for text it
// cannot read.
bool VarToBool(const Variant& value);
double VarToFloat(const Variant& value);
inline std::string TextIf(std::string_view text, bool flag) {
  return flag ? std::string(text) : std::string();
}

// ---- names ----
// "." and "/" become "_".
std::string NameToIdentifier(std::string_view text);
// ".", "/" and "_" become blanks; the first character upper case, the rest lower case.
std::string NameToCaption(std::string_view text);
// "A$B": prefix A, name B (both trimmed); "A$$C": name A, target C; no "$": name and
// target are the text.
void SplitFullName(std::string_view text, std::string& name, std::string& prefix,
                   std::string& target);
std::string AfterDollar(std::string_view text);
std::string BeforeDollar(std::string_view text);
std::string ColumnPart(std::string_view text);
std::string ModelPart(std::string_view text);
// Splits at the last "." outside parentheses; without one, right is empty.
void SplitAtLastDot(std::string_view text, std::string& left, std::string& right);
// "_report", "_top", "_line", "_break" (any case) and "~".
bool IsSpecialMemberName(std::string_view name);

// ---- types ----
// A contract type letter to a field-type code; raises "Incompatible format X in
// format_to_db_info" for letters it does not know.
void format_to_db_info(char type_letter, int32_t size, int32_t decimals, int32_t& out_size,
                       uint8_t& field_type);
std::string SqlTypeName(uint8_t field_type, int32_t size);
// The type of a column of a table of the run that keeps values as they were read: a time
// stays a time and a date and time keeps its time of day (a temporary table joined back
// by such a column must meet the rows it came from).
std::string KeptColumnTypeName(uint8_t field_type, int32_t size);
// The code of the field type "ft" + name (the platform's names, case ignored), 255 when
// there is none.
uint8_t FieldTypeOfName(const std::string& name);
// What the first character that is not a blank, CR or LF starts: 2 nothing, 10 a quoted
// string, 8 a number, 5 a name, 0 anything else.
uint8_t FirstTokenKind(std::string_view text);
uint8_t NumericKind(uint8_t field_type, int32_t scale);
// Byte strings, large objects and structured values cannot be grouped.
bool IsNonGroupableType(uint8_t field_type);

// ---- lists ----
// The items joined by "," CR LF.
std::string JoinLines(const std::vector<std::string>& items);
bool SameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace qel
