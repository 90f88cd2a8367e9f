// A set of strings on the hash list: adding a key twice keeps one, values are none.
#pragma once

#include <string_view>

#include "foundation/hash_list.h"

namespace qel {

class TSetList : public THashList {
 public:
  explicit TSetList(int32_t size = 50) : THashList(size) { SetDuplicates(THashDuplicates::kKeep); }

  using THashList::Add;
  void Add(std::string_view key) { AddKey(key); }
};

}  // namespace qel
