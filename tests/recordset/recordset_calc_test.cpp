/*
 * Checks fields whose values come from an expression rather than from the appended row. A helper
 * builds a recordset with such a field, and the tests read it back as text, with null showing as
 * an empty string. Switching calculation off separates values worked out on reading from values
 * stored in the row. Later tests cover adding and clearing such fields, refusal of bad
 * expressions, ranking expressions, and sorting, grouping and locating by a calculated value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "recordset/sort_fixtures.h"

namespace qel {
namespace {

using testing::Column;
using testing::Defs;
using testing::FieldShape;
using testing::kNull;
using Texts = std::vector<std::string>;

// A recordset whose last field C is calculated by the expression.
std::unique_ptr<TqelRecordset> WithCalc(const std::string& expression,
                                        const std::vector<std::vector<Variant>>& rows,
                                        char letter = 'A', int size = 20) {
  // The calculated field comes last, so a row lists just A and S and leaves C out. The expression
  // has to be set before the definitions are moved into the recordset, because defs is empty
  // afterwards.
  auto defs = Defs({{"A", 'N', 4}, {"S", 'A', 10}, {"C", letter, size}});
  defs->GetItem(2).SetCalcExpression(expression);
  auto recordset = std::make_unique<TqelRecordset>();
  recordset->SetFieldDefs(std::move(defs));
  for (const auto& row : rows) recordset->AppendValues(row);
  recordset->First();
  return recordset;
}

// One expression run against a single row holding a and s. An expected empty string stands for a
// null result.
struct CalcCase {
  std::string name;
  std::string expression;
  Variant a;
  Variant s;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const CalcCase& c, std::ostream* os) { *os << c.name; }

class CalcFieldTest : public ::testing::TestWithParam<CalcCase> {};

TEST_P(CalcFieldTest, ComputesTheValue) {
  const CalcCase& c = GetParam();
  auto recordset = WithCalc(c.expression, {{c.a, c.s}});
  EXPECT_TRUE(recordset->IsCalcField(2));
  EXPECT_EQ(Column(*recordset, "C"), (Texts{c.expected}));
}

// The two if cases put 1 / 0 in the branch not taken. A failing expression yields null, as "A / 0"
// shows, so getting "p" or "n" means the other branch did no harm. Positions count from 1, with 0
// for absent: 'b' in 'abc' gives 2.
INSTANTIATE_TEST_SUITE_P(
    Expressions, CalcFieldTest,
    ::testing::Values(
        CalcCase{"NullToZero", "null_to_z(A) + 1", kNull, kNull, "1"},
        CalcCase{"IfTakesOneBranch", "if(A > 0, 'p', 1 / 0)", Variant(3), kNull, "p"},
        CalcCase{"IfOtherBranch", "if(A > 0, 1 / 0, 'n')", Variant(-3), kNull, "n"},
        CalcCase{"Pos", "pos('b', 'abc')", kNull, kNull, "2"},
        CalcCase{"PosLowerCase", "poslowercase('B', S)", kNull, Variant("abc"), "2"},
        CalcCase{"PosAbsent", "pos('z', 'abc')", kNull, kNull, "0"},
        CalcCase{"Min", "min(A, 2)", Variant(5), kNull, "2"},
        CalcCase{"Max", "max(A, 2)", Variant(5), kNull, "5"},
        CalcCase{"FailureIsNull", "A / 0", Variant(5), kNull, ""},
        CalcCase{"UnknownFieldIsNull", "NOPE + 1", Variant(5), kNull, ""},
        CalcCase{"ReadsTextFields", "S || '!'", kNull, Variant("oi"), "oi!"}),
    [](const auto& info) { return info.param.name; });

TEST(CalcFieldTest, AChangedFieldIsReadThroughOnTheNextRead) {
  auto recordset = WithCalc("A * 10", {{Variant(1), kNull}, {Variant(2), kNull}}, 'N', 8);
  EXPECT_EQ(Column(*recordset, "C"), (Texts{"10", "20"}));
  recordset->SetRecNo(1);
  recordset->StoreFieldValue(0, Variant(7));
  // Read before UpdateRow, so the expression must already see the pending 7: 7 * 10 = 70.
  EXPECT_EQ(VarToText(recordset->GetFieldValue(2)), "70");
  recordset->UpdateRow();
  // With calculation off the expression is no longer evaluated on reading, which leaves just the
  // value kept in the row.
  recordset->SetCalcEnabled(false);
  // Stored with the row that was rewritten.
  EXPECT_EQ(VarToText(recordset->GetFieldValue(2)), "70");
}

TEST(CalcFieldTest, ALoadedRecordsetStoresItsCalculatedValues) {
  auto source = WithCalc("A + 1", {{Variant(1), kNull}, {kNull, kNull}, {Variant(41), kNull}}, 'N', 8);
  // Appending stores nothing for C, so with calculation off the column reads empty. The 2 and 42
  // found after loading therefore cannot be copies of stored values. The middle row stays null
  // because null + 1 is null.
  source->SetCalcEnabled(false);
  EXPECT_EQ(Column(*source, "C"), (Texts{"", "", ""}));
  TMemoryStream form;
  source->SaveToStream(form, recordset_flags::kDefinitions);
  form.SetPosition(2);  // after the version and flags bytes
  TqelRecordset loaded;
  form.SetPosition(0);
  loaded.LoadFromString(form.ToString());
  loaded.SetCalcEnabled(false);
  EXPECT_EQ(Column(loaded, "C"), (Texts{"2", "", "42"}));
}

TEST(CalcFieldTest, AddedFieldsComeAndGo) {
  auto recordset = testing::RowsOf({{"A", 'N', 4}, {"B", 'N', 4}},
                                   {{Variant(1), Variant(2)}, {Variant(3), Variant(4)}});
  // The field is added when rows already exist. It takes the next index, 2, and gives values for
  // those rows at once: 1 + 2 = 3 and 3 + 4 = 7.
  TQELSymbolDef sum;
  sum.SetName("SUM");
  sum.SetFormat('N');
  sum.SetSize(8);
  sum.SetCalcExpression("A + B");
  recordset->AddCalcField(sum);
  EXPECT_EQ(recordset->GetFieldCount(), 3);
  EXPECT_EQ(Column(*recordset, "SUM"), (Texts{"3", "7"}));
  EXPECT_NE(recordset->GetFieldDef(2).Flags() & kSymbolCalculated, 0);
  recordset->ClearCalcFields();
  EXPECT_EQ(recordset->GetFieldCount(), 2);
  EXPECT_EQ(Column(*recordset, "B"), (Texts{"2", "4"}));
}

// Fields given with expressions through SetFieldDefs are calculated fields as added ones
// are: flagged, and gone after ClearCalcFields, while the fields without expressions stay.
TEST(CalcFieldTest, FieldsGivenWithTheirDefinitionsAreFlaggedAndCleared) {
  auto recordset = WithCalc("A * 2", {{Variant(1), Variant("a")}, {Variant(3), Variant("b")}}, 'N', 8);
  EXPECT_NE(recordset->GetFieldDef(2).Flags() & kSymbolCalculated, 0);
  EXPECT_EQ(recordset->GetFieldDef(0).Flags() & kSymbolCalculated, 0);
  EXPECT_EQ(Column(*recordset, "C"), (Texts{"2", "6"}));
  recordset->ClearCalcFields();
  ASSERT_EQ(recordset->GetFieldCount(), 2);
  EXPECT_EQ(recordset->GetFieldIndex("C"), -1);
  EXPECT_FALSE(recordset->HasCalcFields());
  EXPECT_EQ(Column(*recordset, "A"), (Texts{"1", "3"}));
  EXPECT_EQ(Column(*recordset, "S"), (Texts{"a", "b"}));
}

// An expression that does not parse is refused with the field's name, whichever way it
// comes, and leaves the recordset as it was.
TEST(CalcFieldTest, AnExpressionThatDoesNotParseIsRefused) {
  // The accented letters are single bytes, not UTF-8. Each hex escape ends where it should because
  // the next letter, o or l, is not a hex digit. The message joins the two operators as "*-"
  // although the expression has a space between them.
  const std::string expected =
      "Invalid expression of the calculated field C: Operador de express\xE3o inv\xE1lido *-";
  auto defs = Defs({{"A", 'N', 4}, {"C", 'N', 8}});
  defs->GetItem(1).SetCalcExpression("A * - A");
  TqelRecordset given;
  try {
    given.SetFieldDefs(std::move(defs));
    // Reached when nothing was thrown. It records a failure and lets the test go on to the checks
    // below.
    ADD_FAILURE() << "accepted";
  } catch (const EqelRecordsetError& error) {
    EXPECT_EQ(std::string(error.what()), expected);
  }
  EXPECT_EQ(given.GetFieldDefs(), nullptr);

  auto recordset = testing::RowsOf({{"A", 'N', 4}}, {{Variant(1)}});
  TQELSymbolDef bad;
  bad.SetName("C");
  bad.SetFormat('N');
  bad.SetSize(8);
  bad.SetCalcExpression("A * - A");
  try {
    recordset->AddCalcField(bad);
    ADD_FAILURE() << "accepted";
  } catch (const EqelRecordsetError& error) {
    EXPECT_EQ(std::string(error.what()), expected);
  }
  EXPECT_EQ(recordset->GetFieldCount(), 1);
  EXPECT_EQ(Column(*recordset, "A"), (Texts{"1"}));
}

// In RSUM the first list is the order and the second the partition: V runs 10, 10 + 10 = 20, 20 +
// 5 = 25 within G = 1, then restarts at 1 for G = 2. With the lists swapped, every row would be
// its own partition and the sums would be 10, 10, 5, 1.
TEST(RankingFieldTest, RankAndRunningSumFromTheirExpressions) {
  auto defs = Defs({{"G", 'N', 4}, {"O", 'N', 4}, {"V", 'N', 4}, {"R", 'N', 4}, {"S", 'N', 9, 2}});
  defs->GetItem(3).SetCalcExpression("RANK(V, [G])");
  defs->GetItem(4).SetCalcExpression("RSUM(V, [G, O], [G])");
  TqelRecordset recordset;
  recordset.SetFieldDefs(std::move(defs));
  for (const auto& row : std::vector<std::vector<Variant>>{{Variant(1), Variant(1), Variant(10)},
                                                          {Variant(1), Variant(2), Variant(10)},
                                                          {Variant(1), Variant(3), Variant(5)},
                                                          {Variant(2), Variant(1), Variant(1)}}) {
    recordset.AppendValues(row);
  }
  EXPECT_TRUE(recordset.IsRankingField(3));
  // A ranking expression is set through the same call as a calculated one, yet the field counts as
  // ranking and not as calculated.
  EXPECT_FALSE(recordset.IsCalcField(3));
  recordset.ComputeOlapFields();
  // The last ranking field's order stays: G, O.
  EXPECT_EQ(Column(recordset, "S"), (Texts{"10", "20", "25", "1"}));
  // Fixes the row order the expected ranks are listed in. Equal values share a rank and the next
  // value takes the following number, so 10, 10, 5 rank 1, 1, 2.
  recordset.Order({"G", "O"});
  EXPECT_EQ(Column(recordset, "R"), (Texts{"1", "1", "2", "1"}));
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// C is -A, so ascending C gives A as 3, 2, 1, the reverse of sorting by A itself. The value -2
// sits in the second row and its record number is 1, so record numbers count from zero. Grouping
// by C leaves one row per group, and the sums repeat the values of A.
TEST(CalcFieldTest, SortsGroupsAndLocatesByCalculatedValues) {
  auto recordset = WithCalc("-A", {{Variant(1), kNull}, {Variant(3), kNull}, {Variant(2), kNull}},
                            'N', 8);
  recordset->Order({"C"});
  EXPECT_EQ(Column(*recordset, "A"), (Texts{"3", "2", "1"}));
  EXPECT_TRUE(recordset->Locate({"C"}, -1, {Variant(-2)}, true));
  EXPECT_EQ(recordset->GetRecNo(), 1);
  recordset->GroupBy({"C", "SUM(A)"});
  EXPECT_EQ(Column(*recordset, "A"), (Texts{"3", "2", "1"}));
}

}  // namespace
}  // namespace qel
