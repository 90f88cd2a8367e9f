// The LZRW1-type block codec with run items that compresses the chunks of the package
// protocol and the header and body blocks of interface library files. Each of those
// formats frames the blocks itself; this unit knows only the content of one block.
//
// A block is never empty. First byte 0x80: stored, the rest is the data unchanged. Any
// other first byte (the compressor writes 0x40): compressed, then a 16-bit control word
// stored high byte first whose bits, most significant first, describe the next 16 items;
// a new control word stands before every 17th item. Bit 0: one literal byte. Bit 1: two
// bytes x y, a copy of (y & 0x0F) + 3 bytes from (x << 4 | y >> 4) bytes back in the
// output, or, when that offset is 0, a run item 0 h l v: the byte v repeated
// (h << 8 | l) + 16 times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EBlockCodecError, Exception);

// Keeps its hash table and output buffer from block to block.
class TBlockCompressor {
 public:
  // The block for the input: compressed, or stored when compressing would make it
  // longer. The view stays valid until the next call.
  std::string_view Compress(std::string_view input);

 private:
  std::vector<uint32_t> table_;
  std::string output_;
};

// Reuses its output buffer from block to block.
class TBlockDecompressor {
 public:
  // The data of one block, at most max_output bytes. A block that is malformed (a
  // truncated item, a copy from before the start of the output) or that would decode
  // to more than max_output bytes raises EBlockCodecError. The view stays valid until
  // the next call.
  std::string_view Decompress(std::string_view block, std::size_t max_output);

 private:
  std::string output_;
};

std::string CompressBlock(std::string_view input);
std::string DecompressBlock(std::string_view block, std::size_t max_output);

}  // namespace qel
