#include "recordset/tag_bag.h"

#include <algorithm>

#include "stream/qel_stream.h"
#include "foundation/ansi_case.h"

namespace qel {

namespace {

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
      [](const TTag& tag, std::string_view key) { return AnsiCompareText(tag.name, key) < 0; });
  return {static_cast<std::size_t>(found - tags_.begin()),
          found != tags_.end() && AnsiCompareText(found->name, name) == 0};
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
