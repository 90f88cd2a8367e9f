#include "foundation/secure_random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/unrepeated_values.h"

namespace qel {
namespace {

TEST(SecureRandom, FillsEveryByteAndDiffersBetweenCalls) {
  // 64 bytes all zero from a working generator has probability 2^-512.
  const std::string a = SecureRandomString(64);
  const std::string b = SecureRandomString(64);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, std::string(64, '\0'));
  EXPECT_NE(a, b);
  EXPECT_TRUE(SecureRandomString(0).empty());
}

TEST(SecureRandom, BelowStaysInRangeAndReachesEveryValue) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = SecureRandomBelow(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(SecureRandomBelow(1), 0u);
  EXPECT_EQ(SecureRandomBelow(0), 0u);
}

TEST(SecureRandom, GuidsAreVersionFourAndDistinct) {
  const TGUID a = NewGuid();
  const TGUID b = NewGuid();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.d3 >> 12, 4);
  EXPECT_EQ(a.d4[0] & 0xC0, 0x80);
  EXPECT_EQ(TGUID::Parse(a.ToString()), a);
}

// Small requests come from a block of the system's bytes kept per thread: across threads,
// across refills of the block and in a child made by fork, no value comes out twice.
TEST(SecureRandom, SmallTakesNeverRepeatAcrossThreadsRefillsAndForks) {
  test::ExpectNoRepeatAcrossThreadsAndFork([] { return std::vector{SecureRandomString(16)}; }, 300);
}

}  // namespace
}  // namespace qel
