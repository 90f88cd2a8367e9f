// Filter lists: the list operations, the text form and the binary form.
#include "script/filters.h"

#include <optional>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"

namespace qel {

namespace {

// Entries of room added at a time, and the room a new or cleared list has.
constexpr int32_t kRoomStep = 10;
constexpr std::string_view kTextHead = "FILTER:";

// Reads the binary form over a byte span; nullopt when the bytes end early.
class BinaryReader {
 public:
  // The reader only views the bytes, so their owner must outlive it. After a nullopt the position
  // may stand inside an item, so reading must not go on.
  explicit BinaryReader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<uint8_t> Byte() {
    if (at_ + 1 > bytes_.size()) return std::nullopt;
    return static_cast<uint8_t>(bytes_[at_++]);
  }
  std::optional<uint16_t> Word() {
    if (at_ + 2 > bytes_.size()) return std::nullopt;
    const auto lo = static_cast<uint8_t>(bytes_[at_]);
    const auto hi = static_cast<uint8_t>(bytes_[at_ + 1]);
    at_ += 2;
    // The low byte comes first: bytes 2C 01 give 0x012C, which is 300.
    return static_cast<uint16_t>(lo | hi << 8);
  }
  std::optional<std::string> Text() {
    const auto length = Word();
    // The length has been consumed by now; it is checked against the bytes left before anything is
    // copied.
    if (!length || at_ + *length > bytes_.size()) return std::nullopt;
    std::string text(bytes_.substr(at_, *length));
    at_ += *length;
    return text;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

struct ReadItem {
  std::string name, value, scope;
  bool server = false;
};

// The items of one version's layout (the count first); nullopt when the bytes end early.
std::optional<std::vector<ReadItem>> ReadItems(BinaryReader& reader, int version) {
  const auto count = reader.Word();
  if (!count) return std::nullopt;
  std::vector<ReadItem> items;
  items.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    ReadItem item;
    auto name = reader.Text();
    // The value is read only after a name, so the one test below covers a failure of either.
    auto value = name ? reader.Text() : std::nullopt;
    if (!value) return std::nullopt;
    item.name = std::move(*name);
    item.value = std::move(*value);
    if (version >= 2) {
      auto scope = reader.Text();
      if (!scope) return std::nullopt;
      item.scope = std::move(*scope);
    }
    if (version >= 3) {
      const auto flag = reader.Byte();
      if (!flag) return std::nullopt;
      item.server = *flag != 0;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Only the low 16 bits are written, so callers must check the range first, as AppendText and
// SaveToStream do.
void AppendWord(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void AppendText(std::string& out, const std::string& text) {
  if (text.size() > 0xFFFF) {
    throw Exception("Filter text longer than 65535 bytes cannot be stored");
  }
  AppendWord(out, static_cast<uint32_t>(text.size()));
  out += text;
}

std::string ReadRest(TStream& stream) {
  std::string bytes;
  char block[4096];
  for (;;) {
    const int64_t got = stream.Read(block, sizeof block);
    // An error result below zero ends the reading just as the end of the stream does.
    if (got <= 0) break;
    bytes.append(block, static_cast<size_t>(got));
  }
  return bytes;
}

}  // namespace

// The vector starts with blank entries as room. Only the first count_ are filters, so loops must
// stop at count_ and not at items_.size().
TFilters::TFilters() : items_(kRoomStep) {}

void TFilters::Grow() {
  items_.resize(items_.empty() ? kRoomStep : static_cast<size_t>(count_) + kRoomStep);
}

// A server filter's name goes to alternate_name and its name stays empty until
// ActivateServerFilter fills it. The scope is stored as given, without upper-casing.
void TFilters::Add(std::string_view name, std::string_view value, bool server,
                   std::string_view scope) {
  if (static_cast<size_t>(count_) >= items_.size()) Grow();
  TFilterItem& item = items_[count_];
  item = TFilterItem{};
  if (server) {
    item.alternate_name = AnsiUpperCase(name);
  } else {
    item.name = AnsiUpperCase(name);
  }
  item.value = std::string(value);
  item.scope = std::string(scope);
  item.server = server ? 1 : 0;
  ++count_;
}

void TFilters::Clear() {
  items_.assign(kRoomStep, TFilterItem{});
  count_ = 0;
}

const TFilterItem& TFilters::Item(int32_t index) const {
  // Checked against count_, because the entries beyond it exist but are only room. The reference
  // returned below is lost when a later Add makes the vector grow.
  if (index < 0 || index >= count_) throw Exception("Filter index out of bounds");
  return items_[index];
}

TFilterItem TFilters::GetItem(int32_t index) const {
  return Item(index);
}

// Puts the prefix in place of each "#": "#.DEPT=3" with prefix "T1" gives "T1.DEPT=3".
std::string TFilters::ConditionFor(int32_t index, std::string_view prefix) const {
  const std::string& value = Item(index).value;
  std::string condition;
  condition.reserve(value.size() + prefix.size() * 2);
  for (char c : value) {
    if (c == '#') {
      condition += prefix;
    } else {
      condition.push_back(c);
    }
  }
  return condition;
}

bool TFilters::AppliesToTable(int32_t index, std::string_view table) const {
  const std::string& scope = Item(index).scope;
  if (scope.empty()) return true;
  // The braces make this a whole-name match: ORDER is not found in "{ORDERS}". Only the table is
  // upper-cased here, so a scope must already be in upper case to match.
  return scope.find("{" + AnsiUpperCase(table) + "}") != std::string::npos;
}

void TFilters::ClearActivations() {
  for (int32_t i = 0; i < count_; ++i) {
    // Only server filters lose their name; the others have no alternate_name to get it back from.
    if (items_[i].server) items_[i].name.clear();
  }
}

bool TFilters::ActivateServerFilter(std::string_view expression, std::string_view alias,
                                    bool aggregate) {
  std::string_view by_alias = alias;
  if (by_alias.empty()) {
    // "T.TOTAL" is looked up as "TOTAL" and "A.B.C" as "B.C"; an expression without a dot stands
    // for itself.
    const size_t dot = expression.find('.');
    by_alias = dot == std::string_view::npos ? expression : expression.substr(dot + 1);
  }
  for (int32_t i = 0; i < count_; ++i) {
    TFilterItem& item = items_[i];
    if (!item.server) continue;
    // The full expression is tried before the alias within each entry, but the first entry to
    // match in either way ends the search.
    if (AnsiSameText(item.alternate_name, expression)) {
      item.name = item.alternate_name;
    } else if (AnsiSameText(item.alternate_name, by_alias)) {
      item.name = std::string(expression);
    } else {
      continue;
    }
    item.aggregate = aggregate ? 1 : 0;
    return true;
  }
  return false;
}

void TFilters::LoadFromStream(TStream& stream) {
  const std::string bytes = ReadRest(stream);
  // These two letters settle the form. Read as an oldest-form count they would mean 18758 items
  // (0x4946), so such a binary stream is taken for text and refused unless the whole head is
  // there.
  if (bytes.size() >= 2 && bytes[0] == 'F' && bytes[1] == 'I') {
    if (bytes.compare(0, kTextHead.size(), kTextHead) != 0) {
      throw Exception("Formato texto de filtro inválido");
    }
    LoadText(std::string_view(bytes).substr(kTextHead.size()));
    return;
  }
  LoadBinary(bytes);
}

// A line is name, value and scope cut at the first two bars: "DEPT|#.DEPT=3|{SALES}". Without a
// bar the whole line is the value and the name is empty. These entries are never server filters.
void TFilters::LoadText(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Steps over the line break, so one at the very end of the text adds no entry.
    at = end + 1;
    std::string_view name, value = line, scope;
    if (const size_t bar = line.find('|'); bar != std::string_view::npos) {
      name = line.substr(0, bar);
      value = line.substr(bar + 1);
      if (const size_t second = value.find('|'); second != std::string_view::npos) {
        scope = value.substr(second + 1);
        value = value.substr(0, second);
      }
    }
    Add(name, value, false, scope);
  }
}

// The first byte is a version only in the newer streams, and an older stream's count can
// look like a version byte followed by a count. A versioned reading is taken when its
// version is one we write and its items end exactly with the stream; otherwise the stream
// is read as the oldest form.
void TFilters::LoadBinary(std::string_view bytes) {
  std::optional<std::vector<ReadItem>> items;
  if (!bytes.empty()) {
    const auto version = static_cast<uint8_t>(bytes[0]);
    if (version >= 1 && version <= 3) {
      BinaryReader reader(bytes.substr(1));
      items = ReadItems(reader, version);
      // Left-over bytes mean the first byte was no version. An oldest stream 01 00 04 00 ... holds
      // one item with a 4-byte name; read as version 1 its count would be 0x0400, or 1024 items,
      // which normally runs out of bytes.
      if (items && !reader.AtEnd()) items.reset();
    }
  }
  if (!items) {
    BinaryReader reader(bytes);
    // Starts again from the first byte. Version 1 has the same item layout as the oldest form,
    // without scope or server flag.
    items = ReadItems(reader, 1);
    if (!items) throw Exception("Stream read error", "EReadError");
  }
  if (items_.size() < static_cast<size_t>(count_) + items->size()) {
    items_.resize(static_cast<size_t>(count_) + items->size());
  }
  // Entries are added only after the whole stream has been read, so a broken stream leaves the
  // list as it was.
  for (ReadItem& item : *items) Add(item.name, item.value, item.server, item.scope);
}

void TFilters::SaveToStream(TStream& stream) const {
  if (count_ > 0xFFFF) throw Exception("More than 65535 filters cannot be stored");
  std::string out;
  out.push_back(3);
  AppendWord(out, static_cast<uint32_t>(count_));
  for (int32_t i = 0; i < count_; ++i) {
    const TFilterItem& item = items_[i];
    // A server filter is saved under the name it was added with. Its activation and the aggregate
    // mark are not stored, so after loading it must be activated again.
    AppendText(out, item.server ? item.alternate_name : item.name);
    AppendText(out, item.value);
    AppendText(out, item.scope);
    out.push_back(static_cast<char>(item.server));
  }
  // Written in one piece at the end, so a text that is too long raises before the stream receives
  // anything.
  stream.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

}  // namespace qel
