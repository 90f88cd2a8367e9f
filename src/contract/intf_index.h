// The index at the end of an interface library file: one entry per interface with its
// name, marks and the offset of its header. The last 4 bytes of the file are an int32,
// the offset where the entries start; the entries run from there to those 4 bytes.
//
// Index V1 (format versions below 36), 68-byte entries:
//   0 1 name length | 1 58 name | 59 1 deletion mark | 60 1 contract type | 61 3 reserved
//   64 4 int32 header offset
// Index V2 (from 36), 139-byte entries without padding:
//   0 1 name length | 1 127 name | 128 1 extension kind | 129 1 deletion mark
//   130 1 contract type | 131 4 int32 header offset
//   135 2 string-table index of the extension target, 0xFFFF none | 137 2 version
// and before them the string table: K entries of 256 bytes (a length byte and up to 255
// characters), then an int32 with the offset where the table starts; the index entries
// follow that int32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "contract/library_header.h"

namespace qel {

struct TQELIntfIndexEntry {
  std::string name;  // "object.method"
  uint8_t extension_kind = 0;
  bool deleted = false;
  uint8_t contract_type = 0;
  int32_t header_offset = 0;
  std::string extension_target;
  uint16_t version = 0xFFFF;  // V1 entries carry none
};

class TQELIntfIndex {
 public:
  static constexpr int kFirstV2Version = 36;
  static constexpr std::size_t kV1EntrySize = 68;
  static constexpr std::size_t kV2EntrySize = 139;
  static constexpr std::size_t kStringEntrySize = 256;
  static constexpr std::size_t kV1NameSize = 58;
  static constexpr std::size_t kV2NameSize = 127;
  static constexpr uint16_t kNoString = 0xFFFF;

  // Reads the file header and the index of a whole library file. Offsets, counts and
  // lengths are checked against the stream's size (corrupt-library error); a string
  // index beyond the string table raises the library assertion.
  void Read(TStream& file);

  // Appends the index of these entries at the stream's position, which is taken as their
  // file offset: for V2 the string table of the distinct extension targets and its
  // offset, then the entries and the offset where they start. Raises TQELInterfaceError
  // for a name or target that does not fit.
  static void Write(TStream& file, const std::vector<TQELIntfIndexEntry>& entries,
                    int format_version);

  static int IndexKindOf(int format_version) { return format_version < kFirstV2Version ? 1 : 2; }

  const TQELLibraryHeader& Header() const { return header_; }
  int FormatVersion() const { return header_.format_version; }
  bool Split() const { return header_.split; }
  int IndexKind() const { return IndexKindOf(header_.format_version); }
  const std::vector<TQELIntfIndexEntry>& Entries() const { return entries_; }
  const std::vector<std::string>& Strings() const { return strings_; }

 private:
  void ReadV1(TStream& file, int64_t start, int64_t end);
  void ReadV2(TStream& file, int64_t start, int64_t end);
  void ReadStringTable(TStream& file, int64_t start, int64_t end);

  TQELLibraryHeader header_;
  std::vector<TQELIntfIndexEntry> entries_;
  std::vector<std::string> strings_;
};

}  // namespace qel
