// Materialized-view definitions read without a database: field lines, the text rewrites
// of the trigger generators, the section grid of a definition, its checksum and the names
// that may go into generated DDL.
#include <gtest/gtest.h>

#include "schema/materialized/matview_generator.h"
#include "schema/materialized/matview_text.h"

namespace qel::test {
namespace {

// The text functions behind materialized views are checked against literal expected strings, so no
// connection is needed. Two parameterized suites each push a table of cases through one test body:
// field lines are split into expression, kind and name, and rewrite functions turn one text into
// another. The other tests load whole definitions into a generator and read the sections back by
// union part, or check the checksum, the collected columns, the accepted identifiers and the
// choice of a trigger generator by driver name.
struct FieldLineCase {
  const char* label;
  const char* line;
  const char* expression;
  const char* kind;
  const char* name;
};

class FieldLineTest : public ::testing::TestWithParam<FieldLineCase> {};

TEST_P(FieldLineTest, SplitsIntoExpressionKindAndName) {
  const TMatViewField field = ParseFieldLine(GetParam().line);
  EXPECT_EQ(field.Expression, GetParam().expression);
  EXPECT_EQ(field.Kind, GetParam().kind);
  EXPECT_EQ(field.Name, GetParam().name);
}

// Parts are trimmed and the kind is lowered, so " SUM " becomes "sum". A missing name is taken
// from the text after the dot. An empty kind does not hold its place: in "o.ID;;group" the third
// part moves up to be the kind and the name falls back to ID. Writing "_" is the way to leave the
// kind empty and still give a name. A semicolon inside quotes does not split.
INSTANTIATE_TEST_SUITE_P(
    Lines, FieldLineTest,
    ::testing::Values(
        FieldLineCase{"PlainColumn", "o.PRODUCT_ID", "o.PRODUCT_ID", "", "PRODUCT_ID"},
        FieldLineCase{"NoDot", "QTY", "QTY", "", "QTY"},
        FieldLineCase{"AllThree", " sum(o.QTY) ; SUM ;  TOTAL ", "sum(o.QTY)", "sum", "TOTAL"},
        FieldLineCase{"UnderscoreKind", "o.ID;_;KEY_ID", "o.ID", "", "KEY_ID"},
        FieldLineCase{"EmptyKindMakesNameTheKind", "o.ID;;group", "o.ID", "group", "ID"},
        FieldLineCase{"QuotedSemicolon", "coalesce(o.N,'a;b');group;N", "coalesce(o.N,'a;b')",
                      "group", "N"}),
    [](const auto& info) { return std::string(info.param.label); });

struct RewriteCase {
  const char* label;
  // Lambdas without captures convert to this plain pointer, so functions with different argument
  // lists share one table.
  std::string (*rewrite)(const std::string&);
  const char* input;
  const char* output;
};

class RewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteTest, Rewrites) {
  EXPECT_EQ(GetParam().rewrite(GetParam().input), GetParam().output);
}

// The expected texts pin the exact cut. Requalify replaces everything before the dot back to the
// operand's start, so "(a.x)" loses its opening parenthesis. StripAggregate removes only the
// aggregate it is given, so "group" leaves a sum untouched, and the extra true also drops the
// parentheses. ColumnPart drops the blank along with the second alias, giving "a +b".
INSTANTIATE_TEST_SUITE_P(
    Texts, RewriteTest,
    ::testing::Values(
        RewriteCase{"RequalifyEachOperand", [](const std::string& e) { return Requalify("new", e); },
                    "a.x + b.y", "new.x + new.y"},
        RewriteCase{"RequalifyTakesTheParenthesis",
                    [](const std::string& e) { return Requalify("new", e); }, "(a.x)", "new.x)"},
        RewriteCase{"StripSum", [](const std::string& e) { return StripAggregate(e, "sum"); },
                    "sum(t.v)", "(t.v)"},
        RewriteCase{"StripKeepsGroups",
                    [](const std::string& e) { return StripAggregate(e, "group"); }, "sum(t.v)",
                    "sum(t.v)"},
        RewriteCase{"StripParentheses",
                    [](const std::string& e) { return StripAggregate(e, "max", true); },
                    "max(t.v)", "t.v"},
        RewriteCase{"ColumnOfAggregate", [](const std::string& e) { return ColumnPart(e); },
                    "sum(t.v)", "v"},
        RewriteCase{"ColumnOfSum", [](const std::string& e) { return ColumnPart(e); },
                    "t.a + t.b", "a +b"},
        RewriteCase{"ColumnWithoutDot", [](const std::string& e) { return ColumnPart(e); }, "QTY",
                    "QTY"},
        RewriteCase{"ShortNameKeeps19",
                    [](const std::string& e) { return ShortName(e); },
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRS"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MatViewDefinition, ReadsSectionsAndUnionParts) {
  // The null argument is enough as long as only ReadDefinition and the getters are used.
  TMatViewGenerator generator(nullptr);
  // Lines before the first header belong to the tables section, and blank lines and carriage
  // returns are dropped. [noreload] and [newaggregation] are marks and do not end up among the
  // fields. [UNION] opens the next part in either letter case. A header must start its line: the
  // indented "  [fields]" stays an ordinary line of the tables section.
  generator.ReadDefinition(
      "ORDERS\r\n[relations]\nORDERS o\n\n[fields]\no.ID\n[noreload]\n[newaggregation]\n"
      "[UNION]\n[tables]\nOLD_ORDERS\n  [fields]\n[condition]\no.ID > 0\nand o.ID < 9\n");
  EXPECT_EQ(generator.GetPartCount(), 2);
  EXPECT_EQ(generator.GetSection(0, kSectionTables), std::vector<std::string>{"ORDERS"});
  EXPECT_EQ(generator.GetSection(0, kSectionRelations), std::vector<std::string>{"ORDERS o"});
  EXPECT_EQ(generator.GetSection(0, kSectionFields), std::vector<std::string>{"o.ID"});
  EXPECT_EQ(generator.GetSection(1, kSectionTables),
            (std::vector<std::string>{"OLD_ORDERS", "  [fields]"}));
  EXPECT_EQ(generator.GetSection(1, kSectionCondition),
            (std::vector<std::string>{"o.ID > 0", "and o.ID < 9"}));
}

TEST(MatViewDefinition, RefusesMoreThanElevenUnionParts) {
  TMatViewGenerator generator(nullptr);
  std::string body = "T\n";
  // The opening part plus ten marks makes 11, the most allowed. One further mark is refused even
  // with no lines after it.
  for (int i = 0; i < 10; ++i) body += "[union]\nT\n";
  EXPECT_NO_THROW(generator.ReadDefinition(body));
  EXPECT_EQ(generator.GetPartCount(), 11);
  EXPECT_THROW(generator.ReadDefinition(body + "[union]\n"), EqelMatViewError);
}

TEST(MatViewDefinition, ChecksumIsTheUninvertedCrc) {
  // The usual CRC-32 of "abc" is 891568578. Leaving out the final inversion gives 4294967295 -
  // 891568578 = 3403398717.
  EXPECT_EQ(DefinitionChecksum("abc"), "3403398717");
}

TEST(MatViewDefinition, CollectsTheColumnsAnExpressionReads) {
  std::vector<std::string> names;
  CollectVariables("o.QTY > 0 and p.STOCK = 1", names);
  CollectVariables(
      "cast(extract(year from o.CREATED)*100+extract(month from o.CREATED) as integer)", names);
  CollectVariables("sum(o.QTY)", names);
  // Calls add to the same list, which stays sorted and free of duplicates: o.QTY was met first but
  // comes after o.CREATED, and each appears once although both were read twice. Function names,
  // keywords and numbers are not collected.
  EXPECT_EQ(names, (std::vector<std::string>{"o.CREATED", "o.QTY", "p.STOCK"}));
}

TEST(MatViewDefinition, NamesForDdlMustBeIdentifiers) {
  EXPECT_EQ(CheckedIdentifier("IV_PRODUCT_MONTHS"), "IV_PRODUCT_MONTHS");
  // DDL cannot take an object name as a parameter, so the name becomes part of the statement text.
  // Blanks, quotes, semicolons, comment marks, a leading digit, a dot and the empty name are all
  // refused.
  for (const char* bad : {"", "A B", "x;drop table y", "1A", "a\"b", "t--", "a.b"}) {
    EXPECT_THROW(CheckedIdentifier(bad), EqelObjectNameError) << bad;
  }
}

TEST(MatViewDefinition, OnlyKnownDialectsHaveAGenerator) {
  // Letter case and a version suffix do not matter: different spellings lead to one driver name.
  EXPECT_EQ(MakeTriggerGenerator("firebird21")->DriverName(), "FIREBIRD");
  EXPECT_EQ(MakeTriggerGenerator("POSTGRES")->DriverName(), "POSTGRESQL");
  try {
    // An unknown driver throws instead of returning a null generator. The try block is there
    // because the message is checked too, and FAIL covers the case where nothing is thrown.
    MakeTriggerGenerator("INTRBASE");
    FAIL() << "no error";
  } catch (const EqelMatViewError& e) {
    EXPECT_STREQ(e.what(), "Driver not supported creating materialized views");
  }
}

}  // namespace
}  // namespace qel::test
