// The name/value tags that every recordset carries: request and result tags such as
// "QELREQUEST/DEFAULTDS/1.0" and session data. Names are looked up without case and kept
// sorted; the stream form, inside the recordset stream, lists the tags in that order:
//   int32 tag count n (0 for an empty bag)
//   n times: int32 name length, name bytes, int32 value length, value bytes
// All integers little-endian.
//
// A request's bag is read, copied and asked again and again on every call, so the names
// and values live one after another in a single text block, not in a string each: reading
// or copying a bag of any size costs two allocations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_stream.h"

namespace qel {

class TqelTagBag {
 public:
  void Clear() {
    tags_.clear();
    text_.clear();
    unused_ = 0;
  }

  // The empty string when the name is absent.
  std::string GetTag(std::string_view name) const;
  // The same without a copy: valid until the bag next changes.
  std::string_view TagView(std::string_view name) const;
  // Replaces the value of a name already present (keeping its stored spelling), else adds
  // the name in sorted position.
  void SetTag(std::string_view name, std::string_view value);

  int32_t GetCount() const { return static_cast<int32_t>(tags_.size()); }
  // The name at a position of the sorted order (valid until the bag next changes); raises
  // outside 0 .. count - 1.
  std::string_view GetName(int32_t index) const;

  void SaveToStream(TStream& stream) const;
  // Clears the bag, then reads the stream form. A name met again keeps its first value.
  // A short form raises the typed stream's string errors; the tags read so far stay.
  void LoadFromStream(TStream& stream);
  void LoadFromString(std::string_view bytes);
  // The stream form as a string.
  std::string SaveToString() const;

  void Assign(const TqelTagBag& other);

 private:
  void AppendForm(std::string& form) const;

  // Where a tag's name and value lie in text_.
  struct TTag {
    std::size_t name_at;
    std::size_t name_size;
    std::size_t value_at;
    std::size_t value_size;
  };
  std::string_view NameOf(const TTag& tag) const { return {text_.data() + tag.name_at, tag.name_size}; }
  std::string_view ValueOf(const TTag& tag) const {
    return {text_.data() + tag.value_at, tag.value_size};
  }
  // Appends bytes to text_ (which may move) and answers where they start.
  std::size_t Keep(std::string_view bytes);
  bool InText(std::string_view bytes) const;
  // Drops the bytes no tag refers to any more, once they are most of the block.
  void Compact();
  // The reading of a form held in memory; false (and the bag unchanged) when the form is
  // not whole and sound, which the stream reading then reports as it always has.
  bool LoadWholeForm(std::string_view bytes);

  struct Place {
    std::size_t index;  // of the name, or where it would be inserted
    bool found;
  };
  Place Locate(std::string_view name) const;
  void InsertAt(std::size_t index, std::string_view name, std::string_view value);

  std::vector<TTag> tags_;
  std::string text_;
  std::size_t unused_ = 0;  // bytes of text_ that no tag refers to
};

}  // namespace qel
