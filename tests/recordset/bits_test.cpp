/*
 * Checks a growable set of bits and its stream form, which is one byte for the byte count followed
 * by the bytes themselves. Storage moves in steps of four bytes, and bits that come into use start
 * out set.
 */
#include "recordset/bits.h"

#include <gtest/gtest.h>

#include <string>

#include "stream/stream_fixtures.h"

namespace qel {
namespace {

using testing::Bytes;

std::string StreamForm(const TBits& bits) {
  std::string out;
  bits.AppendTo(out);
  return out;
}

TEST(Bits, NewBitsAreSetInFourByteSteps) {
  TBits bits;
  EXPECT_EQ(bits.Size(), 0);
  EXPECT_EQ(StreamForm(bits), Bytes({0}));
  bits.SetSize(2);
  EXPECT_EQ(bits.ByteCount(), 4);
  EXPECT_TRUE(bits.Get(0));
  EXPECT_TRUE(bits.Get(1));
  bits.Set(0, false);
  bits.Set(1, false);
  // Clearing bits 0 and 1 turns the first byte from 0xFF to 0xFC; the thirty unused bits stay set
  // and are written too.
  EXPECT_EQ(StreamForm(bits), Bytes({4, 0xFC, 0xFF, 0xFF, 0xFF}));
}

TEST(Bits, LeastSignificantBitFirst) {
  TBits bits;
  bits.SetSize(40);
  bits.SetAll(false);
  bits.Set(0, true);
  bits.Set(9, true);
  bits.Set(39, true);
  // Bit 9 is bit 1 of byte 1, so 0x02; bit 39 is bit 7 of byte 4, so 0x80. Forty bits need five
  // bytes, rounded up to eight.
  EXPECT_EQ(StreamForm(bits), Bytes({8, 0x01, 0x02, 0, 0, 0x80, 0, 0, 0}));
}

TEST(Bits, GrowingSetsTheBitsThatComeIntoUse) {
  TBits bits;
  bits.SetSize(3);
  bits.SetAll(false);
  bits.SetSize(40);
  EXPECT_FALSE(bits.Get(2));
  // Bits 3 to 31 share the first four bytes with the cleared ones, so setting only newly added
  // bytes would not do.
  for (int i = 3; i < 40; ++i) EXPECT_TRUE(bits.Get(i)) << i;
}

TEST(Bits, ShrinkingDropsWholeSteps) {
  TBits bits;
  bits.SetSize(70);
  EXPECT_EQ(bits.ByteCount(), 12);
  bits.SetSize(10);
  EXPECT_EQ(bits.ByteCount(), 4);
}

TEST(Bits, SettingPastTheEndGrowsFirst) {
  TBits bits;
  bits.Set(33, false);
  EXPECT_EQ(bits.Size(), 34);
  EXPECT_EQ(bits.ByteCount(), 8);
  EXPECT_FALSE(bits.Get(33));
  EXPECT_TRUE(bits.Get(32));
}

TEST(Bits, HoldsAtMost2016BitsIn252Bytes) {
  TBits bits;
  bits.SetSize(TBits::kMaxBits);
  EXPECT_EQ(TBits::kMaxBits, 2016);
  EXPECT_EQ(bits.ByteCount(), 252);
  EXPECT_EQ(StreamForm(bits).size(), 253u);
  EXPECT_EQ(static_cast<unsigned char>(StreamForm(bits)[0]), 252);
  EXPECT_THROW(bits.SetSize(2017), EBitsError);
  EXPECT_THROW(bits.Set(2016, true), EBitsError);
}

TEST(Bits, OutOfBoundsMessage) {
  TBits bits;
  bits.SetSize(5);
  // Bit 31 lies within the four stored bytes but beyond the size of 5, so the size is the limit.
  for (int index : {-1, 5, 31}) {
    try {
      (void)bits.Get(index);
      ADD_FAILURE() << index;
    } catch (const EBitsError& e) {
      EXPECT_STREQ(e.what(), "Bit index out of bounds");
      EXPECT_EQ(e.ClassName(), "EBitsError");
    }
  }
}

TEST(Bits, AssignTakesTheSizeFromTheByteCount) {
  TBits bits;
  // 0x05 sets bits 0 and 2, 0x80 in byte 3 sets bit 31, and 0xFF in byte 4 sets bits 32 to 39.
  const std::string bytes = Bytes({0x05, 0, 0, 0x80, 0xFF, 0, 0, 0});
  bits.Assign(bytes.data(), 8);
  EXPECT_EQ(bits.Size(), 64);
  EXPECT_TRUE(bits.Get(0));
  EXPECT_FALSE(bits.Get(1));
  EXPECT_TRUE(bits.Get(2));
  EXPECT_TRUE(bits.Get(31));
  EXPECT_TRUE(bits.Get(39));
  EXPECT_FALSE(bits.Get(40));
}

}  // namespace
}  // namespace qel
