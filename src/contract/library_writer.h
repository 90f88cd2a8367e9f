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
#include "contract/intf_header.h"
#include "contract/library_header.h"
#include "recordset/symbol_defs.h"

namespace qel {

// One interface as the writer stores it: its header, and its body given either as the
// fields and parameters (with their groups), or as raw body data.
struct TQELLibraryEntry {
  TQELLibraryEntry()
      : fields(TQELCustomSymbolDefs::kFieldKind), params(TQELCustomSymbolDefs::kParamKind) {}

  TQELIntfHeader header;
  uint8_t extension_kind = 0;
  std::string extension_target;
  // Written in the definition layout of format version 37, which only that version
  // stores; the header's counts are taken from them.
  TQELSymbolDefs fields;
  TQELSymbolDefs params;
  // When not empty: the body data (groups, then definitions) as it is stored, before
  // block framing, described by the header's counts; the sets are not written.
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
  std::size_t Count() const { return entries_.size(); }
  TQELLibraryEntry& Entry(std::size_t index) { return *entries_.at(index); }

  // The file of a single-file library.
  std::string SaveToString() const;
  // Writes the library file at the path; a split library also writes its part files
  // beside it. Raises TQELInterfaceError for names or texts that do not fit the format.
  void SaveToFile(const std::string& path) const;

 private:
  struct Part;
  void WriteInterfaceData(TStream& out, const TQELLibraryEntry& entry) const;
  std::string EncodeBody(const TQELLibraryEntry& entry, TQELIntfHeader& h) const;
  std::string BuildLibrary(std::vector<Part>* parts) const;

  int format_version_;
  bool compressed_ = true;
  bool split_ = false;
  std::vector<std::unique_ptr<TQELLibraryEntry>> entries_;
};

}  // namespace qel
