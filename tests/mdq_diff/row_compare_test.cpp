// The comparison of two answers: order, numbers written by different types, the stated
// tolerance, nulls, and the message that says what differs.
#include <gtest/gtest.h>

#include "mdq_diff/row_compare.h"
#include "support/param_names.h"

namespace qel::mdq_diff {
namespace {

struct CompareCase {
  const char* name;
  TRows expected;
  TRows actual;
  TRowCompareOptions options;
  // Only a prefix, so a case can stop at "row 1 (sorted) differs" without spelling out the cells.
  const char* difference;  // the start of the message; empty when equal
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct.
void PrintTo(const CompareCase& c, std::ostream* out) { *out << c.name; }

class RowCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(RowCompare, SaysWhetherAndWhereTwoAnswersDiffer) {
  const CompareCase& c = GetParam();
  const std::string said = CompareRows(c.expected, c.actual, c.options);
  // An empty prefix matches every message, so for the equal cases this check proves nothing and
  // the next one decides.
  EXPECT_TRUE(said.starts_with(c.difference)) << said;
  // Both must be empty or both filled: a difference reported for equal answers fails here.
  EXPECT_EQ(said.empty(), std::string(c.difference).empty()) << said;
}

// The tolerance cases sit on either side of the limit: 4.3333 and 4.3334 are 1e-4 apart while 1e-9
// allows about 4.3e-9. "<null>" and "" both fail to read as numbers, so they are compared as text
// and differ.
const CompareCase kCases[] = {
    {"EqualRowsInAnotherOrderWithoutOrder", {{"Porto", "3"}, {"Braga", "5"}}, {{"Braga", "5"}, {"Porto", "3"}}, {}, ""},
    {"AnotherOrderWhenTheOrderCounts", {{"Porto", "3"}, {"Braga", "5"}}, {{"Braga", "5"}, {"Porto", "3"}},
     {.ordered = true}, "row 1 differs: expected (Porto, 3), answered (Braga, 5)"},
    {"NumbersOfDifferentTypesAreEqual", {{"12", "2.5"}}, {{"12.0000", "2.50"}}, {}, ""},
    {"NumbersSortByValueNotText", {{"9", "a"}, {"10", "b"}}, {{"10", "b"}, {"9", "a"}}, {}, ""},
    {"AnIntegerSumOffByOne", {{"Pen", "100"}}, {{"Pen", "101"}}, {},
     "row 1 (sorted) differs: expected (Pen, 100), answered (Pen, 101)"},
    {"AnAverageWithinTheTolerance", {{"4.333333333333333"}}, {{"4.3333333333333"}}, {.tolerance = 1e-9}, ""},
    {"AnAverageBeyondTheTolerance", {{"4.3333"}}, {{"4.3334"}}, {.tolerance = 1e-9}, "row 1 (sorted) differs"},
    {"NullIsNotZeroNorEmpty", {{"<null>", "0"}}, {{"", "0"}}, {}, "row 1 (sorted) differs"},
    {"AMissingRow", {{"a"}, {"b"}}, {{"a"}}, {}, "2 rows expected, 1 answered"},
    {"AMissingColumn", {{"a", "1"}}, {{"a"}}, {}, "row 1 (sorted) differs"},
    {"TextIsComparedExactly", {{"Lisboa"}}, {{"lisboa"}}, {}, "row 1 (sorted) differs"},
    {"TwoEmptyAnswers", {}, {}, {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, RowCompare, ::testing::ValuesIn(kCases), test::ParamName());

}  // namespace
}  // namespace qel::mdq_diff
