// The objects a multidimensional query reads its rows from, named by alias. Several MDOs
// of a universe may carry one alias (variants of an object over different tables): a
// query object keeps them all as candidates, smallest first, and selects the first that
// has the attributes the query needs and joins the query's root object. Member binding
// asks the query objects which MDO stands for an alias.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/query/query_list.h"
#include "multidim/query/string_set.h"

namespace qel {

class TMDO;
class TMDQueryObjList;
class TMDUniverse;

class TMDQueryObj : public TMDCustomQueryListItem {
 public:
  // The list must be a TMDQueryObjList.
  TMDQueryObj(TMDCustomQueryList* list, TMDCustomQueryListItem* parent);
  ~TMDQueryObj() override;

  const std::string& Name() const { return name_; }
  // Takes every MDO of the universe with that alias as candidate, smallest first (the
  // size reads the MDO), and selects the first. Raises "MD Object X not found in
  // universe" when there is none, leaving the selection as it was.
  void SetName(const std::string& alias);
  // False outside the candidates, the selection unchanged.
  bool Select(int32_t index);
  bool First() { return Select(0); }
  bool Next() { return Select(current_index_ + 1); }
  // The current MDO when it has the alias, else the related MDO of that alias, or null.
  TMDO* FindMDO(std::string_view alias) const;
  // Selects the first candidate with the required attributes that is the root or joins
  // it by relations that read no virtual attribute (then the attributes of the
  // candidate's side of those relations become the join attributes). False when none
  // does, the selection unchanged.
  bool SelectFor(TMDO* root);
  TMDUniverse* GetUniverse() const;

  TMDO* CurrentMDO() const { return current_mdo_; }
  int32_t CurrentIndex() const { return current_index_; }
  const std::vector<TMDO*>& Candidates() const { return candidates_; }
  // Further MDOs the processor attaches to this query object.
  const std::vector<TMDO*>& Related() const { return related_; }
  void AddRelated(TMDO& mdo);
  // Sorted, each once; "*" always counts as present.
  std::vector<std::string> RequiredAttributes;
  // Sorted, each once: full names.
  std::vector<std::string> JoinAttributes;
  TSupressedDims SuppressedDims;

 private:
  // The candidates and related MDOs are watched: one that goes leaves the lists, and the
  // selection when it was the current one.
  static void MDOGone(void* data, TNotifyingObject* sender);
  void Watch(TMDO& mdo);
  void Unwatch(TMDO& mdo);
  void ClearCandidates();

  bool JoinsRoot(TMDO& candidate, TMDO& root, std::vector<std::string>& join_attributes) const;

  std::string name_;
  TMDO* current_mdo_ = nullptr;
  std::vector<TMDO*> candidates_;
  std::vector<TMDO*> related_;
  int32_t current_index_ = 0;
  // The selection outlived its candidates (a new name found none).
  bool current_watched_alone_ = false;
};

class TMDQueryObjList : public TMDCustomQueryList {
 public:
  explicit TMDQueryObjList(TMDQueryDef* query_def) : TMDCustomQueryList(query_def, true) {}

  TMDQueryObj& AddObject();
  TMDQueryObj& GetObject(int32_t index) const { return static_cast<TMDQueryObj&>(GetItem(index)); }
  TMDQueryObj* FindByName(std::string_view alias) const;
  TMDQueryObj& GetOrAdd(const std::string& alias);
  // The first MDO any query object finds for the alias, or null.
  TMDO* FindMDO(std::string_view alias) const;
  // The names joined by ",".
  std::string NamesText() const;
  // Every query object leaves the dimension out (false for an empty list).
  bool AllSuppress(std::string_view dimension) const;
  // Over the objects that leave the dimension out, f with their flag set and u without:
  // true when u is 1, or when u is the number of objects less f and f + u > 0.
  bool SuppressesDimension(std::string_view dimension) const;

  // An alias is resolved over all query objects of the list.
  uint8_t AcrossObjects = 0;
};

}  // namespace qel
