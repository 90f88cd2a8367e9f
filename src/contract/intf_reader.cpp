/*
 * Parses an interface's header and opens its body through one path that hides whether the data is
 * compressed. The header comes first, because the body's offset is known only once the header has
 * been read.
 */
#include "contract/intf_reader.h"

#include "contract/library_errors.h"
#include "contract/library_stream.h"

namespace qel {

TQELIntfReader::TQELIntfReader(int format_version, bool with_command_text)
    : format_version_(format_version), with_command_text_(with_command_text) {}

TStream& TQELIntfReader::Open(TStream& file, int64_t offset) {
  if (offset < 0 || offset > file.Size()) RaiseCorruptLibrary();
  file.SetPosition(offset);
  if (!Compressed()) return file;
  const std::string& data = blocks_.Read(file);
  data_.Clear();
  data_.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  data_.SetPosition(0);
  return data_;
}

TQELIntfHeader TQELIntfReader::ReadHeader(TStream& file, int64_t offset, int64_t& body_offset) {
  TStream& data = Open(file, offset);
  TQELLibraryStream in(data, format_version_);
  TQELIntfHeader header = TQELIntfHeader::Read(in, with_command_text_);
  // In both storage forms the file now stands just behind the header: the block reader stops after
  // the ending zero length, and parsing in place moves the file itself.
  body_offset = file.Position();
  return header;
}

TStream& TQELIntfReader::OpenBody(TStream& file, int64_t body_offset) {
  return Open(file, body_offset);
}

}  // namespace qel
