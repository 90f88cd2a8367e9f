/*
 * Collects interfaces in memory and lays them out as library files when saved. BuildLibrary puts
 * down the file header, has WriteInterfaceData append each entry after noting its offset, and
 * writes the index from those notes last. In a split library the entries go into one part per
 * object instead, and SaveToFile completes each part's header. Saving changes no entry, so a
 * writer can be saved again. The contents are built in memory first, so an entry that does not fit
 * the format raises before a file is touched.
 */
#include "contract/library_writer.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "foundation/ansi_case.h"
#include "contract/intf_index.h"
#include "contract/library_block_writer.h"
#include "contract/library_errors.h"
#include "contract/library_stream.h"
#include "recordset/symbol_def_writer.h"

namespace qel {

namespace {

constexpr int kFirstCompressedVersion = 13;

void Append(TStream& out, const std::string& bytes) {
  out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Writes beside the file and renames over it, so that a reader (or the repository's
// watcher) never sees a half-written library.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  // The process number keeps two processes that write the same library from sharing a temporary
  // file.
  const std::filesystem::path temporary = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    // The inner block ends the stream's life before the file is renamed.
    TFileStream file(temporary.string(), TFileStream::Mode::kCreate);
    Append(file, bytes);
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    throw TQELInterfaceError("Could not write " + path.string());
  }
}

}  // namespace

// A part file of a split library: the object it holds and its bytes.
struct TQELLibraryWriter::Part {
  std::string object_name;
  // Begins with kSize zero bytes that keep the place of the file header, since the header needs
  // the final count.
  TMemoryStream data;
  uint16_t count = 0;
};

TQELLibraryWriter::TQELLibraryWriter(int format_version) : format_version_(format_version) {
  if (format_version < 0 || format_version > 99) {
    throw TQELInterfaceError("Format version out of range: " + std::to_string(format_version));
  }
}

TQELLibraryEntry& TQELLibraryWriter::AddInterface(const std::string& object_name,
                                                  const std::string& method_name) {
  // Each entry is allocated on its own, so the returned reference stays valid while later calls
  // make the vector grow.
  TQELLibraryEntry& entry = *entries_.emplace_back(std::make_unique<TQELLibraryEntry>());
  entry.header.object_name = object_name;
  entry.header.method_name = method_name;
  return entry;
}

void TQELLibraryWriter::WriteInterfaceData(TStream& out, const TQELLibraryEntry& entry) const {
  // This is a copy because EncodeBody sets the counts in it and the entry is const. The body has
  // to be encoded before the header is written, or the header would go out with the old counts.
  TQELIntfHeader h = entry.header;
  const std::string body = entry.body.empty() ? EncodeBody(entry, h) : entry.body;
  TMemoryStream header;
  TQELLibraryStream stream(header, format_version_);
  h.Write(stream);
  if (format_version_ < kFirstCompressedVersion) {
    Append(out, header.ToString());
    Append(out, body);
    return;
  }
  TQELLibraryBlockWriter blocks(compressed_);
  blocks.Write(out, header.ToString());
  blocks.Write(out, body);
}

// Groups of both sets (fields' first), then the fields and the parameters, each
// definition with the position of its group among those groups.
std::string TQELLibraryWriter::EncodeBody(const TQELLibraryEntry& entry, TQELIntfHeader& h) const {
  const TQELCustomSymbolDefs* sets[] = {&entry.fields, &entry.params};
  std::vector<const TQELGroupDef*> groups;
  for (const TQELCustomSymbolDefs* set : sets) {
    for (int32_t i = 0; i < set->GetGroupCount(); ++i) groups.push_back(&set->GetGroup(i));
  }
  const int32_t total = entry.fields.GetCount() + entry.params.GetCount();
  // An empty body is accepted for every version, so this case comes before the version check. The
  // counts are zeroed in case the caller had filled them in.
  if (total == 0 && groups.empty()) {
    h.field_count = h.param_count = h.group_count = 0;
    return {};
  }
  if (format_version_ != TQELLibraryHeader::kCurrentFormatVersion) {
    throw TQELInterfaceError("Definitions are written in format version 37 only");
  }
  // The counts are cast to 16 bits below, where 65536 would turn into 0.
  if (entry.fields.GetCount() > 0xFFFF || entry.params.GetCount() > 0xFFFF ||
      groups.size() > 0xFFFF) {
    throw TQELInterfaceError("Too many definitions for one interface: " + entry.header.FullName());
  }
  TSymbolDefWriter writer(0, 2);
  for (const TQELGroupDef* group : groups) writer.WriteGroup(*group);
  for (const TQELCustomSymbolDefs* set : sets) {
    for (int32_t i = 0; i < set->GetCount(); ++i) {
      const TQELSymbolDef& def = set->GetItem(i);
      // Groups are matched by address, so a definition has to point at a group of these very sets.
      // With two field groups and one parameter group, a definition in the latter gets position 2;
      // one whose group is not found gets -1.
      const auto at = std::find(groups.begin(), groups.end(), def.Group());
      writer.WriteDefinition(def,
                             at == groups.end() ? -1 : static_cast<int32_t>(at - groups.begin()));
    }
  }
  h.field_count = static_cast<uint16_t>(entry.fields.GetCount());
  h.param_count = static_cast<uint16_t>(entry.params.GetCount());
  h.group_count = static_cast<uint16_t>(groups.size());
  return writer.Form();
}

std::string TQELLibraryWriter::BuildLibrary(std::vector<Part>* parts) const {
  if (entries_.size() > 0xFFFF) throw TQELInterfaceError("Too many interfaces for one library");
  TMemoryStream file;
  TQELLibraryHeader header;
  header.format_version = format_version_;
  header.split = parts != nullptr;
  header.interface_count = static_cast<uint16_t>(entries_.size());
  Append(file, header.Format());
  std::map<std::string, std::size_t> part_of;  // upper-case object -> index in parts
  std::vector<TQELIntfIndexEntry> index;
  for (const auto& owned : entries_) {
    const TQELLibraryEntry& entry = *owned;
    TStream* out = &file;
    if (parts != nullptr) {
      // emplace keeps the index of a known object and otherwise stores parts->size(), the index of
      // the part added next. Names that differ only in case share one part, which is named by the
      // first spelling.
      auto [it, added] = part_of.emplace(AnsiUpperCase(entry.header.object_name), parts->size());
      if (added) {
        parts->emplace_back().object_name = entry.header.object_name;
        // Besides keeping the header's place, these bytes make the offsets noted below count from
        // the start of the part file.
        Append(parts->back().data, std::string(TQELLibraryHeader::kSize, '\0'));
      }
      // This reference and out are good for the current round only, since adding a part may move
      // the vector's elements.
      Part& part = (*parts)[it->second];
      ++part.count;
      out = &part.data;
    }
    TQELIntfIndexEntry& e = index.emplace_back();
    e.name = entry.header.FullName();
    e.extension_kind = entry.extension_kind;
    e.deleted = entry.header.deleted;
    e.contract_type =
        format_version_ > 2 ? entry.header.contract_type : 0;  // as the header stores it
    // Has to be taken before WriteInterfaceData moves the position: it is where the entry's data
    // begins, in the part file when the library is split.
    e.header_offset = LibraryOffset(*out);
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
    // Append writes at the current position, so going back to 0 puts the header over the zero
    // bytes, now that part.count is final.
    part.data.SetPosition(0);
    Append(part.data, header.Format());
    // The library "Orders.qel" and the object "Item" give "Orders.Item.qelo".
    const auto name = stem + "." + part.object_name + ".qelo";
    WriteFile(main.parent_path() / name, part.data.ToString());
  }
  // Written last, so that the new index is not in place before the part files it points into.
  WriteFile(main, library);
}

}  // namespace qel
