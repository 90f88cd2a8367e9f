/*
 * Turns an operator word into its query symbol by searching a small fixed table: "ge" gives ">=",
 * while "GE" matches no entry and comes back as it is.
 */
#include "http/odata_operator.h"

#include <array>
#include <utility>

namespace qel {

std::string ODataOperatorToMDQ(std::string_view op) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kOperators{{
      {"eq", "="}, {"ne", "<>"}, {"gt", ">"}, {"lt", "<"}, {"le", "<="}, {"ge", ">="},
      {"add", "+"}, {"sub", "-"}, {"div", "/"}, {"mod", "\\"}, {"mul", "*"},
  }};
  for (const auto& [odata, mdq] : kOperators)
    if (op == odata) return std::string(mdq);
  return std::string(op);
}

}  // namespace qel
