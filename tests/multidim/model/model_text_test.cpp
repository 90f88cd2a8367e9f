// The model's text routines, code tables and expression options.
#include "multidim/model/model_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/expression_options.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/model_fixture.h"

namespace qel {
namespace {

using model_test::ErrorOf;

// Case folding covers the letters A to Z and leaves accented characters as they are. So "ação" and
// "AÇÃO" differ because of ç and ã, while "Ação" equals "AçãO", where the final o is the one
// letter whose case differs.
TEST(ModelNames, FoldOnlyAsciiLetters) {
  EXPECT_TRUE(SameName("Vendas", "VENDAS"));
  EXPECT_FALSE(SameName("vendas", "venda"));
  EXPECT_FALSE(SameName(Ansi("ação"), Ansi("AÇÃO")));
  EXPECT_TRUE(SameName(Ansi("Ação"), Ansi("AçãO")));
  // CompareNames folds case before it orders, so "abc" comes before "ABCD" because it is shorter,
  // and "abc" against "ABC" gives 0.
  EXPECT_LT(CompareNames("abc", "ABCD"), 0);
  EXPECT_EQ(CompareNames("abc", "ABC"), 0);
  EXPECT_EQ(LowerName(Ansi("ÁBC")), Ansi("Ábc"));
  // TextPos counts from one and returns 0 for text that does not occur. Unlike the name routines
  // it is case sensitive, so "B" is not found in "abc".
  EXPECT_EQ(TextPos("b", "abc"), 2);
  EXPECT_EQ(TextPos("B", "abc"), 0);
}

// Underscores, dots and slashes turn into blanks in a caption, whose first letter is raised; in an
// identifier dots and slashes turn into underscores. An empty name stays empty, so raising the
// first letter must allow for there being none.
TEST(ModelNames, CaptionsAndIdentifiers) {
  EXPECT_EQ(NameToCaption("cliente_novo.nome"), "Cliente novo nome");
  EXPECT_EQ(NameToCaption(Ansi("ação/x")), Ansi("Ação x"));
  EXPECT_EQ(NameToIdentifier("a.b/c"), "a_b_c");
  EXPECT_EQ(NameToCaption(""), "");
}

// One input text with the three parts expected from it; label becomes the test's name, which is
// why it holds letters only.
struct TFullNameCase {
  const char* label;
  const char* text;
  const char* name;
  const char* prefix;
  const char* target;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the expected name when a
// case fails, instead of the raw bytes of the struct.
void PrintTo(const TFullNameCase& c, std::ostream* os) { *os << c.name; }

class SplitFullNameTest : public testing::TestWithParam<TFullNameCase> {};

// Without a dollar the whole text is both name and target, and the prefix is empty. With one
// dollar the left part is the prefix and the right part, trimmed, is both name and target. With
// two, "a$$c", name and prefix are both "a" and the target is "c".
TEST_P(SplitFullNameTest, Splits) {
  std::string name, prefix, target;
  SplitFullName(GetParam().text, name, prefix, target);
  EXPECT_EQ(name, GetParam().name);
  EXPECT_EQ(prefix, GetParam().prefix);
  EXPECT_EQ(target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Model, SplitFullNameTest,
                         testing::Values(TFullNameCase{"Plain", "cliente", "cliente", "", "cliente"},
                                         TFullNameCase{"Prefixed", " a $ b ", "b", "a", "b"},
                                         TFullNameCase{"DoubleDollar", "a$$c", "a", "a", "c"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The dollar and percent routines return the whole text when the separator does not occur, so a
// caller can't tell "ab" from a text that really had that part. AfterDollar cuts at the first
// dollar: "a$b$c" gives "b$c".
TEST(ModelNames, SplitParts) {
  EXPECT_EQ(AfterDollar("a$b$c"), "b$c");
  EXPECT_EQ(BeforeDollar("a$b"), "a");
  EXPECT_EQ(AfterDollar("ab"), "ab");
  EXPECT_EQ(BeforeDollar("ab"), "ab");
  EXPECT_EQ(ColumnPart("A%B"), "B");
  EXPECT_EQ(ModelPart("A%B"), "A");
  EXPECT_EQ(ColumnPart("A"), "A");
  EXPECT_EQ(ModelPart("A"), "A");
  std::string left, right;
  SplitAtLastDot("f(a.b).c", left, right);
  EXPECT_EQ(left, "f(a.b)");
  EXPECT_EQ(right, "c");
  // The same two strings are passed again: right still holds "c" from the call before, so this
  // also proves that the routine empties it when there is no dot.
  SplitAtLastDot("abc", left, right);
  EXPECT_EQ(left, "abc");
  EXPECT_EQ(right, "");
  EXPECT_TRUE(IsSpecialMemberName("_TOP"));
  EXPECT_TRUE(IsSpecialMemberName("~"));
  EXPECT_FALSE(IsSpecialMemberName("~~"));
  EXPECT_FALSE(IsSpecialMemberName("top"));
}

// A text and the truth value it must convert to.
struct TBoolCase {
  const char* text;
  bool value;
};

// The first character decides for texts such as "Sim" and "-1", and empty text or null counts as
// false. The match is case sensitive: "sim" raises an exception rather than giving false, so
// callers must pass the capital form.
TEST(ModelValues, VarToBoolReadsLeadingLetters) {
  for (const TBoolCase& c : {TBoolCase{"S", true}, TBoolCase{"Sim", true}, TBoolCase{"T", true},
                             TBoolCase{"1", true}, TBoolCase{"-1", true}, TBoolCase{"N", false},
                             TBoolCase{"0", false}, TBoolCase{"F", false}, TBoolCase{"", false}}) {
    EXPECT_EQ(VarToBool(Variant(std::string(c.text))), c.value) << c.text;
  }
  EXPECT_FALSE(VarToBool(Variant::Null()));
  EXPECT_TRUE(VarToBool(Variant(true)));
  EXPECT_THROW(VarToBool(Variant(std::string("sim"))), Exception);
  EXPECT_EQ(VarToFloat(Variant::Null()), 0);
  EXPECT_EQ(VarToFloat(Variant(std::string("2.5"))), 2.5);
  EXPECT_EQ(TextIf("x", true), "x");
  EXPECT_EQ(TextIf("x", false), "");
}

// A format letter with its size and decimals, then the field type and the size expected back.
struct TFormatCase {
  char letter;
  int32_t size;
  int32_t decimals;
  uint8_t type;
  int32_t out_size;
};

// Size and decimals can change the type as well as the letter. 'A' with size 30 gives type 1 and
// keeps the 30, but with size 0 it gives type 16; 'N' gives type 6 with two decimals and type 3
// with none. For the other rows the size comes back as 0.
TEST(ModelTypes, ContractLettersMapToFieldTypes) {
  for (const TFormatCase& c :
       {TFormatCase{'+', 4, 0, 3, 0}, TFormatCase{'A', 30, 0, 1, 30}, TFormatCase{'A', 0, 0, 16, 0},
        TFormatCase{'B', 1, 0, 5, 0}, TFormatCase{'D', 0, 0, 9, 0}, TFormatCase{'H', 0, 0, 11, 0},
        TFormatCase{'I', 0, 0, 15, 0}, TFormatCase{'M', 0, 0, 7, 0}, TFormatCase{'N', 8, 2, 6, 0},
        TFormatCase{'N', 8, 0, 3, 0}, TFormatCase{'T', 0, 0, 10, 0}}) {
    // The size starts at -1 so that a routine that forgot to write it would fail the rows that
    // expect 0.
    int32_t size = -1;
    uint8_t type = 0;
    format_to_db_info(c.letter, c.size, c.decimals, size, type);
    EXPECT_EQ(type, c.type) << c.letter;
    EXPECT_EQ(size, c.out_size) << c.letter;
  }
  int32_t size = 0;
  uint8_t type = 0;
  EXPECT_EQ(ErrorOf([&] { format_to_db_info('X', 0, 0, size, type); }),
            "Incompatible format X in format_to_db_info");
}

// A varchar of size 0 becomes varchar(8000), the 0x80 bit is ignored when the type is looked up,
// and type 12 has no SQL name and gives empty text. FirstTokenKind skips leading blanks and line
// breaks before it judges the first character.
TEST(ModelTypes, SqlTypeNamesAndKinds) {
  EXPECT_EQ(SqlTypeName(1, 20), "varchar(20)");
  EXPECT_EQ(SqlTypeName(1, 0), "varchar(8000)");
  EXPECT_EQ(SqlTypeName(0x80 | 3, 0), "int");
  EXPECT_EQ(SqlTypeName(5, 0), "varchar(1)");
  EXPECT_EQ(SqlTypeName(8, 0), "double precision");
  EXPECT_EQ(SqlTypeName(11, 0), "date");
  EXPECT_EQ(SqlTypeName(15, 0), "blob");
  EXPECT_EQ(SqlTypeName(16, 0), "blob sub_type text");
  EXPECT_EQ(SqlTypeName(12, 0), "");
  EXPECT_EQ(FirstTokenKind(" \r\n"), 2);
  EXPECT_EQ(FirstTokenKind("  'x'"), 10);
  EXPECT_EQ(FirstTokenKind("\"x\""), 10);
  EXPECT_EQ(FirstTokenKind("-5"), 8);
  EXPECT_EQ(FirstTokenKind("_a"), 5);
  EXPECT_EQ(FirstTokenKind("(a)"), 0);
  // The second argument matters when the first is 8: 11 gives kind 3, while 2 gives kind 2.
  EXPECT_EQ(NumericKind(6, 0), 1);
  EXPECT_EQ(NumericKind(8, 11), 3);
  EXPECT_EQ(NumericKind(8, 2), 2);
  EXPECT_EQ(NumericKind(3, 0), 0);
  EXPECT_TRUE(IsNonGroupableType(16));
  EXPECT_TRUE(IsNonGroupableType(29));
  EXPECT_FALSE(IsNonGroupableType(14));
  EXPECT_FALSE(IsNonGroupableType(23));
}

// ComparisonText keeps the blanks around a word operator, ready to be put between two operands,
// and ComparisonWord has them removed. Comparison operators are looked up by exact case, so "IN"
// raises; connectors ignore case, and an empty connector is code 0.
TEST(ModelTables, ComparisonsAndConnectors) {
  EXPECT_EQ(ComparisonText(0), "=");
  EXPECT_EQ(ComparisonText(7), " not in ");
  EXPECT_EQ(ComparisonWord(7), "not in");
  EXPECT_EQ(ComparisonCaption(7), Ansi("não contido em"));
  EXPECT_EQ(ComparisonTableEntry(23), "existe");
  EXPECT_EQ(ComparisonCode("in"), 6);
  EXPECT_EQ(ComparisonCode("is not"), 10);
  EXPECT_EQ(ErrorOf([] { ComparisonCode("IN"); }), "Comparison operator IN not supported");
  EXPECT_EQ(ConnectorCode("and"), 1);
  EXPECT_EQ(ConnectorCode("Or"), 2);
  EXPECT_EQ(ConnectorCode(""), 0);
  EXPECT_EQ(ConnectorText(2), "OR");
  EXPECT_EQ(ConnectorCaption(1), "E");
  EXPECT_EQ(ErrorOf([] { ConnectorCode("xor"); }), "Logical operator xor not supported");
}

// The average casts its operand to double precision, but an empty operand gives a bare "avg()"
// with no cast around nothing. AggregateCode ignores case and answers kAggNone for an unknown
// word, where ConnectorCode raises.
TEST(ModelTables, AggregationPatterns) {
  EXPECT_EQ(AggregatePattern("x", kAggCountD), "count(distinct x)");
  EXPECT_EQ(AggregatePattern("x", kAggNone), "x");
  EXPECT_EQ(AggregatePattern("x", kAggRank), "");
  EXPECT_EQ(AggregatePattern("x", kAggList), "list(distinct x)");
  EXPECT_EQ(AggregatePattern("x", kAggAvg), "avg(cast(x as double precision))");
  EXPECT_EQ(AggregatePattern("", kAggAvg), "avg()");
  EXPECT_EQ(RunningPattern("v", 3), "drank(v)");
  EXPECT_EQ(RunningPattern("v", 4), "v");
  EXPECT_EQ(RunningPattern("v", 0), "");
  EXPECT_EQ(AggregateCode("PROMPT"), kAggLiteral);
  EXPECT_EQ(AggregateCode(""), kAggExpression);
  EXPECT_EQ(AggregateCode("Sum"), kAggSum);
  EXPECT_EQ(AggregateCode("collection"), kAggCollection);
  EXPECT_EQ(AggregateCode("median"), kAggNone);
}

// The option letter is matched in either case and items are trimmed. Empty items are kept, so
// "a,,b, " yields four, but a comma directly before the closing brace adds none: "{p:a,}" yields
// one.
TEST(ExpressionOptions, ReadItemsOfOneLetter) {
  std::vector<std::string> list;
  ReadOption('p', "x{p:a=1, b = 2}", list);
  EXPECT_EQ(list, (std::vector<std::string>{"a=1", "b = 2"}));
  list.clear();
  ReadOption('P', "x{p:a,,b, }", list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b", ""}));
  list.clear();
  ReadOption('p', "x{p:a,}", list);
  EXPECT_EQ(list, (std::vector<std::string>{"a"}));
  TMDMethodParamList params;
  // Four items give three parameters because the second "a" is dropped and the first value, 1,
  // stays. An item without an equals sign becomes a value with an empty name.
  ReadParamOption("x{p:a=1, b = 2, a=3, c}", params);
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(params.GetItem(0).Value, "1");
  EXPECT_EQ(params.Find("B")->Value, "2");
  EXPECT_EQ(params.GetItem(2).Name, "");
  EXPECT_EQ(params.GetItem(2).Value, "c");
}

// A leading minus sets Sign to 1, a leading < or > is stored as the marker, and "+filter" or
// "-filter" sets Filter to 0 or 1. None of these, nor the trailing "desc", stays in LevelName.
TEST(ExpressionOptions, LevelsWithSignsMarkersAndFilters) {
  TMDMeasureLevelList levels;
  ReadLevelOption("{l:-ano, <mes +filter,>dia -filter, +hora desc}", levels);
  ASSERT_EQ(levels.Count(), 4);
  EXPECT_EQ(levels.GetItem(0).LevelName, "ano");
  EXPECT_EQ(levels.GetItem(0).Sign, 1);
  EXPECT_EQ(levels.GetItem(0).Filter, 1);
  EXPECT_EQ(levels.GetItem(0).Marker, "");
  EXPECT_EQ(levels.GetItem(1).LevelName, "mes");
  EXPECT_EQ(levels.GetItem(1).Marker, "<");
  EXPECT_EQ(levels.GetItem(1).Sign, 0);
  EXPECT_EQ(levels.GetItem(1).Filter, 0);
  EXPECT_EQ(levels.GetItem(2).Marker, ">");
  EXPECT_EQ(levels.GetItem(2).Filter, 1);
  EXPECT_EQ(levels.GetItem(3).LevelName, "hora");
  // The part before the dot is compared ignoring case. "mes" is in the list but has Sign 0, and is
  // not reported.
  EXPECT_TRUE(levels.HasObjectLevel("ANO.x"));
  EXPECT_FALSE(levels.HasObjectLevel("mes"));
  TMDMeasureLevelList copy;
  copy.Assign(levels);
  EXPECT_EQ(copy.Count(), 4);
  EXPECT_EQ(copy.GetItem(1).Marker, "<");
}

// StripOptions removes the group after y but keeps the one inside the call's parentheses. The
// level and filter routines take out their own group and leave its neighbours in place.
TEST(ExpressionOptions, StripGroups) {
  EXPECT_EQ(StripOptions("soma(x{f:a})+y{t:b}"), "soma(x{f:a})+y");
  EXPECT_EQ(StripLevelOption("a{l:x}{f:y}"), "a{f:y}");
  EXPECT_EQ(StripLevelOption("a{L:x}"), "a");
  EXPECT_EQ(StripFilterOption("a{f:b in (1,2)}{l:x}", true), "a{l:x}");
  // The flag decides about a filter that holds another group: with false the text stays as it is,
  // with true the removal runs to the matching outer brace, so "+d" survives in the next case.
  EXPECT_EQ(StripFilterOption("a{f:b{p:c}}", false), "a{f:b{p:c}}");
  EXPECT_EQ(StripFilterOption("a{f:b{p:c}}+d", true), "a+d");
  // A filter on a name inside a call takes nothing of the call with it.
  EXPECT_EQ(StripFilterOption("sum(x{f:a=1})+y", true), "sum(x)+y");
  EXPECT_EQ(StripFilterOption("sum(x{f:a=(1)})", true), "sum(x)");
}

// Filter items are put in parentheses and joined with "and", so an "or" inside one can't change
// the meaning of the others; the item starting with "l:" is ignored.
TEST(ExpressionOptions, FilterBreakAndTableItems) {
  std::string filter;
  AppendFilterOption("f:a=1", filter);
  AppendFilterOption("l:x", filter);
  AppendFilterOption("f:b=2", filter);
  EXPECT_EQ(filter, "(a=1) and (b=2)");
  std::vector<std::string> list;
  bool row = false;
  ReadBreakOption("x{b:a,b}", list, row);
  EXPECT_FALSE(row);
  EXPECT_EQ(list.size(), 2u);
  list.clear();
  // With both groups present the r group is the one read: row becomes true and "c" from the b
  // group does not reach the list.
  ReadBreakOption("x{r:a}{b:c}", list, row);
  EXPECT_TRUE(row);
  EXPECT_EQ(list, (std::vector<std::string>{"a"}));
  list.clear();
  ReadTableOption("x{t:t1, t2}", list);
  EXPECT_EQ(list, (std::vector<std::string>{"t1", "t2"}));
}

// The separator goes between items and not after the last. SameTexts compares position by position
// ignoring case, so the same texts in another order are not equal.
TEST(ModelLists, JoinAndCompare) {
  EXPECT_EQ(JoinLines({"a", "b"}), "a,\r\nb");
  EXPECT_EQ(JoinLines({}), "");
  EXPECT_TRUE(SameTexts({"a", "B"}, {"A", "b"}));
  EXPECT_FALSE(SameTexts({"a"}, {"a", "b"}));
  EXPECT_FALSE(SameTexts({"a", "b"}, {"b", "a"}));
}

}  // namespace
}  // namespace qel
