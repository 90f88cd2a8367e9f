// Query objects and their list; see query_object.h.
#include "multidim/query/query_object.h"

#include <algorithm>

#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/relation.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_def.h"

namespace qel {

namespace {

TMDQueryObjList* CheckedObjList(TMDCustomQueryList* list) {
  // A null list passes through as null, while a list of another type raises before the base class
  // is given it.
  auto* objects = dynamic_cast<TMDQueryObjList*>(list);
  if (list != nullptr && objects == nullptr) throw Exception("Invalid class typecast");
  return objects;
}

void AddSorted(std::vector<std::string>& list, const std::string& name) {
  // The list must already be in CompareNames order, or the search could miss an equal name and
  // insert it twice.
  auto it = std::lower_bound(
      list.begin(), list.end(), name,
      [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
  if (it == list.end() || CompareNames(*it, name) != 0) list.insert(it, name);
}

// A side key without "$" stands for key "$" key.
std::string SideKey(const TMDORelationField& side) {
  return side.MDOKey.find('$') == std::string::npos ? side.MDOKey + "$" + side.MDOKey : side.MDOKey;
}

// The attribute a relation side names, through the side's object key.
TMDOAttribute* SideAttribute(TMDUniverse& universe, const TMDORelationField& side) {
  TMDO* mdo = universe.GetObjects().FindByKey(SideKey(side));
  return mdo == nullptr ? nullptr : mdo->GetAttributes().Find(side.AttributeName);
}

bool ReadsVirtualAttribute(TMDUniverse& universe, const TMDORelation& relation) {
  for (const TMDORelationField* side : {&relation.Left(), &relation.Right()}) {
    TMDOAttribute* attribute = SideAttribute(universe, *side);
    // A side whose object or attribute cannot be found does not count as virtual, so such a
    // relation stays usable for joining.
    if (attribute != nullptr && attribute->Virtual != 0) return true;
  }
  return false;
}

}  // namespace

TMDQueryObj::TMDQueryObj(TMDCustomQueryList* list, TMDCustomQueryListItem* parent)
    : TMDCustomQueryListItem(CheckedObjList(list), parent) {}

TMDQueryObj::~TMDQueryObj() {
  // Both lists are unwatched here because the MDOs belong to the universe and may outlive this
  // object; MDOGone would then run on freed memory.
  ClearCandidates();
  for (TMDO* mdo : related_) Unwatch(*mdo);
}

void TMDQueryObj::Watch(TMDO& mdo) {
  mdo.AddDestroyNotifier(&MDOGone, this);
}

void TMDQueryObj::Unwatch(TMDO& mdo) {
  mdo.RemoveDestroyNotifier(&MDOGone, this);
}

void TMDQueryObj::MDOGone(void* data, TNotifyingObject* sender) {
  auto& self = *static_cast<TMDQueryObj*>(data);
  auto* mdo = static_cast<TMDO*>(sender);
  // No Unwatch is needed for an MDO that is itself going; what remains is to drop every pointer to
  // it.
  std::erase(self.related_, mdo);
  auto it = std::find(self.candidates_.begin(), self.candidates_.end(), mdo);
  if (it != self.candidates_.end()) {
    // Removing an earlier candidate shifts the rest down: with A, B, C and C selected at index 2,
    // losing B leaves C at index 1.
    if (it - self.candidates_.begin() < self.current_index_) --self.current_index_;
    self.candidates_.erase(it);
  }
  if (self.current_mdo_ == mdo) {
    self.current_mdo_ = nullptr;
    self.current_watched_alone_ = false;
  }
}

// The current MDO stays selected but is no longer watched afterwards, so a caller that keeps using
// the object must select anew or watch it again, as SetName does.
void TMDQueryObj::ClearCandidates() {
  for (TMDO* mdo : candidates_) Unwatch(*mdo);
  candidates_.clear();
  if (current_watched_alone_ && current_mdo_ != nullptr) Unwatch(*current_mdo_);
  current_watched_alone_ = false;
}

void TMDQueryObj::AddRelated(TMDO& mdo) {
  related_.push_back(&mdo);
  Watch(mdo);
}

TMDUniverse* TMDQueryObj::GetUniverse() const {
  return GetQueryDef().Universe();
}

void TMDQueryObj::SetName(const std::string& alias) {
  name_ = alias;
  ClearCandidates();
  TMDUniverse* universe = GetUniverse();
  if (universe != nullptr) {
    for (const auto& mdo : universe->GetObjects()) {
      if (SameName(mdo->Alias(), alias)) candidates_.push_back(mdo.get());
    }
  }
  if (candidates_.empty()) {
    // The selection stays as it was: watched on its own now.
    if (current_mdo_ != nullptr) {
      // ClearCandidates has just withdrawn the watch on this MDO. Without a new one, its
      // destruction would leave current_mdo_ dangling.
      Watch(*current_mdo_);
      // The flag tells the next ClearCandidates to withdraw this extra watch, since the MDO is in
      // no candidate list that would do it.
      current_watched_alone_ = true;
    }
    throw Exception("MD Object " + alias + " not found in universe");
  }
  // The order matters to SelectFor, which takes the first fit and so the smallest. Candidates of
  // equal size keep the universe's order.
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [](TMDO* a, TMDO* b) { return a->GetSize() < b->GetSize(); });
  for (TMDO* mdo : candidates_) Watch(*mdo);
  // The list is not empty here, so this succeeds and replaces the earlier selection.
  First();
}

bool TMDQueryObj::Select(int32_t index) {
  // Next relies on this check: past the last candidate it gets false and the selection stays on
  // the last one, which ends a loop over the candidates.
  if (index < 0 || index >= static_cast<int32_t>(candidates_.size())) return false;
  current_index_ = index;
  current_mdo_ = candidates_[static_cast<size_t>(index)];
  return true;
}

TMDO* TMDQueryObj::FindMDO(std::string_view alias) const {
  // The other candidates are not searched, so an alias resolves to the variant selected at the
  // time of the call.
  if (current_mdo_ != nullptr && SameName(current_mdo_->Alias(), alias)) return current_mdo_;
  for (TMDO* mdo : related_) {
    if (SameName(mdo->Alias(), alias)) return mdo;
  }
  return nullptr;
}

bool TMDQueryObj::JoinsRoot(TMDO& candidate, TMDO& root,
                            std::vector<std::string>& join_attributes) const {
  TMDUniverse& universe = *GetUniverse();
  TMDORelationsList relations(&universe, false, nullptr);
  // The search goes through the query definition rather than straight to the universe, and what it
  // finds is filtered below.
  GetQueryDef().FindRelations(candidate, root, relations);
  join_attributes.clear();
  bool joined = false;
  for (int32_t i = 0; i < relations.Count(); ++i) {
    TMDORelation& relation = relations.GetItem(i);
    if (ReadsVirtualAttribute(universe, relation)) continue;
    // One usable relation is enough to join. It counts even when neither side belongs to the
    // candidate, in which case it adds no join attribute.
    joined = true;
    for (const TMDORelationField* side : {&relation.Left(), &relation.Right()}) {
      // Relation sides may hold the short form of a key, so the side is expanded before it is
      // compared with the candidate's full key.
      if (!SameName(SideKey(*side), candidate.Key())) continue;
      TMDOAttribute* attribute = candidate.GetAttributes().Find(side->AttributeName);
      if (attribute != nullptr) AddSorted(join_attributes, attribute->FullName);
    }
  }
  return joined;
}

bool TMDQueryObj::SelectFor(TMDO* root) {
  // The scan starts from the smallest candidate, not from the current one, so repeated calls with
  // the same root and requirements do not depend on the earlier selection.
  for (size_t i = 0; i < candidates_.size(); ++i) {
    TMDO& candidate = *candidates_[i];
    if (!candidate.HasAttributes(RequiredAttributes, true)) continue;
    // With no root, or when the candidate is the root, there is nothing to join and having the
    // required attributes is enough.
    if (root != nullptr && root != &candidate) {
      // Another variant under the root's own alias stands for the same object, so it is passed
      // over rather than joined to the root.
      if (SameName(candidate.Alias(), root->Alias())) continue;
      std::vector<std::string> join_attributes;
      if (!JoinsRoot(candidate, *root, join_attributes)) continue;
      // The names are gathered in a local list and moved here after success, so a rejected
      // candidate leaves JoinAttributes untouched.
      JoinAttributes = std::move(join_attributes);
    }
    Select(static_cast<int32_t>(i));
    return true;
  }
  return false;
}

TMDQueryObj& TMDQueryObjList::AddObject() {
  // The new object has no name and no candidates until SetName is called on it; the list owns it.
  return static_cast<TMDQueryObj&>(Add(std::make_unique<TMDQueryObj>(this, nullptr)));
}

TMDQueryObj* TMDQueryObjList::FindByName(std::string_view alias) const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (SameName(GetObject(i).Name(), alias)) return &GetObject(i);
  }
  return nullptr;
}

TMDQueryObj& TMDQueryObjList::GetOrAdd(const std::string& alias) {
  if (TMDQueryObj* found = FindByName(alias)) return *found;
  TMDQueryObj& added = AddObject();
  added.SetName(alias);
  return added;
}

TMDO* TMDQueryObjList::FindMDO(std::string_view alias) const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (TMDO* mdo = GetObject(i).FindMDO(alias)) return mdo;
  }
  return nullptr;
}

std::string TMDQueryObjList::NamesText() const {
  std::string text;
  for (int32_t i = 0; i < Count(); ++i) {
    if (i > 0) text += ",";
    text += GetObject(i).Name();
  }
  return text;
}

bool TMDQueryObjList::AllSuppress(std::string_view dimension) const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (!GetObject(i).SuppressedDims.Exists(dimension)) return false;
  }
  // Without this test an empty list would pass, as the loop finds no object that objects.
  return Count() > 0;
}

bool TMDQueryObjList::SuppressesDimension(std::string_view dimension) const {
  int32_t flagged = 0;
  int32_t unflagged = 0;
  for (int32_t i = 0; i < Count(); ++i) {
    TSupressedDimsInfo* info = GetObject(i).SuppressedDims.Find(dimension);
    if (info == nullptr) continue;
    if (info->Value != 0) {
      ++flagged;
    } else {
      ++unflagged;
    }
  }
  // The second test holds when every object has an entry for the dimension. With 3 objects, f=1
  // and u=2 gives true (2 = 3 - 1), f=1 and u=0 gives false, and f=0 and u=2 gives false; u=1
  // gives true whatever f is.
  return unflagged == 1 || (unflagged == Count() - flagged && flagged + unflagged > 0);
}

}  // namespace qel
