// Writes data in the block framing of interface library files: blocks of a uint16 length
// and the block codec's form, ended by a zero length. Each block holds at most 65534 data
// bytes, so that even its stored form (0x80 and the data) fits the length.
#pragma once

#include <cstddef>
#include <string_view>

#include "foundation/block_codec.h"
#include "foundation/byte_stream.h"

namespace qel {

class TQELLibraryBlockWriter {
 public:
  static constexpr std::size_t kMaxBlockData = 65534;

  // compressed: each block compressed by the codec (which stores it when compressing
  // does not pay); otherwise every block is stored.
  explicit TQELLibraryBlockWriter(bool compressed = true) : compressed_(compressed) {}

  // Writes the data as one sequence (no data: the ending zero alone).
  void Write(TStream& file, std::string_view data);

 private:
  bool compressed_;
  TBlockCompressor compressor_;
};

}  // namespace qel
