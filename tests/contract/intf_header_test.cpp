/*
 * Checks the binary layout of interface headers against byte strings written out by hand for
 * selected format versions. One sample header is written for each version and compared with the
 * expected bytes; the same bytes are then read back, and items the version lacks must come out
 * with their defaults. The other tests feed the reader mismatched names, bad lengths and cut data,
 * and give the writer a name too long for its length prefix. The version is carried by the stream,
 * not by the header.
 */
#include "contract/intf_header.h"

#include <gtest/gtest.h>

#include "library_bytes.h"
#include "contract/library_errors.h"

namespace qel {
namespace {

using testing::ErrorOf;
using testing::Hex;
using testing::kAssertionText;
using testing::kCorruptText;
using testing::Le16;
using testing::Le32;

// Values differ from what a reader gives for an item that is not stored, so a skipped item shows
// up. For instance option1 is 5 because its default is 1.
TQELIntfHeader Sample() {
  TQELIntfHeader h;
  h.object_name = "o";
  h.method_name = "m";
  h.command_text = "cmd";
  h.description = "d";
  h.field_count = 1;
  h.param_count = 2;
  h.group_count = 3;
  h.contract_type = 6;
  // Two different bytes, so a swapped byte order is caught: the file must hold 02 01.
  h.version = 0x0102;
  h.option1 = 5;
  h.option2 = 9;
  h.deleted = true;
  h.header_text = "ht";
  h.runs_locally = 1;
  h.result_structure_name = "rs";
  return h;
}

std::string Write(const TQELIntfHeader& h, int version) {
  TMemoryStream out;
  TQELLibraryStream stream(out, version);
  h.Write(stream);
  return out.ToString();
}

TQELIntfHeader Read(const std::string& bytes, int version, bool with_command_text = true) {
  TMemoryStream in;
  testing::Load(in, bytes);
  TQELLibraryStream stream(in, version);
  TQELIntfHeader h = TQELIntfHeader::Read(stream, with_command_text);
  // All bytes must be consumed. An item of the wrong width or one left unread shows here even when
  // the values look right. A read that throws never gets this far.
  EXPECT_EQ(in.Position(), in.Size()) << "version " << version;
  return h;
}

struct LayoutCase {
  int version;
  std::string bytes;
};

// Each layout worked out from the table of items by format version.
std::vector<LayoutCase> Layouts() {
  // The command text has a 4-byte length in both forms; only the three short strings change. That
  // makes 22 bytes in the old form and 13 in the new one.
  const std::string names4 = Le32(1) + "o" + Le32(1) + "m" + Le32(3) + "cmd" + Le32(1) + "d";
  const std::string names1 = Hex("01") + "o" + Hex("01") + "m" + Le32(3) + "cmd" + Hex("01") + "d";
  const std::string counts = Le16(1) + Le16(2);
  // Each entry gives the complete header, so a new item in the format needs a case at its first
  // version and, if it can be dropped again, at the version after its last.
  return {
      // one skipped byte and the full name; group count ignored; no contract type
      {1, Hex("00") + Le32(3) + "o.m" + names4 + counts + Le16(0)},
      {2, Hex("00") + Le32(3) + "o.m" + names4 + counts + Le16(0)},
      {3, names4 + counts + Le16(0) + Hex("06")},
      {6, names4 + counts + Le16(0) + Hex("06") + Le16(0x0102)},
      {7, names4 + counts + Le16(0) + Hex("06") + Le16(0x0102) + Hex("05")},
      // from 8 the short strings have one length byte; from 9 groups count
      {8, names1 + counts + Le16(0) + Hex("06") + Le16(0x0102) + Hex("05")},
      {9, names1 + counts + Le16(3) + Hex("06") + Le16(0x0102) + Hex("05")},
      {10, names1 + counts + Le16(3) + Hex("06") + Le16(0x0102) + Hex("05 09")},
      {11, names1 + counts + Le16(3) + Hex("06") + Le16(0x0102) + Hex("05 09 01")},
      {16, names1 + counts + Le16(3) + Hex("06") + Le16(0x0102) + Hex("05 09 01")},
      {17, names1 + counts + Le16(3) + Hex("06") + Le16(0x0102) + Hex("05 09")},
      {20, names1 + counts + Le16(3) + Hex("06") + Le16(0x0102) + Hex("05 09") + Le16(2) + "ht"},
      {21, names1 + counts + Le16(3) + Hex("06") + Le16(0x0102) + Hex("05 09") + Le16(2) + "ht" +
               Hex("01")},
      {30, names1 + counts + Le16(3) + Hex("06") + Le16(0x0102) + Hex("05 09") + Le16(2) + "ht" +
               Hex("01") + Le16(2) + "rs"},
      {37, names1 + counts + Le16(3) + Hex("06") + Le16(0x0102) + Hex("05 09") + Le16(2) + "ht" +
               Hex("01") + Le16(2) + "rs"},
  };
}

TEST(IntfHeader, WritesAndReadsEachVersionsLayout) {
  for (const LayoutCase& c : Layouts()) {
    EXPECT_EQ(Write(Sample(), c.version), c.bytes) << "version " << c.version;
    const TQELIntfHeader h = Read(c.bytes, c.version);
    const int f = c.version;
    EXPECT_EQ(h.FullName(), "o.m");
    EXPECT_EQ(h.command_text, "cmd");
    EXPECT_EQ(h.description, "d");
    EXPECT_EQ(h.field_count, 1);
    EXPECT_EQ(h.param_count, 2);
    // The sample has 3 groups, but versions before 9 write 0 in that place, so the 3 is lost in
    // the round trip.
    EXPECT_EQ(h.group_count, f >= 9 ? 3 : 0) << f;
    EXPECT_EQ(h.contract_type, f > 2 ? 6 : 0) << f;
    EXPECT_EQ(h.version, f > 5 ? 0x0102 : 0) << f;
    // The one item whose default is not zero or empty: before version 7 it reads as 1.
    EXPECT_EQ(h.option1, f >= 7 ? 5 : 1) << f;
    EXPECT_EQ(h.option2, f > 9 ? 9 : 0) << f;
    // Stored only in versions 11 to 16, so the sample's true reads back as false on either side of
    // that range.
    EXPECT_EQ(h.deleted, f >= 11 && f <= 16) << f;
    EXPECT_EQ(h.header_text, f >= 20 ? "ht" : "") << f;
    EXPECT_EQ(h.runs_locally, f > 20 ? 1 : 0) << f;
    EXPECT_EQ(h.result_structure_name, f >= 30 ? "rs" : "") << f;
  }
}

TEST(IntfHeader, SkipsTheCommandTextWhenCommandTextsAreOff) {
  // The text's bytes must still be passed over. If they were not, the description would be read
  // from the wrong place and Read's position check would fail.
  const TQELIntfHeader h = Read(Write(Sample(), 37), 37, false);
  EXPECT_EQ(h.command_text, "");
  EXPECT_EQ(h.description, "d");
}

TEST(IntfHeader, AStoredFullNameMustMatchWithoutCase) {
  // In the version 2 layout: both names with 4-byte lengths, empty command text and description,
  // and three zero counts.
  const std::string tail =
      Le32(1) + "o" + Le32(1) + "m" + Le32(0) + Le32(0) + Le16(0) + Le16(0) + Le16(0);
  // The stored O.M is only compared. The resulting name is built from the separate parts and keeps
  // their lower case.
  EXPECT_EQ(Read(Hex("00") + Le32(3) + "O.M" + tail, 2).FullName(), "o.m");
  EXPECT_EQ(ErrorOf([&] { Read(Hex("00") + Le32(3) + "o.x" + tail, 2); }), kAssertionText);
}

TEST(IntfHeader, BadStringSizesAreCorruptFiles) {
  // What follows the description in version 12: three counts, contract type, version, two options
  // and the deleted mark. With it in place, the bad length is the only fault in the first two
  // cases.
  const std::string tail = Le16(0) + Le16(0) + Le16(0) + Hex("06") + Le16(1) + Hex("01 00 00");
  // 0xFFFFFFFF is -1 as a signed 32-bit length, and 102401 is one above the limit. The third case
  // promises 50 bytes and has 3; the last ends after the field count.
  const std::pair<const char*, std::string> cases[] = {
      {"negative length", Hex("01") + "o" + Hex("01") + "m" + Le32(0xFFFFFFFF) + Hex("00") + tail},
      {"length above 102400", Hex("01") + "o" + Hex("01") + "m" + Le32(102401) + Hex("00") + tail},
      {"length beyond the data", Hex("01") + "o" + Hex("01") + "m" + Le32(50) + "abc"},
      {"truncated counts", Hex("01") + "o" + Hex("01") + "m" + Le32(0) + Hex("00") + Le16(0)},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(ErrorOf([&] { Read(bytes, 12); }), kCorruptText) << name;
    // skipping the text checks its length just the same
    EXPECT_EQ(ErrorOf([&] { Read(bytes, 12, false); }), kCorruptText) << name;
  }
  // 102400 is the largest accepted length
  const std::string big(102400, 'c');
  // Uses the same tail as the failing cases, so together with 102401 above it fixes the limit
  // exactly.
  const std::string ok = Hex("01") + "o" + Hex("01") + "m" + Le32(102400) + big + Hex("00") + tail;
  EXPECT_EQ(Read(ok, 12).command_text, big);
}

TEST(IntfHeader, TextsThatDoNotFitAreRefusedWhenWriting) {
  TQELIntfHeader h = Sample();
  // One byte more than a one-byte length can express, so version 37 must refuse it while version 7
  // can still write it.
  h.object_name = std::string(256, 'o');
  EXPECT_EQ(ErrorOf([&] { Write(h, 37); }), "Text too long for a library file: 256 bytes");
  EXPECT_EQ(ErrorOf([&] { Write(h, 7); }), "");  // 4-byte prefixes before version 8
}

}  // namespace
}  // namespace qel
