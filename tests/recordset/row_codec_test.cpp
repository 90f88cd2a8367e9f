/*
 * Checks the decoding of a stored row from a stream into per-field buffers, and the writing of
 * field values back into bytes. A row is a length byte, a bitmap in which a set bit means null,
 * then the bytes of the fields that are present. Rows are built by hand as byte strings and go
 * through Decode, which puts them in a memory stream and calls DecodeRow with an offset and a
 * length. Malformed rows run through one parameterized test that expects a refusal whether blobs
 * are loaded or not. The last tests cover the append and read helpers directly.
 */
#include "recordset/row_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/stream_fixtures.h"

namespace qel {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::LengthBytes;

// N(0), A(10), B, I(0): the fields of the rows below.
std::vector<TFieldInfo> Fields() {
  return {MakeFieldInfo("ID", 'N', 8, 0), MakeFieldInfo("NAME", 'A', 10, 0),
          MakeFieldInfo("OK", 'B', 0, 0), MakeFieldInfo("DATA", 'I', 0, 0)};
}

// A position of -1 stands for "no blob here", and it is what a text field such as NAME still holds
// after decoding.
TRowBuffers Row(size_t fields) {
  TRowBuffers row;
  row.buffers.resize(fields);
  row.blob_positions.assign(fields, -1);
  return row;
}

// Bitmap 4 bytes, nothing null; 7; "abc"; true (0xFFFF); a blob "xy".
std::string FullRow() {
  // Bits run from the lowest: 0xF0 has bits 0 to 3 clear, so the four fields are present, and the
  // unused bits are set. The parts take 5, 4, 7, 2 and 6 bytes, 24 in all.
  return Bytes({4, 0xF0, 0xFF, 0xFF, 0xFF}) + LengthBytes(7) + LengthBytes(3) + "abc" +
         Bytes({0xFF, 0xFF}) + LengthBytes(2) + "xy";
}

struct Decoded {
  bool ok;
  TRowBuffers row;
};

// The stream's size is passed apart from the row's own length, so a row that claims to reach past
// the data can be told from one that fits. The stream ends with this call, and the result keeps
// its own copies.
Decoded Decode(const std::string& data, int64_t offset, int64_t length, bool load_blobs,
               const std::vector<TFieldInfo>& fields = Fields()) {
  TMemoryStream stream;
  Fill(stream, data);
  Decoded result{false, Row(fields.size())};
  std::string scratch;
  result.ok =
      DecodeRow(stream, stream.Size(), offset, length, fields, load_blobs, result.row, scratch);
  return result;
}

TEST(RowCodec, DecodesEveryFieldOfARow) {
  const std::string row = FullRow();
  // Three bytes of padding move the row off the start of the stream, which shows that blob
  // positions count from the stream and not from the row.
  const Decoded d = Decode("pad" + row, 3, static_cast<int64_t>(row.size()), true);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.row.buffers[0], LengthBytes(7));
  // Text gets a terminating zero in its buffer; the blob below is kept as its bare bytes.
  EXPECT_EQ(d.row.buffers[1], std::string("abc\0", 4));
  EXPECT_EQ(d.row.buffers[2], Bytes({0xFF, 0xFF}));
  EXPECT_EQ(d.row.buffers[3], "xy");
  // 21 is where the blob's length starts, not its first byte of data, which comes four bytes
  // later.
  EXPECT_EQ(d.row.blob_positions[3], 3 + 5 + 4 + 7 + 2);
  EXPECT_EQ(d.row.blob_positions[1], -1);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(d.row.nulls.Get(i));
}

// Skipping the content still requires walking the fields before it, so the position is the same 18
// bytes into the row as when blobs are loaded.
TEST(RowCodec, BlobsNotLoadedKeepOnlyTheirPosition) {
  const std::string row = FullRow();
  const Decoded d = Decode(row, 0, static_cast<int64_t>(row.size()), false);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.row.buffers[3], "");
  EXPECT_EQ(d.row.blob_positions[3], 5 + 4 + 7 + 2);
}

TEST(RowCodec, NullFieldsTakeNoBytes) {
  // Only OK is present.
  const std::string row = Bytes({4, 0xFB, 0xFF, 0xFF, 0xFF, 0x01, 0x00});
  // 0xFB has only bit 2 clear, which is OK, the third field. Its two bytes follow the bitmap at
  // once, giving 1 + 4 + 2 = 7 for the row.
  const Decoded d = Decode(row, 0, 7, true);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.row.nulls.Get(0));
  EXPECT_TRUE(d.row.nulls.Get(1));
  EXPECT_FALSE(d.row.nulls.Get(2));
  EXPECT_TRUE(d.row.nulls.Get(3));
  EXPECT_EQ(d.row.buffers[2], Bytes({1, 0}));
}

// Four fields need just four bits, yet a bitmap of eight bytes is taken; the fields would start
// after the stated size, not after a fixed one.
TEST(RowCodec, ALargerBitmapIsAccepted) {
  const std::string row = Bytes({8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(Decode(row, 0, 9, true).ok);
}

struct MalformedCase {
  // Doubles as the suffix of the generated test name, so it must be unique and made of letters,
  // digits or underscores.
  const char* name;
  std::string data;
  int64_t offset;
  int64_t length;
};

// Found by GoogleTest by its name and signature; without it a failure would print the raw bytes of
// the struct.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class MalformedRow : public ::testing::TestWithParam<MalformedCase> {};

// Both modes are tried because a blob that is skipped needs its length checked as much as one that
// is read.
TEST_P(MalformedRow, IsRefused) {
  EXPECT_FALSE(Decode(GetParam().data, GetParam().offset, GetParam().length, true).ok);
  EXPECT_FALSE(Decode(GetParam().data, GetParam().offset, GetParam().length, false).ok);
}

std::string AllNull() {
  return Bytes({4, 0xFF, 0xFF, 0xFF, 0xFF});
}

// Most cases break one rule. PastTheData asks for 1 + 24 bytes of 24. IntegerCutShort has 0xFE, so
// ID is present, but two of its four bytes remain. TextLongerThanTheRow states 4 with 3 left.
// TextAbove65535 has its 65536 bytes in full, so the limit on the length is the sole ground for
// refusal. The lengths 0xFFFFFFFF and 0x80000000 are negative as signed 32-bit numbers.
INSTANTIATE_TEST_SUITE_P(
    Rows, MalformedRow,
    ::testing::Values(
        MalformedCase{"PastTheData", FullRow(), 1, static_cast<int64_t>(FullRow().size())},
        MalformedCase{"OffsetPastTheData", AllNull(), 6, 1},
        MalformedCase{"NegativeOffset", AllNull(), -1, 5},
        MalformedCase{"EmptyRow", AllNull(), 0, 0},
        MalformedCase{"BitmapPastTheRow", AllNull(), 0, 4},
        MalformedCase{"BitmapNotInWords", Bytes({3, 0xFF, 0xFF, 0xFF}), 0, 4},
        MalformedCase{"BitmapTooSmall", Bytes({0}), 0, 1},
        MalformedCase{"IntegerCutShort", Bytes({4, 0xFE, 0xFF, 0xFF, 0xFF, 1, 0}), 0, 7},
        MalformedCase{"TextLongerThanTheRow",
                      Bytes({4, 0xFD, 0xFF, 0xFF, 0xFF}) + LengthBytes(4) + "abc", 0, 12},
        MalformedCase{"NegativeTextLength",
                      Bytes({4, 0xFD, 0xFF, 0xFF, 0xFF}) + LengthBytes(0xFFFFFFFF), 0, 9},
        MalformedCase{
            "TextAbove65535",
            Bytes({4, 0xFD, 0xFF, 0xFF, 0xFF}) + LengthBytes(65536) + std::string(65536, 'x'), 0,
            5 + 4 + 65536},
        MalformedCase{"BlobLongerThanTheRow",
                      Bytes({4, 0xF7, 0xFF, 0xFF, 0xFF}) + LengthBytes(100) + "xy", 0, 11},
        MalformedCase{"HugeBlobLength",
                      Bytes({4, 0xF7, 0xFF, 0xFF, 0xFF}) + LengthBytes(0x7FFFFFFF), 0, 9},
        MalformedCase{"NegativeBlobLength",
                      Bytes({4, 0xF7, 0xFF, 0xFF, 0xFF}) + LengthBytes(0x80000000), 0, 9}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(RowCodec, EveryTypeLetterReadsItsWidth) {
  const std::vector<TFieldInfo> fields = {
      MakeFieldInfo("F", 'N', 15, 2), MakeFieldInfo("P", '+', 8, 0),
      MakeFieldInfo("D", 'D', 10, 0), MakeFieldInfo("T", 'T', 8, 0),
      MakeFieldInfo("H", 'H', 10, 0), MakeFieldInfo("M", 'M', 15, 2),
      MakeFieldInfo("X", 'X', 3, 0),  MakeFieldInfo("R", 'R', 0, 0),
      MakeFieldInfo("S", 'I', 6, 0)};
  // Nine fields spill into the second bitmap byte, where 0xFE clears bit 8 for S.
  std::string row = Bytes({4, 0x00, 0xFE, 0xFF, 0xFF});
  const std::string eight = "12345678";
  row += eight + "1234" + eight + eight + eight + eight + "xyz" + LengthBytes(1) + "r" +
         LengthBytes(2) + "ab";
  const Decoded d = Decode(row, 0, static_cast<int64_t>(row.size()), true, fields);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.row.buffers[0], eight);
  EXPECT_EQ(d.row.buffers[1], "1234");
  EXPECT_EQ(d.row.buffers[6], "xyz");
  EXPECT_EQ(d.row.buffers[7], "r");
  EXPECT_EQ(d.row.buffers[8], std::string("ab\0", 3));
  // One byte short of the last field.
  EXPECT_FALSE(Decode(row, 0, static_cast<int64_t>(row.size()) - 1, true, fields).ok);
}

// Text is cut at its first zero, so "abc" and not "abc\0zz" is written, while a blob keeps its
// zeros. Fixed-width values are fitted to their width: one byte 7 is padded to four, and three
// bytes for a B are cut to two.
TEST(RowCodec, FieldBytesForAnImage) {
  std::string out;
  AppendFieldBytes(MakeFieldInfo("A", 'A', 10, 0), std::string("abc\0zz", 6), out);
  EXPECT_EQ(out, LengthBytes(3) + "abc");
  out.clear();
  AppendFieldBytes(MakeFieldInfo("B", 'I', 0, 0), std::string("a\0b", 3), out);
  EXPECT_EQ(out, LengthBytes(3) + std::string("a\0b", 3));
  out.clear();
  AppendFieldBytes(MakeFieldInfo("N", 'N', 8, 0), "\x07", out);
  EXPECT_EQ(out, Bytes({7, 0, 0, 0}));
  out.clear();
  AppendFieldBytes(MakeFieldInfo("B", 'B', 0, 0), Bytes({1, 0, 9}), out);
  EXPECT_EQ(out, Bytes({1, 0}));
}

// -4 is 0xFFFFFFFC and 1.0 is 0x3FF0000000000000, both lowest byte first. The double is read back
// from offset 4, so reading must not depend on eight-byte alignment.
TEST(RowCodec, LittleEndianNumbers) {
  std::string out;
  AppendInt32(out, -4);
  AppendDouble(out, 1.0);
  EXPECT_EQ(out, Bytes({0xFC, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(ReadInt32(out.data()), -4);
  EXPECT_EQ(ReadDouble(out.data() + 4), 1.0);
}

}  // namespace
}  // namespace qel
