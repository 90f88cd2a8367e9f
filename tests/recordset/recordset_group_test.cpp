/*
 * Checks grouping of a recordset and the ranking computations that run over partitions of it.
 * GroupBy takes a list where a bare field name is a key and a function call is an aggregate whose
 * result replaces the values of the field it reads. RestoreGrouping brings the earlier rows back.
 * Ranking keeps the rows apart: ComputeOlapField sorts them, feeds one field to an aggregate
 * function object, restarts at each partition and writes the result into a target field. Results
 * are compared as text, with null as an empty string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recordset/aggregate_functions.h"
#include "recordset/sort_fixtures.h"
#include "stream/failure_text.h"

namespace qel {
namespace {

using testing::Column;
using testing::FailureOf;
using testing::kNull;
using testing::RowsOf;
using Texts = std::vector<std::string>;

// Rows give their values in the order K, V, S, O. V has two decimals, so fractional sums such as
// 3.25 survive.
std::unique_ptr<TqelRecordset> KV(const std::vector<std::vector<Variant>>& rows) {
  return RowsOf({{"K", 'N', 4}, {"V", 'N', 9, 2}, {"S", 'A', 10}, {"O", 'N', 4}}, rows);
}

// Both sums are 5 by different routes: 2 + 3 for K = 1 and a single 5 for K = 2. S and O are
// neither keys nor aggregated, so a group has no value for them. After restoring, the rows are
// back in their appended order, not in key order.
TEST(GroupByTest, SumsPerKeyAndLeavesOtherFieldsNull) {
  auto recordset = KV({{Variant(1), Variant(2), Variant("a"), Variant(1)},
                       {Variant(2), Variant(5), Variant("b"), Variant(2)},
                       {Variant(1), Variant(3), Variant("c"), Variant(3)}});
  recordset->GroupBy({"K", "SUM(V)"});
  EXPECT_EQ(Column(*recordset, "K"), (Texts{"1", "2"}));
  EXPECT_EQ(Column(*recordset, "V"), (Texts{"5", "5"}));
  EXPECT_EQ(Column(*recordset, "S"), (Texts{"", ""}));
  EXPECT_EQ(Column(*recordset, "O"), (Texts{"", ""}));
  EXPECT_TRUE(recordset->IsGrouped());
  recordset->RestoreGrouping();
  EXPECT_FALSE(recordset->IsGrouped());
  EXPECT_EQ(Column(*recordset, "V"), (Texts{"2", "5", "3"}));
  EXPECT_EQ(Column(*recordset, "S"), (Texts{"a", "b", "c"}));
}

// One aggregate entry applied to a single group, whose rows carry the listed values.
struct AggregateCase {
  std::string name;
  std::string entry;
  std::vector<Variant> values;  // V of one group, or S for the text cases
  std::string expected;
};

// Lets GoogleTest print the case name in place of the struct's bytes.
void PrintTo(const AggregateCase& c, std::ostream* os) { *os << c.name; }

class AggregateTest : public ::testing::TestWithParam<AggregateCase> {};

TEST_P(AggregateTest, GivesTheGroupsValue) {
  const AggregateCase& c = GetParam();
  // The entry text decides which field gets the values. The search is exact, so a text case must
  // be written with "(S)", capital and without blanks; any other spelling fills V instead.
  const bool text = c.entry.find("(S)") != std::string::npos;
  std::vector<std::vector<Variant>> rows;
  for (const Variant& value : c.values) {
    // K is the same in every row, which makes one group. The field not under test stays null.
    rows.push_back({Variant(1), text ? kNull : value, text ? value : kNull, kNull});
  }
  auto recordset = KV(rows);
  recordset->GroupBy({"K", c.entry});
  ASSERT_EQ(recordset->GetRecordCount(), 1);
  EXPECT_EQ(Column(*recordset, text ? "S" : "V"), (Texts{c.expected}));
}

// AVG divides by the values present: (2 + 4) / 2 = 3, not 6 / 3. On numbers FIRST and LAST pass
// over nulls, while LAST on text returns the null of the last row. NULLDUP keeps a value shared by
// the whole group and gives null once two differ. The SUM case shows that blanks and an alias are
// accepted, and its result is still read from V.
INSTANTIATE_TEST_SUITE_P(
    Functions, AggregateTest,
    ::testing::Values(
        AggregateCase{"AvgSkipsNulls", "AVG(V)", {Variant(2), kNull, Variant(4)}, "3"},
        AggregateCase{"MinOfNegatives", "MIN(V)", {Variant(-5), Variant(-3)}, "-5"},
        AggregateCase{"MaxOfNegatives", "MAX(V)", {Variant(-5), Variant(-3)}, "-3"},
        AggregateCase{"MinWithZero", "min(V)", {Variant(0), Variant(5)}, "0"},
        AggregateCase{"First", "FIRST(V)", {kNull, Variant(7), Variant(8)}, "7"},
        AggregateCase{"Last", "LAST(V)", {Variant(7), Variant(8), kNull}, "8"},
        AggregateCase{"RankActsAsFirst", "RANK(V)", {Variant(7), Variant(8)}, "7"},
        AggregateCase{"CountOfValues", "COUNT(V)", {Variant(7), kNull, Variant(8)}, "2"},
        AggregateCase{"SumAsName", " sum( V ) as total", {Variant(1.25), Variant(2)}, "3.25"},
        AggregateCase{"MinOfNoValuesIsNull", "MIN(V)", {kNull, kNull}, ""},
        AggregateCase{"NullDupOfOneValue", "NULLDUP(S)", {Variant("a"), Variant("a"), Variant("a")}, "a"},
        AggregateCase{"NullDupOfTwoValues", "NULLDUP(S)", {Variant("a"), Variant("b")}, ""},
        AggregateCase{"TextMin", "MIN(S)", {Variant("pera"), Variant("maca"), Variant("uva")}, "maca"},
        AggregateCase{"TextMax", "MAX(S)", {Variant("pera"), Variant("maca"), Variant("uva")}, "uva"},
        AggregateCase{"TextLastTakesNulls", "LAST(S)", {Variant("pera"), kNull}, ""},
        AggregateCase{"TextFirst", "FIRST(S)", {Variant("pera"), Variant("uva")}, "pera"}),
    [](const auto& info) { return info.param.name; });

// Nulls compare equal as keys and sort before numbers: the two null rows make one group, 10 + 20 =
// 30, ahead of K = 2. COUNT over nothing but nulls gives 0, unlike MIN, which gives null.
TEST(GroupByTest, NullKeysFormTheirOwnGroupFirst) {
  auto recordset = KV({{Variant(2), Variant(1), kNull, kNull},
                       {kNull, Variant(10), kNull, kNull},
                       {Variant(2), Variant(1), kNull, kNull},
                       {kNull, Variant(20), kNull, kNull}});
  recordset->GroupBy({"K", "SUM(V)", "COUNT(O)"});
  EXPECT_EQ(Column(*recordset, "K"), (Texts{"", "2"}));
  EXPECT_EQ(Column(*recordset, "V"), (Texts{"30", "2"}));
  EXPECT_EQ(Column(*recordset, "O"), (Texts{"0", "0"}));
}

// Groups break exactly where the sort before them sees keys differ: texts without case,
// numbers by value. The group keeps its first row's key.
struct KeyBreakCase {
  // Only one of the two key fields is used in a case; the sums tell which rows ended up together.
  std::string name;
  std::vector<Variant> keys;  // S, or K when numbers
  Texts expected_keys;
  Texts expected_sums;
};

void PrintTo(const KeyBreakCase& c, std::ostream* os) { *os << c.name; }

class GroupKeyBreakTest : public ::testing::TestWithParam<KeyBreakCase> {};

TEST_P(GroupKeyBreakTest, BreaksWhereTheSortSeesKeysDiffer) {
  const KeyBreakCase& c = GetParam();
  // The first key decides for the whole case whether S or K is the key, so a case needs at least
  // one key and keys of a single kind.
  const bool text = c.keys.front().IsString();
  std::vector<std::vector<Variant>> rows;
  int32_t value = 1;
  for (const Variant& key : c.keys) {
    rows.push_back({text ? kNull : key, Variant(value), text ? key : kNull, kNull});
    // Doubling gives each row its own bit, so a sum names the rows in its group: 5 = 1 + 4 is rows
    // one and three, 10 = 2 + 8 is rows two and four.
    value *= 2;
  }
  auto recordset = KV(rows);
  recordset->GroupBy({text ? "S" : "K", "SUM(V)"});
  EXPECT_EQ(Column(*recordset, text ? "S" : "K"), c.expected_keys);
  EXPECT_EQ(Column(*recordset, "V"), c.expected_sums);
}

// In the first case "a", "A", "a" must add up to 1 + 2 + 4 = 7; if case counted, there would be
// two groups. The second case mixes the spellings among other rows, and the group shows "Pera",
// the spelling that came first.
INSTANTIATE_TEST_SUITE_P(
    Keys, GroupKeyBreakTest,
    ::testing::Values(
        KeyBreakCase{"TextsWithoutCase", {Variant("a"), Variant("A"), Variant("a")}, {"a"}, {"7"}},
        KeyBreakCase{"TextsWithoutCaseAmongOthers",
                     {Variant("Pera"), Variant("uva"), Variant("PERA"), Variant("UVA")},
                     {"Pera", "uva"},
                     {"5", "10"}},
        KeyBreakCase{"DifferentTexts", {Variant("a"), Variant("b"), Variant("a")}, {"a", "b"}, {"5", "2"}},
        KeyBreakCase{"NumbersByValue", {Variant(1), Variant(2), Variant(1)}, {"1", "2"}, {"5", "2"}}),
    [](const auto& info) { return info.param.name; });

// A long text key has no bytes in the sort's key: its groups still end where the text
// differs (letters without case).
TEST(GroupByTest, LongTextKeysBreakWhereTheirTextsDiffer) {
  // Size 0 with type letter A makes M a long text. The first two rows differ in case alone, so
  // they join as 1 + 2 = 3, and "uva" starts a new group with 4.
  auto recordset = RowsOf({{"M", 'A', 0}, {"V", 'N', 4}},
                          {{Variant("pera"), Variant(1)},
                           {Variant("PERA"), Variant(2)},
                           {Variant("uva"), Variant(4)}});
  recordset->GroupBy({"M", "SUM(V)"});
  recordset->SetLoadBlobs(true);
  EXPECT_EQ(Column(*recordset, "M"), (Texts{"pera", "uva"}));
  EXPECT_EQ(Column(*recordset, "V"), (Texts{"3", "4"}));
}

// With no key in the list the whole recordset is one group: 2 + 5 = 7, and the larger K is 2. An
// aggregate can also work on a field that is a key elsewhere.
TEST(GroupByTest, WithoutKeysOneRowSumsEverything) {
  auto recordset = KV({{Variant(1), Variant(2), kNull, kNull}, {Variant(2), Variant(5), kNull, kNull}});
  recordset->GroupBy({"SUM(V)", "MAX(K)"});
  EXPECT_EQ(Column(*recordset, "V"), (Texts{"7"}));
  EXPECT_EQ(Column(*recordset, "K"), (Texts{"2"}));
}

// A function name that is not an aggregate makes its field a key. The rows with "x" merge although
// "y" stands between them, giving two groups; an aggregate on S would have left a single row for K
// = 1.
TEST(GroupByTest, TwoKeysAndAnUnknownFunctionName) {
  auto recordset = KV({{Variant(1), kNull, Variant("x"), kNull},
                       {Variant(1), kNull, Variant("y"), kNull},
                       {Variant(1), kNull, Variant("x"), kNull}});
  recordset->GroupBy({"K", "TRIM(S)"});
  EXPECT_EQ(Column(*recordset, "S"), (Texts{"x", "y"}));
}

// The first list names a field that does not exist, the second sums a text field. K still reads 2,
// 1 afterwards, so no sort by key remains from the refused calls.
TEST(GroupByTest, FailuresLeaveTheRows) {
  auto recordset = KV({{Variant(2), Variant(1), Variant("b"), kNull},
                       {Variant(1), Variant(1), Variant("a"), kNull}});
  EXPECT_EQ(FailureOf([&] { recordset->GroupBy({"K", "SUM(NOPE)"}); }),
            "Exception: Field not found in group()");
  EXPECT_EQ(FailureOf([&] { recordset->GroupBy({"K", "SUM(S)"}); }),
            "Exception: Aggregate operations not allowed on non-numeric l_fields: S");
  EXPECT_FALSE(recordset->IsGrouped());
  EXPECT_EQ(Column(*recordset, "K"), (Texts{"2", "1"}));
}

// The first grouping leaves three groups, as each pair of K and S occurs once. The second works on
// those results: "a" collects 1 + 4 = 5 across both values of K, and "b" keeps 2.
TEST(GroupByTest, ASecondGroupingGroupsTheGroups) {
  auto recordset = KV({{Variant(1), Variant(1), Variant("a"), kNull},
                       {Variant(1), Variant(2), Variant("b"), kNull},
                       {Variant(2), Variant(4), Variant("a"), kNull}});
  recordset->GroupBy({"K", "S", "SUM(V)"});
  EXPECT_EQ(recordset->GetRecordCount(), 3);
  recordset->GroupBy({"S", "SUM(V)"});
  EXPECT_EQ(Column(*recordset, "V"), (Texts{"5", "2"}));
  recordset->RestoreGrouping();
  EXPECT_EQ(recordset->GetRecordCount(), 3);
}

// --- Ranking fields ---

std::unique_ptr<TqelRecordset> Ranked() {
  // The partitions of G are interleaved and V has a tie of 10 within G = 1, so a correct result
  // depends on the sorting and on how ties are handled. R, at index 3, is the target and starts
  // null.
  return RowsOf({{"G", 'N', 4}, {"V", 'N', 4}, {"O", 'N', 4}, {"R", 'N', 9, 2}},
                {{Variant(1), Variant(10), Variant(1), kNull},
                 {Variant(2), Variant(1), Variant(1), kNull},
                 {Variant(1), Variant(5), Variant(3), kNull},
                 {Variant(1), Variant(10), Variant(2), kNull},
                 {Variant(2), Variant(3), Variant(2), kNull}});
}

TEST(OlapFieldTest, RankWithinPartitions) {
  auto recordset = Ranked();
  TRankAggregateFunction rank;
  // The sort list begins with the partition field, which keeps the rows of a partition together.
  // Descending V then gives the largest value rank 1: 10, 10, 5 become 1, 1, 2, and the count
  // starts again for 3, 1.
  recordset->ComputeOlapField(3, "V", rank, {"G"}, {"G", "V desc"});
  EXPECT_EQ(Column(*recordset, "G"), (Texts{"1", "1", "1", "2", "2"}));
  EXPECT_EQ(Column(*recordset, "V"), (Texts{"10", "10", "5", "3", "1"}));
  EXPECT_EQ(Column(*recordset, "R"), (Texts{"1", "1", "2", "1", "2"}));
}

TEST(OlapFieldTest, RunningSumRestartsAtEachPartition) {
  auto recordset = Ranked();
  TRSumAggregateFunction sum;
  // O sets the order of adding: 10, 10 + 10 = 20, 20 + 5 = 25 for G = 1, then 1 and 1 + 3 = 4 for
  // G = 2.
  recordset->ComputeOlapField(3, "V", sum, {"G"}, {"G", "O"});
  EXPECT_EQ(Column(*recordset, "O"), (Texts{"1", "2", "3", "1", "2"}));
  EXPECT_EQ(Column(*recordset, "R"), (Texts{"10", "20", "25", "1", "4"}));
}

TEST(OlapFieldTest, AnUnknownFieldMakesTheTargetNull) {
  auto recordset = Ranked();
  TRSumAggregateFunction sum;
  // Without partition or order the sum runs over the rows as they stand: 10, 11, 16, 26, 29.
  recordset->ComputeOlapField(3, "V", sum, {}, {});
  EXPECT_EQ(Column(*recordset, "R"), (Texts{"10", "11", "16", "26", "29"}));
  // An unknown partition field raises no error. The target is cleared in every row, so the sums
  // from the call above do not linger.
  recordset->ComputeOlapField(3, "V", sum, {"NOPE"}, {"G"});
  EXPECT_EQ(Column(*recordset, "R"), (Texts{"", "", "", "", ""}));
}

// Drives the function directly, without a recordset. The rank rises when a value differs from the
// last one that was not null, so the 3 after the null is still a tie and keeps rank 1, and 2 then
// gets rank 2. Values must arrive already sorted, since the function sees them one at a time.
TEST(RankAggregateTest, NullsHaveNoRank) {
  TRankAggregateFunction rank;
  rank.Reset();
  rank.Accumulate(Variant(3));
  EXPECT_EQ(VarToText(rank.GetResult()), "1");
  rank.Accumulate(kNull);
  EXPECT_TRUE(rank.GetResult().IsNull());
  rank.Accumulate(Variant(3));
  EXPECT_EQ(VarToText(rank.GetResult()), "1");
  rank.Accumulate(Variant(2));
  EXPECT_EQ(VarToText(rank.GetResult()), "2");
}

}  // namespace
}  // namespace qel
