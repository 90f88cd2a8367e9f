/*
 * Checks the eight-byte library header in both directions, from bytes through Parse and to bytes
 * through Format, and that damaged bytes are refused.
 */
#include "contract/library_header.h"

#include <gtest/gtest.h>

#include "library_bytes.h"

namespace qel {
namespace {

using testing::ErrorOf;
using testing::Hex;
using testing::kCorruptText;

struct HeaderCase {
  const char* bytes;
  int version;
  bool split;
  uint16_t count;
};

TEST(LibraryHeader, ParsesTagVersionSplitMarkAndCount) {
  // The first letter carries the split mark, and the count is stored low byte first, so 01 01
  // gives 0x101.
  const HeaderCase cases[] = {
      {"56 4f 58 33 37 00 02 00", 37, false, 2},      // VOX37
      {"53 4f 58 33 36 00 01 01", 36, true, 0x101},   // SOX36: split
      {"56 4f 58 53 39 00 00 00", 9, false, 0},       // an S in the tens counts as 0
      {"56 4f 58 30 31 ff ff ff", 1, false, 0xFFFF},  // sixth byte ignored
  };
  for (const HeaderCase& c : cases) {
    const TQELLibraryHeader h = TQELLibraryHeader::Parse(Hex(c.bytes));
    EXPECT_EQ(h.format_version, c.version) << c.bytes;
    EXPECT_EQ(h.split, c.split) << c.bytes;
    EXPECT_EQ(h.interface_count, c.count) << c.bytes;
  }
}

TEST(LibraryHeader, FormatsTheCurrentTag) {
  // A fresh header is unsplit and has version 37. Version 5 is padded to two digits, 05.
  TQELLibraryHeader h;
  h.interface_count = 0x0203;
  EXPECT_EQ(h.Format(), Hex("56 4f 58 33 37 00 03 02"));
  h.split = true;
  h.format_version = 5;
  EXPECT_EQ(h.Format(), Hex("53 4f 58 30 35 00 03 02"));
}

TEST(LibraryHeader, RefusesDamagedHeaders) {
  // One byte short, a letter A as the tens digit, and 3a, the character just after 9, as the units
  // digit.
  for (const char* bytes :
       {"56 4f 58 33 37 00 02", "56 4f 58 41 37 00 02 00", "56 4f 58 33 3a 00 02 00"}) {
    EXPECT_EQ(ErrorOf([&] { TQELLibraryHeader::Parse(Hex(bytes)); }), kCorruptText) << bytes;
  }
}

}  // namespace
}  // namespace qel
