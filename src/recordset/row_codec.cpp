/*
 * Turns a stored row into per-field buffers, and buffers back into row bytes. DecodeRow checks the
 * row's range, then moves one RowInput through the bitmap and the fields in order, so each field
 * starts where the previous one ended. Writing goes field by field: AppendFieldBytes and
 * FieldByteCount switch on the same kinds and must stay in step, and neither writes the bitmap.
 */
#include "recordset/row_codec.h"

#include "foundation/little_endian.h"
#include "recordset/short_text_limit.h"
#include <algorithm>
#include <bit>
#include <cstring>

namespace qel {

namespace {

// Bytes of a row read at once; blobs larger than what is left are read on their own.
constexpr int64_t kChunk = 16384;

// Reads a row through a window over the data stream: each request is checked against the
// row's end, and small items come out of one read of the stream.
class RowInput {
 public:
  RowInput(TStream& data, int64_t offset, int64_t length, std::string& scratch)
      : data_(data), offset_(offset), length_(length), scratch_(scratch) {}

  int64_t Position() const { return offset_ + pos_; }

  // n bytes of the row, or nullptr when the row ends first.
  const char* Take(int64_t n) {
    // Comparing with the remainder, not adding to pos_, keeps a huge n from overflowing.
    if (n < 0 || n > length_ - pos_) return nullptr;
    if (pos_ < window_start_ || pos_ + n > window_start_ + window_length_) {
      // Reads ahead within the row: 4 bytes wanted with 100 left reads 100; 20000 wanted with
      // 50000 left reads just 20000. A refill overwrites scratch_, so a pointer from an earlier
      // Take is dead after it.
      if (!Fill(std::max(n, std::min(kChunk, length_ - pos_)))) return nullptr;
    }
    const char* bytes = scratch_.data() + (pos_ - window_start_);
    pos_ += n;
    return bytes;
  }

  bool TakeInto(int64_t n, std::string& out) {
    if (n < 0 || n > length_ - pos_) return false;
    if (pos_ >= window_start_ && pos_ + n <= window_start_ + window_length_) {
      out.assign(Take(n), static_cast<size_t>(n));
      return true;
    }
    // Goes straight into out and leaves the window as it was; pos_ then lies past it, so the next
    // non-empty Take refills.
    out.resize(static_cast<size_t>(n));
    data_.Seek(offset_ + pos_, SeekOrigin::kBeginning);
    if (data_.Read(out.data(), n) != n) return false;
    pos_ += n;
    return true;
  }

  bool Skip(int64_t n) {
    if (n < 0 || n > length_ - pos_) return false;
    pos_ += n;
    return true;
  }

 private:
  bool Fill(int64_t n) {
    if (static_cast<int64_t>(scratch_.size()) < n) scratch_.resize(static_cast<size_t>(n));
    data_.Seek(offset_ + pos_, SeekOrigin::kBeginning);
    if (data_.Read(scratch_.data(), n) != n) return false;
    window_start_ = pos_;
    window_length_ = n;
    return true;
  }

  TStream& data_;
  int64_t offset_;
  int64_t length_;
  std::string& scratch_;
  int64_t pos_ = 0;
  int64_t window_start_ = 0;
  int64_t window_length_ = 0;
};

bool ReadLength(RowInput& input, int32_t& length) {
  const char* bytes = input.Take(4);
  if (!bytes) return false;
  length = ReadInt32(bytes);
  return length >= 0;
}

bool DecodeField(RowInput& input, const TFieldInfo& field, bool load_blobs, TRowBuffers& row,
                 size_t index) {
  std::string& buffer = row.buffers[index];
  int32_t length = 0;
  switch (field.kind) {
    case TFieldKind::kShortText: {
      if (!ReadLength(input, length) || length > kShortTextLimit) return false;
      const char* text = input.Take(length);
      if (!text) return false;
      buffer.assign(text, static_cast<size_t>(length));
      buffer.push_back('\0');
      return true;
    }
    case TFieldKind::kBlob:
      // Taken before ReadLength moves the position, so it points at the length prefix, not at the
      // blob's bytes.
      row.blob_positions[index] = input.Position();
      if (!ReadLength(input, length)) return false;
      if (load_blobs) return input.TakeInto(length, buffer);
      buffer.clear();
      return input.Skip(length);
    default: {
      const int32_t width = field.FixedWidth();
      const char* bytes = input.Take(width);
      if (!bytes) return false;
      buffer.assign(bytes, static_cast<size_t>(width));
      return true;
    }
  }
}

}  // namespace

int32_t ReadInt32(const char* bytes) { return LoadInt32(bytes); }

void AppendDouble(std::string& out, double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  char bytes[8];
  // Shifting writes the lowest byte first on any host: 1.0 has the bits 0x3FF0000000000000 and
  // becomes six zero bytes, F0, 3F.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(bits >> (8 * i));
  out.append(bytes, 8);
}

double ReadDouble(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | b[i];
  return std::bit_cast<double>(bits);
}

bool DecodeRow(TStream& data, int64_t data_size, int64_t offset, int64_t length,
               const std::vector<TFieldInfo>& fields, bool load_blobs, TRowBuffers& row,
               std::string& scratch) {
  // The offset is tested against data_size first, so the subtraction can't go negative, and no sum
  // is formed that could overflow.
  if (offset < 0 || length < 1 || offset > data_size || length > data_size - offset) return false;
  RowInput input(data, offset, length, scratch);
  const char* count_byte = input.Take(1);
  if (!count_byte) return false;
  // Through unsigned char, since a plain char may be signed and would turn 0x80 into -128.
  const int32_t count = static_cast<unsigned char>(*count_byte);
  const auto field_count = static_cast<int32_t>(fields.size());
  // With 33 fields a count of 4 covers 32 bits and is refused; 8 passes.
  if (count % 4 != 0 || count * 8 < field_count) return false;
  const char* bitmap = input.Take(count);
  if (!bitmap) return false;
  row.nulls.Assign(bitmap, count);
  for (size_t i = 0; i < fields.size(); ++i) {
    // Buffers and positions are indexed without being resized, so the caller must have sized both
    // to the field count.
    row.blob_positions[i] = -1;
    if (row.nulls.Get(static_cast<int32_t>(i))) {
      // A null field has no bytes in the row, so the input stays where it is.
      if (fields[i].kind == TFieldKind::kBlob) row.buffers[i].clear();
      continue;
    }
    if (!DecodeField(input, fields[i], load_blobs, row, i)) return false;
  }
  return true;
}

void AppendFieldBytes(const TFieldInfo& field, const std::string& buffer, std::string& out) {
  switch (field.kind) {
    case TFieldKind::kShortText: {
      // Without a zero byte find gives the largest size_t, which min cuts to the buffer's size.
      const size_t end = std::min(buffer.find('\0'), buffer.size());
      AppendInt32(out, static_cast<int32_t>(end));
      out.append(buffer, 0, end);
      return;
    }
    case TFieldKind::kBlob:
      AppendInt32(out, static_cast<int32_t>(buffer.size()));
      out += buffer;
      return;
    default: {
      const auto width = static_cast<size_t>(field.FixedWidth());
      out.append(buffer, 0, std::min(width, buffer.size()));
      if (buffer.size() < width) out.append(width - buffer.size(), '\0');
    }
  }
}

int64_t FieldByteCount(const TFieldInfo& field, const std::string& buffer) {
  switch (field.kind) {
    case TFieldKind::kShortText:
      // The 4 is the length prefix: "ab" with its closing zero byte counts 6.
      return 4 + static_cast<int64_t>(std::min(buffer.find('\0'), buffer.size()));
    case TFieldKind::kBlob:
      return 4 + static_cast<int64_t>(buffer.size());
    default:
      return field.FixedWidth();
  }
}

}  // namespace qel
