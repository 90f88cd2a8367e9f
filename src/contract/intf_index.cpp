/*
 * Loads and stores a library's index by taking whole regions of the file into byte strings and
 * picking little-endian fields out of them at fixed places. Reading works backwards from the end
 * of the file: the last four bytes lead to the entries, and in V2 the four bytes before the
 * entries lead to the string table, which has to be loaded first because entries name its strings
 * by position. Writing runs forwards and notes each start before the bytes it points to. The
 * format version alone decides between the two layouts.
 */
#include "contract/intf_index.h"

#include <map>

#include "contract/library_errors.h"
#include "contract/library_stream.h"

namespace qel {

namespace {

// Reads count bytes at offset; the caller has checked that they lie inside the file.
std::string ReadRegion(TStream& file, int64_t offset, int64_t count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  file.SetPosition(offset);
  // A count of zero skips the read, so an index without entries or a string table without strings
  // is accepted.
  if (count > 0 && file.Read(bytes.data(), count) != count) RaiseCorruptLibrary();
  return bytes;
}

uint8_t Byte(const std::string& b, std::size_t at) {
  return static_cast<uint8_t>(b[at]);
}

uint16_t Word(const std::string& b, std::size_t at) {
  return static_cast<uint16_t>(Byte(b, at) | (Byte(b, at + 1) << 8));
}

int32_t Integer(const std::string& b, std::size_t at) {
  // Each byte is widened to 32 unsigned bits before the shift, because a byte of 0x80 or more
  // moved to the top of a signed int would overflow. The bytes FF FF FF FF come back as -1, which
  // the range checks on the index and table offsets then refuse.
  return static_cast<int32_t>(uint32_t{Byte(b, at)} | (uint32_t{Byte(b, at + 1)} << 8) |
                              (uint32_t{Byte(b, at + 2)} << 16) |
                              (uint32_t{Byte(b, at + 3)} << 24));
}

int32_t IntegerAt(TStream& file, int64_t offset) {
  return Integer(ReadRegion(file, offset, 4), 0);
}

// The length byte and the name of an entry; a length beyond the field is damage.
std::string Name(const std::string& b, std::size_t at, std::size_t field) {
  const std::size_t length = Byte(b, at);
  // With the V1 field of 58, a length of 58 takes bytes 1 to 58 of the entry, while 59 would
  // already take in the deletion mark.
  if (length > field) RaiseCorruptLibrary();
  return b.substr(at + 1, length);
}

void PutName(std::string& b, std::size_t at, std::size_t field, const std::string& name) {
  if (name.size() > field) {
    throw TQELInterfaceError("Name too long for the library index: " + name);
  }
  b[at] = static_cast<char>(name.size());
  // As many bytes are replaced as are put in, so the entry keeps its size and the fixed places of
  // the later fields still hold. The rest of the name field keeps the zeros the entry was created
  // with.
  b.replace(at + 1, name.size(), name);
}

void PutWord(std::string& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

void PutInteger(std::string& b, std::size_t at, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void AppendInteger(TStream& file, int32_t value) {
  TQELLibraryStream(file, TQELLibraryHeader::kCurrentFormatVersion).WriteInteger(value);
}

}  // namespace

void TQELIntfIndex::Read(TStream& file) {
  // Old contents go first, since the functions below only append; without this a second Read would
  // mix two files.
  entries_.clear();
  strings_.clear();
  const int64_t size = file.Size();
  // Twelve bytes is the least a file can have: 8 of header and 4 for the closing offset.
  if (size < static_cast<int64_t>(TQELLibraryHeader::kSize) + 4) RaiseCorruptLibrary();
  header_ = TQELLibraryHeader::Parse(ReadRegion(file, 0, TQELLibraryHeader::kSize));
  const int64_t end = size - 4;
  const int64_t start = IntegerAt(file, end);
  if (IndexKind() == 1) {
    ReadV1(file, start, end);
  } else {
    ReadV2(file, start, end);
  }
}

void TQELIntfIndex::ReadV1(TStream& file, int64_t start, int64_t end) {
  if (start < static_cast<int64_t>(TQELLibraryHeader::kSize) || start > end) RaiseCorruptLibrary();
  // The division rounds down, so a tail too short for an entry is ignored: 140 bytes between start
  // and end give 2 entries and leave 4 bytes unread.
  const std::size_t count = static_cast<std::size_t>(end - start) / kV1EntrySize;
  const std::string b = ReadRegion(file, start, static_cast<int64_t>(count * kV1EntrySize));
  entries_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * kV1EntrySize;
    TQELIntfIndexEntry e;
    e.name = Name(b, at, kV1NameSize);
    e.deleted = Byte(b, at + 59) != 0;
    e.contract_type = Byte(b, at + 60);
    // The header offset is taken as stored; TQELIntfReader checks it against the file when the
    // header is opened. The fields V1 does not store keep their defaults, such as 0xFFFF for the
    // version.
    e.header_offset = Integer(b, at + 64);
    entries_.push_back(std::move(e));
  }
}

void TQELIntfIndex::ReadV2(TStream& file, int64_t start, int64_t end) {
  const auto first = static_cast<int64_t>(TQELLibraryHeader::kSize);
  // The table's offset sits between the file header and the entries, so they cannot start before
  // byte 12.
  if (start < first + 4 || start > end) RaiseCorruptLibrary();
  const int64_t table = IntegerAt(file, start - 4);
  if (table < first || table > start - 4) RaiseCorruptLibrary();
  // The table ends at start - 4, which keeps its own offset from being taken for part of a string.
  ReadStringTable(file, table, start - 4);
  const std::size_t count = static_cast<std::size_t>(end - start) / kV2EntrySize;
  const std::string b = ReadRegion(file, start, static_cast<int64_t>(count * kV2EntrySize));
  entries_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * kV2EntrySize;
    TQELIntfIndexEntry e;
    e.name = Name(b, at, kV2NameSize);
    e.extension_kind = Byte(b, at + 128);
    e.deleted = Byte(b, at + 129) != 0;
    e.contract_type = Byte(b, at + 130);
    e.header_offset = Integer(b, at + 131);
    const uint16_t target = Word(b, at + 135);
    if (target != kNoString) {
      // With 3 strings in the table, 0 to 2 are valid positions and 3 is refused.
      if (target >= strings_.size()) RaiseLibraryAssertion();
      e.extension_target = strings_[target];
    }
    e.version = Word(b, at + 137);
    entries_.push_back(std::move(e));
  }
}

void TQELIntfIndex::ReadStringTable(TStream& file, int64_t start, int64_t end) {
  const std::size_t count = static_cast<std::size_t>(end - start) / kStringEntrySize;
  const std::string b = ReadRegion(file, start, static_cast<int64_t>(count * kStringEntrySize));
  strings_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * kStringEntrySize;
    // A length byte reaches 255 at most, just what the 256-byte entry holds after it, so no length
    // check is needed here.
    strings_.push_back(b.substr(at + 1, Byte(b, at)));
  }
}

void TQELIntfIndex::Write(TStream& file, const std::vector<TQELIntfIndexEntry>& entries,
                          int format_version) {
  if (IndexKindOf(format_version) == 1) {
    // Noted before the first entry is written, because this is the value that has to close the
    // file.
    const int32_t start = LibraryOffset(file);
    for (const TQELIntfIndexEntry& e : entries) {
      std::string b(kV1EntrySize, '\0');
      PutName(b, 0, kV1NameSize, e.name);
      b[59] = e.deleted ? 1 : 0;
      b[60] = static_cast<char>(e.contract_type);
      PutInteger(b, 64, e.header_offset);
      file.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
    }
    AppendInteger(file, start);
    return;
  }
  std::map<std::string, uint16_t> slots;
  std::vector<const std::string*> table;
  for (const TQELIntfIndexEntry& e : entries) {
    // Slots are given in the order targets first appear, and a repeated target shares its slot:
    // targets A, B, A and none are stored as 0, 1, 0 and 0xFFFF. The comparison is by exact bytes,
    // so spellings that differ in case get separate slots.
    if (e.extension_target.empty() || slots.count(e.extension_target) != 0) continue;
    // The highest slot handed out is 65534, because 65535 is the mark for no target.
    if (table.size() >= kNoString) throw TQELInterfaceError("Too many extension targets");
    slots.emplace(e.extension_target, static_cast<uint16_t>(table.size()));
    // Points into the caller's entries, which stay unchanged during the call, so no text is
    // copied.
    table.push_back(&e.extension_target);
  }
  const int32_t table_start = LibraryOffset(file);
  for (const std::string* text : table) {
    std::string b(kStringEntrySize, '\0');
    PutName(b, 0, kStringEntrySize - 1, *text);
    file.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
  }
  // This has to stand directly before the entries, as ReadV2 looks for it at start - 4.
  AppendInteger(file, table_start);
  const int32_t start = LibraryOffset(file);
  for (const TQELIntfIndexEntry& e : entries) {
    std::string b(kV2EntrySize, '\0');
    PutName(b, 0, kV2NameSize, e.name);
    b[128] = static_cast<char>(e.extension_kind);
    b[129] = e.deleted ? 1 : 0;
    b[130] = static_cast<char>(e.contract_type);
    PutInteger(b, 131, e.header_offset);
    // The lookup cannot miss, since the first loop gave a slot to every target that is not empty.
    PutWord(b, 135, e.extension_target.empty() ? kNoString : slots.at(e.extension_target));
    PutWord(b, 137, e.version);
    file.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
  }
  AppendInteger(file, start);
}

}  // namespace qel
