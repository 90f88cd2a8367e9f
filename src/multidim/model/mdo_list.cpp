// The list of objects; see mdo_list.h.
#include "multidim/model/mdo_list.h"

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"

namespace qel {

// Owns a universe's objects and answers lookups by alias, key or name. The vector holds ownership
// while two case-insensitive hashes hold plain pointers to the same objects, so the paths that
// free an object take the names leading to it out of the hashes first. Objects enter through Add,
// which settles who holds a contested alias and which keys are taken, and leave through Delete or
// Clear. Listeners hear of a change only after vector and hashes agree again.
TMDOList::TMDOList() : aliases_(1000), keys_(1000) {
  aliases_.SetCaseInsensitive(true);
  keys_.SetCaseInsensitive(true);
}

TMDOList::~TMDOList() {
  // Destruction reports nothing.
  on_change_ = nullptr;
  Clear();
}

TMDO& TMDOList::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return *items_[static_cast<size_t>(index)];
}

void TMDOList::Changed() {
  // The lock is a counter that Clear raises, so emptying the list gives one report at the end.
  if (update_lock_ == 0 && on_change_) on_change_(*this);
}

TMDO& TMDOList::Add(std::unique_ptr<TMDO> owned) {
  TMDO& mdo = *owned;
  // Checked first, so that a refused object leaves no alias behind.
  if (keys_.Contains(mdo.Key())) throw Exception("Duplicated item: " + mdo.Key());
  TMDO* known = nullptr;
  // A free alias is simply taken. A held one changes hands only if the newcomer's alias equals its
  // name exactly, or its name is already an alias here: with "sales" held by "sales$orders",
  // adding "sales$sales" takes it over. Otherwise the newcomer is reachable by key and name, not
  // by that alias.
  if (!aliases_.FindObject(mdo.Alias(), known)) {
    aliases_.Add(mdo.Alias(), &mdo);
  } else if (mdo.Alias() == mdo.Name() || aliases_.Contains(mdo.Name())) {
    aliases_.Remove(mdo.Alias());
    aliases_.Add(mdo.Alias(), &mdo);
  }
  keys_.Add(mdo.Key(), &mdo);
  items_.push_back(std::move(owned));
  for (const std::string& extra : mdo.ExtraAliases) {
    TMDO* other = nullptr;
    if (!aliases_.FindObject(extra, other)) {
      aliases_.Add(extra, &mdo);
    } else if (other != &mdo) {
      throw Exception(Ansi("Colisão de nomes detectada. O alias ") + extra +
                      Ansi(" já está sendo usado pela classe ") +
                      (other != nullptr ? other->Key() : std::string()));
    }
    // The reserved key mirrors the object's own form: extra alias "client" gives "client$client"
    // for "cust$cust", but "client$cust" for "buyer$cust".
    const std::string reserved =
        SameName(mdo.Name(), mdo.Alias()) ? extra + "$" + extra : extra + "$" + mdo.Name();
    keys_.AddKey(reserved);
  }
  Changed();
  return mdo;
}

void TMDOList::ForgetNames(TMDO& mdo) {
  // Only names that lead to this object go: an alias another object holds stays its own.
  TMDO* found = nullptr;
  if (aliases_.FindObject(mdo.Alias(), found) && found == &mdo) aliases_.Remove(mdo.Alias());
  if (keys_.FindObject(mdo.Key(), found) && found == &mdo) keys_.Remove(mdo.Key());
  for (const std::string& extra : mdo.ExtraAliases) {
    if (aliases_.FindObject(extra, found) && found == &mdo) aliases_.Remove(extra);
  }
}

void TMDOList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  // Ownership moves to a local first, because ForgetNames still reads the object's alias and key
  // after its slot is erased.
  std::unique_ptr<TMDO> gone = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
  ForgetNames(*gone);
  gone.reset();
  Changed();
}

bool TMDOList::Remove(const TMDO* mdo) {
  const int32_t index = IndexOf(mdo);
  if (index < 0) return false;
  Delete(index);
  return true;
}

void TMDOList::Clear() {
  ++update_lock_;
  aliases_.Clear();
  keys_.Clear();
  // Objects go one by one from the end, each out of the list before it is freed, so that
  // what an object's destruction reaches finds only live objects here.
  while (!items_.empty()) {
    std::unique_ptr<TMDO> gone = std::move(items_.back());
    items_.pop_back();
    gone.reset();
  }
  --update_lock_;
  Changed();
}

int32_t TMDOList::IndexOf(const TMDO* mdo) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == mdo) return static_cast<int32_t>(i);
  }
  return -1;
}

TMDO* TMDOList::Find(std::string_view alias) const {
  TMDO* found = nullptr;
  aliases_.FindObject(alias, found);
  return found;
}

TMDO& TMDOList::GetByAlias(std::string_view alias) const {
  if (TMDO* found = Find(alias)) return *found;
  throw Exception("MDO Alias " + std::string(alias) + " not found");
}

TMDO* TMDOList::FindByName(std::string_view name) const {
  for (const auto& mdo : items_) {
    // Names are not hashed and may repeat under different aliases, so the earliest added match
    // wins.
    if (SameName(mdo->Name(), name)) return mdo.get();
  }
  return nullptr;
}

TMDO& TMDOList::GetByName(std::string_view name) const {
  if (TMDO* found = FindByName(name)) return *found;
  throw Exception("MDO " + std::string(name) + " not found");
}

TMDO* TMDOList::FindByKey(std::string_view key) const {
  TMDO* found = nullptr;
  keys_.FindObject(key, found);
  return found;
}

TMDO& TMDOList::GetByKey(std::string_view key) const {
  if (TMDO* found = FindByKey(key)) return *found;
  throw Exception("MDO " + std::string(key) + " not found");
}

}  // namespace qel
