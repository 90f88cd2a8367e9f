// Case rules for the names that recordsets, tags and definitions are looked up by: Windows-1252
// upper and lower case (accented letters included, "é" and "É" are one letter), equality
// without case, and the order of names without case in which punctuation sorts before letters.
#pragma once

#include <string>
#include <string_view>

namespace qel {

char LowerChar(char c);
std::string UpperText(std::string_view text);
bool SameTextNoCase(std::string_view a, std::string_view b);
// Negative, zero or positive as a sorts before, with or after b, comparing lower-case bytes.
int CompareTextNoCase(std::string_view a, std::string_view b);

}  // namespace qel
