/*
 * Checks how a TqelRecordset sorts, looks up, indexes and filters its rows. Many tests start from
 * the six rows of People(), whose CODE field holds the input position, so the CODE column read
 * through Column() tells which rows are left and in what order. Sort orders and filter expressions
 * are tables of parameters, each run on a fresh recordset, and the lookup test runs once by
 * scanning and once through an index. The other tests cover what a change or a failure leaves
 * behind: the cursor, temporary and permanent indexes, and the full set of rows behind a filter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recordset/sort_fixtures.h"
#include "recordset/sort_key.h"
#include "stream/failure_text.h"
#include "stream/temp_folder_fixture.h"

namespace qel {
namespace {

using testing::Column;
using testing::FailureOf;
using testing::kNull;
using testing::RowsOf;
using Texts = std::vector<std::string>;

// --- Order ---

struct OrderCase {
  // Becomes the suffix of the test name, so it has to be unique in its table and free of blanks
  // and punctuation.
  std::string name;
  // Sort fields, most significant first, each with an optional desc.
  std::vector<std::string> list;
  // kLast and kFirst place nulls without regard to desc, while kLowest follows the direction of
  // the sort.
  TNullsOrder nulls;
  Texts codes;  // CODE of the rows after sorting
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

// NAME, CODE, N, B over six rows; CODE is the input position.
std::unique_ptr<TqelRecordset> People() {
  // The rows are chosen for ties and gaps: bia occurs twice, Ana and ana differ by case alone, N
  // and V repeat values, and NAME, N and V are each null in one row (CODE 5, 2 and 3). Changing a
  // value here shifts expected codes in many tests below.
  return RowsOf({{"NAME", 'A', 10}, {"CODE", 'N', 4}, {"N", 'N', 4}, {"B", 'B'}, {"V", 'N', 9, 2}},
                {{Variant("bia"), Variant(1), Variant(3), Variant(false), Variant(1.5)},
                 {Variant("Ana"), Variant(2), kNull, Variant(true), Variant(-2.25)},
                 {Variant("ana"), Variant(3), Variant(7), Variant(false), kNull},
                 {Variant("Caio"), Variant(4), Variant(-1), Variant(true), Variant(0.5)},
                 {kNull, Variant(5), Variant(3), Variant(false), Variant(-2.25)},
                 {Variant("bia"), Variant(6), Variant(7), Variant(true), Variant(1.5)}});
}

// Comparing the whole CODE column makes a tie broken the wrong way fail just like a wrong key.
// GetOrder() must give the list back as it was passed, blanks and desc included.
TEST_P(OrderTest, SortsTheRows) {
  const OrderCase& c = GetParam();
  auto recordset = People();
  recordset->Order(c.list, c.nulls);
  EXPECT_EQ(Column(*recordset, "CODE"), c.codes);
  EXPECT_EQ(recordset->GetOrder(), c.list);
}

// In NumberDescendingNullsLast the N values 3, null, 7, -1, 3, 7 sort to 7 7 3 3 -1 null, which
// gives codes 3 6 1 5 4 2: equal values stay in input order even when descending.
// TextDescendingThenCode settles the bia tie by its second key and puts 6 before 1, where
// NameDescCode puts 1 before 6.
INSTANTIATE_TEST_SUITE_P(
    Lists, OrderTest,
    ::testing::Values(
        // Texts compare without case for ASCII letters; equal keys keep their order.
        OrderCase{"TextAscending", {"NAME"}, TNullsOrder::kLast, {"2", "3", "1", "6", "4", "5"}},
        OrderCase{"TextDescendingThenCode", {"NAME desc", "CODE desc"}, TNullsOrder::kLast,
                  {"4", "6", "1", "3", "2", "5"}},
        OrderCase{"NameDescCode", {"NAME desc", "CODE"}, TNullsOrder::kLast, {"4", "1", "6", "2", "3", "5"}},
        OrderCase{"NullsFirstThroughCompareRows", {"NAME"}, TNullsOrder::kFirst, {"5", "2", "3", "1", "6", "4"}},
        OrderCase{"NumberDescendingNullsLast", {"N desc"}, TNullsOrder::kLast, {"3", "6", "1", "5", "4", "2"}},
        OrderCase{"NumberDescendingNullsFirst", {"N desc"}, TNullsOrder::kFirst, {"2", "3", "6", "1", "5", "4"}},
        // A null as the smallest value: first ascending, last descending.
        OrderCase{"NumberAscendingNullsLowest", {"N"}, TNullsOrder::kLowest, {"2", "4", "1", "5", "3", "6"}},
        OrderCase{"NumberDescendingNullsLowest", {"N desc"}, TNullsOrder::kLowest, {"3", "6", "1", "5", "4", "2"}},
        OrderCase{"TextDescendingNullsLowest", {"NAME desc"}, TNullsOrder::kLowest, {"4", "1", "6", "2", "3", "5"}},
        OrderCase{"TrueBeforeFalse", {"B"}, TNullsOrder::kLast, {"2", "4", "6", "1", "3", "5"}},
        OrderCase{"DoublesThenText", {"V", "NAME"}, TNullsOrder::kLast, {"2", "5", "4", "1", "6", "3"}},
        OrderCase{"BlanksAroundNames", {" N ", "CODE desc"}, TNullsOrder::kLast, {"4", "5", "1", "6", "3", "2"}}),
    [](const auto& info) { return info.param.name; });

// Two H values share a day and differ by their fraction, 45000.25 before 45000.5, so a key cut to
// whole days would fail. Each sort starts from the rows as the previous one left them, which has
// no effect here because no column holds equal values.
TEST(OrderTest, DatesAndTimesSortByTheirValue) {
  auto recordset = RowsOf({{"D", 'D'}, {"T", 'T'}, {"H", 'H'}, {"CODE", 'N', 4}},
                          {{Variant::Date(45000), Variant::Date(0.75), Variant::Date(45000.5), Variant(1)},
                           {Variant::Date(2), Variant::Date(0.25), Variant::Date(45000.25), Variant(2)},
                           {Variant::Date(30000), Variant::Date(0.5), Variant::Date(2.5), Variant(3)}});
  recordset->Order({"D"});
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"2", "3", "1"}));
  recordset->Order({"T desc"});
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"1", "3", "2"}));
  recordset->Order({"H"});
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"3", "2", "1"}));
}

// NAME is valid and would put a before b, so rows that still read b, a show that one bad entry
// keeps the whole list from being applied.
TEST(OrderTest, UnknownAndUnsortableFieldsAreRefusedAndTheOrderStays) {
  auto recordset = RowsOf({{"NAME", 'A', 10}, {"BIN", 'I', 4}},
                          {{Variant("b"), kNull}, {Variant("a"), kNull}});
  EXPECT_EQ(FailureOf([&] { recordset->Order({"NAME", "NOPE"}); }),
            "Exception: Field to order NOPE not found");
  EXPECT_EQ(FailureOf([&] { recordset->Order({"BIN"}); }),
            "Exception: Unsuported field type in qelStream.TqelRecordset.Order I");
  EXPECT_EQ(Column(*recordset, "NAME"), (Texts{"b", "a"}));
}

TEST(OrderTest, SortsTheRowsOfAFilter) {
  auto recordset = People();
  recordset->FilterRows(false, [](TqelRecordset& r) { return r.GetFieldValue(1).AsInt64() % 2 == 0; });
  recordset->Order({"CODE desc"});
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"6", "4", "2"}));
  recordset->RestoreUnfiltered();
  // Only the number of rows is asserted after the restore, not the order they come back in.
  EXPECT_EQ(Column(*recordset, "CODE").size(), 6u);
}

class LargeOrderTest : public testing::TempFolderTest {};

TEST_F(LargeOrderTest, KeysBeyondAMegabyteSortThroughSpillFiles) {
  auto recordset = testing::MakeRecordset({{"K", 'N', 4}, {"POS", 'N', 8}});
  constexpr int32_t kRows = 90000;  // 90000 x 18-byte keys: above 1 MB, several runs
  // 7919 and 1000 share no factor, so each stretch of 1000 rows holds the keys 0 to 999 once, and
  // each key occurs 90 times. The largest product, 89999 * 7919 = 712702081, still fits in
  // int32_t.
  for (int32_t i = 0; i < kRows; ++i) recordset->AppendValues({Variant((i * 7919) % 1000), Variant(i)});
  recordset->Order({"K desc"});
  // Lies above the largest key, 999, so the first row passes the comparison and its position goes
  // unchecked.
  int32_t previous_key = 1000;
  int32_t previous_pos = -1;
  for (int32_t row = 0; row < kRows; ++row) {
    recordset->SetRecNo(row);
    const auto key = static_cast<int32_t>(recordset->GetFieldValue(0).AsInt64());
    const auto pos = static_cast<int32_t>(recordset->GetFieldValue(1).AsInt64());
    ASSERT_LE(key, previous_key);
    // POS is the input order, so it has to rise within one key; this is where merging the runs in
    // the wrong order would show.
    if (key == previous_key) {
      ASSERT_GT(pos, previous_pos) << "equal keys keep their order";
    }
    previous_key = key;
    previous_pos = pos;
  }
}

// --- Locate and indexes ---

class LocateCases : public ::testing::TestWithParam<bool> {};

// Scan and index must give the same answers. The steps build on each other, since each lookup
// starts with the cursor where the one before left it.
TEST_P(LocateCases, FindsTheFirstMatchingRow) {
  const bool use_index = GetParam();
  auto recordset = People();
  // The last row is itself a bia, so landing on row 0 shows that the search begins at the first
  // row and not at the cursor.
  recordset->Last();
  EXPECT_TRUE(recordset->Locate({"NAME"}, -1, {Variant("bia")}, use_index));
  EXPECT_EQ(recordset->GetRecNo(), 0);
  // Texts compare exactly here.
  EXPECT_TRUE(recordset->Locate({"NAME"}, -1, {Variant("ana")}, use_index));
  EXPECT_EQ(recordset->GetRecNo(), 2);
  // Row 0 has the name but N 3; both fields have to match, which leads to row 5.
  EXPECT_TRUE(recordset->Locate({"NAME", "N"}, -1, {Variant("bia"), Variant(7)}, use_index));
  EXPECT_EQ(recordset->GetRecNo(), 5);
  EXPECT_TRUE(recordset->Locate({"N"}, -1, {kNull}, use_index));
  EXPECT_EQ(recordset->GetRecNo(), 1);
  // An empty text finds the null NAME of row 4.
  EXPECT_TRUE(recordset->Locate({"NAME"}, -1, {Variant("")}, use_index));
  EXPECT_EQ(recordset->GetRecNo(), 4);
  EXPECT_TRUE(recordset->Locate({"V", "B"}, -1, {Variant(-2.25), Variant(false)}, use_index));
  EXPECT_EQ(recordset->GetRecNo(), 4);
  // Only the first `count` fields.
  EXPECT_TRUE(recordset->Locate({"CODE", "NAME"}, 1, {Variant("3"), Variant("x")}, use_index));
  // The text 3 was matched against the numeric CODE, and NAME was ignored, as that row holds ana
  // and not x.
  EXPECT_EQ(recordset->GetRecNo(), 2);
  // No match leaves the cursor.
  EXPECT_FALSE(recordset->Locate({"NAME"}, -1, {Variant("BIA")}, use_index));
  EXPECT_EQ(recordset->GetRecNo(), 2);
}

INSTANTIATE_TEST_SUITE_P(ScanAndIndex, LocateCases, ::testing::Bool(),
                         ::testing::PrintToStringParamName());

TEST(LocateTest, Failures) {
  auto recordset = RowsOf({{"NAME", 'A', 10}, {"MEMO", 'A', 0}, {"N", 'N', 4}},
                          {{Variant("a"), Variant("long"), Variant(1)}});
  EXPECT_EQ(FailureOf([&] { recordset->Locate({"NOPE"}, -1, {Variant(1)}, false); }),
            "Exception: Field NOPE not found");
  // A text field of size 0 counts as a blob and can't be an index key.
  EXPECT_EQ(FailureOf([&] { recordset->Locate({"MEMO"}, -1, {Variant("x")}, true); }),
            "Exception: Can not index a blob field.");
  EXPECT_EQ(FailureOf([&] { recordset->Locate({"N"}, -1, {Variant("abc")}, false); }),
            "Exception: Error trying to write field N at T.O.M to N");
  // Without rows the lookup returns false before the field names are checked, so even NOPE raises
  // nothing.
  auto empty = testing::MakeRecordset({{"N", 'N', 4}});
  EXPECT_FALSE(empty->Locate({"NOPE"}, -1, {Variant(1)}, true));
}

// The second argument of GetIndex() asks for a temporary index, the third for a rebuild. Locate()
// with use_index creates a temporary one when there is none for its fields.
TEST(IndexTest, TemporaryIndexesGoWhenRowsChangePermanentOnesStay) {
  auto recordset = People();
  EXPECT_TRUE(recordset->Locate({"CODE"}, -1, {Variant(4)}, true));
  EXPECT_EQ(recordset->IndexCount(), 1);
  TqelRecordsetIndex& kept = recordset->GetIndex({"name"}, false, false);
  // Field names match without case. Asking for a temporary index returns the permanent one already
  // there and doesn't turn it into a temporary one, as it outlives the append below.
  EXPECT_EQ(&recordset->GetIndex({"NAME"}, true, false), &kept);
  EXPECT_EQ(recordset->IndexCount(), 2);
  // The new row drops the index on CODE and leaves the one on NAME, so the count falls from 2 to
  // 1.
  recordset->AppendValues({Variant("Zeca"), Variant(7)});
  EXPECT_EQ(recordset->IndexCount(), 1);
  // The permanent index is stale until rebuilt.
  EXPECT_FALSE(recordset->Locate({"NAME"}, -1, {Variant("Zeca")}, true));
  // Locate() doesn't refresh a permanent index by itself, so after changing rows a caller has to
  // ask for the rebuild before searching through it.
  recordset->GetIndex({"NAME"}, false, true);
  EXPECT_TRUE(recordset->Locate({"NAME"}, -1, {Variant("Zeca")}, true));
  EXPECT_EQ(recordset->GetRecNo(), 6);
  recordset->Order({"CODE desc"});
  EXPECT_EQ(recordset->IndexCount(), 1);
}

// --- Filters ---

bool EvenCode(TqelRecordset& r) { return r.GetFieldValue(1).AsInt64() % 2 == 0; }
bool CodeAboveThree(TqelRecordset& r) { return r.GetFieldValue(1).AsInt64() > 3; }

// The first argument of FilterRows() chooses between narrowing and replacing. With false, the even
// codes 2, 4, 6 followed by codes above 3 leave 4 and 6; with true, the second filter starts from
// the six rows again and gives 4, 5, 6.
TEST(FilterTest, NarrowsRestoresAndReplaces) {
  auto recordset = People();
  recordset->Last();
  recordset->FilterRows(false, &EvenCode);
  // Filtering moves the cursor from the last row to the first one that is left.
  EXPECT_EQ(recordset->GetRecNo(), 0);
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"2", "4", "6"}));
  recordset->FilterRows(false, &CodeAboveThree);
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"4", "6"}));
  // Taking the filters off shows every row again.
  recordset->RestoreUnfiltered();
  EXPECT_EQ(recordset->GetRecordCount(), 6);
  EXPECT_FALSE(recordset->IsFiltered());

  // With restore first a filter replaces the one before.
  recordset = People();
  recordset->FilterRows(true, &EvenCode);
  recordset->FilterRows(true, &CodeAboveThree);
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"4", "5", "6"}));
  recordset->FilterRows(true, [](TqelRecordset&) { return false; });
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  EXPECT_TRUE(recordset->GetEof());
  // An empty expression with restore set just takes the filter off, here one that had left no
  // rows.
  recordset->Filter("", true);
  EXPECT_EQ(recordset->GetRecordCount(), 6);
  EXPECT_FALSE(recordset->IsFiltered());
}

// Rows 0 to 2 have been accepted when the predicate throws on row 3, so a partial result exists by
// then and must not become the filter.
TEST(FilterTest, AFailingPredicateLeavesTheRows) {
  auto recordset = People();
  EXPECT_ANY_THROW(recordset->FilterRows(false, [](TqelRecordset& r) -> bool {
    if (r.GetRecNo() == 3) throw Exception("boom");
    return true;
  }));
  EXPECT_EQ(recordset->GetRecordCount(), 6);
  EXPECT_FALSE(recordset->IsFiltered());
}

TEST(FilterTest, ChangesThroughAFilterShowOnceItIsTakenOff) {
  auto recordset = People();
  recordset->FilterRows(false, &EvenCode);
  // Row CODE 2 grows (the rows after it move), CODE 4 goes, a new row comes.
  recordset->SetRecNo(0);
  // The new name has 15 characters although NAME is declared with size 10; it is kept whole.
  recordset->StoreFieldValue(0, Variant("Ana Maria Silva"));
  recordset->UpdateRow();
  // Positions count the filtered rows, so 0 is CODE 2 and 1 is CODE 4.
  recordset->SetRecNo(1);
  recordset->DeleteRow();
  recordset->AppendValues({Variant("Novo"), Variant(8)});
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"2", "6", "8"}));
  recordset->RestoreUnfiltered();
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"1", "2", "3", "5", "6", "8"}));
  EXPECT_EQ(Column(*recordset, "NAME"), (Texts{"bia", "Ana Maria Silva", "ana", "", "bia", "Novo"}));
}

struct FilterCase {
  std::string name;
  std::string expression;
  Texts codes;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterExpressionTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterExpressionTest, KeepsTheRowsItHoldsFor) {
  auto recordset = People();
  recordset->Filter(GetParam().expression, true);
  EXPECT_EQ(Column(*recordset, "CODE"), GetParam().codes);
  // Shows that an expression hides rows without removing them, even when it matched none.
  recordset->Filter("", true);
  EXPECT_EQ(recordset->GetRecordCount(), 6);
}

// null_to_z gives 0 for the null N of CODE 2, and no row has a real 0, so that row alone is left.
// N < 5 is false for the same row, while -1 and both 3s pass.
INSTANTIATE_TEST_SUITE_P(
    Expressions, FilterExpressionTest,
    ::testing::Values(FilterCase{"Comparison", "CODE > 4", {"5", "6"}},
                      FilterCase{"MatchesNothing", "CODE > 100", {}},
                      // A null side makes the comparison false.
                      FilterCase{"NullsDoNotCompare", "N < 5", {"1", "4", "5"}},
                      FilterCase{"TextAndOr", "(NAME = 'bia') or (B = true)", {"1", "2", "4", "6"}},
                      FilterCase{"RecordsetFunctions", "null_to_z(N) = 0", {"2"}}),
    [](const auto& info) { return info.param.name; });

TEST(FilterTest, ExpressionsNarrowAndRefuseLeftoverText) {
  auto recordset = People();
  recordset->Filter("CODE > 2", true);
  recordset->Filter("CODE < 5", false);
  EXPECT_EQ(Column(*recordset, "CODE"), (Texts{"3", "4"}));
  // Restore is set here, yet the narrowed rows 3 and 4 remain afterwards, so an expression that
  // fails doesn't take the earlier filters off.
  EXPECT_ANY_THROW(recordset->Filter("CODE > 2 CODE", true));
  EXPECT_EQ(FailureOf([&] { recordset->Filter("NOPE = 1", false); }),
            "Exception: N\xE3o existe um campo chamado \"NOPE\" em T.O.M");
  EXPECT_EQ(recordset->GetRecordCount(), 2);
  recordset->Filter("", true);
  EXPECT_EQ(recordset->GetRecordCount(), 6);
}

}  // namespace
}  // namespace qel
