#include <gtest/gtest.h>

#include <random>
#include <string>

#include "library_bytes.h"
#include "contract/library_block_reader.h"
#include "contract/library_block_writer.h"

namespace qel {
namespace {

using testing::ErrorOf;
using testing::Hex;
using testing::kAssertionText;
using testing::kCorruptText;
using testing::Le16;

std::string WriteSequence(const std::string& data, bool compressed) {
  TMemoryStream out;
  TQELLibraryBlockWriter(compressed).Write(out, data);
  return out.ToString();
}

std::string ReadSequence(const std::string& bytes, int64_t* end = nullptr) {
  TMemoryStream in;
  testing::Load(in, bytes);
  TQELLibraryBlockReader reader;
  std::string data = reader.Read(in);
  if (end != nullptr) *end = in.Position();
  return data;
}

struct SequenceCase {
  const char* name;
  std::string data;
  bool compressed;
  std::string bytes;
};

TEST(LibraryBlocks, WritesSequencesWorkedOutByHand) {
  const SequenceCase cases[] = {
      {"no data is the ending zero alone", "", true, Hex("00 00")},
      {"stored block", "abc", false, Hex("04 00 80 61 62 63 00 00")},
      {"compressing too little to pay stores", "abc", true, Hex("04 00 80 61 62 63 00 00")},
      // five literals and a copy of 5 from 5 back
      {"compressed block", "abcdeabcde", true, Hex("0a 00 40 04 00 61 62 63 64 65 00 52 00 00")},
      {"a run of 20", std::string(20, 'z'), true, Hex("07 00 40 80 00 00 00 04 7a 00 00")},
  };
  for (const SequenceCase& c : cases) {
    EXPECT_EQ(WriteSequence(c.data, c.compressed), c.bytes) << c.name;
    EXPECT_EQ(ReadSequence(c.bytes), c.data) << c.name;
  }
}

TEST(LibraryBlocks, ReadsEdgeBlocks) {
  // A stored block of length 1 carries no data.
  EXPECT_EQ(ReadSequence(Hex("01 00 80 02 00 80 41 00 00")), "A");
  // A run item whose count field is 0 repeats its byte 16 times.
  EXPECT_EQ(ReadSequence(Hex("07 00 40 80 00 00 00 00 78 00 00")), std::string(16, 'x'));
  // A copy item with offset 1 and length 18 repeats the byte before it.
  EXPECT_EQ(ReadSequence(Hex("06 00 40 40 00 71 00 1f 00 00")), std::string(19, 'q'));
  // Blocks concatenate, and the reader stops right after the ending zero.
  int64_t end = 0;
  EXPECT_EQ(ReadSequence(Hex("03 00 80 61 62 03 00 80 63 64 00 00 ff ff"), &end), "abcd");
  EXPECT_EQ(end, 12);
}

TEST(LibraryBlocks, SplitsLongDataIntoBlocksThatFitTheirLength) {
  std::mt19937 random(7);
  std::string data(150000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  for (bool compressed : {false, true}) {
    const std::string bytes = WriteSequence(data, compressed);
    // Random data does not compress: every block is stored, 65534 data bytes at most.
    EXPECT_EQ(bytes.substr(0, 3), Le16(65535) + "\x80") << compressed;
    EXPECT_EQ(bytes.substr(2 + 65535, 3), Le16(65535) + "\x80") << compressed;
    EXPECT_EQ(bytes.substr(4 + 2 * 65535, 2), Le16(150000 - 2 * 65534 + 1)) << compressed;
    EXPECT_EQ(ReadSequence(bytes), data) << compressed;
  }
  const std::string text(200000, 'a');
  EXPECT_EQ(ReadSequence(WriteSequence(text, true)), text);
}

std::string RunItems(int count) {
  // Control words of all ones, each followed by up to 16 run items of 4095 bytes.
  std::string block = "\x40";
  for (int i = 0; i < count; i += 16) {
    const int items = std::min(16, count - i);
    const uint16_t word = static_cast<uint16_t>(0xFFFF << (16 - items));
    block += static_cast<char>(word >> 8);
    block += static_cast<char>(word & 0xFF);
    for (int k = 0; k < items; ++k) block += Hex("00 0f ef 62");
  }
  return block;
}

TEST(LibraryBlocks, ABlockDecodingBeyond65535BytesIsAnAssertion) {
  const std::string fits = RunItems(16);  // 65520 bytes
  EXPECT_EQ(ReadSequence(Le16(static_cast<uint16_t>(fits.size())) + fits + Le16(0)),
            std::string(65520, 'b'));
  const std::string beyond = RunItems(17);
  EXPECT_EQ(
      ErrorOf([&] { ReadSequence(Le16(static_cast<uint16_t>(beyond.size())) + beyond + Le16(0)); }),
      kAssertionText);
}

TEST(LibraryBlocks, DamagedSequencesAreCorruptFiles) {
  const char* damaged[] = {
      "",                            // no length at all
      "0a 00 40 04 00 61",           // block shorter than its length
      "04 00 80 61 62 63",           // no ending zero
      "04 00 80 61 62 63 00",        // half an ending zero
      "05 00 40 80 00 00 13 00 00",  // copy from before the start of the data
      "05 00 40 80 00 00 00 00 00",  // truncated run item
  };
  for (const char* bytes : damaged) {
    EXPECT_EQ(ErrorOf([&] { ReadSequence(Hex(bytes)); }), kCorruptText) << bytes;
  }
}

}  // namespace
}  // namespace qel
