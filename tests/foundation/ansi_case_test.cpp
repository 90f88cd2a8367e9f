#include "foundation/ansi_case.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

// Windows-1252 bytes: lower case, and what the locale upper case makes of it.
struct Fold {
  const char* lower;
  const char* upper;
};

const Fold kFolds[] = {
    {"abc xyz 019", "ABC XYZ 019"},
    {"a\xE7\xE3o", "A\xC7\xC3O"},  // ação
    {"\xE0\xE9\xEE\xF5\xFC\xFE", "\xC0\xC9\xCE\xD5\xDC\xDE"},
    {"\x9A\x9C\x9E\xFF", "\x8A\x8C\x8E\x9F"},  // š œ ž ÿ
    {"\xF7\xDF\xB5", "\xF7\xDF\xB5"},          // ÷ ß µ have no capital here
};

TEST(AnsiCase, UpperCasesWindows1252Letters) {
  for (const auto& f : kFolds) {
    EXPECT_EQ(AnsiUpperCase(f.lower), f.upper) << f.lower;
    EXPECT_EQ(AnsiUpperCase(f.upper), f.upper) << f.upper;
    EXPECT_TRUE(AnsiSameText(f.lower, f.upper)) << f.lower;
  }
}

TEST(AnsiCase, SameTextNeedsEqualLetters) {
  EXPECT_TRUE(AnsiSameText("", ""));
  EXPECT_FALSE(AnsiSameText("abc", "abd"));
  EXPECT_FALSE(AnsiSameText("abc", "abcd"));
  EXPECT_FALSE(AnsiSameText("acao", "a\xE7\xE3o"));
}

TEST(AnsiCase, LowerCaseInvertsUpperCase) {
  for (const auto& f : kFolds) {
    for (const char* c = f.upper; *c; ++c) {
      EXPECT_EQ(AnsiUpperChar(AnsiLowerChar(*c)), *c) << f.upper;
    }
  }
  EXPECT_EQ(AnsiLowerChar('Q'), 'q');
  EXPECT_EQ(AnsiLowerChar('\x8A'), '\x9A');  // Š -> š
}

TEST(AnsiCase, CompareTextOrdersWithoutCase) {
  struct Order {
    const char* a;
    const char* b;
    int sign;
  };
  const Order orders[] = {
      {"abc", "ABC", 0},     {"\xC9", "\xE9", 0},  // É and é are one letter
      {"_a", "a", -1},       {"Z", "a", 1},        // punctuation before letters
      {"ab", "abc", -1},     {"b", "abc", 1},
  };
  for (const auto& o : orders) {
    const int got = AnsiCompareText(o.a, o.b);
    EXPECT_EQ((got > 0) - (got < 0), o.sign) << o.a << " vs " << o.b;
  }
}

}  // namespace
}  // namespace qel
