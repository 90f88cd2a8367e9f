// The bytes of change records: the fixed columns, the value forms by type code, and the
// names refused for log files.
#include "db/change_record.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include "foundation/ansi.h"
#include "recordset/date_time.h"
#include "support/param_names.h"

namespace qel {
namespace {

// A number, the least width it must fill, and the text expected.
struct PadCase {
  int64_t value;
  int32_t width;
  const char* text;
};

void PrintTo(const PadCase& c, std::ostream* os) { *os << c.text; }

class PadNumberTest : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadNumberTest, WritesFixedWidth) {
  EXPECT_EQ(PadNumber(GetParam().value, GetParam().width), GetParam().text);
}

// The width counts the sign, so -5 in 4 places is "-005". It is a minimum: 12345 in 3 places is
// written whole, never cut. The last value is 2 to the 53rd plus 1, which a double cannot hold, so
// a detour through floating point would show.
INSTANTIATE_TEST_SUITE_P(Cases, PadNumberTest,
                         ::testing::Values(PadCase{7, 10, "0000000007"}, PadCase{0, 2, "00"},
                                           PadCase{-5, 4, "-005"}, PadCase{-5, 2, "-5"},
                                           PadCase{12345, 3, "12345"}, PadCase{-12345, 3, "-12345"},
                                           PadCase{-123, 3, "-123"},
                                           PadCase{-2147483648LL, 11, "-2147483648"},
                                           PadCase{9007199254740993LL, 7, "9007199254740993"}),
                         test::NameBy(&PadCase::text));

TEST(ChangeRecordTest, KeyRecordLineByteForByte) {
  // In order: kind, transaction (10 places), sequence (7), the column of 2 places, and two origins
  // of 11. A negative origin spends one of its places on the sign, so -17 becomes "-0000000017".
  TChangeHead head{'d', 42, 3, 0, -17, 123456};
  // 876 milliseconds become 87 hundredths; rounding would give 88.
  const std::string time = ChangeTimeText(EncodeDate(2024, 3, 9) + EncodeTime(7, 5, 9, 876));
  EXPECT_EQ(time, "07050987");
  EXPECT_EQ(FormatChangeHead(head, time) + FormatKeyRest({{"ID", "7"}, {"LINE", "5000000000"}}),
            "01d07050987" "0000000042" "0000003" "00" "-0000000017" "00000123456"
            ";ID=7;LINE=5000000000");
}

TEST(ChangeRecordTest, StatementRecordBlanksLineBreaksAndCutsTheLastCharacter) {
  TChangeHead head{'u', 1, 0, 0, 0, 0};
  // A statement record passes eight blanks where a key record passes the time.
  EXPECT_EQ(FormatChangeHead(head, std::string(8, ' ')) +
                FormatStatementRest("update T\r\nset A = 1", {}),
            "01u        " "0000000001" "0000000" "00" "00000000000" "00000000000" ";<SQL> update T  set A = 1 <SQLP>");
  // Values are joined by a comma with none after the last, and without values the line ends right
  // at <SQLP>, with no blank behind it.
  EXPECT_EQ(FormatStatementRest("delete from T where NAME = :N", {"\"x\"", "N03"}),
            ";<SQL> delete from T where NAME = :N <SQLP> \"x\",N03");
}

// The type is given as its bare number, the same number that a null writes after N.
struct ParamCase {
  const char* label;
  int32_t type;
  Variant value;
  const char* text;
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.label; }

class ChangeParamTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ChangeParamTest, FormsByTypeCode) {
  // "q" stands for the statement, which matters only for the message of a refused type.
  EXPECT_EQ(FormatChangeParam(GetParam().type, GetParam().value, "q"), GetParam().text);
}

// A null is N and the type code in two digits, and a Variant made without a value counts as null
// too. Numbers take the short form, 0.1 and not a long tail of digits. In the last case 1.0 /
// 86400 is one second of a day, so noon becomes 120001.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeParamTest,
    ::testing::Values(ParamCase{"NullInteger", 3, Variant::Null(), "N03"},
                      ParamCase{"NullString", 1, Variant::Null(), "N01"},
                      ParamCase{"NullLargeint", 25, Variant(), "N25"},
                      ParamCase{"Text", 1, Variant("abc"), "\"abc\""},
                      ParamCase{"Memo", 16, Variant("m"), "\"m\""},
                      ParamCase{"FixedChar", 23, Variant("f "), "\"f \""},
                      ParamCase{"QuoteDoubled", 1, Variant("a\",b"), "\"a\"\",b\""},
                      ParamCase{"Smallint", 2, Variant(int32_t{-3}), "-3"},
                      ParamCase{"AutoInc", 14, Variant(int32_t{9}), "9"},
                      ParamCase{"Largeint", 25, Variant(int64_t{5000000000LL}), "5000000000"},
                      ParamCase{"Float", 6, Variant(1.5), "1.5"},
                      ParamCase{"Currency", 7, Variant::Currency(12.25), "12.25"},
                      ParamCase{"BcdSmall", 8, Variant(0.1), "0.1"},
                      ParamCase{"Date", 9, Variant::Date(45360.0), "#20240309 000000#"},
                      ParamCase{"DateTime", 11, Variant::Date(45360.5 + 1.0 / 86400), "#20240309 120001#"}),
    [](const auto& info) { return std::string(info.param.label); });

// A number format with a decimal comma. The std::locale built around it owns the facet, so the
// bare new below needs no delete.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(ChangeRecordTest, DecimalPointWhateverTheLocale) {
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  // The C locale is set apart from the C++ one, because number formatting may follow either. The
  // first name installed is taken; where none is, the C++ facet alone puts the code to the test.
  for (const char* name : {"de_DE.UTF-8", "pt_BR.UTF-8", "de_DE", "pt_BR"})
    if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
  const std::string text = FormatChangeParam(6, Variant(1.5), "q");
  const std::string currency = FormatChangeParam(7, Variant::Currency(-0.25), "q");
  // Both locales are put back before the checks, so a failed one does not leave the comma to later
  // tests.
  std::setlocale(LC_NUMERIC, "C");
  std::locale::global(previous);
  EXPECT_EQ(text, "1.5");
  EXPECT_EQ(currency, "-0.25");
}

TEST(ChangeRecordTest, TextWithLineBreakIsRefused) {
  // Either character alone is enough for the refusal, not just the pair.
  for (const char* text : {"a\rb", "a\nb"}) {
    try {
      FormatChangeParam(1, Variant(text), "q");
      FAIL();
    } catch (const EChangeLogError& e) {
      EXPECT_EQ(e.Message(), Ansi("Caractere inválido para codificação texto"));
    }
  }
}

TEST(ChangeRecordTest, OtherTypeIsRefusedWithTheStatement) {
  // The value is a plain integer that could be written, so it is the type code that is refused.
  // The message ends with the statement, to tell which one failed.
  for (int32_t type : {5, 12, 15, 29}) {
    try {
      FormatChangeParam(type, Variant(int32_t{1}), "insert into T");
      FAIL();
    } catch (const EChangeLogError& e) {
      EXPECT_EQ(e.Message(), Ansi("Tipo de dados não suportado como parâmetro na replicação.") +
                                 "\r\nConsulta: insert into T");
    }
  }
}

// A name, and whether it may be part of a log file name.
class LogNameTest : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(LogNameTest, RefusesNamesThatLeaveTheFolder) {
  if (GetParam().second)
    EXPECT_NO_THROW(CheckChangeLogName(GetParam().first));
  else
    EXPECT_THROW(CheckChangeLogName(GetParam().first), EChangeLogError);
}

// A single dot inside a name is allowed, as in "my.db", but two in a row are refused even where
// they are no path step, as in "x..y". Both kinds of slash, control characters, "." and the empty
// name are refused as well.
INSTANTIATE_TEST_SUITE_P(Cases, LogNameTest,
                         ::testing::Values(std::pair{"SALES", true}, std::pair{"ORDERS", true},
                                           std::pair{"my.db", true}, std::pair{"", false},
                                           std::pair{"..", false}, std::pair{"a/b", false},
                                           std::pair{"a\\b", false}, std::pair{"x..y", false},
                                           std::pair{"a\tb", false}, std::pair{"a\nb", false},
                                           std::pair{".", false}),
                         [](const auto& info) {
                           // Test names must be unique and made of letters, digits and
                           // underscores. Names such as "" and ".." offer none of these, so the
                           // place of the case goes in too.
                           return test::PlacedCaseName(info.index, info.param.first);
                         });

}  // namespace
}  // namespace qel
