/*
 * Stores tags as a sorted list of offsets and lengths into a single text block, and converts the
 * bag to and from its stream form. Lookups and changes go through a binary search that also gives
 * the place for a new name. Replaced values leave unused bytes in the block, which are counted and
 * squeezed out once they are at least half of it. Loading from memory first tries a direct parse
 * and falls back to the typed stream reading if the form does not hold together.
 */
#include "recordset/tag_bag.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "stream/qel_stream.h"
#include "foundation/ansi_case.h"

namespace qel {

namespace {

// Writes the lowest byte first whatever the machine's own order: 258 becomes the bytes 2, 1, 0, 0.
void AppendInteger(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

void AppendText(std::string& out, std::string_view text) {
  AppendInteger(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// A bag's first room holds this many tags (a request carries about as many), so that
// filling it costs one block, not one per doubling.
constexpr std::size_t kFirstTagRoom = 8;

// A bag's first text block: a request's names and values fit in it.
constexpr std::size_t kFirstTextRoom = 256;

// The most a thread keeps of the block it saves forms in.
constexpr std::size_t kKeptFormRoom = 16 * 1024;

// The stream form of a bag read straight from the caller's bytes, without a copy.
class TTagFormView final : public TStream {
 public:
  explicit TTagFormView(std::string_view bytes) : bytes_(bytes) {}
  // Gives what is left when more is asked for, and 0 at the end.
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

// Relies on the tags being sorted by this same comparison. With tags A and C, "b" gives index 1
// and not found, the place to insert it; "c" gives index 1 and found.
TqelTagBag::Place TqelTagBag::Locate(std::string_view name) const {
  const auto found = std::lower_bound(
      tags_.begin(), tags_.end(), name, [this](const TTag& tag, std::string_view key) {
        return AnsiCompareText(NameOf(tag), key) < 0;
      });
  return {static_cast<std::size_t>(found - tags_.begin()),
          found != tags_.end() && AnsiCompareText(NameOf(*found), name) == 0};
}

std::string TqelTagBag::GetTag(std::string_view name) const {
  return std::string(TagView(name));
}

// An absent name and a tag with an empty value both give an empty view.
std::string_view TqelTagBag::TagView(std::string_view name) const {
  const Place place = Locate(name);
  return place.found ? ValueOf(tags_[place.index]) : std::string_view();
}

bool TqelTagBag::InText(std::string_view bytes) const {
  if (bytes.empty() || text_.empty()) return false;
  // std::less orders pointers even when they come from different blocks, which the plain operator
  // does not promise.
  const std::less<const char*> before;
  return !before(bytes.data(), text_.data()) && before(bytes.data(), text_.data() + text_.size());
}

std::size_t TqelTagBag::Keep(std::string_view bytes) {
  const std::size_t at = text_.size();
  // Grows to at least double, so repeated additions seldom move the block: with 200 bytes used of
  // 256, adding 100 reserves max(256, 400, 300) = 400. Tags hold offsets and so survive the move,
  // but views do not.
  if (text_.capacity() - at < bytes.size())
    text_.reserve(std::max({kFirstTextRoom, 2 * at, at + bytes.size()}));
  text_.append(bytes);
  return at;
}

void TqelTagBag::Compact() {
  // 300 unused bytes in a block of 500 are squeezed out, 300 in 700 are not, and fewer than 256
  // are left alone in a block of any size.
  if (unused_ < 256 || unused_ * 2 < text_.size()) return;
  std::string kept;
  kept.reserve(text_.size() - unused_);
  for (TTag& tag : tags_) {
    const std::size_t name_at = kept.size();
    kept.append(NameOf(tag));
    const std::size_t value_at = kept.size();
    kept.append(ValueOf(tag));
    // Set after both pieces are copied, because ValueOf still needs the old offset into the old
    // block.
    tag.name_at = name_at;
    tag.value_at = value_at;
  }
  text_.swap(kept);
  unused_ = 0;
}

void TqelTagBag::SetTag(std::string_view name, std::string_view value) {
  const Place place = Locate(name);
  if (!place.found) {
    InsertAt(place.index, name, value);
    return;
  }
  TTag& tag = tags_[place.index];
  // A value that fits is written over the old one: 4 bytes over 10 leave 6 unused, and the block
  // does not move.
  if (value.size() <= tag.value_size) {
    // memmove: the new value may be a piece of the old one.
    if (!value.empty()) std::memmove(text_.data() + tag.value_at, value.data(), value.size());
    unused_ += tag.value_size - value.size();
    tag.value_size = value.size();
    return;
  }
  // Keep may move the block, so a value lying inside it is copied out first. The value cannot be
  // empty here, being longer than the old one, so an empty copy means none was needed.
  const std::string own_copy = InText(value) ? std::string(value) : std::string();
  if (!own_copy.empty()) value = own_copy;
  unused_ += tag.value_size;
  tag.value_at = Keep(value);
  tag.value_size = value.size();
  Compact();
}

// The index must come from Locate with no change to the bag in between, or the sorted order that
// lookups need is lost.
void TqelTagBag::InsertAt(std::size_t index, std::string_view name, std::string_view value) {
  // Bytes of this bag's own block would move with it as it grows.
  std::string name_copy, value_copy;
  if (InText(name)) name = name_copy = std::string(name);
  if (InText(value)) value = value_copy = std::string(value);
  if (tags_.capacity() == 0) tags_.reserve(kFirstTagRoom);
  const std::size_t name_at = Keep(name);
  const std::size_t value_at = Keep(value);
  tags_.insert(tags_.begin() + static_cast<std::ptrdiff_t>(index),
               TTag{name_at, name.size(), value_at, value.size()});
}

void TqelTagBag::Assign(const TqelTagBag& other) {
  if (&other == this) return;
  // Offsets count from the start of the block, so they fit the copied text as they are, unused
  // bytes included.
  tags_ = other.tags_;
  text_ = other.text_;
  unused_ = other.unused_;
}

std::string_view TqelTagBag::GetName(int32_t index) const {
  if (index < 0 || index >= GetCount()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return NameOf(tags_[static_cast<std::size_t>(index)]);
}

void TqelTagBag::AppendForm(std::string& form) const {
  // Four bytes for the count, then two lengths of four bytes with each tag: a bag holding just
  // "AB" with value "xyz" takes 4 + 8 + 2 + 3 = 17 bytes.
  std::size_t size = 4;
  for (const TTag& tag : tags_) size += 8 + tag.name_size + tag.value_size;
  form.reserve(form.size() + size);
  AppendInteger(form, static_cast<uint32_t>(tags_.size()));
  for (const TTag& tag : tags_) {
    AppendText(form, NameOf(tag));
    AppendText(form, ValueOf(tag));
  }
}

void TqelTagBag::SaveToStream(TStream& stream) const {
  // The thread's block for the form is kept between saves unless a large bag grew it.
  thread_local std::string form;
  form.clear();
  AppendForm(form);
  // A destructor does this so that a large block is also given back when the write below raises.
  struct TShrinkLargeForm {
    ~TShrinkLargeForm() {
      if (form.capacity() > kKeptFormRoom) std::string().swap(form);
    }
  } shrink;
  stream.WriteBuffer(form.data(), static_cast<int64_t>(form.size()));
}

std::string TqelTagBag::SaveToString() const {
  std::string form;
  AppendForm(form);
  return form;
}

void TqelTagBag::LoadFromStream(TStream& stream) {
  Clear();
  TqelStream typed(stream);
  const int32_t count = typed.ReadInteger();
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = typed.ReadString();
    const std::string value = typed.ReadDataString();
    // Finding the place for each name sorts the tags whatever order the stream has them in.
    const Place place = Locate(name);
    if (!place.found) InsertAt(place.index, name, value);
  }
}

// The bytes must lie outside this bag's own block, which is cleared and may move here. Once the
// count is read the bag is emptied and filled as parsing goes on, so false can leave some tags
// behind; LoadFromStream clears them before it reads again.
bool TqelTagBag::LoadWholeForm(std::string_view bytes) {
  std::size_t at = 0;
  // False when fewer than four bytes are left.
  auto length = [&bytes, &at](int32_t& value) {
    if (bytes.size() - at < 4) return false;
    uint32_t raw = 0;
    for (int shift = 0; shift < 32; shift += 8)
      raw |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at++])) << shift;
    value = static_cast<int32_t>(raw);
    return true;
  };
  int32_t count = 0;
  if (!length(count)) return false;
  Clear();
  // Room for the tags the server adds to a request's bag after reading it.
  const std::size_t most_tags = std::min<std::size_t>(count > 0 ? count : 0, bytes.size() / 8);
  tags_.reserve(most_tags + kFirstTagRoom);
  text_.reserve(bytes.size() + kFirstTextRoom);
  for (int32_t i = 0; i < count; ++i) {
    int32_t name_size = 0, value_size = 0;
    if (!length(name_size)) return false;
    // A name's length of zero or below is an empty name with no bytes.
    const std::size_t name_bytes = name_size > 0 ? static_cast<std::size_t>(name_size) : 0;
    // Compared with what is left, not by adding to the position, so a huge length cannot overflow
    // the sum; the position does not pass the end, so the subtraction cannot wrap.
    if (bytes.size() - at < name_bytes) return false;
    const std::string_view name = bytes.substr(at, name_bytes);
    at += name_bytes;
    if (!length(value_size) || value_size < 0) return false;
    if (bytes.size() - at < static_cast<std::size_t>(value_size)) return false;
    const std::string_view value = bytes.substr(at, static_cast<std::size_t>(value_size));
    at += static_cast<std::size_t>(value_size);
    const Place place = Locate(name);
    if (!place.found) InsertAt(place.index, name, value);
  }
  // Bytes after the last counted tag are ignored.
  return true;
}

void TqelTagBag::LoadFromString(std::string_view bytes) {
  const std::string own_copy = InText(bytes) ? std::string(bytes) : std::string();
  if (!own_copy.empty()) bytes = own_copy;
  if (LoadWholeForm(bytes)) return;
  // Reads again from the first byte, so a broken form raises the same errors as one from a real
  // stream.
  TTagFormView stream(bytes);
  LoadFromStream(stream);
}

}  // namespace qel
