/*
 * Tests the block codec from both sides: fixed blocks pin down the byte format, and generated data
 * has to survive compressing and decompressing. The same table of vectors is run in both
 * directions, while blocks the compressor never produces, malformed blocks and output limits are
 * given to the decompressor alone. The random tests draw from generators with fixed seeds and pass
 * exact-size heap copies where reads past the input matter.
 */
#include "foundation/block_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qel {
namespace {

// "40 04 00 61" -> the four bytes.
std::string Hex(std::string_view text) {
  std::string bytes;
  // Each pair of digits and its space take three characters. The last pair has no space after it,
  // so the test asks only for two digits; written as i + 1, it also holds for empty text, where
  // size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

std::string Repeat(std::string_view part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// The input in a heap block of exactly its size, so that the sanitizer sees any read past it.
std::string_view Exact(const std::vector<char>& block) {
  return {block.data(), block.size()};
}

// A block starts with a mark, 0x80 for stored or 0x40 for compressed. Compressed data comes in
// groups of a two-byte control word and up to 16 items; its bits, highest first, are 0 for a
// literal and 1 for a copy or run. A copy is w = offset << 4 | (length - 3), so it spans 3 to 18
// bytes. Offset 0 marks a run: the low four bits of w and the next byte hold length - 16, then
// comes the repeated byte. For 4095 that is 0x0fef.
struct Vector {
  const char* name;
  std::string input;
  std::string block;
};

// Worked out by hand from the item rules.
const Vector kVectors[] = {
    {"empty input is a bare stored mark", "", Hex("80")},
    {"too short to pay is stored", "abc", Hex("80 61 62 63")},
    // five literals (flags 00000) and a copy of 5 bytes from 5 back: w = 5 << 4 | 2
    {"as long as the input stays compressed", "abcdeabcde", Hex("40 04 00 61 62 63 64 65 00 52")},
    // the copy of 4 bytes makes the block 10 bytes for 9 of input
    {"one byte longer is stored", "abcdeabcd", Hex("80 61 62 63 64 65 61 62 63 64")},
    {"a run of 20", std::string(20, 'a'), Hex("40 80 00 00 00 04 61")},
    {"a run of 4095 is one item", std::string(4095, 'x'), Hex("40 80 00 00 0f ef 78")},
    {"4096 equal bytes: a run of 4095 and a literal", std::string(4096, 'x'),
     Hex("40 80 00 00 0f ef 78 78")},
    // a literal, then a copy from 1 back of 9 bytes: w = 1 << 4 | 6
    {"a short run becomes a copy", std::string(10, 'a'), Hex("40 40 00 61 00 16")},
    // a literal, a copy of 14 from 1 back, then a run of 16
    {"runs of 16 never become copies", std::string(15, 'a') + std::string(16, 'b'),
     Hex("40 60 00 61 00 1b 00 00 00 62")},
    // sixteen literals fill the first control word; the copy of 16 from 16 back opens a
    // second one: w = 16 << 4 | 13
    {"the 17th item gets a new control word", Repeat("abcdefghijklmnop", 2),
     Hex("40 00 00 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 80 00 01 0d")},
};

TEST(BlockCodec, CompressesToTheHandWorkedBlocks) {
  // One compressor takes all the vectors in turn, so anything left over from an earlier input
  // would show in a later block.
  TBlockCompressor compressor;
  for (const Vector& v : kVectors) {
    const std::vector<char> input(v.input.begin(), v.input.end());
    EXPECT_EQ(std::string(compressor.Compress(Exact(input))), v.block) << v.name;
  }
}

TEST(BlockCodec, DecompressesTheHandWorkedBlocks) {
  TBlockDecompressor decompressor;
  for (const Vector& v : kVectors) {
    EXPECT_EQ(std::string(decompressor.Decompress(v.block, 10240)), v.input) << v.name;
  }
}

TEST(BlockCodec, DecodesItemsTheCompressorDoesNotWrite) {
  // The longest run is 0x0fff + 16 = 4111 bytes, and 00 1f is a copy of 15 + 3 = 18 bytes from 1
  // back. Where a copy is longer than its offset, it reads bytes it has itself just written, so it
  // cannot be done as one block move.
  const struct {
    const char* name;
    std::string block;
    std::string data;
  } cases[] = {
      {"copy of 18 from 1 back repeats the previous byte", Hex("40 40 00 71 00 1f"),
       std::string(19, 'q')},
      {"longest run item", Hex("40 80 00 00 0f ff 7a"), std::string(4111, 'z')},
      {"any first byte but 0x80 means compressed", Hex("00 00 00 61 62"), "ab"},
      {"bare compressed mark", Hex("40"), ""},
      {"control word without items", Hex("40 00 00"), ""},
      {"overlapping copy of 8 from 2 back", Hex("40 20 00 61 62 00 25"), "ababababab"},
      {"flag bits after the last item are ignored", Hex("40 ff ff 00 00 00 61"),
       std::string(16, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecompressBlock(c.block, 10240), c.data) << c.name;
  }
}

TEST(BlockCodec, RefusesMalformedBlocks) {
  const struct {
    const char* name;
    std::string block;
    std::size_t max_output;
    const char* message;
  } cases[] = {
      {"empty", "", 100, "Corrupt compressed block: empty block"},
      {"half a control word", Hex("40 00"), 100,
       "Corrupt compressed block: truncated control word"},
      {"half a second control word",
       Hex("40 00 00 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 80"), 100,
       "Corrupt compressed block: truncated control word"},
      {"copy item cut short", Hex("40 80 00 00"), 100, "Corrupt compressed block: truncated item"},
      {"run item cut short", Hex("40 80 00 00 05 61"), 100,
       "Corrupt compressed block: truncated run item"},
      {"copy before any output", Hex("40 80 00 00 10"), 100,
       "Corrupt compressed block: copy item reaches before the start of the data"},
      {"copy further back than the output", Hex("40 40 00 61 00 50"), 100,
       "Corrupt compressed block: copy item reaches before the start of the data"},
      {"largest offset on short output", Hex("40 40 00 61 ff f0"), 100,
       "Corrupt compressed block: copy item reaches before the start of the data"},
      {"stored data past the limit", Hex("80 61 62 63"), 2,
       "Corrupt compressed block: it decodes to more than 2 bytes"},
      {"literal past the limit", Hex("40 00 00 61 62 63"), 2,
       "Corrupt compressed block: it decodes to more than 2 bytes"},
      {"run past the limit", Hex("40 80 00 00 0f ef 78"), 4094,
       "Corrupt compressed block: it decodes to more than 4094 bytes"},
      {"copy past the limit", Hex("40 40 00 61 00 1f"), 18,
       "Corrupt compressed block: it decodes to more than 18 bytes"},
  };
  TBlockDecompressor decompressor;
  for (const auto& c : cases) {
    try {
      decompressor.Decompress(c.block, c.max_output);
      // A case that raises nothing is recorded and the loop goes on, so one run shows every case
      // that fails.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EBlockCodecError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
      EXPECT_EQ(e.ClassName(), "EBlockCodecError");
    }
  }
}

TEST(BlockCodec, ExactLimitsAreAccepted) {
  EXPECT_EQ(DecompressBlock(Hex("80 61 62 63"), 3), "abc");
  EXPECT_EQ(DecompressBlock(Hex("40 80 00 00 0f ef 78"), 4095), std::string(4095, 'x'));
  // One literal and a copy of 18 make 19 bytes; the same shape is refused above with a limit of
  // 18.
  EXPECT_EQ(DecompressBlock(Hex("40 40 00 71 00 1f"), 19), std::string(19, 'q'));
}

// Text-like data: words from a small vocabulary, the kind of content recordsets carry.
std::string TextLike(std::mt19937& random, std::size_t size) {
  // The \xC3 escape ends at the O, which is no hex digit, and gives a byte above 0x7F, so the text
  // is not pure ASCII.
  static const char* const kWords[] = {"CLIENTE", "codigo",   "nome",   "valor", "2024-01-31",
                                       " ",       "12345.67", "S\xC3O", ";",     "\r\n"};
  std::string text;
  while (text.size() < size) text += kWords[random() % std::size(kWords)];
  // The loop stops at or past the wanted size, so this may cut the last word short.
  text.resize(size);
  return text;
}

std::string Noise(std::mt19937& random, std::size_t size) {
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// Runs of random lengths around the run and copy thresholds.
std::string Runs(std::mt19937& random, std::size_t size) {
  // Pieces are 1 to 40 bytes of one of three letters. Neighbours may draw the same letter and
  // join, so a run can be longer than 40.
  std::string text;
  while (text.size() < size) text.append(1 + random() % 40, static_cast<char>('a' + random() % 3));
  text.resize(size);
  return text;
}

TEST(BlockCodec, RoundTripsRandomData) {
  // The C++ standard fixes the sequence mt19937 gives for a seed, so a failure repeats with the
  // same data. Adding or moving a draw changes everything generated after it.
  std::mt19937 random(20240131);
  TBlockCompressor compressor;
  TBlockDecompressor decompressor;
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 15, 16, 17, 18, 19, 100, 4095, 4096, 4097, 10240};
  for (auto* make : {&TextLike, &Noise, &Runs}) {
    for (const std::size_t size : sizes) {
      const std::string data = make(random, size);
      const std::vector<char> input(data.begin(), data.end());
      const std::string block(compressor.Compress(Exact(input)));
      ASSERT_FALSE(block.empty());
      // Storing costs one byte for the mark, so no block may be larger than its input plus one.
      EXPECT_LE(block.size(), size + 1);
      const std::vector<char> stored(block.begin(), block.end());
      // The limit is the exact size of the data, so a limit check that is off by one would raise
      // here.
      EXPECT_EQ(std::string(decompressor.Decompress(Exact(stored), size)), data) << size;
    }
  }
  for (int i = 0; i < 200; ++i) {
    const std::size_t size = random() % 10241;
    const std::string data = i % 2 ? TextLike(random, size) : Runs(random, size);
    EXPECT_EQ(DecompressBlock(CompressBlock(data), 10240), data) << size;
  }
}

TEST(BlockCodec, TextCompressesAndNoiseIsStored) {
  std::mt19937 random(7);
  const std::string text = CompressBlock(TextLike(random, 10240));
  EXPECT_EQ(static_cast<uint8_t>(text[0]), 0x40);
  EXPECT_LT(text.size(), 10240u / 2);
  const std::string noise = CompressBlock(Noise(random, 10240));
  EXPECT_EQ(static_cast<uint8_t>(noise[0]), 0x80);
  // The mark and 10240 stored bytes.
  EXPECT_EQ(noise.size(), 10241u);
}

TEST(BlockCodec, InputsBeyondSixteenBitPositionsRoundTrip) {
  std::mt19937 random(99);
  // 200000 is past 65535, so a position kept in 16 bits would wrap around about three times.
  const std::string data = TextLike(random, 200000);
  EXPECT_EQ(DecompressBlock(CompressBlock(data), data.size()), data);
}

TEST(BlockCodec, RandomBlocksNeverDecodeOutOfBounds) {
  // Any outcome but a memory fault is fine: data or EBlockCodecError.
  std::mt19937 random(5);
  TBlockDecompressor decompressor;
  for (int i = 0; i < 2000; ++i) {
    const std::string bytes = Noise(random, 1 + random() % 64);
    const std::vector<char> block(bytes.begin(), bytes.end());
    try {
      // Only EBlockCodecError is caught below; an exception of another type leaves the loop and
      // fails the test.
      EXPECT_LE(decompressor.Decompress(Exact(block), 512).size(), 512u);
    } catch (const EBlockCodecError&) {
    }
  }
}

}  // namespace
}  // namespace qel
