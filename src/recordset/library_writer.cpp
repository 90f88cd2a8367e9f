/*
 * Serialises the collected entries in the order they were added and builds the index alongside,
 * noting where each entry's data begins. BuildLibrary serves both layouts: without a parts list
 * everything goes into one buffer, with one the interface data is spread over a buffer per object.
 * SaveToFile touches the disk after all buffers are built, so an error during building leaves no
 * half-written file.
 */
#include "recordset/library_writer.h"

#include <filesystem>
#include <map>

#include "foundation/ansi_case.h"
#include "recordset/interface_error.h"
#include "recordset/intf_index.h"
#include "recordset/library_block_writer.h"
#include "recordset/library_stream.h"

namespace qel {

namespace {

constexpr int kFirstCompressedVersion = 13;

void Append(TStream& out, const std::string& bytes) {
  out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// The current position as an index offset. Offsets are signed 32-bit, so a position past INT32_MAX
// raises instead of wrapping to a negative number.
int32_t Offset(TStream& out) {
  const int64_t position = out.Position();
  if (position > INT32_MAX) throw TQELInterfaceError("Library file too large");
  return static_cast<int32_t>(position);
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  TFileStream file(path.string(), TFileStream::Mode::kCreate);
  Append(file, bytes);
}

}  // namespace

// A part file of a split library: the object it holds and its bytes.
struct TQELLibraryWriter::Part {
  std::string object_name;
  TMemoryStream data;
  uint16_t count = 0;
};

TQELLibraryWriter::TQELLibraryWriter(int format_version) : format_version_(format_version) {
  if (format_version < 0 || format_version > 99) {
    throw TQELInterfaceError("Format version out of range: " + std::to_string(format_version));
  }
}

// The returned reference points into the entries vector, and a later call may move its elements.
// Finish filling one entry before adding the next.
TQELLibraryEntry& TQELLibraryWriter::AddInterface(const std::string& object_name,
                                                  const std::string& method_name) {
  TQELLibraryEntry& entry = entries_.emplace_back();
  entry.header.object_name = object_name;
  entry.header.method_name = method_name;
  return entry;
}

void TQELLibraryWriter::WriteInterfaceData(TStream& out, const TQELLibraryEntry& entry) const {
  TMemoryStream header;
  TQELLibraryStream stream(header, format_version_);
  entry.header.Write(stream);
  // The header is serialised into a buffer of its own first, because the block writer takes whole
  // strings; header and body then go out as two separate writes, in that order.
  if (format_version_ < kFirstCompressedVersion) {
    Append(out, header.ToString());
    Append(out, entry.body);
    return;
  }
  TQELLibraryBlockWriter blocks(compressed_);
  blocks.Write(out, header.ToString());
  blocks.Write(out, entry.body);
}

std::string TQELLibraryWriter::BuildLibrary(std::vector<Part>* parts) const {
  // The file header stores the count in 16 bits: 65535 entries fit, 65536 would wrap to 0. The
  // limit also keeps the count of a part in range.
  if (entries_.size() > 0xFFFF) throw TQELInterfaceError("Too many interfaces for one library");
  TMemoryStream file;
  TQELLibraryHeader header;
  header.format_version = format_version_;
  header.split = parts != nullptr;
  header.interface_count = static_cast<uint16_t>(entries_.size());
  Append(file, header.Format());
  std::map<std::string, std::size_t> part_of;  // upper-case object -> index in parts
  std::vector<TQELIntfIndexEntry> index;
  for (const TQELLibraryEntry& entry : entries_) {
    TStream* out = &file;
    if (parts != nullptr) {
      // Objects are matched in upper case, so "Order" and "ORDER" share one part, and the first
      // spelling met names its file. The map holds indexes, as growing the vector may move the
      // parts.
      auto [it, added] = part_of.emplace(AnsiUpperCase(entry.header.object_name), parts->size());
      if (added) {
        parts->emplace_back().object_name = entry.header.object_name;
        // Space for the file header is reserved before any data, so that offsets already count
        // from the start of the finished part file. The real header needs the final count and is
        // filled in by SaveToFile.
        Append(parts->back().data, std::string(TQELLibraryHeader::kSize, '\0'));
      }
      Part& part = (*parts)[it->second];
      ++part.count;
      out = &part.data;
    }
    TQELIntfIndexEntry& e = index.emplace_back();
    e.name = entry.header.FullName();
    e.extension_kind = entry.extension_kind;
    e.deleted = entry.header.deleted;
    e.contract_type = entry.header.contract_type;
    // Must be taken before WriteInterfaceData moves the stream on. In a split library it is a
    // position in the object's part, not in the library file.
    e.header_offset = Offset(*out);
    e.extension_target = entry.extension_target;
    e.version = entry.header.version;
    WriteInterfaceData(*out, entry);
  }
  TQELIntfIndex::Write(file, index, format_version_);
  return file.ToString();
}

std::string TQELLibraryWriter::SaveToString() const {
  if (split_) throw TQELInterfaceError("A split library is saved to files");
  return BuildLibrary(nullptr);
}

void TQELLibraryWriter::SaveToFile(const std::string& path) const {
  if (!split_) {
    WriteFile(path, BuildLibrary(nullptr));
    return;
  }
  std::vector<Part> parts;
  const std::string library = BuildLibrary(&parts);
  const std::filesystem::path main(path);
  const std::string stem = main.stem().string();
  for (Part& part : parts) {
    TQELLibraryHeader header;
    header.format_version = format_version_;
    header.interface_count = part.count;
    // Back to the reserved bytes: the header replaces the zeros there, and the interface data
    // behind them stays in place.
    part.data.SetPosition(0);
    Append(part.data, header.Format());
    const auto name = stem + "." + part.object_name + ".qelo";
    WriteFile(main.parent_path() / name, part.data.ToString());
  }
  // Written last, so that a failure on a part file leaves no new index pointing at missing data.
  WriteFile(main, library);
}

}  // namespace qel
