// The processor's string sets; see string_set.h.
#include "multidim/query/string_set.h"

#include "foundation/exception.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"

namespace qel {

TStringSet::TStringSet() : hash_(1000) {
  hash_.SetCaseInsensitive(true);
}

// Get, Put and Delete pass through here before they touch the vector, so a bad index changes
// nothing.
void TStringSet::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
}

const std::string& TStringSet::Get(int32_t index) const {
  CheckIndex(index);
  return strings_[static_cast<size_t>(index)];
}

// The hook runs once the string is in place: in a set with objects it opens an empty slot at the
// same index, which AddObject then fills.
int32_t TStringSet::Add(const std::string& s) {
  if (hash_.Contains(s)) return -1;
  hash_.AddKey(s);
  strings_.push_back(s);
  Inserted(Count() - 1);
  return Count() - 1;
}

// The duplicate test comes first, so a string already in the set returns quietly even with a bad
// index. An index equal to the count appends.
void TStringSet::Insert(int32_t index, const std::string& s) {
  if (hash_.Contains(s)) return;
  if (index < 0 || index > Count()) RaiseListIndexError(index);
  hash_.AddKey(s);
  strings_.insert(strings_.begin() + index, s);
  Inserted(index);
}

// An entry may be replaced by its own text in another case. The old key leaves the hash before the
// new one enters; in the other order, a change from "Ano" to "ANO" would end with the key removed.
void TStringSet::Put(int32_t index, const std::string& s) {
  CheckIndex(index);
  std::string& current = strings_[static_cast<size_t>(index)];
  if (hash_.Contains(s) && !SameName(current, s)) {
    throw Exception("Name already exists in set:" + s);
  }
  hash_.Remove(current);
  hash_.AddKey(s);
  current = s;
}

// The string is erased last, because the hash removal still reads it.
void TStringSet::Delete(int32_t index) {
  CheckIndex(index);
  Deleting(index);
  hash_.Remove(strings_[static_cast<size_t>(index)]);
  strings_.erase(strings_.begin() + index);
}

void TStringSet::Remove(const std::string& s) {
  const int32_t index = IndexOf(s);
  if (index >= 0) Delete(index);
}

int32_t TStringSet::IndexOf(std::string_view s) const {
  for (size_t i = 0; i < strings_.size(); ++i) {
    if (SameName(strings_[i], s)) return static_cast<int32_t>(i);
  }
  return -1;
}

void TStringSet::Clear() {
  hash_.Clear();
  strings_.clear();
}

// Testing first avoids building an entry that AddObject would only free.
int32_t TSupressedDims::Add(const std::string& name, int32_t value) {
  if (Exists(name)) return -1;
  return AddObject(name, std::make_unique<TSupressedDimsInfo>(TSupressedDimsInfo{name, value}));
}

// The set keeps ownership; the pointer is good until the entry is deleted or the set cleared.
TSupressedDimsInfo* TSupressedDims::Find(std::string_view name) const {
  const int32_t index = IndexOf(name);
  return index < 0 ? nullptr : GetObject(index);
}

}  // namespace qel
