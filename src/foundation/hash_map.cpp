/*
 * Keeps text values in THashMapItem objects that the underlying hash list owns and destroys.
 * SetValue edits an item in place or adds a new one, and LoadFromText feeds its pieces through it,
 * so a repeated key ends with its last value.
 */
#include "foundation/hash_map.h"

#include <memory>
#include <vector>

#include "foundation/delimited_text.h"

namespace qel {

THashMap::THashMap(int32_t size) : THashList(size) {
  SetOwnership(THashOwnership::kFreeObject);
}

bool THashMap::TryGetValue(std::string_view key, std::string& value) const {
  THashMapItem* item = nullptr;
  if (!FindObject(key, item) || item == nullptr) {
    value.clear();
    return false;
  }
  value = item->value;
  return true;
}

std::string THashMap::GetValue(std::string_view key) const {
  std::string value;
  TryGetValue(key, value);
  return value;
}

void THashMap::SetValue(std::string_view key, std::string_view value) {
  THashMapItem* item = nullptr;
  if (FindObject(key, item)) {
    if (item != nullptr) {
      item->value = value;
      return;
    }
    // Without this, AddObject would meet the key as a duplicate and raise under the default
    // policy.
    Remove(key);  // a key added without an item
  }
  AddObject(key, std::make_unique<THashMapItem>(THashMapItem{std::string(value)}));
}

void THashMap::LoadFromText(std::string_view text) {
  const std::vector<std::string> pieces = SplitDelimitedText(text, ',', '\0');
  SetCapacity(static_cast<int32_t>(pieces.size()));
  for (const std::string& piece : pieces) {
    const std::size_t equal = piece.find('=');
    if (equal == std::string::npos) {
      SetValue(piece, "");
    } else {
      // "a=b=c" gives key "a" and value "b=c".
      SetValue(std::string_view(piece).substr(0, equal), std::string_view(piece).substr(equal + 1));
    }
  }
}

}  // namespace qel
