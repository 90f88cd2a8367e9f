#include "contract/library_block_reader.h"

#include "contract/library_errors.h"
#include "contract/library_header.h"
#include "contract/library_stream.h"

namespace qel {

namespace {

// The codec reports every fault with one class; an output beyond the block's limit is the
// format's assertion, anything else is damage.
[[noreturn]] void RaiseBlockError(const EBlockCodecError& error) {
  if (error.Message().find("decodes to more than") != std::string::npos) RaiseLibraryAssertion();
  RaiseCorruptLibrary();
}

}  // namespace

const std::string& TQELLibraryBlockReader::Read(TStream& file) {
  TQELLibraryStream in(file, TQELLibraryHeader::kCurrentFormatVersion);
  data_.clear();
  for (;;) {
    const uint16_t length = in.ReadWord();
    if (length == 0) break;
    if (length > file.Size() - file.Position()) RaiseCorruptLibrary();
    block_.resize(length);
    if (file.Read(block_.data(), length) != length) RaiseCorruptLibrary();
    try {
      const std::string_view data = decompressor_.Decompress(block_, kMaxBlockOutput);
      if (data.size() > kMaxSequenceOutput - data_.size()) RaiseCorruptLibrary();
      data_.append(data);
    } catch (const EBlockCodecError& error) {
      RaiseBlockError(error);
    }
  }
  return data_;
}

}  // namespace qel
