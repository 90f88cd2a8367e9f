// Case rules of the Windows-1252 texts the system keeps: the locale upper case that
// folds accented letters too (é -> É, š -> Š, ÿ -> Ÿ), and comparison that ignores it.
// Containers that fold only ASCII letters (the hash lists, the scanner) do not use these.
#pragma once

#include <string>
#include <string_view>

namespace qel {

char AnsiUpperChar(char c);
char AnsiLowerChar(char c);
std::string AnsiUpperCase(std::string_view text);
// True when both texts are equal once upper-cased as above.
bool AnsiSameText(std::string_view a, std::string_view b);
// Whether text begins with prefix, without case.
bool AnsiStartsText(std::string_view text, std::string_view prefix);
// Negative, zero or positive as a sorts before, with or after b, comparing lower-case
// bytes, so punctuation sorts before letters.
int AnsiCompareText(std::string_view a, std::string_view b);

}  // namespace qel
