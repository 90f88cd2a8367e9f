// The word and text rules both expression dialects share: reserved words, the tables that
// turn joined operator texts into operator codes, and how constants are written back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::expr_tree {

// The text with the ASCII letters A to Z in lower case; words of the languages compare so.
std::string LowerAscii(std::string_view text);
// One of the words no identifier may be (compared in lower case).
bool IsReservedWord(std::string_view lower);
// The code of a joined comparison text ("=", ">=", "notin", "eq", ...), with the text the
// item stores ("not in", "is not"); 0 when the text is no comparison.
uint8_t ComparisonCode(const std::string& joined, std::string& stored);
// The code of a joined arithmetic text as written ("+", "||", "mod", "add", ...), 0 for
// none. Upper-case words are no operators.
uint8_t ExpressionCode(const std::string& joined);

// Characters up to the blank, as the system trims: both ends.
std::string_view TrimText(std::string_view text);
// A float with up to 15 significant digits, "." as decimal separator and always a
// fraction, in positional notation so that it reads back as the same number.
std::string FormatFloat(double value);
// A text in single quotes, or in double quotes when it holds a single quote or a line
// break and no double quote: the scanner has no escapes, so this is what reads back.
std::string QuoteText(const std::string& text);
// The text as written in a select list's alias: bare when it is one identifier, else quoted.
std::string AliasText(const std::string& alias, std::string_view ident_chars);

}  // namespace qel::expr_tree
