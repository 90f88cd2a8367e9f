// The options an expression's names and calls carry in braces, "{" letter ":" items "}",
// as in "venda{f:ano=2020}{l:+ano desc,mes}": readers of the items of one letter, the
// level, parameter, break and table options, and the removal of option groups from a
// text. Letters: l levels, t tables, f filter, r and b breaks, p method parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/small_lists.h"

namespace qel {

// Appends the items of every "{letter:...}" group of text (letter without case); each
// "," ends an item, kept trimmed even when empty; the last item is kept when not empty.
void ReadOption(char letter, std::string_view text, std::vector<std::string>& list);
// Removes every brace group that starts outside parentheses.
std::string StripOptions(std::string_view text);
// The same for "{l:" groups only.
std::string StripLevelOption(std::string_view text);
// Removes every "{f:" group with what it holds (braces and parentheses inside it
// included) when strip is set; the text unchanged otherwise.
std::string StripFilterOption(std::string_view text, bool strip);
void ReadLevelOption(std::string_view text, TMDMeasureLevelList& levels);
// An item "f:x" appends " and " (when filter is not empty) and "(x)" to filter.
void AppendFilterOption(std::string_view item, std::string& filter);
void ReadParamOption(std::string_view text, TMDMethodParamList& params);
// The "r" items; when there are none in list afterwards, the "b" items.
void ReadBreakOption(std::string_view text, std::vector<std::string>& list, bool& is_row_break);
void ReadTableOption(std::string_view text, std::vector<std::string>& list);

}  // namespace qel
