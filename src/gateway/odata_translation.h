// The OData query options of a request over a multidimensional universe in the model's
// own query language: a `$filter` text becomes an MDQ condition text and a `$select` list
// the MDQ text of each item. Operator words are read without regard to case ("EQ" as
// "eq"), property paths ("customers/city") become model paths ("customers.city"), and a
// filter option ("{f:...}") of a term is translated the same way. The texts are a
// client's: what the script engine would expand, and calls of functions the dialect does
// not declare for clients, are refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// An item of a `$select` list: its MDQ expression and the alias it was given ("" for none).
struct TODataSelectItem {
  std::string expression;
  std::string alias;
};

// Raises the parser's error for a text it cannot read.
std::string ODataFilterToMDQ(std::string_view filter);
void ODataSelectToList(std::string_view select, std::vector<std::string>& list);
void ODataSelectToItems(std::string_view select, std::vector<TODataSelectItem>& items);

}  // namespace qel
