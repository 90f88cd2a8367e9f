// The sub-query of an "exists" condition: one constant row of the named object, joined
// to the rows of the outer query by the relations between that object and the objects
// the outer query groups by. The join conditions compare a column of the sub-query with
// a member of the outer query, which the condition writer turns into the outer row's text.
// A collection whose outer query has no level key to tie its rows to is joined the same
// way: by the relations between the objects it reads and those the outer query groups by.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/model_text.h"
#include "multidim/model/relation.h"
#include "multidim/model/relation_search.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"

namespace qel {

namespace {

// The object alias of one side of a relation.
std::string RelationSideAlias(TMDUniverse& universe, const TMDORelationField& side) {
  // A '$' in MDOKey marks a key that has to be resolved through the object list; other text is
  // taken as the alias itself.
  if (side.MDOKey.find('$') != std::string::npos) return universe.GetObjects().GetByKey(side.MDOKey).Alias();
  return side.MDOKey;
}

// "alias.attribute" of one side of a relation.
std::string RelationSideName(TMDUniverse& universe, const TMDORelationField& side) {
  return RelationSideAlias(universe, side) + "." + side.AttributeName;
}

// Names are compared with SameName, so a second spelling that it takes as equal is dropped and the
// first one is kept, in order of arrival.
void AddAlias(std::vector<std::string>& aliases, const std::string& alias) {
  const bool known = std::any_of(aliases.begin(), aliases.end(),
                                 [&](const std::string& held) { return SameName(held, alias); });
  if (!known) aliases.push_back(alias);
}

// The object aliases the query groups by, sorted, each once.
std::vector<std::string> GroupingAliases(TMDQueryDef& query) {
  std::vector<std::string> aliases;
  for (int32_t i = 0; i < query.GetMemberCount(); ++i) {
    TMDQueryMember& member = query.GetMember(i);
    if (member.MDOAlias.empty() || !member.IsGroupingMember()) continue;
    AddAlias(aliases, member.MDOAlias);
  }
  // Sorting keeps the order of the join conditions independent of the order in which the members
  // were added to the query.
  std::sort(aliases.begin(), aliases.end(), [](const std::string& a, const std::string& b) {
    return LowerName(a) < LowerName(b);
  });
  return aliases;
}

}  // namespace

// Builds the sub-query and also changes this query, which gains an internal member for each joined
// attribute it does not hold yet. An empty other_alias joins to the objects this query groups by,
// a given one to that object alone. Where no relation is found the sub-query is returned without
// join conditions. The caller owns the result.
std::unique_ptr<TMDProcessor> TMDProcessor::BuildExistsSubquery(const std::string& alias,
                                                                const std::string& other_alias) {
  CheckUniverse();
  TMDUniverse& universe = *Universe();
  auto sub = std::make_unique<TMDProcessor>();
  sub->SetUniverse(&universe);
  sub->SetSession(&GetSession());
  sub->SetNoFilter(GetNoFilter());
  // This is a pointer to the outer query's prompts, not a copy, so they must outlive their use by
  // the sub-query.
  sub->PromptsOverride = &GetActivePrompts();
  sub->Unnamed = 1;
  sub->AddDim().SetExpression("literal('1')");
  // The list is taken before the loop, so the members added below do not widen it.
  const std::vector<std::string> related =
      other_alias.empty() ? GroupingAliases(*this) : std::vector<std::string>{other_alias};
  std::string text;
  TMDORelationsList relations(&universe, false, nullptr);
  for (const std::string& name : related) {
    relations.Clear();
    universe.MaterializePath(name + ".*", false);
    universe.MaterializePath(alias + ".*", false);
    TMDO& outer = universe.GetObjects().GetByAlias(name);
    TMDO& inner = universe.GetObjects().GetByAlias(alias);
    // Two facts are joined by relations derived from shared dimensions, other pairs by their
    // direct relations. The inner object goes first in both calls, and the loop below reads Left
    // as the sub-query's side and Right as the outer one.
    if (outer.GetKind() == kMDOFact && inner.GetKind() == kMDOFact) {
      TMDRelationSearch(universe).DeriveSharedDimensionRelations(inner, outer, nullptr, false,
                                                                 relations);
    } else {
      try {
        FindRelations(inner, outer, relations);
      } catch (const std::exception&) {
        // A failed search counts as no relation for this pair, whatever it had already listed; the
        // remaining objects are still joined.
        relations.Clear();
      }
    }
    for (int32_t i = 0; i < relations.Count(); ++i) {
      TMDORelation& relation = relations.GetItem(i);
      // With Left orders.customer_id and Right customers.id, x is customers.id, y is
      // orders.customer_id, and the text gains "(orders.customer_id=customers.id) and ".
      const std::string x = RelationSideName(universe, relation.Right());
      const std::string y = RelationSideName(universe, relation.Left());
      if (FindMemberForAttribute(x) == nullptr) {
        TMDQueryMember& member = AddDim();
        // The flags must be set before SetExpression, which copies Internal and ForCondition to
        // the hidden members it adds for the attributes a field text references.
        member.Internal = 1;
        member.ForCondition = 1;
        member.SetExpression(x);
      }
      if (sub->FindMemberForAttribute(y) == nullptr) {
        TMDQueryMember& member = sub->AddDim();
        member.ForCondition = 1;
        member.SetExpression(y);
      }
      text += "(" + y + "=" + x + ") and ";
    }
  }
  if (!text.empty()) {
    // Each condition was written with a trailing " and ", so the last five characters go before
    // the text is parsed.
    text.resize(text.size() - 5);
    ParseConditionText(sub->GetConditions(), text, "");
  }
  return sub;
}

// Each pair holds the collection's attribute first and the outer query's attribute second. The
// list is empty without a sub-query or a universe, and no member is added here.
std::vector<std::pair<std::string, std::string>> TMDProcessor::CollectionRelationLinks(
    TMDQueryMember& member) {
  std::vector<std::pair<std::string, std::string>> links;
  if (member.SubQuery == nullptr || Universe() == nullptr) return links;
  TMDUniverse& universe = *Universe();
  std::vector<std::string> inner_aliases;
  for (int32_t i = 0; i < member.SubQuery->GetMemberCount(); ++i) {
    const TMDQueryMember& inner = member.SubQuery->GetMember(i);
    if (!inner.MDOAlias.empty()) AddAlias(inner_aliases, inner.MDOAlias);
  }
  std::vector<std::string> outer_aliases;
  for (int32_t i = 0; i < GetDimCount(); ++i) {
    TMDQueryMember& dimension = GetDim(i);
    if (dimension.MDOAlias.empty() || !dimension.IsOutputMember()) continue;
    // An object that the collection reads as well is left out, so that no object is searched for
    // relations to itself.
    const bool inner = std::any_of(inner_aliases.begin(), inner_aliases.end(),
                                   [&](const std::string& alias) { return SameName(alias, dimension.MDOAlias); });
    if (!inner) AddAlias(outer_aliases, dimension.MDOAlias);
  }
  TMDORelationsList relations(&universe, false, nullptr);
  for (const std::string& inner_alias : inner_aliases) {
    for (const std::string& outer_alias : outer_aliases) {
      relations.Clear();
      // Materialising is inside the try here, so an object that fails costs only the links of its
      // own pairs.
      try {
        universe.MaterializePath(inner_alias + ".*", false);
        universe.MaterializePath(outer_alias + ".*", false);
        FindRelations(universe.GetObjects().GetByAlias(inner_alias),
                      universe.GetObjects().GetByAlias(outer_alias), relations);
      } catch (const std::exception&) {
        relations.Clear();
      }
      for (int32_t i = 0; i < relations.Count(); ++i) {
        TMDORelation& relation = relations.GetItem(i);
        const std::string left = RelationSideAlias(universe, relation.Left());
        const std::string right = RelationSideAlias(universe, relation.Right());
        // A relation may run either way. For inner orders and outer customers, Left customers.id
        // and Right orders.customer_id are swapped to give (orders.customer_id, customers.id).
        // Relations that touch another object are passed over.
        if (SameName(left, inner_alias) && SameName(right, outer_alias)) {
          links.emplace_back(RelationSideName(universe, relation.Left()),
                             RelationSideName(universe, relation.Right()));
        } else if (SameName(right, inner_alias) && SameName(left, outer_alias)) {
          links.emplace_back(RelationSideName(universe, relation.Right()),
                             RelationSideName(universe, relation.Left()));
        }
      }
    }
  }
  return links;
}

bool TMDProcessor::HasLevelKeyOutput() {
  for (int32_t i = 0; i < GetDimCount(); ++i) {
    TMDQueryMember& dimension = GetDim(i);
    if (dimension.IsOutputMember() && dimension.IsLevelKey != 0) return true;
  }
  return false;
}

// The facts must have been analysed before this call, since it goes by the Aggregation and
// SubQuery that their SetExpression sets. With a level key among the output dimensions nothing is
// added.
void TMDProcessor::AddCollectionLinkMembers() {
  if (HasLevelKeyOutput()) return;
  // The names are gathered first and added afterwards, so that each collection is matched against
  // the same dimensions.
  std::vector<std::string> outer;
  for (int32_t i = 0; i < Facts().Count(); ++i) {
    TMDQueryMember& fact = Facts().GetMember(i);
    if (fact.Aggregation != kAggCollection || fact.SubQuery == nullptr) continue;
    for (const auto& link : CollectionRelationLinks(fact)) outer.push_back(link.second);
  }
  for (const std::string& attribute : outer) {
    // Several collections or relations may name the same attribute; the test also sees members
    // added earlier in this loop.
    if (FindMemberForAttribute(attribute) != nullptr) continue;
    TMDDimQueryMember& added = AddDim();
    added.SetExpression(attribute);
    added.Visible = 0;
    added.Origin = 3;
  }
}

}  // namespace qel
