// The named-parameter scanner both back ends send their statements through: markers,
// names listed once, and what is left alone (quotes, comments, casts where asked for).
#include <gtest/gtest.h>

#include "db/named_params.h"
#include "support/param_names.h"

namespace qel {
namespace {

struct ScanCase {
  const char* sql;
  bool casts;
  const char* text;
  std::vector<std::string> names;
  std::vector<int32_t> positions;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.sql; }

class NamedParamsScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(NamedParamsScanTest, MarkersAndNames) {
  const ScanCase& c = GetParam();
  const TNamedParamsSQL parsed = ParseNamedParams(c.sql, c.casts);
  EXPECT_EQ(parsed.text, c.text);
  EXPECT_EQ(parsed.names, c.names);
  EXPECT_EQ(parsed.positions, c.positions);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NamedParamsScanTest,
    ::testing::Values(
        // "::" is a cast only where the dialect has casts; elsewhere the second colon
        // begins a parameter as it always did.
        ScanCase{"select :a::integer from t", true, "select ?::integer from t", {"A"}, {0}},
        ScanCase{"select :a::integer from t", false, "select ?:? from t", {"A", "INTEGER"}, {0, 1}},
        ScanCase{"select x from t where a = :A and b = :a and c = ?", false,
                 "select x from t where a = ? and b = ? and c = ?", {"A", "PARAM_2"}, {0, 0, 1}},
        ScanCase{"select ':q', \":q\", 'it''s :q' -- :q\n/* :q */ from t where c = :\"Q q\"", true,
                 "select ':q', \":q\", 'it''s :q' -- :q\n/* :q */ from t where c = ?", {"Q q"}, {0}},
        ScanCase{"select 'open", false, "select 'open", {}, {}},
        ScanCase{"select :\"open", false, "select :\"open", {}, {}}), test::NameBy(&ScanCase::sql));

}  // namespace
}  // namespace qel
