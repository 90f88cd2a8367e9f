// The name/value tags that every recordset carries: request and result tags such as
// "QELREQUEST/DEFAULTDS/1.0" and session data. Names are looked up without case and kept
// sorted; the stream form, inside the recordset stream, lists the tags in that order:
//   int32 tag count n (0 for an empty bag)
//   n times: int32 name length, name bytes, int32 value length, value bytes
// All integers little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_stream.h"

namespace qel {

class TqelTagBag {
 public:
  void Clear() { tags_.clear(); }

  // The empty string when the name is absent.
  std::string GetTag(std::string_view name) const;
  // Replaces the value of a name already present (keeping its stored spelling), else adds
  // the name in sorted position.
  void SetTag(std::string_view name, std::string_view value);

  int32_t GetCount() const { return static_cast<int32_t>(tags_.size()); }
  // The name at a position of the sorted order; raises outside 0 .. count - 1.
  const std::string& GetName(int32_t index) const;

  void SaveToStream(TStream& stream) const;
  // Clears the bag, then reads the stream form. A name met again keeps its first value.
  // A short form raises the typed stream's string errors; the tags read so far stay.
  void LoadFromStream(TStream& stream);
  void LoadFromString(std::string_view bytes);

  void Assign(const TqelTagBag& other) { tags_ = other.tags_; }

 private:
  struct TTag {
    std::string name;
    std::string value;
  };

  struct Place {
    std::size_t index;  // of the name, or where it would be inserted
    bool found;
  };
  Place Locate(std::string_view name) const;
  void InsertAt(std::size_t index, std::string_view name, std::string_view value);

  std::vector<TTag> tags_;
};

}  // namespace qel
