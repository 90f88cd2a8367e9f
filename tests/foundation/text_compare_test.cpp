#include "foundation/text_compare.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(CompareTextAscii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    int sign;
  };
  const Case cases[] = {
      {"Broker", "BROKER", 0},
      {"abc", "abd", -1},
      {"b", "A", 1},
      {"\xC9", "\xE9", -1},  // É and é in Windows-1252 stay apart
      {"[", "a", 1},         // letters compare as capitals, so '[' comes after them
      {"", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(CompareTextAscii(c.a, c.b)), c.sign) << c.a << " / " << c.b;
  }
}

TEST(CompareTextAscii, APrefixAnswersTheLengthDifference) {
  EXPECT_EQ(CompareTextAscii("qel", "QELBROKER"), -6);
  EXPECT_EQ(CompareTextAscii("qelbroker", "QEL"), 6);
}

}  // namespace
}  // namespace qel
