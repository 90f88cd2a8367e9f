// The lists a query definition keeps its items in (members, query objects) and the base
// of those items: each item knows its list, the item that made it (for members made as
// dependencies of another) and who to tell when it goes. A list may own its items or only
// show them; a change to a list marks the query definition changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "multidim/model/destroy_notifier.h"

namespace qel {

class TMDCustomQueryList;
class TMDQueryDef;

class TMDCustomQueryListItem : public TNotifyingObject {
 public:
  TMDCustomQueryListItem(TMDCustomQueryList* list, TMDCustomQueryListItem* parent)
      : list_(list), parent_(parent) {}

  TMDCustomQueryList* List() const { return list_; }
  TMDCustomQueryListItem* Parent() const { return parent_; }
  // The query definition of the item's list; raises without one.
  TMDQueryDef& GetQueryDef() const;
  virtual void Changed();

  void AddDestroyListener(TDestroyCallback callback, void* data) {
    AddDestroyNotifier(callback, data);
  }
  void RemoveDestroyListener(TDestroyCallback callback, void* data) {
    RemoveDestroyNotifier(callback, data);
  }

 private:
  TMDCustomQueryList* list_;
  TMDCustomQueryListItem* parent_;
};

class TMDCustomQueryList {
 public:
  TMDCustomQueryList(TMDQueryDef* query_def, bool owns_items);
  virtual ~TMDCustomQueryList();
  TMDCustomQueryList(const TMDCustomQueryList&) = delete;
  TMDCustomQueryList& operator=(const TMDCustomQueryList&) = delete;

  TMDQueryDef* QueryDef() const { return query_def_; }
  bool OwnsItems() const { return owns_items_; }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Raises "List index out of bounds (n)".
  TMDCustomQueryListItem& GetItem(int32_t index) const;
  int32_t IndexOf(const TMDCustomQueryListItem* item) const;
  // Appends and takes the item; raises for a list that owns none.
  TMDCustomQueryListItem& Add(std::unique_ptr<TMDCustomQueryListItem> item);
  // Lists an item without taking it; an item that goes leaves the list.
  void Append(TMDCustomQueryListItem& item);
  // Takes the item out, freeing it when the list owns it.
  void Delete(int32_t index);
  bool Remove(const TMDCustomQueryListItem* item);
  void Clear();
  // Reorders the items, keeping the order of those the comparison holds equal.
  void StableSort(const std::function<bool(TMDCustomQueryListItem&, TMDCustomQueryListItem&)>& less);
  // Tells the query definition that it changed.
  virtual void Changed();

  bool NotifyChanges = true;

 private:
  struct TEntry {
    TMDCustomQueryListItem* item;
    std::unique_ptr<TMDCustomQueryListItem> owned;
  };
  void Notify();
  static void ItemGone(void* data, TNotifyingObject* sender);

  TMDQueryDef* query_def_;
  bool owns_items_;
  std::vector<TEntry> items_;
};

}  // namespace qel
