// The hand-written client must itself follow the layout, or the server tests prove
// nothing: its encoder is checked here against vectors worked out from the format.
#include <gtest/gtest.h>

#include "server/wire_client_fixture.h"

namespace qel::test {
namespace {

// Version and flags take 2 bytes, the tag block 8 (length 4, then a count of 0), and the empty
// data and directory blocks 4 each.
TEST(WireClientEncoding, EmptyRecordsetWithoutDefinitionsIsEighteenBytes) {
  FormShape shape;
  shape.with_definitions = false;
  // The explicit length is needed because the literal holds zero bytes and would otherwise end at
  // the first one.
  const std::string expected("\x01\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                             18);
  EXPECT_EQ(RecordsetForm(shape), expected);
}

TEST(WireClientEncoding, RowBitmapMarksNullFieldsAndHoldsWholeWords) {
  // The null in field 1 sets bit 1, giving 0x02. One count byte, 4 bitmap bytes, 4 for the integer
  // and 2 for the boolean make 11.
  const Row row{IntValue(7), std::nullopt, BoolValue(true)};
  const std::string expected("\x04\x02\x00\x00\x00\x07\x00\x00\x00\xFF\xFF", 11);
  EXPECT_EQ(RowBytes(row), expected);
}

TEST(WireClientEncoding, CommandHeaderFieldsSitAtTheirOffsets) {
  RequestSpec request;
  // Four different bytes, so a wrong byte order shows.
  request.call_id = 0x01020304;
  request.method = "lib.obj.m";
  request.interface_version = 3;
  request.call_mode = 3;
  request.rows_per_reply = 50;
  request.compressed = true;
  const std::string header = CommandHeader(request);
  ASSERT_EQ(header.size(), 132u);
  EXPECT_EQ(header.substr(0, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(header[4], 9);
  EXPECT_EQ(header.substr(5, 9), "lib.obj.m");
  EXPECT_EQ(ReadInt32At(header, 108), 3);
  EXPECT_EQ(header[116], 0);
  EXPECT_EQ(header[117], 3);
  EXPECT_EQ(ReadInt32At(header, 120), 50);
  EXPECT_EQ(header[128], 1);
}

TEST(WireClientEncoding, PackageFramesCommandsBetweenSignatureAndEndMarker) {
  RequestSpec request;
  request.method = "a.b";
  const std::string package = Package({request});
  EXPECT_EQ(package.substr(0, 4), "QEL1");
  EXPECT_EQ(ReadInt32At(package, 4), 1002);
  EXPECT_EQ(ReadInt32At(package, 8), 132);
  // Signature, marker and header length fill the first 12 bytes. With no form, the end marker
  // directly follows the empty context's length.
  EXPECT_EQ(ReadInt32At(package, 12 + 132), 1003);
  EXPECT_EQ(ReadInt32At(package, 16 + 132), 0);
  EXPECT_EQ(ReadInt32At(package, 20 + 132), 1004);
  EXPECT_EQ(package.size(), 24u + 132u);
}

}  // namespace
}  // namespace qel::test
