// The null bitmap of a recordset row: bit i set means field i is null. It lives inline
// (no allocation per row) because its stream form limits it anyway: one byte holds the
// byte count, and the count grows in steps of 4 bytes, so at most 252 bytes (2016 bits).
//
// Stream form: byte count b (1 byte, a multiple of 4), then b bytes, least significant
// bit first within each byte. Bits past the size inside the last 4-byte step are set.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EBitsError, Exception);

class TBits {
 public:
  static constexpr int32_t kMaxBytes = 252;
  static constexpr int32_t kMaxBits = kMaxBytes * 8;

  TBits() { bytes_.fill(0xFF); }

  int32_t Size() const { return size_; }
  // Grows or shrinks; bits that come into use are set. Raises EBitsError "Bit index out of
  // bounds" outside 0 .. kMaxBits.
  void SetSize(int32_t bits);
  // Bytes of the stream form after the count: the size rounded up to 4-byte steps.
  int32_t ByteCount() const { return byte_count_; }

  // Raise EBitsError "Bit index out of bounds" outside 0 .. Size() - 1.
  bool Get(int32_t index) const {
    if (index < 0 || index >= size_) RaiseOutOfBounds();
    return (bytes_[static_cast<uint32_t>(index) >> 3] >> (index & 7)) & 1;
  }
  // Grows the bitmap first when the index is past its end.
  void Set(int32_t index, bool value) {
    if (index < 0 || index >= size_) Grow(index);
    const uint8_t mask = static_cast<uint8_t>(1u << (index & 7));
    uint8_t& byte = bytes_[static_cast<uint32_t>(index) >> 3];
    byte = value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
  }
  // Sets or clears every bit of the stream form, spare bits included.
  void SetAll(bool value);

  // Appends the stream form: the count byte and the bytes.
  void AppendTo(std::string& out) const;
  // Takes the bytes after a count byte that the caller has checked: a multiple of 4, at
  // most kMaxBytes. The size becomes count / 4 * 32 bits.
  void Assign(const char* bytes, int32_t count);
  const uint8_t* Data() const { return bytes_.data(); }

 private:
  [[noreturn]] static void RaiseOutOfBounds();
  void Grow(int32_t index);

  std::array<uint8_t, kMaxBytes> bytes_;
  int32_t size_ = 0;
  int32_t byte_count_ = 0;
};

}  // namespace qel
