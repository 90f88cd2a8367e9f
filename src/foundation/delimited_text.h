// Splitting of delimited text the way the system's string lists read it: items end at
// the delimiter or at a blank or control character, blanks around items are skipped,
// and an item that starts with the quote character runs to its closing quote (a doubled
// quote inside stands for one). A trailing delimiter yields a last, empty item. The text
// ends at its first zero byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// quote 0: no quoting.
std::vector<std::string> SplitDelimitedText(std::string_view text, char delimiter, char quote);

// Comma text: delimiter ',' and quote '"'.
inline std::vector<std::string> SplitCommaText(std::string_view text) {
  return SplitDelimitedText(text, ',', '"');
}

// The comma text of a string list: items holding blanks, control characters, commas or
// quotes (and empty items) are quoted, with inner quotes doubled.
std::string JoinCommaText(const std::vector<std::string>& items);

}  // namespace qel
