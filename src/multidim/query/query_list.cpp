// Query lists and their items; see query_list.h.
#include "multidim/query/query_list.h"

#include <algorithm>
#include <utility>

#include "foundation/exception.h"
#include "multidim/model/small_lists.h"
#include "multidim/query/query_def.h"

namespace qel {

// Keeps query items in order, either owning them or only showing items owned elsewhere, and
// reports changes to the query definition. An entry with an empty owned pointer is a shown one,
// and the list hears of that item's end through a destroy notifier. Deleting an entry undoes
// whichever of the two ties it has. Changes made through the list pass Notify, which NotifyChanges
// can silence.
TMDQueryDef& TMDCustomQueryListItem::GetQueryDef() const {
  if (list_ == nullptr || list_->QueryDef() == nullptr) {
    throw Exception("Query list item without a query definition");
  }
  return *list_->QueryDef();
}

void TMDCustomQueryListItem::Changed() {
  // Goes straight to the list's Changed, so an item's change is reported even while NotifyChanges
  // is off.
  if (list_ != nullptr) list_->Changed();
}

TMDCustomQueryList::TMDCustomQueryList(TMDQueryDef* query_def, bool owns_items)
    : query_def_(query_def), owns_items_(owns_items) {}

TMDCustomQueryList::~TMDCustomQueryList() {
  // Clear restores the value it finds, so its closing Notify stays silent too and the query
  // definition is not called during destruction.
  NotifyChanges = false;
  Clear();
}

TMDCustomQueryListItem& TMDCustomQueryList::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return *items_[static_cast<size_t>(index)].item;
}

int32_t TMDCustomQueryList::IndexOf(const TMDCustomQueryListItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].item == item) return static_cast<int32_t>(i);
  }
  return -1;
}

TMDCustomQueryListItem& TMDCustomQueryList::Add(std::unique_ptr<TMDCustomQueryListItem> item) {
  if (!owns_items_) throw Exception("Query list does not own its items");
  TMDCustomQueryListItem* raw = item.get();
  items_.push_back(TEntry{raw, std::move(item)});
  Notify();
  return *raw;
}

void TMDCustomQueryList::Append(TMDCustomQueryListItem& item) {
  items_.push_back(TEntry{&item, nullptr});
  // Without this the entry would keep pointing to the item after its owner frees it.
  item.AddDestroyNotifier(&ItemGone, this);
  Notify();
}

void TMDCustomQueryList::ItemGone(void* data, TNotifyingObject* sender) {
  auto& list = *static_cast<TMDCustomQueryList*>(data);
  for (size_t i = 0; i < list.items_.size(); ++i) {
    // Compares pointers only, as the sender is already being destroyed. One call removes one
    // entry.
    if (static_cast<TNotifyingObject*>(list.items_[i].item) != sender) continue;
    list.items_.erase(list.items_.begin() + static_cast<std::ptrdiff_t>(i));
    list.Notify();
    return;
  }
}

void TMDCustomQueryList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  // Out of the list first: the item's destructor may look at the lists again.
  TEntry& entry = items_[static_cast<size_t>(index)];
  if (entry.owned == nullptr) entry.item->RemoveDestroyNotifier(&ItemGone, this);
  // Ownership moves to a local before the erase, which invalidates the entry reference.
  std::unique_ptr<TMDCustomQueryListItem> owned = std::move(entry.owned);
  items_.erase(items_.begin() + index);
  // Frees an owned item before Notify, so listeners see the finished state; for a shown item this
  // does nothing.
  owned.reset();
  Notify();
}

bool TMDCustomQueryList::Remove(const TMDCustomQueryListItem* item) {
  const int32_t index = IndexOf(item);
  if (index < 0) return false;
  Delete(index);
  return true;
}

void TMDCustomQueryList::Clear() {
  const bool notify = NotifyChanges;
  // Silences the single deletions, so clearing three items reports one change instead of three. An
  // empty list still reports one.
  NotifyChanges = false;
  while (!items_.empty()) Delete(Count() - 1);
  NotifyChanges = notify;
  Notify();
}

void TMDCustomQueryList::StableSort(
    const std::function<bool(TMDCustomQueryListItem&, TMDCustomQueryListItem&)>& less) {
  // Whole entries move, so ownership travels with them and the items keep their addresses.
  // Positions stored inside items are not updated.
  std::stable_sort(items_.begin(), items_.end(),
                   [&](const TEntry& a, const TEntry& b) { return less(*a.item, *b.item); });
  Notify();
}

void TMDCustomQueryList::Notify() {
  if (NotifyChanges) Changed();
}

void TMDCustomQueryList::Changed() {
  if (query_def_ != nullptr) query_def_->Changed();
}

}  // namespace qel
