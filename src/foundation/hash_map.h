// A hash list from key to text, for settings-like maps ("name=value" lists) and
// lookups that need a string answer. Each value lives in a THashMapItem the map owns.
#pragma once

#include <string>
#include <string_view>

#include "foundation/hash_list.h"

namespace qel {

struct THashMapItem {
  std::string value;
};

class THashMap : public THashList {
 public:
  // As THashList, owning its items.
  explicit THashMap(int32_t size = 50);

  bool TryGetValue(std::string_view key, std::string& value) const;
  // Empty when the key is absent.
  std::string GetValue(std::string_view key) const;
  // Changes the value of an existing key or adds the key with it.
  void SetValue(std::string_view key, std::string_view value);

  // Pieces separated by commas, blanks or control characters (no quoting), each
  // "key=value" split at its first '='; a piece without '=' is a key with an empty value.
  void LoadFromText(std::string_view text) override;
};

}  // namespace qel
