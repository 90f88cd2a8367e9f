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

}  // namespace
}  // namespace qel
