/*
 * Pins the byte layout of the command header and the file request, the two fixed-size records
 * exchanged on the wire. Fields are written through setters and compared with expected raw bytes,
 * or raw bytes are loaded and read through getters. Over-long names and bytes outside the tested
 * fields are checked for spilling into their neighbours.
 */
#include "wire/command_header.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/file_request.h"
#include "wire/package_fixture.h"

namespace qel {
namespace {

using test::HeaderBytes;
using test::Hex;

template <typename Array>
std::string AsString(const Array& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(CommandHeaderTest, FieldsLandAtTheirOffsets) {
  TqelCommandHeader header;
  header.SetCallId(7);
  header.SetMethodName("Lib.Method");
  header.SetInterfaceVersion(-1);
  header.SetReplyKind(TqelCommandHeader::kReplyError);
  header.SetCallMode(1);
  header.SetRowsPerReply(50);
  header.SetCompression(1);
  // The arguments of HeaderBytes are the reply kind and the compression flag, so the other fields
  // must have the values set above to match.
  EXPECT_EQ(AsString(header.RawBytes()), HeaderBytes(2, 1));

  header.SetRowsReceived(0x01020304);
  // Integers are stored low byte first, here at offset 124.
  EXPECT_EQ(AsString(header.RawBytes()).substr(124, 4), Hex("04 03 02 01"));
}

TEST(CommandHeaderTest, ReadsTheFieldsOfReceivedBytes) {
  const std::string bytes = HeaderBytes(3, 0);
  TqelCommandHeader::Bytes raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  const TqelCommandHeader header(raw);
  EXPECT_EQ(header.CallId(), 7);
  EXPECT_EQ(header.MethodName(), "Lib.Method");
  EXPECT_EQ(header.InterfaceVersion(), -1);
  EXPECT_EQ(header.ReplyKind(), 3);
  EXPECT_EQ(header.CallMode(), 1);
  EXPECT_EQ(header.RowsPerReply(), 50);
  EXPECT_EQ(header.RowsReceived(), 0);
  EXPECT_EQ(header.Compression(), 0);
}

TEST(CommandHeaderTest, MethodNameIsAShortStringOfAtMostAHundredCharacters) {
  TqelCommandHeader header;
  header.SetInterfaceVersion(0x11223344);
  header.SetMethodName(std::string(150, 'x'));
  // Byte 4 holds the length and the characters start at byte 5. The interface version was set
  // before the name, so a name written past its 100 characters could show up as a changed version.
  EXPECT_EQ(header.RawBytes()[4], 100);
  EXPECT_EQ(header.MethodName(), std::string(100, 'x'));
  EXPECT_EQ(header.InterfaceVersion(), 0x11223344);

  // A forged length byte never reads past the name field.
  header.RawBytes()[4] = 255;
  EXPECT_EQ(header.MethodName().size(), 100u);
}

TEST(CommandHeaderTest, ReservedBytesAreCopiedVerbatim) {
  TqelCommandHeader::Bytes raw{};
  raw[105] = 0xAB;
  raw[129] = 0xCD;
  TqelCommandHeader header(raw);
  header.SetReplyKind(1);
  EXPECT_EQ(header.RawBytes()[105], 0xAB);
  EXPECT_EQ(header.RawBytes()[129], 0xCD);
}

TEST(FileRequestTest, FieldsLandAtTheirOffsets) {
  TqelFileRequest request;
  request.SetKind(2);
  request.SetFileName("dir\\file.bin");
  request.SetStartOffset(0x100);
  request.SetLength(-2);
  // The name field is a length byte (0C is 12) and 255 characters: 12 used and 243 zero. Three
  // padding bytes then bring the start offset to 260, as 1 + 1 + 255 + 3, and two 4-byte integers
  // end the record at 268.
  const std::string expected = Hex("02") + Hex("0C") + "dir\\file.bin" + std::string(243, '\0') +
                               std::string(3, '\0') + Hex("00 01 00 00") + Hex("FE FF FF FF");
  ASSERT_EQ(expected.size(), 268u);
  EXPECT_EQ(AsString(request.RawBytes()), expected);
  EXPECT_EQ(request.Kind(), 2);
  EXPECT_EQ(request.FileName(), "dir\\file.bin");
  EXPECT_EQ(request.StartOffset(), 0x100);
  EXPECT_EQ(request.Length(), -2);
}

TEST(FileRequestTest, FileNameIsCutToTwoHundredFiftyFiveCharacters) {
  TqelFileRequest request;
  // Uncut, 300 characters from byte 2 would run over the start offset at byte 260, which must stay
  // 0.
  request.SetFileName(std::string(300, 'n'));
  EXPECT_EQ(request.RawBytes()[1], 255);
  EXPECT_EQ(request.FileName(), std::string(255, 'n'));
  EXPECT_EQ(request.StartOffset(), 0);
}

}  // namespace
}  // namespace qel
