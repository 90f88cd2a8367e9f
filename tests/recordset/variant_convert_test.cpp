/*
 * Checks the conversions between text, numbers, booleans, dates and variant values. The parsers
 * and the formatter are tested first on plain text and numbers, then the VarTo functions on
 * variants of different kinds. Text that can't be converted raises EConvertError, with the input
 * quoted in the message. Formats are fixed: a point as the decimal separator whatever the process
 * locale, and dates written year first.
 */
#include "recordset/variant_convert.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>

namespace qel {
namespace {

// A number and the exact text expected for it.
struct FloatCase {
  double value;
  const char* text;
};

// Fifteen significant digits are kept, so 2/3 ends in a rounded 7. A number of 15 integer digits
// is written out, while 1e15 switches to an exponent; on the small side 0.0001 is written out and
// 1e-5 is not. Negative zero loses its sign.
TEST(VariantConvert, FormatFloatGivesFifteenDigitsAndAPoint) {
  const FloatCase cases[] = {
      {0, "0"},       {-0.0, "0"},        {1, "1"},
      {-2, "-2"},     {0.1, "0.1"},       {1.5, "1.5"},
      {1e20, "1E20"}, {1.5e-7, "1.5E-7"}, {123456789012345.0, "123456789012345"},
      {1e15, "1E15"}, {0.0001, "0.0001"}, {2.0 / 3, "0.666666666666667"},
      {1e-5, "1E-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.value;
}

// Blanks around the number and a leading sign are accepted, blanks inside are not. The range is
// that of 32 bits: 2147483647 passes and 2147483648 raises.
TEST(VariantConvert, ParsesIntegers) {
  EXPECT_EQ(ParseInteger("42"), 42);
  EXPECT_EQ(ParseInteger(" -7 "), -7);
  EXPECT_EQ(ParseInteger("+3"), 3);
  EXPECT_EQ(ParseInteger("2147483647"), 2147483647);
  for (const char* text : {"", "1.5", "abc", "2147483648", "1 2", "--1", "0x10"}) {
    try {
      ParseInteger(text);
      // Reached only when nothing was thrown. An exception of another type isn't caught below and
      // fails the test as well.
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' is not a valid integer value");
    }
  }
}

// "inf" and "nan" are refused, although common library parsers accept them, so a result is never
// one of these by way of its text.
TEST(VariantConvert, ParsesNumbersWithAPoint) {
  EXPECT_EQ(ParseFloat("1.5"), 1.5);
  EXPECT_EQ(ParseFloat(" -0.25"), -0.25);
  EXPECT_EQ(ParseFloat("1E3"), 1000);
  EXPECT_EQ(ParseFloat(".5"), 0.5);
  for (const char* text : {"", "1,5", "inf", "nan", "1.5x", "+-1"}) {
    try {
      ParseFloat(text);
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("'") + text + "' is not a valid floating point value");
    }
  }
}

// A locale whose decimal separator is a comma, as many users' machines have.
struct CommaPoint : std::numpunct<char> {
  // The one override; the other number rules come from the base class.
  char do_decimal_point() const override { return ','; }
};

TEST(VariantConvert, TheProcessLocaleChangesNothing) {
  // The locale object takes ownership of the facet, so nothing deletes it here. The global locale
  // belongs to the whole process and is put back at the end; the checks use EXPECT, which goes on
  // after a failure and so reaches that line.
  const std::locale old = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  EXPECT_EQ(FormatFloat(1.25), "1.25");
  EXPECT_EQ(ParseFloat("1.25"), 1.25);
  EXPECT_EQ(VarToText(Variant(0.5)), "0.5");
  std::locale::global(old);
}

// The value counts days from 1899-12-30 with the time as a fraction: 06:00 is 0.25. Before day
// zero the fraction counts away from zero, so 06:00 on day -1 is -1 - 0.25 = -1.25, not -0.75.
TEST(VariantConvert, ParsesDatesAndTimes) {
  EXPECT_EQ(ParseDateTime("2000-01-01"), 36526);
  EXPECT_EQ(ParseDateTime("2000-01-01 12:00"), 36526.5);
  EXPECT_EQ(ParseDateTime("2000-01-01T06:00:00"), 36526.25);
  EXPECT_EQ(ParseDateTime("12:00:00.000"), 0.5);
  EXPECT_EQ(ParseDateTime("1899-12-29 06:00"), -1.25);
  for (const char* text : {"", "2000-02-30", "2000-01-01 25:00", "1/2/2000", "12:00x"}) {
    try {
      ParseDateTime(text);
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' is not a valid date and time");
    }
  }
}

// A date without a time shows only the date, and day zero only the time. Milliseconds appear only
// when there are some: 7 of the day's 86400000 give ".007".
TEST(VariantConvert, TextOfEveryKindOfValue) {
  EXPECT_EQ(VarToText(Variant()), "");
  EXPECT_EQ(VarToText(Variant::Null()), "");
  EXPECT_EQ(VarToText(Variant("abc")), "abc");
  EXPECT_EQ(VarToText(Variant(-12)), "-12");
  EXPECT_EQ(VarToText(Variant(int64_t{1} << 40)), "1099511627776");
  EXPECT_EQ(VarToText(Variant(true)), "True");
  EXPECT_EQ(VarToText(Variant(false)), "False");
  EXPECT_EQ(VarToText(Variant::Currency(1.5)), "1.5");
  EXPECT_EQ(VarToText(Variant::Date(36526)), "2000-01-01");
  EXPECT_EQ(VarToText(Variant::Date(36526.5)), "2000-01-01 12:00:00");
  EXPECT_EQ(VarToText(Variant::Date(0.75)), "18:00:00");
  EXPECT_EQ(VarToText(Variant::Date(0.5 + 1.0 / 86400000 * 7)), "12:00:00.007");
}

// Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. True counts as -1. Values
// beyond 32 bits raise instead of being cut, and so does Null.
TEST(VariantConvert, NumbersFromValues) {
  EXPECT_EQ(VarToInteger(Variant(" 5")), 5);
  EXPECT_EQ(VarToInteger(Variant(2.5)), 2);
  EXPECT_EQ(VarToInteger(Variant(3.5)), 4);
  EXPECT_EQ(VarToInteger(Variant(true)), -1);
  EXPECT_THROW(VarToInteger(Variant(1e10)), EConvertError);
  EXPECT_THROW(VarToInteger(Variant(int64_t{1} << 40)), EConvertError);
  EXPECT_EQ(VarToDouble(Variant("0.125")), 0.125);
  EXPECT_EQ(VarToDouble(Variant(7)), 7.0);
  try {
    VarToInteger(Variant::Null());
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Could not convert variant of type (Null) into type (Integer)");
  }
}

// Text may be a truth word in any case or a number. A fraction isn't rounded first, or 0.5 would
// become 0 and read as false.
TEST(VariantConvert, BooleansFromValues) {
  EXPECT_TRUE(VarToBoolean(Variant("TRUE")));
  EXPECT_FALSE(VarToBoolean(Variant("false")));
  EXPECT_TRUE(VarToBoolean(Variant("2")));
  EXPECT_FALSE(VarToBoolean(Variant(0)));
  EXPECT_TRUE(VarToBoolean(Variant(0.5)));
  try {
    VarToBoolean(Variant("maybe"));
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'maybe' is not a valid boolean value");
  }
}

// "1900-01-01" is 2, two days after day zero, 1899-12-30.
TEST(VariantConvert, DatesFromValues) {
  EXPECT_EQ(VarToDateTime(Variant::Date(1.5)), 1.5);
  EXPECT_EQ(VarToDateTime(Variant(2)), 2.0);
  EXPECT_EQ(VarToDateTime(Variant("1900-01-01")), 2.0);
}

}  // namespace
}  // namespace qel
