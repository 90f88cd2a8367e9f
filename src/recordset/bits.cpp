/*
 * Sizes, fills and streams the null bitmap, whose storage is always used in whole 4-byte steps.
 */
#include "recordset/bits.h"

#include <cstring>

namespace qel {

namespace {

// 33 bits give (33 + 31) / 32 = 2 steps, so 8 bytes; 0 bits give 0.
int32_t StepBytes(int32_t bits) {
  return (bits + 31) / 32 * 4;
}

}  // namespace

void TBits::RaiseOutOfBounds() {
  throw EBitsError("Bit index out of bounds");
}

void TBits::SetSize(int32_t bits) {
  if (bits < 0 || bits > kMaxBits) RaiseOutOfBounds();
  const int32_t bytes = StepBytes(bits);
  if (bytes > byte_count_) {
    std::memset(bytes_.data() + byte_count_, 0xFF, static_cast<size_t>(bytes - byte_count_));
  }
  // Bits between the old size and the end of its last step come into use set, too.
  for (int32_t i = size_; i < bits && i < byte_count_ * 8; ++i) {
    bytes_[static_cast<uint32_t>(i) >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
  size_ = bits;
  byte_count_ = bytes;
}

void TBits::Grow(int32_t index) {
  if (index < 0 || index >= kMaxBits) RaiseOutOfBounds();
  SetSize(index + 1);
}

void TBits::SetAll(bool value) {
  std::memset(bytes_.data(), value ? 0xFF : 0x00, static_cast<size_t>(byte_count_));
}

void TBits::AppendTo(std::string& out) const {
  // The count is at most 252, so it fits in one byte.
  out.push_back(static_cast<char>(byte_count_));
  out.append(reinterpret_cast<const char*>(bytes_.data()), static_cast<size_t>(byte_count_));
}

void TBits::Assign(const char* bytes, int32_t count) {
  std::memcpy(bytes_.data(), bytes, static_cast<size_t>(count));
  byte_count_ = count;
  size_ = count / 4 * 32;
}

}  // namespace qel
