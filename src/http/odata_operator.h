// The OData operator words and the multidimensional query language's operators they stand
// for, used when an OData "$filter" or select list is turned into query text.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// "eq" "=", "ne" "<>", "gt" ">", "lt" "<", "le" "<=", "ge" ">=", "add" "+", "sub" "-",
// "div" "/", "mod" "\", "mul" "*"; words compare with case; any other text unchanged.
std::string ODataOperatorToMDQ(std::string_view op);

}  // namespace qel
