// Reads the compressed storage of interface library files (format version 13 and later):
// an interface's header data, and then its body data, are each a sequence of blocks. A
// block is a uint16 length L and L bytes in the block codec's form (first byte 0x80:
// stored); L = 0 ends the sequence. What the blocks decompress to, concatenated, is the
// data.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/block_codec.h"
#include "foundation/byte_stream.h"

namespace qel {

class TQELLibraryBlockReader {
 public:
  // The most one block may decompress to; an item that would write beyond raises the
  // library assertion.
  static constexpr std::size_t kMaxBlockOutput = 65535;
  // The most one sequence may decompress to. No header or body comes near it; a damaged
  // file that claims more is refused before it can exhaust memory.
  static constexpr std::size_t kMaxSequenceOutput = 64 * 1024 * 1024;

  // Reads one sequence from the stream's position, leaving the stream just after its
  // ending zero length, and answers the data (valid until the next call). A truncated
  // or malformed block raises the corrupt-library error.
  const std::string& Read(TStream& file);

 private:
  TBlockDecompressor decompressor_;
  std::string block_;
  std::string data_;
};

}  // namespace qel
