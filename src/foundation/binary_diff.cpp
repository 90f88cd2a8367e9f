/*
 * Applies a diff to an old file block by block, holding at most one block of each kind of data in
 * memory. ApplyBinaryDiff pulls fields through a DiffReader, which checks lengths and counts bytes
 * for the progress callback, and RebuildDelta merges old and literal bytes for delta blocks. A
 * block reaches the output only after its CRC matches, so a failure leaves whole earlier blocks
 * behind. Both inputs are read strictly forward.
 */
#include "foundation/binary_diff.h"

#include <cstring>
#include <memory>

#include "foundation/crc32.h"
#include "foundation/little_endian.h"

namespace qel {
namespace {

constexpr int32_t kCopyEntrySize = 10;

[[noreturn]] void RaiseCRCError() {
  throw Exception("CRC Error");
}

// Every read of the diff goes through Bytes, which keeps the count that Report hands over and
// resets.
class DiffReader {
 public:
  DiffReader(TStream& diff, const TDiffProgress& progress) : diff_(diff), progress_(progress) {}

  int32_t Int32() {
    uint8_t bytes[4];
    Bytes(bytes, 4);
    return LoadInt32(bytes);
  }
  uint32_t Crc() { return static_cast<uint32_t>(Int32()); }
  uint8_t Byte() {
    uint8_t value = 0;
    Bytes(&value, 1);
    return value;
  }
  void Bytes(void* to, int32_t count) {
    diff_.ReadBuffer(to, count);
    unreported_ += count;
  }
  // A length field of the diff: within 0 and one buffer.
  int32_t Length() {
    const int32_t value = Int32();
    if (value < 0 || value > kDiffBufferSize) RaiseCRCError();
    return value;
  }
  void Report() {
    if (progress_) progress_(unreported_);
    unreported_ = 0;
  }

 private:
  TStream& diff_;
  const TDiffProgress& progress_;
  int64_t unreported_ = 0;
};

// Four blocks, allocated once per diff and left unset: only bytes read or copied are used.
struct Buffers {
  struct Block {
    // Skips zeroing the block; the four together take 8 MiB for each diff applied.
    std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(kDiffBufferSize);
    uint8_t* data() const { return bytes.get(); }
  };
  Block old_bytes, literal, rebuilt, table;
};

// Rebuilds one delta block into buffers.rebuilt and answers its length. Positions are
// counted from 1, as the diff names them; every copy is checked against its buffer.
int32_t RebuildDelta(DiffReader& reader, Buffers& buffers, int32_t old_length,
                     int32_t literal_length, int32_t table_length) {
  const uint8_t* table = buffers.table.data();
  // 64-bit positions keep the sums below from overflowing, whatever int32 values the table names.
  int64_t output = 1;
  int64_t literal = 1;
  // A tail shorter than one entry is ignored: a table of 25 bytes holds two entries.
  for (int32_t at = 0; at + kCopyEntrySize <= table_length; at += kCopyEntrySize) {
    // Nothing is read inside this loop, so the first entry reports the block's bytes and later
    // ones report 0.
    reader.Report();
    const int64_t length = uint16_t(table[at] | table[at + 1] << 8);
    const int64_t source = LoadInt32(table + at + 2);
    const int64_t target = LoadInt32(table + at + 6);
    // New bytes fill the gap up to the target. With literal XY, old bytes abcdef and an entry of
    // length 3, source 2, target 3, the gap is 2: XY is copied, then bcd, and the result is XYbcd
    // with length 5. Literals after the last copy are not appended by themselves; an entry of
    // length 0 with its target past them brings them in.
    if (target > output) {
      const int64_t gap = target - output;
      if (output - 1 + gap > kDiffBufferSize || literal - 1 + gap > literal_length)
        RaiseCRCError();
      std::memcpy(buffers.rebuilt.data() + output - 1, buffers.literal.data() + literal - 1,
                  static_cast<std::size_t>(gap));
      output += gap;
      literal += gap;
    }
    if (source < 1 || source - 1 + length > old_length ||
        output - 1 + length > kDiffBufferSize)
      RaiseCRCError();
    std::memcpy(buffers.rebuilt.data() + output - 1, buffers.old_bytes.data() + source - 1,
                static_cast<std::size_t>(length));
    output += length;
  }
  return static_cast<int32_t>(output - 1);
}

}  // namespace

void ApplyBinaryDiff(TStream& diff, TStream& old_file, TStream& output,
                     const TDiffProgress& progress) {
  const auto buffers = std::make_unique<Buffers>();
  DiffReader reader(diff, progress);
  for (;;) {
    const int32_t old_length = reader.Length();
    // An old file shorter than the diff expects cannot be the one it was made from.
    if (old_file.Read(buffers->old_bytes.data(), old_length) != old_length) RaiseCRCError();
    const uint8_t kind = reader.Byte();
    // The old bytes read above are not used by a literal block; reading them moves the old file
    // past the part being replaced.
    if (kind == 0) {
      const int32_t length = reader.Length();
      if (length == 0) return;
      const uint32_t crc = reader.Crc();
      reader.Bytes(buffers->literal.data(), length);
      reader.Report();
      if (crc32(buffers->literal.data(), length) != crc) RaiseCRCError();
      output.WriteBuffer(buffers->literal.data(), length);
    } else if (kind == 1) {
      const uint32_t output_crc = reader.Crc();
      const uint32_t old_crc = reader.Crc();
      // Checked before rebuilding, so a wrong old file is caught before any of its bytes are
      // copied.
      if (crc32(buffers->old_bytes.data(), old_length) != old_crc) RaiseCRCError();
      const int32_t literal_length = reader.Length();
      const int32_t table_length = reader.Length();
      reader.Bytes(buffers->literal.data(), literal_length);
      reader.Bytes(buffers->table.data(), table_length);
      const int32_t rebuilt =
          RebuildDelta(reader, *buffers, old_length, literal_length, table_length);
      if (crc32(buffers->rebuilt.data(), rebuilt) != output_crc) RaiseCRCError();
      output.WriteBuffer(buffers->rebuilt.data(), rebuilt);
    } else {
      RaiseCRCError();
    }
  }
}

}  // namespace qel
