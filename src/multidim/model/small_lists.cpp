// The model's small element lists; see small_lists.h.
#include "multidim/model/small_lists.h"

#include "foundation/exception.h"
#include "multidim/model/model_text.h"

namespace qel {

// Kept out of the template so that the header needs no exception type; GetItem and Delete call it
// before touching the vector.
void RaiseListIndexError(int32_t index) {
  throw Exception("List index out of bounds (" + std::to_string(index) + ")");
}

TMDMethodParam& TMDMethodParamList::AddParam(std::string name, std::string value) {
  // A repeated name is appended too, and Find then keeps returning the earlier element.
  TMDMethodParam& param = Add();
  param.Name = std::move(name);
  param.Value = std::move(value);
  return param;
}

TMDMethodParam* TMDMethodParamList::Find(std::string_view name) const {
  return FindNamed(&TMDMethodParam::Name, name);
}

void TMDMeasureLevelList::Assign(const TMDMeasureLevelList& other) {
  // Without this, Clear would destroy the very entries about to be copied.
  if (&other == this) return;
  Clear();
  for (const auto& level : other) Add() = *level;
}

bool TMDMeasureLevelList::HasObjectLevel(std::string_view name) const {
  // Without a dot, find gives npos and substr keeps the whole name: "Sales.Amount" and "Sales"
  // both give "Sales".
  const std::string_view object = name.substr(0, name.find('.'));
  for (const auto& level : items_) {
    // An entry whose Sign is 0 never matches, even when its name does.
    if (level->Sign != 0 && SameName(level->LevelName, object)) return true;
  }
  return false;
}

TMDTransform& TMDTransformList::AddTransform(std::string name) {
  TMDTransform& transform = Add();
  transform.Name = std::move(name);
  return transform;
}

TMDTransform* TMDTransformList::Find(std::string_view name) const {
  return FindNamed(&TMDTransform::Name, name);
}

TqelMapping& TqelMappingsList::AddMapping(std::string alias, std::string contract_name) {
  TqelMapping& mapping = Add();
  mapping.Alias = std::move(alias);
  mapping.ContractName = std::move(contract_name);
  return mapping;
}

TRecursionItem& TRecursion::AddItem(std::string parent, std::string child) {
  // Parent and child pairs are not checked for duplicates or cycles here.
  TRecursionItem& item = Add();
  item.Parent = std::move(parent);
  item.Child = std::move(child);
  return item;
}

}  // namespace qel
