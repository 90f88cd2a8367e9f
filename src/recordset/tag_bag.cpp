#include "recordset/tag_bag.h"

#include <algorithm>
#include <cstring>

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

// A bag's first room holds this many tags (a request carries about as many), so that
// filling it costs one block, not one per doubling.
constexpr std::size_t kFirstTagRoom = 8;

// The stream form of a bag read straight from the caller's bytes, without a copy.
class TTagFormView final : public TStream {
 public:
  explicit TTagFormView(std::string_view bytes) : bytes_(bytes) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>(count, Size() - position_);
    if (n <= 0) return 0;
    std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    position_ = SeekTarget(position_, Size(), offset, origin);
    return position_;
  }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t) override {}

 private:
  std::string_view bytes_;
  int64_t position_ = 0;
};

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
  if (tags_.capacity() == 0) tags_.reserve(kFirstTagRoom);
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
  std::size_t size = 4;
  for (const TTag& tag : tags_) size += 8 + tag.name.size() + tag.value.size();
  std::string form;
  form.reserve(size);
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
  TTagFormView stream(bytes);
  LoadFromStream(stream);
}

}  // namespace qel
