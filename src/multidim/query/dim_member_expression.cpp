// The analysis of a dimension member's expression: a constant, a literal or prompt, one
// attribute of an object, or an expression over several attributes whose attributes
// become members of the query in their own right (the compound member groups by them).
// An attribute's field text may reference further attributes ("${name}"); they become
// hidden members so that the query reads them too.
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_nodes.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"
#include "multidim/query/member_analysis.h"
#include "multidim/query/query_def.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sql_name.h"

namespace qel {

using md_expr::TExprConst;
using md_expr::TExprFunc;
using md_expr::TExprNode;

namespace {

// Other members of the list with the same expression, as normalised or as given, go.
void DropDuplicates(TMDQueryMember& member, const std::string& text) {
  TMDCustomQueryList* list = member.List();
  if (list == nullptr) return;
  for (int32_t i = list->Count() - 1; i >= 0; --i) {
    auto& other = static_cast<TMDQueryMember&>(list->GetItem(i));
    if (&other == &member) continue;
    if (SameName(other.Expression, text) || SameName(other.SourceExpression, text)) list->Delete(i);
  }
}

// The attributes an attribute's field text references become hidden members, unless a
// member of the same SQL name is there already.
void AddReferencedMembers(TMDDimQueryMember& member, const std::vector<std::string>& references) {
  TMDQueryDef& query = member.GetQueryDef();
  TMDUniverse& universe = MemberUniverse(query);
  for (const std::string& reference : references) {
    TMDOAttribute* attribute = universe.FindAttribute(member.MDOAlias + "." + reference, true);
    const std::string text = query.ExpandReferenceText(member.MDOAlias, attribute->FullName);
    std::vector<std::string> names;
    ListExprTerms(universe, text, names, false, false, false);
    for (const std::string& name : names) {
      if (query.FindMemberBySQLName(TranslateToSqlName(query.GetSession(), name)) != nullptr) continue;
      TMDDimQueryMember& added = query.AddDim();
      added.ForCondition = member.ForCondition;
      added.Internal = member.Internal;
      added.OutsideRun = member.OutsideRun;
      added.Visible = 0;
      added.Origin = 3;
      added.SetExpression(name);
    }
  }
}

// An expression of plain attributes of one object of the model's own (no aggregate,
// prompt nor literal, no sub-select): its value is computed on each row as written.
bool IsRowExpression(TMDUniverse& universe, const std::string& expression, const std::vector<std::string>& names,
                     std::string& object) {
  std::vector<std::string> terms;
  ListExprTerms(universe, expression, terms, true, false, false);
  if (names.empty() || terms.size() != names.size()) return false;
  object.clear();
  for (const std::string& name : names) {
    std::string object_name;
    std::string attribute_name;
    universe.DecodeExpr(name, object_name, false, attribute_name);
    if (object_name.empty() || attribute_name.empty()) return false;
    if (!object.empty() && !SameName(object, object_name)) return false;
    TMDO* mdo = universe.GetObjects().Find(object_name);
    if (mdo == nullptr || mdo->IsQueryObject != 0 || mdo->HasTransforms != 0) return false;
    TMDOAttribute* attribute = mdo->GetAttributes().Find(attribute_name);
    if (attribute == nullptr || attribute->IsSubselect() || IsNonGroupableType(attribute->GetDataType())) return false;
    object = object_name;
  }
  return true;
}

}  // namespace

void TMDDimQueryMember::SetExpression(const std::string& text) {
  if (TrimText(text).empty()) throw Exception(Ansi("Expressão em branco"));
  TMDQueryDef& query = GetQueryDef();
  TMDUniverse& universe = MemberUniverse(query);
  if (query.KeepDuplicates == 0) DropDuplicates(*this, text);
  SourceExpression = text;
  ExpandExpr(universe, text, DisplayName, false, false, Expression);
  Aggregation = kAggNone;
  // A member read before as computed on one object's rows drops that object.
  if (IsExpression != 0) MDOAlias.clear();
  IsExpression = 0;
  std::string row_object;  // the object a row expression is computed on

  const auto parser = ParseMemberExpression(universe, Expression, query.CheckNames != 0);
  const TExprNode* only = OnlyItem(*parser);
  const TExprFunc* only_call = AsCall(only);
  if (auto* constant = dynamic_cast<const TExprConst*>(only)) {
    InnerExpression = ConstantSqlText(*constant);
    IsConstant = 1;
  } else if (only_call != nullptr && (IsCallOf(only, "literal") || IsCallOf(only, "prompt"))) {
    Aggregation = kAggLiteral;
    for (int32_t i = 0; i < only_call->GetCount(); ++i) {
      const TExprNode* argument = only_call->GetChild(i);
      for (int32_t j = 0; j < argument->GetCount(); ++j) {
        if (AsCall(argument->GetChild(j)) != nullptr) HasNestedAggregates = 1;
      }
    }
    ReadLiteralCall(*this, *only_call, true);
  } else {
    std::vector<std::string> names;
    ListExprTerms(universe, text, names, false, false, false);
    const auto* root = parser->Root();
    const bool first_is_call = root->GetCount() > 0 && AsCall(root->GetChild(0)) != nullptr;
    // Only a name alone is the attribute itself: arithmetic on it ("customers.id * 2",
    // "10 - customers.id", "-customers.id") is an expression over it, computed as written.
    IsCompound = names.size() != 1 || first_is_call || dynamic_cast<const md_expr::TExprVar*>(only) == nullptr ? 1 : 0;
    if (IsCompound != 0 && query.DimensionsOnRows != 0 && IsRowExpression(universe, text, names, row_object)) {
      // Computed on each row of one object ("customers.id mod 2"): the select writes it
      // and groups by its value, as by an attribute's.
      IsCompound = 0;
      IsExpression = 1;
      names.clear();
    } else if (IsCompound != 0) {
      Aggregation = kAggExpression;
    } else {
      MDOAlias.clear();
      AttributeName.clear();
      universe.DecodeExpr(names.front(), MDOAlias, false, AttributeName);
    }
    for (const std::string& name : names) {
      try {
        universe.MaterializePath(name, false);
        if (IsCompound == 0) continue;
        TMDQueryMember* sub = query.FindMemberByExpression(name);
        if (sub == nullptr) {
          TMDDimQueryMember& added = query.AddDim();
          added.Origin = 3;
          added.SetExpression(name);
          sub = &added;
        }
        SubMembers.Append(*sub);
      } catch (const Exception& error) {
        throw Exception("Erro materializando " + text + ":" + error.Message());
      }
    }
    InnerExpression = TrimText(root->GetText());
  }

  // The SQL name first: the rewriting over SQL names below refers to it.
  Name = TranslateToSqlName(query.GetSession(), Expression);
  if (MDOAlias.empty()) {
    if (IsPrompt == 0) InferType(universe, text, DataType, DataSize);
    if (IsExpression == 0) SqlExpression = SqlNamesExpression(Expression);
  }
  IsConstant = MDOAlias.empty() && IsCompound == 0 && IsExpression == 0 ? 1 : 0;
  if (IsExpression != 0) MDOAlias = row_object;

  if (!MDOAlias.empty() && IsExpression == 0) {
    TMDO* mdo = universe.GetObjects().Find(MDOAlias);
    if (mdo == nullptr) throw Exception("Invalid dimension expression:" + SourceExpression);
    if (mdo->HasTransforms == 0) {
      if (AttributeName.empty()) throw Exception("Attribute " + text + " not found in " + MDOAlias);
      TMDOAttribute& attribute = mdo->GetAttributes().GetByName(AttributeName);
      DisplayName = attribute.Caption;
      Caption = attribute.Caption;
      if (const TMDOLevel* level = mdo->GetLevels().FindByName(attribute.LevelName)) {
        LevelKeyAttribute = level->KeyAttribute;
      }
      IsLevelKey = attribute.IsLevelKey() ? 1 : 0;
      DataType = attribute.GetDataType();
      DataSize = attribute.GetDataSize();
      LevelName = attribute.LevelName;
      DisplayFormat = attribute.DisplayFormat;
      IsDegenerate = attribute.IsDegenerate() ? 1 : 0;
      NeedsSubstitution = attribute.IsSubselect() ? 1 : 0;
      AddReferencedMembers(*this, CollectFieldReferences(MemberFieldText(*this, attribute)));
      OrderingActive = !attribute.Ordering.empty() && query.BindingOption != 0 ? 1 : 0;
      OrderingExpression = attribute.Ordering;
    }
  }

  AggregateKind = AggregateKindOf(Aggregation);
  OutsideRun = query.GetSession().IsRunning() ? 0 : 1;
  Changed();
}

}  // namespace qel
