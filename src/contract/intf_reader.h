// Reads one interface's header, and later its body data, from a library file (or a split
// library's part file) at the offsets the index gives. From format version 13 the data
// is stored in block sequences and decompressed here; before, it is read in place.
// Keeps its decompression buffers from interface to interface.
#pragma once

#include <cstdint>

#include "foundation/byte_stream.h"
#include "contract/intf_header.h"
#include "contract/library_block_reader.h"

namespace qel {

class TQELIntfReader {
 public:
  static constexpr int kFirstCompressedVersion = 13;

  TQELIntfReader(int format_version, bool with_command_text);

  int FormatVersion() const { return format_version_; }

  // Parses the header at the offset and answers it, with the file offset where the body
  // starts in body_offset. Raises the corrupt-library error for an offset outside the
  // file or damaged data.
  TQELIntfHeader ReadHeader(TStream& file, int64_t offset, int64_t& body_offset);
  // The stream the body is to be parsed from, positioned at its start: the decompressed
  // data, or the file itself at the offset. Valid until the next call.
  TStream& OpenBody(TStream& file, int64_t body_offset);

 private:
  bool Compressed() const { return format_version_ >= kFirstCompressedVersion; }
  TStream& Open(TStream& file, int64_t offset);

  int format_version_;
  bool with_command_text_;
  TQELLibraryBlockReader blocks_;
  TMemoryStream data_;
};

}  // namespace qel
