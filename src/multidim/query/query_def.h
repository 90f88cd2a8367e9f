// One multidimensional query as its members and query objects see it: the universe it
// is asked against, the session that names its members, the dimension and fact members
// (each list owns its members; a third list shows all of them in the order they were
// added) and the switches that members read while they analyse their expressions. The
// query processor builds on this class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

  // Members with the same expression are all kept.
  uint8_t KeepDuplicates = 0;
  // Member expressions are parsed with the name check on.
  uint8_t CheckNames = 0;
  // Members read attribute orderings and join keys from relations.
  uint8_t BindingOption = 1;
  uint8_t NoFilter = 0;
  // Every member reports output kind 0.
  uint8_t ForcePlainOutput = 0;
  // The tables the fact members' table options name.
  std::vector<std::string> OptionTables;

 private:
  TMDUniverse* universe_ = nullptr;
  TMDSession* session_ = nullptr;
  std::unique_ptr<TMDSession> own_session_;
  int32_t change_count_ = 0;
  // Declared first so that it outlives the members, which leave it when they go.
  TMDQueryMemberList all_;
  TMDQueryMemberList dims_;
  TMDQueryMemberList facts_;
};

}  // namespace qel
