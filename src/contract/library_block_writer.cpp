/*
 * Cuts data into chunks, brings each into the codec's form and writes it behind its length, so
 * that the block reader can join them again.
 */
#include "contract/library_block_writer.h"

#include <string>

#include "contract/library_header.h"
#include "contract/library_stream.h"

namespace qel {

void TQELLibraryBlockWriter::Write(TStream& file, std::string_view data) {
  TQELLibraryStream out(file, TQELLibraryHeader::kCurrentFormatVersion);
  std::string stored;
  // 65535 data bytes make two blocks, of 65534 and 1. No chunk is empty, so no block's length is
  // mistaken for the end.
  for (std::size_t at = 0; at < data.size(); at += kMaxBlockData) {
    const std::string_view chunk = data.substr(at, kMaxBlockData);
    std::string_view block;
    if (compressed_) {
      block = compressor_.Compress(chunk);
    } else {
      stored.assign(1, '\x80');
      stored.append(chunk);
      block = stored;
    }
    out.WriteWord(static_cast<uint16_t>(block.size()));
    file.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
  }
  out.WriteWord(0);
}

}  // namespace qel
