// The sub-query of an "exists" condition: one constant row of the named object, joined
// to the rows of the outer query by the relations between that object and the objects
// the outer query groups by. The join conditions compare a column of the sub-query with
// a member of the outer query, which the condition writer turns into the outer row's text.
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

// "alias.attribute" of one side of a relation.
std::string RelationSideName(TMDUniverse& universe, const TMDORelationField& side) {
  if (side.MDOKey.find('$') != std::string::npos)
    return universe.GetObjects().GetByKey(side.MDOKey).Alias() + "." + side.AttributeName;
  return side.MDOKey + "." + side.AttributeName;
}

// The object aliases the query groups by, sorted, each once.
std::vector<std::string> GroupingAliases(TMDQueryDef& query) {
  std::vector<std::string> aliases;
  for (int32_t i = 0; i < query.GetMemberCount(); ++i) {
    TMDQueryMember& member = query.GetMember(i);
    if (member.MDOAlias.empty() || !member.IsGroupingMember()) continue;
    const bool known = std::any_of(aliases.begin(), aliases.end(), [&](const std::string& alias) {
      return SameName(alias, member.MDOAlias);
    });
    if (!known) aliases.push_back(member.MDOAlias);
  }
  std::sort(aliases.begin(), aliases.end(), [](const std::string& a, const std::string& b) {
    return LowerName(a) < LowerName(b);
  });
  return aliases;
}

}  // namespace

std::unique_ptr<TMDProcessor> TMDProcessor::BuildExistsSubquery(const std::string& alias,
                                                                const std::string& other_alias) {
  CheckUniverse();
  TMDUniverse& universe = *Universe();
  auto sub = std::make_unique<TMDProcessor>();
  sub->SetUniverse(&universe);
  sub->SetSession(&GetSession());
  sub->SetNoFilter(GetNoFilter());
  sub->PromptsOverride = &GetActivePrompts();
  sub->Unnamed = 1;
  sub->AddDim().SetExpression("literal('1')");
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
    if (outer.GetKind() == kMDOFact && inner.GetKind() == kMDOFact) {
      TMDRelationSearch(universe).DeriveSharedDimensionRelations(inner, outer, nullptr, false,
                                                                 relations);
    } else {
      try {
        FindRelations(inner, outer, relations);
      } catch (const std::exception&) {
        relations.Clear();
      }
    }
    for (int32_t i = 0; i < relations.Count(); ++i) {
      TMDORelation& relation = relations.GetItem(i);
      const std::string x = RelationSideName(universe, relation.Right());
      const std::string y = RelationSideName(universe, relation.Left());
      if (FindMemberForAttribute(x) == nullptr) {
        TMDQueryMember& member = AddDim();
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
    text.resize(text.size() - 5);
    ParseConditionText(sub->GetConditions(), text, "");
  }
  return sub;
}

}  // namespace qel
