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

namespace qel {

class TMDDimQueryMember;
class TMDFactQueryMember;
class TMDO;
class TMDORelationsList;
class TMDQueryMember;
class TMDSession;
class TMDUniverse;

class TMDQueryMemberList : public TMDCustomQueryList {
 public:
  using TMDCustomQueryList::TMDCustomQueryList;
  TMDQueryMember& GetMember(int32_t index) const;
};

class TMDQueryDef {
 public:
  TMDQueryDef();
  virtual ~TMDQueryDef();
  TMDQueryDef(const TMDQueryDef&) = delete;
  TMDQueryDef& operator=(const TMDQueryDef&) = delete;

  TMDUniverse* Universe() const { return universe_; }
  void SetUniverse(TMDUniverse* universe) { universe_ = universe; }
  // The session that names the members; raises without one.
  TMDSession& GetSession() const;
  void SetSession(TMDSession* session) { session_ = session; }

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

  // The relations that join object a to object b for this query: those of a that lead
  // to b directly here; a query that knows more paths answers more.
  virtual void FindRelations(TMDO& a, TMDO& b, TMDORelationsList& out);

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
  int32_t change_count_ = 0;
  // Declared first so that it outlives the members, which leave it when they go.
  TMDQueryMemberList all_;
  TMDQueryMemberList dims_;
  TMDQueryMemberList facts_;
};

}  // namespace qel
