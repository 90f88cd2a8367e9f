// The small element lists of the model: method parameters and measure levels read from
// the options of an expression, the universe's named transforms, an object's contract
// mappings and recursion items. Each list owns its elements and hands out plain
// references that live as long as the element stays in the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "multidim/model/model_text.h"

namespace qel {

// A list that owns its elements in order; Add makes, appends and returns one.
template <class T>
class TOwnedList {
 public:
  TOwnedList() = default;
  TOwnedList(const TOwnedList&) = delete;
  TOwnedList& operator=(const TOwnedList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Raises "List index out of bounds (n)" outside 0 .. count - 1.
  T& GetItem(int32_t index) const;
  T& Add() { return Emplace(); }
  void Delete(int32_t index);
  void Clear() { items_.clear(); }
  // The first element whose name (the member given) equals name, case ignored; or null.
  template <class M>
  T* FindNamed(M T::*member, std::string_view name) const {
    for (const auto& item : items_) {
      if (SameName((*item).*member, name)) return item.get();
    }
    return nullptr;
  }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 protected:
  template <class... Args>
  T& Emplace(Args&&... args) {
    return *items_.emplace_back(std::make_unique<T>(std::forward<Args>(args)...));
  }

  std::vector<std::unique_ptr<T>> items_;
};

// Raises the lists' index error.
[[noreturn]] void RaiseListIndexError(int32_t index);

template <class T>
T& TOwnedList<T>::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return *items_[static_cast<size_t>(index)];
}

template <class T>
void TOwnedList<T>::Delete(int32_t index) {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  items_.erase(items_.begin() + index);
}

struct TMDMethodParam {
  std::string Name;
  std::string Value;
};

class TMDMethodParamList : public TOwnedList<TMDMethodParam> {
 public:
  TMDMethodParam& AddParam(std::string name, std::string value);
  // By name, case ignored; null when absent.
  TMDMethodParam* Find(std::string_view name) const;
};

struct TMDMeasureLevel {
  std::string Marker;  // "<", ">" or empty
  std::string LevelName;
  uint8_t Sign = 0;
  uint8_t Filter = 0;
};

class TMDMeasureLevelList : public TOwnedList<TMDMeasureLevel> {
 public:
  void Assign(const TMDMeasureLevelList& other);
  // Some entry with the sign flag names the object part of name (before its first ".").
  bool HasObjectLevel(std::string_view name) const;
};

struct TMDTransform {
  std::string Name;
  std::string Text;
};

class TMDTransformList : public TOwnedList<TMDTransform> {
 public:
  TMDTransform& AddTransform(std::string name);
  TMDTransform* Find(std::string_view name) const;
};

struct TqelMapping {
  std::string Alias;
  std::string ContractName;
};

class TqelMappingsList : public TOwnedList<TqelMapping> {
 public:
  TqelMapping& AddMapping(std::string alias, std::string contract_name);
};

struct TRecursionItem {
  std::string Parent;
  std::string Child;
};

class TRecursion : public TOwnedList<TRecursionItem> {
 public:
  TRecursionItem& AddItem(std::string parent, std::string child);
};

}  // namespace qel
