/*
 * Checks the operator translation over one table of pairs: lower-case comparison and arithmetic
 * words become symbols, while "and", "EQ" and the empty text come back unchanged.
 */
#include "http/odata_operator.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(ODataOperatorToMDQ, MapsEveryWordWithCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"eq", "="},  {"ne", "<>"}, {"gt", ">"}, {"lt", "<"},  {"le", "<="},  {"ge", ">="},
      {"add", "+"}, {"sub", "-"}, {"div", "/"}, {"mod", "\\"}, {"mul", "*"},
      {"and", "and"}, {"EQ", "EQ"}, {"", ""}};
  for (const auto& [odata, mdq] : cases) EXPECT_EQ(ODataOperatorToMDQ(odata), mdq) << odata;
}

}  // namespace
}  // namespace qel
