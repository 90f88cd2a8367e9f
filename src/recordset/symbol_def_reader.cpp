/*
 * Decodes a set's header, counts, groups and definitions from a stream, one field after another.
 * No entry carries its own length, so reading a field that the layout's version and mode do not
 * have, or skipping one they do, shifts everything after it. The layout must therefore be right
 * before entries are read: ReadHeader only returns what it finds, and the caller passes it on
 * through SetLayout. A nested set is loaded from the same stream, one depth further down.
 */
#include "recordset/symbol_def_reader.h"

#include <algorithm>
#include <memory>

#include "recordset/group_def.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {

namespace {

constexpr const char* kBadLibraryString = "Bad string size.The qel file can be corrupt";
constexpr int64_t kLibraryStringLimit = 102400;
// The smallest group or definition entry: a 1-byte name length and four bytes more.
constexpr int64_t kSmallestEntry = 5;

// "object.method" becomes "library.object.method".
std::string Qualified(const std::string& name, const std::string& library_name) {
  // Only a name with exactly one dot is extended: with library "L", "A.B" becomes "L.A.B", while
  // "A" and "X.A.B" stay as they are.
  if (library_name.empty() || std::count(name.begin(), name.end(), '.') != 1) return name;
  return library_name + "." + name;
}

}  // namespace

TSymbolDefReader::TSymbolDefReader(TStream& stream, const TSymbolDefLayout& layout, int32_t depth)
    : stream_(stream), layout_(layout), depth_(depth), end_(stream.Size()) {}

// Measured against the size taken at construction; a position past that end counts as nothing
// left, not as a negative number.
int64_t TSymbolDefReader::Remaining() {
  return std::max<int64_t>(0, end_ - stream_.Position());
}

bool TSymbolDefReader::AtEnd() {
  return Remaining() == 0;
}

// Puts together a little-endian number: the bytes 25 01 (hex) give 0x0125. The width must be at
// most 4, the size of the buffer.
uint64_t TSymbolDefReader::Unsigned(int width) {
  unsigned char bytes[4];
  stream_.ReadBuffer(bytes, width);
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

std::string TSymbolDefReader::Text(int width) {
  const uint64_t raw = Unsigned(width);
  // A 4-byte length is signed, so FF FF FF FF becomes -1 and is refused below; shorter prefixes
  // cannot be negative.
  const int64_t length =
      width == 4 ? static_cast<int32_t>(static_cast<uint32_t>(raw)) : static_cast<int64_t>(raw);
  // Tested before the general check, so that a library file fails with its own message when both
  // would apply.
  if (layout_.library_file && (length < 0 || length > kLibraryStringLimit))
    throw Exception(kBadLibraryString);
  // Must come before the string is allocated, as a damaged length could otherwise ask for up to 2
  // GB.
  if (length < 0 || length > Remaining()) throw Exception(kInvalidStream);
  std::string text(static_cast<std::size_t>(length), '\0');
  stream_.ReadBuffer(text.data(), length);
  return text;
}

std::string TSymbolDefReader::Short() {
  return Text(layout_.format_version < 8 ? 4 : 1);
}

std::string TSymbolDefReader::Long() {
  return Text(layout_.format_version < 8 ? 4 : 2);
}

// Header widths are the same in every format version, so this can run before the version is known.
TSymbolDefHeader TSymbolDefReader::ReadHeader() {
  TSymbolDefHeader header;
  header.mode = static_cast<uint8_t>(Unsigned(1));
  header.library_name = Text(4);
  header.full_name = Text(4);
  header.version = static_cast<uint16_t>(Unsigned(2));
  header.format_version = static_cast<uint16_t>(Unsigned(2));
  if (header.format_version == 0) header.format_version = 25;
  header.kind = static_cast<uint8_t>(Unsigned(1));
  return header;
}

int32_t TSymbolDefReader::ReadCount() {
  const auto count = static_cast<int32_t>(static_cast<uint32_t>(Unsigned(4)));
  // With 12 bytes left, 12 / 5 allows at most 2 entries, so a count of 3 is refused before the
  // caller acts on it.
  if (count < 0 || count > Remaining() / kSmallestEntry) throw Exception(kInvalidStream);
  return count;
}

void TSymbolDefReader::ReadGroup(TQELGroupDef& group) {
  group.SetName(Short());
  group.SetOrder(static_cast<uint16_t>(Unsigned(2)));
  group.SetStyle(static_cast<uint8_t>(Unsigned(1)));
  group.SetKind(static_cast<uint8_t>(Unsigned(1)));
  // Older forms end the group here; option and texts keep what the group already held.
  if (layout_.format_version < 25) return;
  group.SetOption(static_cast<uint8_t>(Unsigned(1)));
  group.SetShortText(Short());
  group.SetLongText(Long());
}

int32_t TSymbolDefReader::ReadDefinition(TQELSymbolDef& def, const std::string& library_name) {
  const uint16_t f = layout_.format_version;
  const bool full = layout_.mode == 0;
  if (f < 3) Unsigned(2);
  def.SetName(Short());
  def.SetFormat(static_cast<char>(Unsigned(1)));
  def.SetSize(static_cast<uint16_t>(Unsigned(2)));
  uint16_t flags = 0;
  if (full || f > 35) flags = static_cast<uint16_t>(Unsigned(f >= 24 ? 2 : 1));
  def.SetFlags(flags);
  def.SetDecimals(static_cast<uint8_t>(Unsigned(1)));
  int32_t group_index = -1;
  if (full) {
    std::string mask = Short();
    if (f == 3 && mask == "NOT NULL") {
      def.SetFlags(def.Flags() | kSymbolRequired);
      mask.clear();
    }
    def.SetMask(std::move(mask));
    if (f > 2) {
      if (f < 9) {
        def.SetGroupName(Short());
      } else {
        // The cast to int16 turns a stored FFFF into -1, no group. The index is only returned,
        // leaving the caller to attach the group.
        group_index = static_cast<int16_t>(Unsigned(2));
      }
      def.SetLookupStruct(Long());
      def.SetLookupKey(Short());
      def.SetLookupDisplay(Short());
      def.SetLookupDisplay2(Short());
      def.SetStoredCaption(Short());
    }
  }
  // Must precede ReadNested, because a changed type name drops the definition's nested
  // definitions.
  if (f > 2) def.SetRecordTypeName(Qualified(Short(), library_name));
  if (full) ReadPresentation(def);
  if (f >= 22) def.SetCalcExpression(Long());
  if (f >= 23) def.SetProjectionType(static_cast<uint8_t>(Unsigned(1)));
  // The order of the tests matters: the flag byte is consumed only when version and level say that
  // it is there.
  if (f >= 35 && layout_.level >= 2 && Unsigned(1) == 1) ReadNested(def);
  // Tests the local value, not def.Flags(): SetFlags has cleared this bit if the definition had no
  // origin yet. SetExtensionOrigin then sets it again for a text that is not empty.
  if (flags & kSymbolHasExtensionOrigin) def.SetExtensionOrigin(Long());
  if (f >= 37) def.SetSourceExpression(Long());
  return group_index;
}

// The attributes only full entries carry, after RecordTypeName.
void TSymbolDefReader::ReadPresentation(TQELSymbolDef& def) {
  const uint16_t f = layout_.format_version;
  if (f > 3) def.SetOrder(static_cast<uint16_t>(Unsigned(f <= 20 ? 1 : 2)));
  if (f >= 5) {
    def.SetDefault(Short());
    def.SetConstraint(Long());
    def.SetStyle(static_cast<uint8_t>(Unsigned(1)));
  }
  if (f >= 12) {
    def.SetVisibilityRule(Long());
    def.SetEnablingRule(Long());
  }
  if (f >= 18) {
    def.SetExtraText(Long());
    def.SetHint(Long());
  }
  if (f >= 19) def.SetCrossTab(static_cast<uint8_t>(Unsigned(1)));
}

void TSymbolDefReader::ReadNested(TQELSymbolDef& def) {
  // A reader at depth 31 may still open a set at depth 32; one at depth 32 may not, which bounds
  // the recursion.
  if (depth_ + 1 > kMaxNesting) throw Exception(kInvalidStream);
  auto nested = std::make_unique<TQELSymbolDefs>();
  nested->LoadFromStreamAt(stream_, true, false, 2, depth_ + 1);
  def.SetRecordDefs(std::move(nested));
}

}  // namespace qel
