// The model names an MDQ expression uses: its terms (names, and on request its aggregate,
// prompt and literal calls and its constants), each with the table options of the nodes
// above it, and its names with whether it aggregates and whether aggregates nest. Each
// question parses the text anew with the parser bound to the universe, without its check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

class TMDUniverse;

// Empties list, then adds every name, every aggregate, prompt or literal call when
// add_calls (walked into only when descend), and every constant when add_constants.
void ListExprTerms(TMDUniverse& universe, std::string_view text, std::vector<std::string>& list,
                   bool add_calls, bool add_constants, bool descend);
// Empties list, then adds every name outside nested aggregates. has_aggregate is only
// ever set: by an aggregate call at the outermost level; has_nested_aggregate by one
// inside another.
void ListExprNames(TMDUniverse& universe, std::string_view text, std::vector<std::string>& list,
                   bool& has_aggregate, bool& has_nested_aggregate);
void ListNames(TMDUniverse& universe, std::string_view text, std::vector<std::string>& list);

}  // namespace qel
