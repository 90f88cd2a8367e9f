#include "recordset/tag_bag.h"

#include <algorithm>
#include <array>

#include "foundation/fast_strings.h"
#include "recordset/qel_stream.h"

namespace qel {

namespace {

// Names sort by their lower-case Windows-1252 bytes, so punctuation such as "_" and "/"
// sorts before letters, and "é" and "É" are one letter.
std::array<unsigned char, 256> MakeLowerTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
  for (int c = 0; c < 256; ++c) {
    const auto upper = static_cast<unsigned char>(FoldChar(static_cast<char>(c)));
    if (upper != c) table[upper] = static_cast<unsigned char>(c);
  }
  return table;
}

int CompareNames(std::string_view a, std::string_view b) {
  static const std::array<unsigned char, 256> lower = MakeLowerTable();
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const int ca = lower[static_cast<unsigned char>(a[i])];
    const int cb = lower[static_cast<unsigned char>(b[i])];
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void AppendInteger(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

void AppendText(std::string& out, const std::string& text) {
  AppendInteger(out, static_cast<uint32_t>(text.size()));
  out += text;
}

}  // namespace

TqelTagBag::Place TqelTagBag::Locate(std::string_view name) const {
  const auto found = std::lower_bound(
      tags_.begin(), tags_.end(), name,
      [](const TTag& tag, std::string_view key) { return CompareNames(tag.name, key) < 0; });
  return {static_cast<std::size_t>(found - tags_.begin()),
          found != tags_.end() && CompareNames(found->name, name) == 0};
}

std::string TqelTagBag::GetTag(std::string_view name) const {
  const Place place = Locate(name);
  return place.found ? tags_[place.index].value : std::string();
}

void TqelTagBag::SetTag(std::string_view name, std::string_view value) {
  const Place place = Locate(name);
  if (place.found) {
    tags_[place.index].value = value;
  } else {
    InsertAt(place.index, name, value);
  }
}

void TqelTagBag::InsertAt(std::size_t index, std::string_view name, std::string_view value) {
  tags_.insert(tags_.begin() + static_cast<std::ptrdiff_t>(index),
               TTag{std::string(name), std::string(value)});
}

const std::string& TqelTagBag::GetName(int32_t index) const {
  if (index < 0 || index >= GetCount()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return tags_[static_cast<std::size_t>(index)].name;
}

void TqelTagBag::SaveToStream(TStream& stream) const {
  std::string form;
  AppendInteger(form, static_cast<uint32_t>(tags_.size()));
  for (const TTag& tag : tags_) {
    AppendText(form, tag.name);
    AppendText(form, tag.value);
  }
  stream.WriteBuffer(form.data(), static_cast<int64_t>(form.size()));
}

void TqelTagBag::LoadFromStream(TStream& stream) {
  Clear();
  TqelStream typed(stream);
  const int32_t count = typed.ReadInteger();
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = typed.ReadString();
    const std::string value = typed.ReadDataString();
    const Place place = Locate(name);
    if (!place.found) InsertAt(place.index, name, value);
  }
}

void TqelTagBag::LoadFromString(std::string_view bytes) {
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  LoadFromStream(stream);
}

}  // namespace qel
