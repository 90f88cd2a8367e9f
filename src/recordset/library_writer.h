// Writes interface library files in the layout the repository reads: the 8-byte file
// header, each interface's header and body data (in compressed or stored blocks from
// format version 13, plain before), and the index at the end. The current format
// version 37 is the default; older versions can be written too, so that libraries of
// every version the reader accepts can be made. A split library writes its index into
// the library file and each object's interface data into the part file named by the
// library, ".", the object and ".qelo" beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "recordset/intf_header.h"
#include "recordset/library_header.h"

namespace qel {

// One interface as the writer stores it. The header's counts describe the body.
struct TQELLibraryEntry {
  TQELIntfHeader header;
  uint8_t extension_kind = 0;
  std::string extension_target;
  // The body data (groups, then definitions) as it is stored, before block framing.
  std::string body;
};

class TQELLibraryWriter {
 public:
  explicit TQELLibraryWriter(int format_version = TQELLibraryHeader::kCurrentFormatVersion);

  int FormatVersion() const { return format_version_; }
  // From format version 13: compressed blocks (the default) or stored blocks only.
  void SetCompressed(bool compressed) { compressed_ = compressed; }
  void SetSplit(bool split) { split_ = split; }

  // A new interface "object.method", appended to the index in this order.
  TQELLibraryEntry& AddInterface(const std::string& object_name, const std::string& method_name);
  std::vector<TQELLibraryEntry>& Entries() { return entries_; }

  // The file of a single-file library.
  std::string SaveToString() const;
  // Writes the library file at the path; a split library also writes its part files
  // beside it. Raises TQELInterfaceError for names or texts that do not fit the format.
  void SaveToFile(const std::string& path) const;

 private:
  struct Part;
  void WriteInterfaceData(TStream& out, const TQELLibraryEntry& entry) const;
  std::string BuildLibrary(std::vector<Part>* parts) const;

  int format_version_;
  bool compressed_ = true;
  bool split_ = false;
  std::vector<TQELLibraryEntry> entries_;
};

}  // namespace qel
