// Dialect directives in view and procedure texts.
#include "schema/dialect_preprocessor.h"

#include <gtest/gtest.h>

#include "foundation/exception.h"

namespace qel::test {
namespace {

struct TDialectCase {
  const char* name;
  const char* dialect;
  const char* text;
  // Expected output, with each kept line ended by CR LF although the input uses LF alone, and even
  // when its last line has no line end.
  const char* kept;
};

void PrintTo(const TDialectCase& c, std::ostream* os) { *os << c.name; }

class DialectPreprocessorTest : public ::testing::TestWithParam<TDialectCase> {};

TEST_P(DialectPreprocessorTest, KeepsTheLinesOfTheDialect) {
  EXPECT_EQ(PreprocessDialect(GetParam().dialect, "P", GetParam().text), GetParam().kept);
}

// Directives may be indented and dialect names may be in lower case. In the chain, a further
// #IFDEF closes the branch before it instead of nesting, so MSSQL keeps "ms" alone, and "all"
// after #END belongs to every dialect.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialectPreprocessorTest,
    ::testing::Values(
        TDialectCase{"Firebird21KeepsFirebird", "FIREBIRD21", "a\n#IFDEF FIREBIRD\nb\n#END\nc",
                     "a\r\nb\r\nc\r\n"},
        TDialectCase{"Firebird21DropsMssql", "FIREBIRD21", "a\n  #IFDEF mssql\nb\n#END\nc\n",
                     "a\r\nc\r\n"},
        TDialectCase{"IfndefKeepsOtherDialects", "FIREBIRD", "#IFNDEF MSSQL\nb\n#END", "b\r\n"},
        TDialectCase{"IfndefDropsItsDialect", "MSSQL", "#IFNDEF MSSQL\nb\n#END", ""},
        TDialectCase{"ChainChoosesOneBranch", "MSSQL",
                     "#IFDEF FIREBIRD\nfb\n#IFDEF MSSQL\nms\n#IFDEF POSTGRES\npg\n#END\nall",
                     "ms\r\nall\r\n"},
        TDialectCase{"OpenBlockAtTheEndIsNoError", "POSTGRES", "x\n#IFDEF POSTGRES\ny", "x\r\ny\r\n"},
        TDialectCase{"EmptyText", "FIREBIRD", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DialectPreprocessorErrorTest, NestedIfndefAndLoneEndNameLineAndObject) {
  try {
    PreprocessDialect("FIREBIRD", "P_X", "#IFDEF MSSQL\n#IFNDEF FIREBIRD\n#END");
    FAIL();
  } catch (const Exception& e) {
    // The apostrophe is the single byte 0xB4. The escape ends before "t" because that is not a
    // hexadecimal digit.
    EXPECT_EQ(std::string(e.what()), "#IFDEF calused can\xB4t be nested in line 1 of P_X");
  }
  try {
    PreprocessDialect("FIREBIRD", "P_Y", "#END\nx");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "#END without #IFDEF in line 0 of P_Y");
  }
}

TEST(DialectNamesTest, FirebirdVariantsNormalizeAndBooleansAreOneCharacter) {
  EXPECT_EQ(NormalizeDialect("FIREBIRD21"), "FIREBIRD");
  EXPECT_EQ(NormalizeDialect("MSSQL"), "MSSQL");
  // The override depends on both arguments: SMALLINT with 5 is replaced, while INTEGER with 3
  // passes through unchanged.
  EXPECT_EQ(TypeOverride("SMALLINT", 5), "VARCHAR(1)");
  EXPECT_EQ(TypeOverride("INTEGER", 3), "INTEGER");
}

}  // namespace
}  // namespace qel::test
