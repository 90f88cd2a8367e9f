// Small text utilities the parts of the script engine share: skipping blanks and comment
// lines, the script's checksum, masks, value lists for "IN (...)" clauses, select-list
// items and their aliases, and the unique names of per-request objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/variant.h"

namespace qel {

class IqelData;

// From position (counted from 1), past blanks (space, tab, CR, LF) and whole "//" comment
// lines; answers the first other position (length + 1 at the end).
int32_t SkipBlanksAndLineComments(int32_t position, std::string_view text);

// CRC-32 over the text's bytes, started at 0xFFFFFFFF and not inverted at the end.
uint32_t ScriptTextCrc(std::string_view text);

std::string DigitsOnly(std::string_view text);

// Lays value into mask: "#" takes the value's next character, any other mask character is
// copied (and skipped in the value when the value has it there). An empty mask answers
// the value.
std::string ApplyMask(std::string_view value, std::string_view mask);

bool IsEmptyOrNull(const Variant& value);

struct TValueList {
  std::string text;
  int32_t field_kind = 0;
  bool more_rows = false;
};
// Joins the named field's values from the cursor's current row on, at most max_count
// values, the whole in parentheses unless plain. Unless plain, a value goes unquoted only
// when its field kind is numeric and its text a plain number (a null one is written null);
// every other value, whatever its kind, is a double-quoted literal with its double quotes
// doubled. An unknown field or an empty cursor answers an empty text.
TValueList ValueListText(IqelData& data, std::string_view field_name, int32_t max_count,
                         bool plain);

// For dialects whose string literals take only single quotes: every string written between
// double quotes becomes a single-quoted literal of the same value (a doubled double quote
// inside it is one double quote, a single quote is doubled). Single-quoted literals and
// comments are copied as they are, so a double quote inside a value stays inside it.
std::string SingleQuotedLiterals(std::string_view sql);

// The field kind (IqelData numbering) of a Variant type code.
int32_t VarTypeToFieldType(VarType type);

// Rewrites a number written with the given separators to "." decimals and "," thousands.
std::string NormalizeNumberText(std::string_view text, char decimal_separator = '.',
                                char thousand_separator = ',');

// The process id, "_" and a random number from 0 to 2147483646.
std::string UniqueProcessName();

// Select-list items: "expression AS alias" (the first " AS ", without case).
std::string AliasOf(std::string_view item);
std::string ExpressionOf(std::string_view item);
std::string ExpressionAt(const std::vector<std::string>& list, int32_t index);
// The first item whose alias equals name without case, or -1.
int32_t IndexOfAlias(const std::vector<std::string>& list, std::string_view name);

}  // namespace qel
