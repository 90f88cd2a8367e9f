// The 8 bytes that open an interface library file (and each part file of a split
// library):
//   0  6  tag text, "VOX37" and one byte that is not interpreted; a first byte "S" marks
//         a split library, whose interface data lives in one part file per object
//   3  2  (inside the tag) the format version as two decimal digits; an "S" in the first
//         digit counts as "0"
//   6  2  number of interfaces, unsigned
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

struct TQELLibraryHeader {
  static constexpr std::size_t kSize = 8;
  static constexpr int kCurrentFormatVersion = 37;

  int format_version = kCurrentFormatVersion;
  bool split = false;
  uint16_t interface_count = 0;

  // Raises the corrupt-library error when the bytes are short or the version is no number.
  static TQELLibraryHeader Parse(std::string_view bytes);
  // "VOXnn" (or "SOXnn"), a zero byte and the count. Versions run from 0 to 99.
  std::string Format() const;
};

}  // namespace qel
