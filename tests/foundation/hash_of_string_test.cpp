#include "foundation/hash_of_string.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(HashOfString, EmptyTextIsZero) { EXPECT_EQ(HashOfString(""), 0u); }

// Reference values worked out independently from the algorithm: tails of one and three
// bytes, a whole block plus a tail, and bytes above 0x7F, which the tail folds in as signed.
TEST(HashOfString, KnownValues) {
  EXPECT_EQ(HashOfString("a"), 0x115EA782u);
  EXPECT_EQ(HashOfString("abc"), 0xD2BE198Au);
  EXPECT_EQ(HashOfString("qelbroker"), 0x616B8D60u);
  EXPECT_EQ(HashOfString("\xE9"), 0x69EA06C0u);
  EXPECT_EQ(HashOfString("\xE9\xE9\xE9"), 0x8C849F21u);
}

}  // namespace
}  // namespace qel
