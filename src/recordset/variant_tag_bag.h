// Name/value tags whose values are variants (empty, null, integers, floating-point numbers,
// strings, Booleans). One serialized bag is the body of each message on the event
// coordination pipe and of each stored event. Tags keep their insertion order; names are
// looked up without case (ASCII letters).
//
// Stream form, little-endian:
//   int32 tag count n
//   n times: int32 name length, name bytes, uint16 variant type code, then the value:
//     0 empty, 1 null          nothing
//     2, 3, 17 (integers)      int32
//     4, 5, 6, 7 (floating)    IEEE double
//     8, 256 (strings)         int32 length, bytes
//     11 (Boolean)             uint16, 0 false, 0xFFFF true
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_stream.h"
#include "foundation/hash_list.h"
#include "foundation/variant.h"

namespace qel {

class TqelVariantTagBag {
 public:
  TqelVariantTagBag();

  // Empties the bag and resets the tag array to its first 30 slots.
  void Clear();

  // Unassigned (empty) when the name is absent.
  Variant GetValue(std::string_view name) const;
  // Replaces the value of a name already present, else appends the tag.
  void SetValue(std::string_view name, const Variant& value);

  int32_t GetCount() const { return count_; }
  // The name at a position of the insertion order; raises outside 0 .. count - 1.
  const std::string& GetName(int32_t index) const;
  // Slots of the tag array: 30 to start, grown by 30 when full.
  int32_t Capacity() const { return static_cast<int32_t>(tags_.size()); }

  // Builds the whole form in memory and writes it in one write. A value of a type the form
  // has no layout for is written as its type code alone.
  void SaveToStream(TStream& stream) const;
  // Clears the bag and reads the form. False, with the bag empty, when fewer than 4 bytes
  // remain. Raises EReadError on a short form or an unknown type code, and "Duplicated
  // item: " + name for a name met twice; the tags read before stay.
  bool LoadFromStream(TStream& stream);

 private:
  struct TVarTag {
    std::string name;
    Variant value;
  };

  THashList& Index();
  void Append(std::string name, Variant value);
  // Rebuilds the index with buckets for n names.
  void Reindex(int32_t n);

  std::unique_ptr<THashList> index_;  // name -> position, made on first use
  std::vector<TVarTag> tags_;         // slots; the first count_ are in use
  int32_t count_ = 0;
};

}  // namespace qel
