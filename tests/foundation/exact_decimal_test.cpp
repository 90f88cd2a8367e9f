// Exact decimals: texts and doubles made into scaled integers without a wrapped or rounded
// digit, and refused where they do not fit.
#include "foundation/exact_decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel::test {
namespace {

// The scaled value is the number times ten to the power of places: -12.3456 at 4 places is
// -123456. An empty optional means the text must be refused.
struct TextCase {
  const char* name;
  const char* text;
  int32_t places;
  std::optional<int64_t> scaled;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ScaledTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ScaledTextTest, ParsedExactlyOrRefused) {
  const TextCase& c = GetParam();
  EXPECT_EQ(ParseScaledDecimal(c.text, c.places), c.scaled);
  // An accepted value must also survive the way back: its text, read again at the same places,
  // gives the same integer.
  if (c.scaled) {
    EXPECT_EQ(ParseScaledDecimal(ScaledDecimalText(*c.scaled, c.places), c.places), c.scaled);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ScaledTextTest,
    ::testing::Values(
        TextCase{"Plain", "-12.3456", 4, -123456},
        TextCase{"FewerPlaces", "12.5", 4, 125000},
        TextCase{"Whole", "+42", 2, 4200},
        TextCase{"PointOnlyFraction", ".05", 2, 5},
        TextCase{"SpacesAround", " 7.25 ", 2, 725},
        TextCase{"TrailingZerosPastThePlaces", "1.230000", 2, 123},
        TextCase{"EighteenDigitsAtFour", "12345678901234.5678", 4, 123456789012345678},
        TextCase{"HighestOf64Bits", "922337203685477.5807", 4, std::numeric_limits<int64_t>::max()},
        TextCase{"LowestOf64Bits", "-922337203685477.5808", 4, std::numeric_limits<int64_t>::min()},
        TextCase{"PastTheHighest", "922337203685477.5808", 4, std::nullopt},
        TextCase{"WouldWrap", "9999999999999999.99", 4, std::nullopt},
        TextCase{"DigitPastThePlaces", "1.23456", 4, std::nullopt},
        TextCase{"Comma", "1,5", 4, std::nullopt},
        TextCase{"Exponent", "1e3", 4, std::nullopt},
        TextCase{"Empty", "", 4, std::nullopt},
        TextCase{"SignOnly", "-", 4, std::nullopt},
        TextCase{"TwoPoints", "1.2.3", 4, std::nullopt}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

// Like TextCase, but from a double, which may carry arithmetic noise or too few digits to tell
// which decimal was meant.
struct DoubleCase {
  const char* name;
  double value;
  int32_t places;
  std::optional<int64_t> scaled;
};

void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.name; }

class ScaledDoubleTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(ScaledDoubleTest, TheDecimalTheDoubleStandsFor) {
  EXPECT_EQ(ScaledOfDouble(GetParam().value, GetParam().places), GetParam().scaled);
}

INSTANTIATE_TEST_SUITE_P(
    Doubles, ScaledDoubleTest,
    ::testing::Values(
        DoubleCase{"Money", -1234567.8912, 4, -12345678912},
        DoubleCase{"SumOfTenths", 0.1 + 0.2, 4, 3000},
        DoubleCase{"MorePlacesRounded", 2.71828, 2, 272},
        DoubleCase{"FifteenDigits", 12345678901.2345, 4, 123456789012345},
        DoubleCase{"SixteenDigitsStillApart", 123456789012.3456, 4, 1234567890123456},
        DoubleCase{"LargeWhole", 100000000000000.0, 4, 1000000000000000000},
        // The double nearest to 12345678901234.5678 is as near to ...5684: which was meant
        // cannot be told.
        DoubleCase{"EighteenDigitsCannotBeTold", 12345678901234.5678, 4, std::nullopt},
        DoubleCase{"TooLarge", 1e16, 4, std::nullopt},
        DoubleCase{"NotANumber", std::nan(""), 4, std::nullopt},
        DoubleCase{"Infinity", std::numeric_limits<double>::infinity(), 4, std::nullopt}),
    [](const ::testing::TestParamInfo<DoubleCase>& info) { return info.param.name; });

// The strict reading refuses digits the client gave past the places; the noise of
// arithmetic still rounds away.
TEST(ScaledOfDoubleWithin, RefusesAskedDigitsPastThePlaces) {
  // The third decimal was really given, so it is refused instead of rounded; ScaledOfDouble turns
  // the 2.71828 below into 272.
  EXPECT_EQ(ScaledOfDoubleWithin(0.005, 2), std::nullopt);
  EXPECT_EQ(ScaledOfDoubleWithin(2.71828, 2), std::nullopt);
  EXPECT_EQ(ScaledOfDoubleWithin(0.07, 2), 7);
  EXPECT_EQ(ScaledOfDoubleWithin(-1234.56, 2), -123456);
  EXPECT_EQ(ScaledOfDoubleWithin(0.1 + 0.2, 2), 30);
  EXPECT_EQ(ScaledOfDoubleWithin(9999999999999.99, 2), 999999999999999);
  // Doubles of this size lie about 0.002 apart: close enough to tell hundredths, too coarse for
  // the four places asked in the next line.
  EXPECT_EQ(ScaledOfDoubleWithin(12345678901234.56, 2), 1234567890123456);
  EXPECT_EQ(ScaledOfDoubleWithin(12345678901234.5678, 4), std::nullopt);
  EXPECT_EQ(ScaledOfDoubleWithin(std::nan(""), 2), std::nullopt);
}

TEST(DecimalTextOfDouble, EveryDigitTheFieldHolds) {
  struct Case {
    double value;
    int32_t places;
    const char* text;
  };
  // The 7-place case would need about 1.2 * 10^20 as a scaled integer, more than 64 bits hold, yet
  // its text must come out. Trailing zeros are dropped, and -0.001 rounds to "0" without a minus
  // sign.
  for (const Case& c : {Case{12345678901234.56, 2, "12345678901234.56"}, Case{12345678901234.56, 7, "12345678901234.56"},
                        Case{9999999999999.99, 4, "9999999999999.99"}, Case{0.07, 2, "0.07"},
                        Case{0.1 + 0.2, 4, "0.3"}, Case{-1234.5, 2, "-1234.5"}, Case{2.71828, 2, "2.72"},
                        Case{-0.001, 2, "0"}, Case{0.0, 2, "0"}, Case{100.0, 2, "100"},
                        Case{12345678901.2345, 4, "12345678901.2345"}})
    EXPECT_EQ(DecimalTextOfDouble(c.value, c.places), c.text) << c.value;
  EXPECT_EQ(DecimalTextOfDouble(std::numeric_limits<double>::infinity(), 2), std::nullopt);
}

TEST(DecimalShapeOf, DigitsAndPlaces) {
  // Writes the two counts with a point between them: "14.4" means 14 integer digits and 4 places.
  auto shape = [](const char* text) {
    const std::optional<TDecimalShape> s = DecimalShapeOf(text);
    return s ? std::to_string(s->integer_digits) + "." + std::to_string(s->places) : std::string("none");
  };
  EXPECT_EQ(shape("-12345678901234.5678"), "14.4");
  // Zeros that do not change the value are not counted: 0.0700 is .07, with no integer digits and
  // 2 places.
  EXPECT_EQ(shape("0.0700"), "0.2");
  EXPECT_EQ(shape("+007"), "1.0");
  EXPECT_EQ(shape(".5"), "0.1");
  EXPECT_EQ(shape(" 1. "), "1.0");
  EXPECT_EQ(shape("1e3"), "none");
  EXPECT_EQ(shape("1,5"), "none");
  EXPECT_EQ(shape("-"), "none");
  EXPECT_EQ(shape("."), "none");
}

// The argument is an amount scaled by 10^4. What counts is the significant digits, not the size of
// the integer: 99999999999999900 has 17 digits but stands for 9999999999999.99, which has 15, and
// a double gives any 15 digits back.
TEST(MoneyHeldExactly, OnlyWhatTheDoubleGivesBack) {
  EXPECT_TRUE(MoneyHeldExactly(-12345678912));
  EXPECT_TRUE(MoneyHeldExactly(999999999999999));
  EXPECT_TRUE(MoneyHeldExactly(99999999999999900));   // 9999999999999.99
  EXPECT_TRUE(MoneyHeldExactly(-12345678901234500));  // -1234567890123.45
  // As 12345678901234.5678 this needs 18 digits, and several four-place amounts share its nearest
  // double.
  EXPECT_FALSE(MoneyHeldExactly(123456789012345678));
  EXPECT_FALSE(MoneyHeldExactly(std::numeric_limits<int64_t>::max()));
}

}  // namespace
}  // namespace qel::test
