/*
 * Maps a row's search key to a row number, which is itself stored as the hash list's value in
 * pointer form. SetLayout records which fields make up the key and how it is laid out; the keys
 * given to AddRow and FindRow come ready-built from the caller and must follow that layout.
 */
#include "recordset/recordset_index.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "foundation/text_compare.h"

namespace qel {

TqelRecordsetIndex::TqelRecordsetIndex(int32_t size) : THashList(size) {
  SetCaseInsensitive(false);
  SetDuplicates(THashDuplicates::kKeep);
  // The values are row numbers cast to pointers, so the list must not try to free them.
  SetOwnership(THashOwnership::kNone);
}

bool TqelRecordsetIndex::Covers(const std::vector<std::string>& names) const {
  if (names.size() != field_names_.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::any_of(field_names_.begin(), field_names_.end(), [&](const std::string& own) {
      return CompareTextAscii(own, name) == 0;
    });
  });
}

void TqelRecordsetIndex::SetLayout(std::vector<std::string> names, TFieldIdxInfoArray layout,
                                   int32_t key_length) {
  field_names_ = std::move(names);
  layout_ = std::move(layout);
  key_length_ = key_length;
  has_text_ = std::any_of(layout_.begin(), layout_.end(),
                          [](const TFieldIdxInfo& part) { return part.text; });
}

void TqelRecordsetIndex::AddRow(std::string_view key, int32_t row) {
  Add(key, reinterpret_cast<void*>(static_cast<intptr_t>(row)));
}

// Leaves row untouched when the key is absent.
bool TqelRecordsetIndex::FindRow(std::string_view key, int32_t& row) const {
  void* value = nullptr;
  if (!Find(key, value)) return false;
  row = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
  return true;
}

}  // namespace qel
