/*
 * Chooses the joins between an object's tables that a query must have and hands them over as
 * derived copies. PlanJoins gathers pointers to relations in one list: first the chains found
 * between pairs of tables, then the forced joins, then the other members of every group reached so
 * far. Only after that are they copied to the output, skipping those it already has. One transform
 * test guards each stage. The pointers belong to the object's relation list, which must not change
 * while planning runs.
 */
#include "multidim/model/join_planning.h"

#include <algorithm>
#include <set>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/relation.h"

namespace qel {
namespace {

// Depth counts from 0, so 0 to 100 are searched and 101 raises. Visited tables are not entered
// again, so only a very long chain gets there.
constexpr int32_t kMaxJoinDepth = 100;

bool HasName(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& item) { return SameName(item, name); });
}

// Compares pointers, not contents, and keeps the order of first discovery.
void AddOnce(std::vector<TRelation*>& found, TRelation* relation) {
  if (std::find(found.begin(), found.end(), relation) == found.end()) found.push_back(relation);
}

bool Touches(const TRelation& relation, const std::string& table) {
  return SameName(relation.GetLeft().TableName, table) || SameName(relation.GetRight().TableName, table);
}

std::vector<TRelation*> ListOf(TTableRelationList& list) {
  std::vector<TRelation*> items;
  for (int32_t i = 0; i < list.Count(); ++i) items.push_back(&list.GetItem(i));
  return items;
}

// Restores the visited tables after a failed branch, so it explores every simple chain:
// meant for the few tables of one object, bounded by the depth limit.
class TTableSearch {
 public:
  TTableSearch(TMDO& mdo, const std::vector<std::string>& transforms, std::vector<TRelation*>& found)
      : relations_(ListOf(mdo.GetTableRelations())), transforms_(transforms), found_(found) {}

  // Tries a direct join first, then goes through each neighbour not yet visited. With joins A-B,
  // B-C and A-C, going from A to C takes A-C alone.
  bool Search(const std::string& from, const std::string& to, int32_t depth, std::vector<std::string>& visited) {
    if (depth > kMaxJoinDepth) {
      throw Exception(Ansi("Recursão entre tabelas detectada procurando por relações entre ") + from + " e " +
                      to + " em MDOCore");
    }
    // A table reaches itself without a join, so a pair of equal names adds nothing.
    if (SameName(from, to)) return true;
    for (TRelation* relation : relations_) {
      if (Touches(*relation, from) && Touches(*relation, to) && Usable(*relation)) {
        AddOnce(found_, relation);
        return true;
      }
    }
    for (TRelation* relation : relations_) {
      if (!Touches(*relation, from) || !Usable(*relation)) continue;
      const std::string other = SameName(relation->GetLeft().TableName, from) ? relation->GetRight().TableName
                                                                             : relation->GetLeft().TableName;
      if (HasName(visited, other)) continue;
      const std::vector<std::string> kept = visited;
      visited.push_back(other);
      // The table being left is marked too, or a deeper call could walk back through it.
      if (!HasName(visited, from)) visited.push_back(from);
      if (Search(other, to, depth + 1, visited)) {
        // Added only once the deeper call has succeeded, so dead ends leave nothing in found. For
        // A to D over A-B, B-C and C-D, found receives C-D, B-C, A-B.
        AddOnce(found_, relation);
        return true;
      }
      visited = kept;
    }
    return false;
  }

 private:
  bool Usable(const TRelation& relation) const { return TransformAllowed(relation.Transform, transforms_); }

  std::vector<TRelation*> relations_;
  // These refer to the caller's vectors, which must outlive the search.
  const std::vector<std::string>& transforms_;
  std::vector<TRelation*>& found_;
};

}  // namespace

bool TransformAllowed(const std::string& transform, const std::vector<std::string>& transforms) {
  if (transform.empty() || HasName(transforms, transform)) return true;
  return transforms.empty() && SameName(transform, "none");
}

bool FindTablePath(TMDO& mdo, const std::string& from, const std::string& to,
                   const std::vector<std::string>& transforms, std::vector<TRelation*>& found) {
  TTableSearch search(mdo, transforms, found);
  std::vector<std::string> visited;
  return search.Search(from, to, 0, visited);
}

void PlanJoins(TMDO& mdo, std::vector<std::string>& needed, TMDORelationsList& out,
               const std::vector<std::string>& transforms, const std::vector<std::string>* base_tables) {
  std::vector<TRelation*> found;
  if (base_tables != nullptr) {
    // This shortens the caller's own list: tables already joined need no pairing among themselves
    // below.
    std::erase_if(needed, [&](const std::string& table) { return HasName(*base_tables, table); });
    for (const std::string& table : needed) {
      for (const std::string& base : *base_tables) FindTablePath(mdo, table, base, transforms, found);
    }
  }
  for (size_t i = 0; i < needed.size(); ++i) {
    // Joins are followed in both directions, so each pair is tried once, with j starting at i. A
    // pair with no chain between its tables adds nothing and raises nothing.
    for (size_t j = i; j < needed.size(); ++j) FindTablePath(mdo, needed[i], needed[j], transforms, found);
  }
  TTableRelationList& relations = mdo.GetTableRelations();
  // An empty table name counts as joined, so a side without a table does not hold back a forced
  // join.
  auto joined = [&](const std::string& table) {
    return table.empty() || HasName(needed, table) || (base_tables != nullptr && HasName(*base_tables, table));
  };
  for (int32_t i = 0; i < relations.Count(); ++i) {
    TRelation& relation = relations.GetItem(i);
    // Forced 2 asks for both sides to be joined, while Forced 1 is taken whatever tables are read;
    // both still need an allowed transform.
    const bool connects = relation.Forced == 2 && joined(relation.GetLeft().TableName) &&
                          joined(relation.GetRight().TableName);
    if ((connects || relation.Forced == 1) && TransformAllowed(relation.Transform, transforms)) {
      AddOnce(found, &relation);
    }
  }
  // Collected after the forced joins, so those bring in their groups as well. One pass is enough,
  // since the members added share a group already in the set. GroupId 0 means no group.
  std::set<int32_t> groups;
  for (const TRelation* relation : found) {
    if (relation->GroupId != 0) groups.insert(relation->GroupId);
  }
  for (int32_t i = 0; i < relations.Count(); ++i) {
    TRelation& relation = relations.GetItem(i);
    if (groups.count(relation.GroupId) != 0 && TransformAllowed(relation.Transform, transforms)) {
      AddOnce(found, &relation);
    }
  }
  for (TRelation* relation : found) {
    // A throwaway relation used only to ask whether out already holds the same join.
    TMDORelation candidate(nullptr);
    candidate.Assign(*relation);
    if (out.IndexOfJoin(candidate) >= 0) continue;
    TMDORelation& copy = out.AddRelation();
    copy.Assign(*relation);
    copy.Derived = 1;
  }
}

}  // namespace qel
