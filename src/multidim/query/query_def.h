// One multidimensional query as its members and query objects see it: the universe it
// is asked against, the session that names its members, the dimension and fact members
// (each list owns its members; a third list shows all of them in the order they were
// added) and the switches that members read while they analyse their expressions. The
// query processor builds on this class.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/condition.h"
#include "multidim/query/query_list.h"
#include "multidim/query/session.h"

namespace qel {

class TMDDimQueryMember;
class TMDFactQueryMember;
class TMDO;
class TMDORelationsList;
class TMDQueryMember;
class TMDUniverse;

class TMDQueryMemberList : public TMDCustomQueryList {
 public:
  using TMDCustomQueryList::TMDCustomQueryList;
  TMDQueryMember& GetMember(int32_t index) const;
};

// A list of strings known by a name: a level entry of that name stands for its strings.
struct TMDNamedList {
  std::string Name;
  std::vector<std::string> Items;
};

// What the last statement given to a query asked for.
enum TMDQueryMode : uint8_t { kQuerySelect = 0, kQuerySerialize = 1, kQueryDelete = 2 };

// Kinds of expressions that make fact members: measures and aggregate calls,
// sub-selects and collections, and expressions over aggregates.
bool IsFactExpressionKind(uint8_t kind);

class TMDQueryDef : public TMDSessionProcessor {
 public:
  TMDQueryDef();
  ~TMDQueryDef() override;
  TMDQueryDef(const TMDQueryDef&) = delete;
  TMDQueryDef& operator=(const TMDQueryDef&) = delete;

  TMDUniverse* Universe() const { return universe_; }
  // A new universe comes with a session of the query's own, which keeps its names
  // across runs.
  void SetUniverse(TMDUniverse* universe);
  // The session that names the members; raises without one.
  TMDSession& GetSession() const;
  // Leaves the session held so far (freeing it when it was the query's own) and
  // registers with the new one.
  void SetSession(TMDSession* session);
  void LeaveSession() override { SetSession(nullptr); }
  // Every member forgets what the last plan wrote.
  void ResetMembers() override;

  // A new member, appended to its kind's list and to the list of all members; the
  // caller sets its expression.
  TMDDimQueryMember& AddDim();
  TMDFactQueryMember& AddFact();
  int32_t GetMemberCount() const { return all_.Count(); }
  TMDQueryMember& GetMember(int32_t index) const { return all_.GetMember(index); }
  TMDQueryMemberList& Dims() { return dims_; }
  TMDQueryMemberList& Facts() { return facts_; }
  TMDQueryMemberList& AllMembers() { return all_; }
  // A member whose SQL name is name (case ignored), or null.
  TMDQueryMember* FindMemberBySQLName(std::string_view name) const;
  // A member whose expression, as normalised or as given, is the text (case ignored),
  // or null.
  TMDQueryMember* FindMemberByExpression(std::string_view text) const;
  // A member of the class the expression's kind asks for (see IsFactExpressionKind);
  // the caller sets its expression.
  TMDQueryMember& AddMemberFor(std::string_view text);

  // ---- questions over the fact members ----
  // False when the member's levels exclude the level ("-" entry without marker).
  static bool LevelNotExcluded(TMDQueryMember& member, std::string_view level_name);
  // Some fact member, and every one has a "~" level and is not at the top level.
  bool AllFactsTildeNotTop();
  // Some fact member, and every one is at the top level.
  bool AllFactsTopLevel();

  // The relations that join object a to object b for this query: the universe's relation
  // search, or without a universe those of a that lead to b directly.
  virtual void FindRelations(TMDO& a, TMDO& b, TMDORelationsList& out);

  // The model names a level entry of a member stands for; here the entry itself, the
  // planner expands named lists.
  virtual std::vector<std::string> ExpandLevelNames(const std::string& entry) { return {entry}; }

  // The model text a "${name}" reference of a field text of the object alias stands for
  // (full_name is the attribute's full name): here the attribute's path; the processor
  // expands the reference into the SQL it reads.
  virtual std::string ExpandReferenceText(const std::string& alias, const std::string& full_name) {
    return alias + "." + full_name;
  }
  // The query a collection member reads its rows from, given its query text; here none,
  // the processor makes one on the same universe.
  virtual std::unique_ptr<TMDQueryDef> NewCollectionQuery(const std::string&) { return nullptr; }

  virtual void Changed() { ++change_count_; }
  int32_t ChangeCount() const { return change_count_; }
  // Sets the dirty flag and tells the change handler, when one is installed.
  void MarkDirty();
  // How often the query was marked dirty.
  int32_t DirtyMarks() const { return dirty_marks_; }

  // Drops the fact, dimension and all-members lists' contents.
  void ClearMembers();
  // The first member, in the order of creation, that stands for the attribute the
  // universe finds for name (same object alias and attribute full name) and is plain or
  // composite (aggregation below 2); null when there is none or the attribute is unknown.
  TMDQueryMember* FindMemberForAttribute(const std::string& name) const;
  TMDPromptList& GetPrompts() { return Prompts; }
  void AssignPrompts(const TMDPromptList& list) { Prompts.Assign(list); }
  bool GetNoFilter() const { return NoFilter != 0; }
  void SetNoFilter(bool flag) { NoFilter = flag ? 1 : 0; }
  // The query definition alone knows too little to tell; the processor answers.
  virtual bool IsCompatible(TMDQueryDef& other);
  // Adds the owning object's name of every dimension member that has one, each once.
  virtual void CollectObjectNames(std::vector<std::string>& names);

  // Members with the same expression are all kept.
  uint8_t KeepDuplicates = 0;
  // Member expressions are parsed with the name check on.
  uint8_t CheckNames = 0;
  // A dimension computed on the rows of one object is written into the select; with 0 it
  // is computed after it, over members of its attributes (a query whose levels are joined
  // by their dimensions' attributes needs those).
  uint8_t DimensionsOnRows = 1;
  // Members read attribute orderings and join keys from relations.
  uint8_t BindingOption = 1;
  uint8_t NoFilter = 0;
  // Every member reports output kind 0.
  uint8_t ForcePlainOutput = 0;
  // The tables the fact members' table options name.
  std::vector<std::string> OptionTables;
  // The statement carried "distinct".
  uint8_t Distinct = 0;
  // The generated text must be written anew.
  uint8_t Dirty = 0;
  // Each fact object of a level gets a select of its own, joined by union.
  uint8_t SeparateObjects = 1;
  // The last MDQ statement accepted, and what it asked for (TMDQueryMode).
  std::string QueryText;
  uint8_t Mode = kQuerySelect;
  // The conditions on window-function measures, written anew at each generation; the
  // query views filter their answer rows by it.
  std::string WindowFilterText;
  // Called with the query whenever it is marked dirty.
  std::function<void(TMDQueryDef& sender)> OnChange;

 private:
  TMDUniverse* universe_ = nullptr;
  TMDSession* session_ = nullptr;
  std::unique_ptr<TMDSession> own_session_;
  int32_t change_count_ = 0;
  int32_t dirty_marks_ = 0;

 public:
  TMDPromptList Prompts;
  // Both change handlers tell Changed.
  TMDConditionList Conditions;
  std::vector<TMDNamedList> NamedLists;
  // Name/value filters, turned into conditions at generation.
  TMDSimpleFilterList SimpleFilters;

 private:
  // Declared first so that it outlives the members, which leave it when they go.
  TMDQueryMemberList all_;
  TMDQueryMemberList dims_;
  TMDQueryMemberList facts_;
};

}  // namespace qel
