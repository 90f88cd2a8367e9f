/*
 * Packs a block into literals, copies of earlier bytes and runs of one byte, and unpacks it again.
 * The first byte marks the block as stored or compressed; in a compressed block a 16-bit control
 * word precedes each group of up to 16 items, its highest bit describing the first. Compress
 * chooses the items and ItemWriter lays them out, falling back to a stored block when packing does
 * not pay. Both classes return a view into their own output buffer, which their next call
 * overwrites.
 */
#include "foundation/block_codec.h"

#include <algorithm>
#include <cstring>

namespace qel {
namespace {

constexpr uint8_t kStoredMark = 0x80;
constexpr uint8_t kCompressedMark = 0x40;
constexpr std::size_t kHeader = 3;  // mark and first control word
constexpr std::size_t kItemsPerWord = 16;
constexpr std::size_t kMinRun = 16;
// Keeps count - 16 within 12 bits (at most 4079, 0x0FEF), so the upper four bits of a run's second
// byte stay zero, which the decoder relies on to recognise a run.
constexpr std::size_t kMaxRun = 4095;
constexpr std::size_t kMinCopy = 3;
constexpr std::size_t kMaxCopy = 18;
// Copy offsets must fit 12 bits, so they stay below this.
constexpr std::size_t kWindow = 4096;
constexpr std::size_t kTableSize = 4096;
constexpr uint32_t kEmptySlot = 0xFFFFFFFF;
// The most one item can add past the point where the compressor stops: a control word
// and a run item.
constexpr std::size_t kOverrun = 2 + 4;
// The most one byte of a compressed block can stand for: a 4-byte run item makes at
// most (15 << 8 | 255) + 16 bytes.
constexpr std::size_t kLongestRun = 4095 + 16;

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Needs f < d; the answer is then at least 1.
std::size_t RunLength(const uint8_t* in, std::size_t f, std::size_t d) {
  const std::size_t end = std::min(d, f + kMaxRun);
  std::size_t e = f + 1;
  while (e < end && in[e] == in[f]) ++e;
  return e - f;
}

// The match may run on past f into the bytes being matched, since the decoder copies one byte at a
// time.
std::size_t MatchLength(const uint8_t* in, std::size_t m, std::size_t f, std::size_t d) {
  const std::size_t limit = std::min(kMaxCopy, d - f);
  std::size_t j = 0;
  while (j < limit && in[m + j] == in[f + j]) ++j;
  return j;
}

// The mask yields an index below kTableSize. Different triples may share a slot; MatchLength
// compares the real bytes, so a collision only costs a missed match.
uint32_t HashOfTriple(const uint8_t* p) {
  const uint32_t key = (uint32_t{p[0]} << 8) ^ (uint32_t{p[1]} << 4) ^ p[2];
  return ((key * 40543u) >> 4) & 0xFFF;
}

// Appends items and their control words to the output buffer.
class ItemWriter {
 public:
  explicit ItemWriter(uint8_t* out) : out_(out) { out_[0] = kCompressedMark; }

  std::size_t Length() const { return length_; }

  // Must come before each item. The next word is reserved only when a seventeenth item arrives, so
  // a block ending on a full group carries no empty word.
  void BeginItem() {
    if (items_ < kItemsPerWord) return;
    StoreWord();
    word_at_ = length_;
    length_ += 2;
    items_ = 0;
  }
  void Literal(uint8_t c) {
    out_[length_++] = c;
    Flag(0);
  }
  void Copy(std::size_t offset, std::size_t length) {
    // Offset in the upper 12 bits, length - 3 in the lower four: offset 5 with length 7 gives
    // 0x0054. The offset is never 0, as that value denotes a run.
    const std::size_t w = (offset << 4) + (length - kMinCopy);
    out_[length_++] = static_cast<uint8_t>(w >> 8);
    out_[length_++] = static_cast<uint8_t>(w & 0xFF);
    Flag(1);
  }
  void Run(uint8_t c, std::size_t count) {
    const std::size_t n = count - kMinRun;
    out_[length_++] = 0;
    out_[length_++] = static_cast<uint8_t>(n >> 8);
    out_[length_++] = static_cast<uint8_t>(n & 0xFF);
    out_[length_++] = c;
    Flag(1);
  }
  void Finish() {
    // Moves the flags of a partly filled group to the top, where the decoder starts: 1, 0, 1
    // becomes 0xA000.
    flags_ = static_cast<uint16_t>(flags_ << (kItemsPerWord - items_));
    StoreWord();
  }

 private:
  void Flag(unsigned bit) {
    flags_ = static_cast<uint16_t>((flags_ << 1) | bit);
    ++items_;
  }
  void StoreWord() {
    out_[word_at_] = static_cast<uint8_t>(flags_ >> 8);
    out_[word_at_ + 1] = static_cast<uint8_t>(flags_ & 0xFF);
    flags_ = 0;
  }

  uint8_t* out_;
  std::size_t word_at_ = 1;
  std::size_t length_ = kHeader;
  std::size_t items_ = 0;
  uint16_t flags_ = 0;
};

[[noreturn]] void Corrupt(const std::string& reason) {
  throw EBlockCodecError("Corrupt compressed block: " + reason);
}

[[noreturn]] void TooLarge(std::size_t max_output) {
  Corrupt("it decodes to more than " + std::to_string(max_output) + " bytes");
}

}  // namespace

std::string_view TBlockCompressor::Compress(std::string_view input) {
  const uint8_t* in = Bytes(input);
  const std::size_t d = input.size();
  // Clears positions left from the previous input, which would point into other data.
  table_.assign(kTableSize, kEmptySlot);
  // An item starts only while the length is at most d and adds at most kOverrun bytes, so writes
  // stay inside this size.
  output_.resize(d + kHeader + kOverrun);
  auto* out = reinterpret_cast<uint8_t*>(output_.data());
  ItemWriter writer(out);
  std::size_t f = 0;
  // Gives up as soon as the packed form is longer than the input.
  while (f < d && writer.Length() <= d) {
    writer.BeginItem();
    const std::size_t run = RunLength(in, f, d);
    if (run >= kMinRun) {
      writer.Run(in[f], run);  // runs leave the hash table alone
      f += run;
      continue;
    }
    std::size_t match = 0, offset = 0;
    if (d - f >= kMinCopy) {  // no triple to hash (and no match) nearer the end
      uint32_t& slot = table_[HashOfTriple(in + f)];
      if (slot != kEmptySlot && f - slot < kWindow) {
        offset = f - slot;
        match = MatchLength(in, slot, f, d);
      }
      // Keeps the latest position, the one nearest to later data. Only positions where an item
      // starts are entered, not those inside a copy or a run.
      slot = static_cast<uint32_t>(f);
    }
    if (match >= kMinCopy) {
      writer.Copy(offset, match);
      f += match;
    } else {
      writer.Literal(in[f]);
      f += 1;
    }
  }
  writer.Finish();
  // The result is therefore never longer than d + 1 bytes; empty input gives the stored mark
  // alone.
  if (writer.Length() <= d) return std::string_view(output_.data(), writer.Length());
  out[0] = kStoredMark;
  if (d > 0) std::memcpy(out + 1, in, d);
  return std::string_view(output_.data(), d + 1);
}

std::string_view TBlockDecompressor::Decompress(std::string_view block, std::size_t max_output) {
  if (block.empty()) Corrupt("empty block");
  const uint8_t* in = Bytes(block);
  const std::size_t size = block.size();
  if (in[0] == kStoredMark) {
    if (size - 1 > max_output) TooLarge(max_output);
    output_.assign(block.substr(1));
    return output_;
  }
  // No valid block decodes to more than this, so the buffer never needs to grow.
  const std::size_t bound = (size / 4 + 1) * kLongestRun;
  output_.resize(std::min(max_output, bound));
  const std::size_t limit = output_.size();
  auto* out = reinterpret_cast<uint8_t*>(output_.data());
  std::size_t pos = 1, n = 0;
  while (pos < size) {
    if (size - pos < 2) Corrupt("truncated control word");
    unsigned word = (unsigned{in[pos]} << 8) | in[pos + 1];
    pos += 2;
    // The item count is not stored: the end of the block ends the last group, and its unused bits
    // are ignored.
    for (std::size_t k = 0; k < kItemsPerWord && pos < size; ++k, word <<= 1) {
      if ((word & 0x8000) == 0) {
        if (n >= limit) TooLarge(max_output);
        out[n++] = in[pos++];
        continue;
      }
      if (size - pos < 2) Corrupt("truncated item");
      const std::size_t offset = (std::size_t{in[pos]} << 4) | (in[pos + 1] >> 4);
      if (offset == 0) {
        if (size - pos < 4) Corrupt("truncated run item");
        const std::size_t count = ((std::size_t{in[pos + 1]} << 8) | in[pos + 2]) + kMinRun;
        // n never exceeds limit, so this subtraction cannot wrap, whereas n + count would need its
        // own check.
        if (count > limit - n) TooLarge(max_output);
        std::memset(out + n, in[pos + 3], count);
        n += count;
        pos += 4;
        continue;
      }
      const std::size_t length = (in[pos + 1] & 0x0F) + kMinCopy;
      if (offset > n) Corrupt("copy item reaches before the start of the data");
      if (length > limit - n) TooLarge(max_output);
      // Bytes just written may serve as source: after ab, offset 2 with length 5 appends ababa. A
      // block copy such as memcpy would break this.
      for (std::size_t e = n + length; n < e; ++n) out[n] = out[n - offset];  // may overlap
      pos += 2;
    }
  }
  return std::string_view(output_.data(), n);
}

std::string CompressBlock(std::string_view input) {
  TBlockCompressor compressor;
  // Copied because the view points into the local compressor.
  return std::string(compressor.Compress(input));
}

std::string DecompressBlock(std::string_view block, std::size_t max_output) {
  TBlockDecompressor decompressor;
  return std::string(decompressor.Decompress(block, max_output));
}

}  // namespace qel
