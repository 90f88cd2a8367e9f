// String lists whose strings are unique (case ignored over the ASCII letters), kept in
// the order they were added, with a hash for the membership test: the working sets of
// the query processor. A set with objects owns them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/hash_list.h"

namespace qel {

class TStringSet {
 public:
  TStringSet();
  virtual ~TStringSet() = default;
  TStringSet(const TStringSet&) = delete;
  TStringSet& operator=(const TStringSet&) = delete;

  int32_t Count() const { return static_cast<int32_t>(strings_.size()); }
  // Raises "List index out of bounds (n)" outside 0 .. count - 1.
  const std::string& Get(int32_t index) const;
  // The index of the new string, or -1 when the set has it already.
  int32_t Add(const std::string& s);
  // Nothing when the set has the string already.
  void Insert(int32_t index, const std::string& s);
  // Replaces the string at index; raises "Name already exists in set:" and the string
  // when another entry has it.
  void Put(int32_t index, const std::string& s);
  virtual void Delete(int32_t index);
  // Deletes the entry equal to s (case ignored); nothing when there is none.
  void Remove(const std::string& s);
  bool Exists(std::string_view s) const { return hash_.Contains(s); }
  int32_t IndexOf(std::string_view s) const;
  virtual void Clear();

 protected:
  // Where a set with objects keeps its objects in step with the strings.
  virtual void Inserted(int32_t) {}
  virtual void Deleting(int32_t) {}
  void CheckIndex(int32_t index) const;

 private:
  std::vector<std::string> strings_;
  THashList hash_;
};

template <class T>
class TStringObjectSet : public TStringSet {
 public:
  ~TStringObjectSet() override { TStringObjectSet::Clear(); }

  // The index of the new entry, or -1 (and the object is freed) when the set has s.
  int32_t AddObject(const std::string& s, std::unique_ptr<T> object) {
    const int32_t index = Add(s);
    if (index >= 0) objects_[static_cast<size_t>(index)] = std::move(object);
    return index;
  }
  T* GetObject(int32_t index) const {
    CheckIndex(index);
    return objects_[static_cast<size_t>(index)].get();
  }
  // Frees the object the entry held; a negative index frees the given object.
  void PutObject(int32_t index, std::unique_ptr<T> object) {
    if (index < 0) return;
    CheckIndex(index);
    objects_[static_cast<size_t>(index)] = std::move(object);
  }
  void Clear() override {
    objects_.clear();
    TStringSet::Clear();
  }

 protected:
  void Inserted(int32_t index) override { objects_.emplace(objects_.begin() + index); }
  void Deleting(int32_t index) override { objects_.erase(objects_.begin() + index); }

 private:
  std::vector<std::unique_ptr<T>> objects_;
};

// A dimension a query object leaves out, with the flag the processor gives it.
struct TSupressedDimsInfo {
  std::string Name;
  int32_t Value = 0;
};

class TSupressedDims : public TStringObjectSet<TSupressedDimsInfo> {
 public:
  // The index of the new entry, or -1 when the dimension is in the set already.
  int32_t Add(const std::string& name, int32_t value);
  // The entry of the dimension, or null.
  TSupressedDimsInfo* Find(std::string_view name) const;
};

}  // namespace qel
