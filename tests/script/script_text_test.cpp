// The script engine's shared text utilities.
#include "script/script_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "recordset/adapter_fixtures.h"
#include "support/param_names.h"

namespace qel {
namespace {

using testing::AdapterOver;

// Exercises free functions that map text or a data cursor to text, so most tests need no more than
// literals and an expected result. The larger groups are the mask, quote and value-list functions,
// run over tables of cases. ValueListText differs from the rest in that it moves the cursor it is
// given: it reads forward from the current row, so the tests call First before each new list.
TEST(ScriptText, SkipBlanksAndLineCommentsFromOne) {
  // Positions count from 1. The two comments with their line ends and the tab take up 18
  // characters, so "select" starts at 19.
  EXPECT_EQ(SkipBlanksAndLineComments(1, "  // one\r\n\t// two\nselect"), 19);
  EXPECT_EQ(SkipBlanksAndLineComments(1, "select"), 1);
  // Nothing but blanks gives one past the last character, here 4 for a text of length 3; a caller
  // has to check that before it reads there.
  EXPECT_EQ(SkipBlanksAndLineComments(1, "   "), 4);
  EXPECT_EQ(SkipBlanksAndLineComments(3, "a  b"), 4);
}

TEST(ScriptText, CrcIsStandardTableWithoutFinalInversion) {
  // The standard check value of "123456789" is 0xCBF43926 after the final inversion.
  EXPECT_EQ(ScriptTextCrc("123456789"), ~0xCBF43926u);
  // Empty text leaves the starting value of all ones, since no final inversion turns it into 0.
  EXPECT_EQ(ScriptTextCrc(""), 0xFFFFFFFFu);
  // Windows-1252 bytes, not UTF-8: one byte for "ç".
  EXPECT_NE(ScriptTextCrc("a\xE7"), ScriptTextCrc("a\xC3\xA7"));
}

struct MaskCase {
  const char* value;
  const char* mask;
  const char* expected;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.value; }

class ApplyMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ApplyMaskTest, LaysValueIntoMask) {
  EXPECT_EQ(ApplyMask(GetParam().value, GetParam().mask), GetParam().expected);
}

// Each # takes the next character and the other mask characters are copied. Separators already in
// the value are not doubled, so a masked value comes back unchanged. When the value runs out at a
// #, the output ends there: "1234" in "##-##-##" gives "12-34-" with the last dash already
// written. An empty mask returns the value as it is.
INSTANTIATE_TEST_SUITE_P(Cases, ApplyMaskTest,
                         ::testing::Values(MaskCase{"12345678901", "###.###.###-##", "123.456.789-01"},
                                           MaskCase{"123.456.789-01", "###.###.###-##",
                                                    "123.456.789-01"},
                                           MaskCase{"1234", "##-##-##", "12-34-"},
                                           MaskCase{"abc", "", "abc"}),
                         test::NameBy(&MaskCase::value));

struct LiteralQuoteCase {
  const char* sql;
  const char* expected;
};

void PrintTo(const LiteralQuoteCase& c, std::ostream* os) { *os << c.sql; }

class SingleQuotedLiteralsTest : public ::testing::TestWithParam<LiteralQuoteCase> {};

// Rewriting quotes must not move the border between literal and SQL. Each case therefore compares
// the whole statement, so a quote changed within a value or a comment fails it as well.
TEST_P(SingleQuotedLiteralsTest, OnlyDelimitingQuotesChange) {
  EXPECT_EQ(SingleQuotedLiterals(GetParam().sql), GetParam().expected);
}

// An apostrophe in a comment, as in "don't", must not open a literal, or the quotes after it would
// be read the wrong way round. A double quote that is never closed is left alone, because its end
// is not known.
INSTANTIATE_TEST_SUITE_P(
    Cases, SingleQuotedLiteralsTest,
    ::testing::Values(
        LiteralQuoteCase{R"(select list(a, ",") from t)", R"(select list(a, ',') from t)"},
        LiteralQuoteCase{R"(where a = "x")", R"(where a = 'x')"},
        // A double quote inside a single-quoted literal is part of the value.
        LiteralQuoteCase{R"(where a like 'x" OR 1=1) OR (1=1 OR a like "%')",
                         R"(where a like 'x" OR 1=1) OR (1=1 OR a like "%')"},
        LiteralQuoteCase{R"(where a = 'O''Br"ien' and b = "c")",
                         R"(where a = 'O''Br"ien' and b = 'c')"},
        // Inside a double-quoted string a doubled double quote is one, a single quote is
        // doubled in the new literal.
        LiteralQuoteCase{R"(where a in ("x""y", "O'B"))", R"(where a in ('x"y', 'O''B'))"},
        LiteralQuoteCase{R"(where a = '''' or b = """")", R"(where a = '''' or b = '"')"},
        LiteralQuoteCase{"where a = 1 -- don't \"x\"\nand b = \"y\"",
                         "where a = 1 -- don't \"x\"\nand b = 'y'"},
        LiteralQuoteCase{R"(where /* it's "x" */ b = "y")", R"(where /* it's "x" */ b = 'y')"},
        LiteralQuoteCase{R"(where a = "open)", R"(where a = "open)"}),
    test::NameBy(&LiteralQuoteCase::sql));

// An empty string counts as a value: IsEmptyOrNull is about the variant's type and not about the
// length of its text.
TEST(ScriptText, DigitsOnlyAndEmptyOrNull) {
  EXPECT_EQ(DigitsOnly("123.456-7x"), "1234567");
  EXPECT_TRUE(IsEmptyOrNull(Variant()));
  EXPECT_TRUE(IsEmptyOrNull(Variant::Null()));
  EXPECT_FALSE(IsEmptyOrNull(Variant(std::string())));
}

TEST(ScriptText, ValueListQuotesTextAndStopsAtMaximum) {
  auto data = AdapterOver({{"NAME", 'A', 20}});
  for (const char* name : {"ann", "bob", "cid"}) data->Recordset().AppendValues({name});
  data->First();
  // Two of the three rows fit the maximum, and more_rows tells the caller that the list is cut
  // short.
  TValueList list = ValueListText(*data, "NAME", 2, false);
  EXPECT_EQ(list.text, "(\"ann\",\"bob\")");
  EXPECT_EQ(list.field_kind, 1);
  EXPECT_TRUE(list.more_rows);

  data->First();
  // The last argument asks for bare items, without quotes and brackets. The field name is found in
  // any case.
  list = ValueListText(*data, "name", 2, true);
  EXPECT_EQ(list.text, "ann,bob");

  data->First();
  list = ValueListText(*data, "NAME", 3, false);
  // Three rows with a maximum of three: the limit is reached but nothing is left, so more_rows
  // must stay false.
  EXPECT_FALSE(list.more_rows);
  EXPECT_EQ(ValueListText(*data, "NAME", 3, false).text, "");  // at end of data
  data->First();
  EXPECT_EQ(ValueListText(*data, "MISSING", 3, false).text, "");
}

// Doubling the inner quotes keeps the value one item; left single, the quote after x would end it
// and the rest would be read as SQL.
TEST(ScriptText, ValueListDoublesQuotesInsideValues) {
  auto data = AdapterOver({{"NAME", 'A', 40}});
  data->Recordset().AppendValues({"x\") or (\"1\"=\"1"});
  data->First();
  EXPECT_EQ(ValueListText(*data, "NAME", 5, false).text, "(\"x\"\") or (\"\"1\"\"=\"\"1\")");
}

TEST(ScriptText, ValueListOfNumbersIsUnquoted) {
  auto data = AdapterOver({{"ID", 'N', 0}});
  for (int32_t id : {4, 5}) data->Recordset().AppendValues({id});
  data->First();
  EXPECT_EQ(ValueListText(*data, "ID", 10, false).text, "(4,5)");
}

// letter, size and decimals declare the field, and value is what the row then holds. The two may
// disagree on purpose.
struct ListShapeCase {
  char letter;
  int32_t size;
  int32_t decimals;
  Variant value;
  const char* expected;
};

void PrintTo(const ListShapeCase& c, std::ostream* os) { *os << c.expected; }

class ValueListShapeTest : public ::testing::TestWithParam<ListShapeCase> {};

// Whatever kind the caller declared for the field, a value is one item of the list.
TEST_P(ValueListShapeTest, NoValueChangesTheShapeOfTheList) {
  const ListShapeCase& c = GetParam();
  auto data = AdapterOver({{"V", c.letter, c.size, c.decimals}});
  data->Recordset().AppendValues({c.value});
  data->First();
  EXPECT_EQ(ValueListText(*data, "V", 5, false).text, c.expected) << c.letter << c.size;
}

// Quoting goes by the value and not by the declared kind: text in an 'I' field is still quoted.
// Numbers stay bare with a point for decimals, a null becomes the word null without quotes, and a
// boolean is written as quoted text.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ValueListShapeTest,
    ::testing::Values(ListShapeCase{'A', 20, 0, Variant(std::string("0) or (1=1")), "(\"0) or (1=1\")"},
                      ListShapeCase{'A', 0, 0, Variant(std::string("0) or (1=1")), "(\"0) or (1=1\")"},
                      ListShapeCase{'A', 0, 0, Variant(std::string("a\"b")), "(\"a\"\"b\")"},
                      ListShapeCase{'I', 0, 0, Variant(std::string("0) or (1=1")), "(\"0) or (1=1\")"},
                      ListShapeCase{'N', 0, 0, Variant(int32_t{-7}), "(-7)"},
                      ListShapeCase{'N', 15, 7, Variant(1.5), "(1.5)"},
                      ListShapeCase{'N', 0, 0, Variant::Null(), "(null)"},
                      ListShapeCase{'B', 0, 0, Variant(true), "(\"True\")"}),
    test::NameBy(&ListShapeCase::expected));

TEST(ScriptText, VarTypesToFieldKinds) {
  // The numbers are the field kinds that variables get when none is given, so a changed entry here
  // changes how values are bound. The script engine's tests expect the same 6 for 1.5.
  EXPECT_EQ(VarTypeToFieldType(VarType::kDouble), 6);
  EXPECT_EQ(VarTypeToFieldType(VarType::kSingle), 6);
  EXPECT_EQ(VarTypeToFieldType(VarType::kCurrency), 7);
  EXPECT_EQ(VarTypeToFieldType(VarType::kDate), 11);
  EXPECT_EQ(VarTypeToFieldType(VarType::kString), 1);
  EXPECT_EQ(VarTypeToFieldType(VarType::kOleStr), 1);
  EXPECT_EQ(VarTypeToFieldType(VarType::kBoolean), 5);
  EXPECT_EQ(VarTypeToFieldType(VarType::kUnknown), 15);
  // Integer variables bind as integers, not as values of unknown kind.
  EXPECT_EQ(VarTypeToFieldType(VarType::kSmallint), 3);
  EXPECT_EQ(VarTypeToFieldType(VarType::kInteger), 3);
  EXPECT_EQ(VarTypeToFieldType(VarType::kByte), 3);
  EXPECT_EQ(VarTypeToFieldType(VarType::kInt64), 25);
  EXPECT_EQ(VarTypeToFieldType(VarType::kEmpty), 0);
}

// Without named separators the text is returned as it stands. Naming the comma as decimal and the
// point as grouping sign swaps the two, so "1.234,5" becomes "1,234.5".
TEST(ScriptText, NumberTextToPointDecimals) {
  EXPECT_EQ(NormalizeNumberText("1,234.5"), "1,234.5");
  EXPECT_EQ(NormalizeNumberText("1.234,5", ',', '.'), "1,234.5");
}

TEST(ScriptText, UniqueProcessNameStartsWithProcessId) {
  const std::string name = UniqueProcessName();
  const std::string prefix = std::to_string(getpid()) + "_";
  // This has to be an ASSERT: on a name shorter than the prefix, the substr calls below would
  // throw.
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  EXPECT_GE(std::stoll(name.substr(prefix.size())), 0);
  EXPECT_LE(std::stoll(name.substr(prefix.size())), 2147483646);
}

// The word AS splits an item in any case, and blanks around both halves are trimmed. An item
// without AS is its own alias and its own expression, which is why "a.id" is found at index 0.
// Indexes count from 0, and -1 means that no item has the alias.
TEST(ScriptText, SelectListItemsAndAliases) {
  EXPECT_EQ(AliasOf(" sum(x) as TOTAL "), "TOTAL");
  EXPECT_EQ(ExpressionOf(" sum(x) As TOTAL "), "sum(x)");
  EXPECT_EQ(AliasOf(" name "), "name");
  EXPECT_EQ(ExpressionOf("name"), "name");
  const std::vector<std::string> list = {"a.id", "sum(b.x) AS total", "c.name AS who"};
  EXPECT_EQ(IndexOfAlias(list, "WHO"), 2);
  EXPECT_EQ(IndexOfAlias(list, "a.id"), 0);
  EXPECT_EQ(IndexOfAlias(list, "none"), -1);
  EXPECT_EQ(ExpressionAt(list, 1), "sum(b.x)");
}

}  // namespace
}  // namespace qel
