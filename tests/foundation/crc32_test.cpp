#include "foundation/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

// The common CRC-32 checksums (complemented) of well-known texts: "123456789" gives the
// standard check value 0xCBF43926.
struct Checksum {
  std::string text;
  uint32_t common;
};

const Checksum kChecksums[] = {
    {"", 0x00000000u},
    {"a", 0xE8B7BE43u},
    {std::string(1, '\0'), 0xD202EF8Du},
    {"123456789", 0xCBF43926u},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
};

TEST(CRC32OfString, IsTheUncomplementedStandardCrc) {
  for (const auto& c : kChecksums) {
    EXPECT_EQ(CRC32OfString(c.text), ~c.common) << c.text;
  }
  EXPECT_EQ(CRC32OfString(""), 0xFFFFFFFFu);
  EXPECT_EQ(CRC32OfString("123456789"), 0x340BC6D9u);
}

TEST(CRC32Steps, PieceByPieceEqualsTheWholeText) {
  for (const auto& c : kChecksums) {
    uint32_t crc = 0;
    InitCRC32(crc);
    EXPECT_EQ(crc, 0xFFFFFFFFu);
    for (const char b : c.text) crc = UpdateCRC32(static_cast<uint8_t>(b), crc);
    EXPECT_EQ(crc, CRC32OfString(c.text)) << c.text;
    EXPECT_EQ(~UpdateCRC32String(c.text, 0xFFFFFFFFu), c.common) << c.text;
  }
  const uint32_t half = UpdateCRC32String("12345", 0xFFFFFFFFu);
  EXPECT_EQ(UpdateCRC32String("6789", half), 0x340BC6D9u);
}

TEST(CRC32Steps, EmptyTextLeavesTheValueAlone) {
  EXPECT_EQ(UpdateCRC32String("", 0x12345678u), 0x12345678u);
}

// One step is table[(crc ^ b) & 0xFF] ^ (crc >> 8); with crc 0 it reads the table
// itself, whose entries 1 and 255 are 0x77073096 and 0x2D02EF8D.
TEST(CRC32Steps, OneStepReadsTheStandardTable) {
  EXPECT_EQ(UpdateCRC32(0, 0), 0u);
  EXPECT_EQ(UpdateCRC32(1, 0), 0x77073096u);
  EXPECT_EQ(UpdateCRC32(0xFF, 0), 0x2D02EF8Du);
  EXPECT_EQ(UpdateCRC32(0, 0xFFFFFFFFu), 0x2D02EF8Du ^ 0x00FFFFFFu);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST(CRC32OfBlock, IsTheCommonChecksum) {
  for (const auto& c : kChecksums) {
    EXPECT_EQ(crc32(c.text.data(), c.text.size()), c.common) << c.text;
  }
  // A block of every byte value agrees with zlib's checksum of it.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(crc32(all.data(), all.size()), 0x29058C73u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

}  // namespace
}  // namespace qel
