/*
 * Keeps named variant values in insertion order and turns them into a byte form and back. The tags
 * live in one array, while a hash index maps each name to its slot number; the two have to change
 * together, since lookups go through the index and saving goes through the array. Setting a new
 * name and loading a stream both end in Append, which grows the array and rebuilds the index as
 * needed. Saving and loading use two private helpers whose layouts must mirror each other type by
 * type.
 */
#include "recordset/variant_tag_bag.h"

#include "foundation/little_endian.h"
#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

#include "platform/debug_output.h"

namespace qel {

namespace {

constexpr int32_t kGrowBy = 30;
constexpr int32_t kFirstBuckets = 60;
// The smallest tag on the stream: a name length and a type code.
constexpr int64_t kSmallestTag = 6;

// Packs a slot number into the index's pointer-sized value, so nothing is allocated or owned. Slot
// 0 becomes a null pointer, so presence is told by what Find returns, not by the pointer.
void* PositionValue(int32_t position) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(position));
}
int32_t PositionOf(void* value) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
}

// The in-memory form under construction.
class FormWriter {
 public:
  void Integer(uint32_t value) { Bytes(value, 4); }
  void Word(uint16_t value) { Bytes(value, 2); }
  void Double(double value) { Bytes(std::bit_cast<uint64_t>(value), 8); }
  void Text(const std::string& text) {
    Integer(static_cast<uint32_t>(text.size()));
    form_ += text;
  }
  void Value(const Variant& value);
  const std::string& Form() const { return form_; }

 private:
  // Low byte first, whatever the machine's own order: 258 in four bytes goes out as 2, 1, 0, 0.
  void Bytes(uint64_t value, int count) {
    for (int i = 0; i < count; ++i) form_.push_back(static_cast<char>(value >> (8 * i)));
  }
  std::string form_;
};

void FormWriter::Value(const Variant& value) {
  Word(static_cast<uint16_t>(value.Type()));
  switch (value.Type()) {
    case VarType::kEmpty:
    case VarType::kNull:
      return;
    case VarType::kSmallint:
    case VarType::kInteger:
    case VarType::kByte:
      // Narrowed to 32 bits with the sign kept in the bit pattern: -1 becomes four 0xFF bytes,
      // which the reader's Integer turns back into -1.
      return Integer(static_cast<uint32_t>(static_cast<int32_t>(value.AsInt64())));
    case VarType::kSingle:
    case VarType::kDouble:
    case VarType::kCurrency:
    case VarType::kDate:
      return Double(value.AsDouble());
    case VarType::kOleStr:
    case VarType::kString:
      return Text(value.AsString());
    case VarType::kBoolean:
      return Word(value.AsBool() ? 0xFFFF : 0);
    default:
      platform::OutputDebugText("unknown type");
  }
}

// Reads the form, checking every length against what the stream still holds.
class FormReader {
 public:
  explicit FormReader(TStream& stream) : stream_(stream) {}

  uint64_t Bytes(int count) {
    unsigned char bytes[8];
    stream_.ReadBuffer(bytes, count);
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
  }
  int32_t Integer() { return static_cast<int32_t>(static_cast<uint32_t>(Bytes(4))); }
  std::string Text() {
    const int32_t length = Integer();
    // Checked before the string is allocated, so a damaged length can't ask for more memory than
    // the stream has bytes.
    if (length < 0 || length > Remaining()) throw EReadError("Stream read error");
    std::string text(static_cast<std::size_t>(length), '\0');
    stream_.ReadBuffer(text.data(), length);
    return text;
  }
  Variant Value(const std::string& name);
  int64_t Remaining() { return std::max<int64_t>(0, stream_.Size() - stream_.Position()); }

 private:
  TStream& stream_;
};

Variant FormReader::Value(const std::string& name) {
  const auto code = static_cast<uint16_t>(Bytes(2));
  // The code selects a layout, and the value is then built from the int32, double or string read,
  // so codes sharing a layout give the same kind of Variant.
  switch (static_cast<VarType>(code)) {
    case VarType::kEmpty:
      return Variant();
    case VarType::kNull:
      return Variant::Null();
    case VarType::kSmallint:
    case VarType::kInteger:
    case VarType::kByte:
      return Variant(Integer());
    case VarType::kSingle:
    case VarType::kDouble:
    case VarType::kCurrency:
    case VarType::kDate:
      return Variant(std::bit_cast<double>(Bytes(8)));
    case VarType::kOleStr:
    case VarType::kString:
      return Variant(Text());
    case VarType::kBoolean:
      return Variant(Bytes(2) != 0);
    default:
      // The value's length is unknown: nothing after this point can be read reliably.
      throw EReadError("Unknown variant type " + std::to_string(code) + " in tag " + name);
  }
}

}  // namespace

TqelVariantTagBag::TqelVariantTagBag() : tags_(kGrowBy) {}

THashList& TqelVariantTagBag::Index() {
  if (!index_) {
    index_ = std::make_unique<THashList>(kFirstBuckets);
    index_->SetCaseInsensitive(true);
  }
  return *index_;
}

void TqelVariantTagBag::Clear() {
  if (index_) index_->Clear();
  tags_.assign(kGrowBy, TVarTag{});
  count_ = 0;
}

Variant TqelVariantTagBag::GetValue(std::string_view name) const {
  void* position = nullptr;
  // Looks at index_ directly because this method is const and Index() would create it; without an
  // index there are no tags.
  if (!index_ || !index_->Find(name, position)) return Variant();
  return tags_[static_cast<std::size_t>(PositionOf(position))].value;
}

void TqelVariantTagBag::SetValue(std::string_view name, const Variant& value) {
  void* position = nullptr;
  if (Index().Find(name, position)) {
    tags_[static_cast<std::size_t>(PositionOf(position))].value = value;
    return;
  }
  Append(std::string(name), value);
}

void TqelVariantTagBag::Append(std::string name, Variant value) {
  // The index goes first: a duplicate name raises here, before the slot is written or count_
  // moves, so the tags already held stay intact. It also needs the name before the move below
  // empties it.
  Index().Add(name, PositionValue(count_));
  if (count_ == Capacity()) tags_.resize(tags_.size() + kGrowBy);
  tags_[static_cast<std::size_t>(count_)] = TVarTag{std::move(name), std::move(value)};
  ++count_;
  // Keep chains short: twice as many buckets as names once the names outnumber them.
  if (count_ > index_->BucketCount()) Reindex(count_ * 2);
}

// Positions are entered again from the array, which holds all the tags. With 60 buckets, the 61st
// tag asks for 122.
void TqelVariantTagBag::Reindex(int32_t n) {
  index_->SetCapacity(n);
  index_->Clear();
  for (int32_t i = 0; i < count_; ++i)
    index_->Add(tags_[static_cast<std::size_t>(i)].name, PositionValue(i));
}

const std::string& TqelVariantTagBag::GetName(int32_t index) const {
  if (index < 0 || index >= count_) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return tags_[static_cast<std::size_t>(index)].name;
}

void TqelVariantTagBag::SaveToStream(TStream& stream) const {
  FormWriter writer;
  writer.Integer(static_cast<uint32_t>(count_));
  for (int32_t i = 0; i < count_; ++i) {
    const TVarTag& tag = tags_[static_cast<std::size_t>(i)];
    writer.Text(tag.name);
    writer.Value(tag.value);
  }
  stream.WriteBuffer(writer.Form().data(), static_cast<int64_t>(writer.Form().size()));
}

bool TqelVariantTagBag::LoadFromStream(TStream& stream) {
  Index();
  Clear();
  uint8_t count_bytes[4];
  if (stream.Read(count_bytes, 4) != 4) return false;
  const int32_t count = LoadInt32(count_bytes);
  FormReader reader(stream);
  // Sized for the count, but never beyond what the stream can hold.
  const auto expected =
      static_cast<int32_t>(std::min<int64_t>(count, reader.Remaining() / kSmallestTag));
  // A count of 1000 with 600 bytes left gives 100 expected tags, so 130 slots and a request for
  // 160 buckets. A zero or negative count skips this and the loop, leaving an empty bag and
  // returning true.
  if (expected > 0) {
    tags_.resize(static_cast<std::size_t>(expected) + kGrowBy);
    index_->SetCapacity(expected + kFirstBuckets);
  }
  for (int32_t i = 0; i < count; ++i) {
    std::string name = reader.Text();
    Variant value = reader.Value(name);
    Append(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace qel
