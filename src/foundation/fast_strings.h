// Searching and replacing in the system's Windows-1252 texts without allocating per
// comparison. Case-insensitive comparisons go through one folding table that maps each
// byte to its upper-case form, so accented letters fold as the system folds them
// ("é" matches "É"). Positions are 1-based and 0 means "not found".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

// The first occurrence of c at or after start; 0 when there is none, when the text is
// empty or when start lies past its end. A start below 1 is an assertion failure.
int64_t FindCharFrom(std::string_view text, char c, int64_t start);

// The first occurrence of the first pattern_length bytes of pattern within the first
// text_length bytes of text, at or after start, without case. Lengths beyond the texts'
// own are cut to them. An empty pattern is never found. A start below 1 is an assertion
// failure.
int64_t FindTextNoCase(std::string_view text, std::string_view pattern, int64_t text_length,
                       int64_t start, int64_t pattern_length);

// Replaces every occurrence of search, left to right without overlap, exactly or without
// case. An empty text gives an empty result; an empty search leaves result as it was.
void ReplaceAllFast(std::string_view text, std::string_view search, std::string_view replacement,
                    std::string& result, bool case_sensitive);

// The byte's upper-case form under the system's upper-casing (Windows-1252).
char FoldChar(char c);

}  // namespace qel
