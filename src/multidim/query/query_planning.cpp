// The planner decides for every measure of a query at which level it is computed: in the
// main level, or in a level of its own ("query_" + number) whose rows go to a temporary
// table that the enclosing level joins like a fact table. Levels are shared between
// measures that agree on dimensions, facts, tables and conditions; a level is registered
// as a model object of the run, with relations to the dimensions it holds, so the select
// writer joins it. A first pass only succeeds when no level is needed; otherwise a second
// pass plans every measure.
#include <algorithm>
#include <functional>
#include <set>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/expression_options.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/outrigger.h"
#include "multidim/model/relation.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/query_object.h"
#include "multidim/query/sql_name.h"

namespace qel {

namespace {

constexpr int32_t kMaxPlanDepth = 100;
constexpr int32_t kMaxConditionedMeasures = 20;

using TNames = std::vector<std::string>;

bool ContainsName(const TNames& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, name); });
}

void AddName(TNames& names, const std::string& name) {
  if (!ContainsName(names, name)) names.push_back(name);
}

std::set<std::string> LowerSet(const TNames& names) {
  std::set<std::string> set;
  for (const std::string& name : names) set.insert(LowerName(name));
  return set;
}

TNames NamesOf(const TMDMeasureLevelList& list) {
  TNames names;
  for (const auto& level : list) names.push_back(level->LevelName);
  return names;
}

void SetNames(TMDMeasureLevelList& list, const TNames& names) {
  list.Clear();
  for (const std::string& name : names) list.Add().LevelName = name;
}

TMDQueryMember& Operand(TMDQueryMember& member, int32_t index) {
  return static_cast<TMDQueryMember&>(member.SubMembers.GetItem(index));
}

TMDQueryMember& UnionOperand(TMDQueryMember& member, int32_t index) {
  return static_cast<TMDQueryMember&>(member.UnionMembers.GetItem(index));
}

// The processor whose list holds the member, or null.
TMDProcessor* OwnerOf(TMDQueryMember& member) {
  TMDCustomQueryList* list = member.List();
  return list != nullptr ? dynamic_cast<TMDProcessor*>(list->QueryDef()) : nullptr;
}

TMDQueryMember& OutermostMember(TMDQueryMember& member) {
  TMDQueryMember* top = &member;
  while (top->ParentMember != nullptr) top = top->ParentMember;
  return *top;
}

bool IsEntryInclude(const TMDMeasureLevel& level) { return level.Marker.empty() && level.Sign == 0; }

// A grouping measure: one of its level entries is marked "<" or ">".
bool HasGroupingEntries(TMDQueryMember& member) {
  for (const auto& entry : member.GetLevels())
    if (!entry->Marker.empty()) return true;
  return false;
}

// The side of one condition (its group left aside) whose kind `pick` accepts; null when
// neither is.
const std::string* PickedSide(TMDUniverse& universe, const TMDCondition& condition,
                              const std::function<bool(int kind)>& pick) {
  for (const std::string* side : {&condition.Attribute(), &condition.Value()}) {
    if (side->empty()) continue;
    TExprInfo info;
    GetExprInfo(universe, *side, info);
    if (pick(info.Kind)) return side;
  }
  return nullptr;
}

// The first side of a condition, in the list or its sub-lists, whose kind `pick` accepts;
// null when none does.
const std::string* FindConditionSide(TMDUniverse& universe, const TMDConditionList& conditions,
                                     const std::function<bool(int kind)>& pick) {
  std::vector<const TMDConditionList*> lists{&conditions};
  while (!lists.empty()) {
    const TMDConditionList* list = lists.back();
    lists.pop_back();
    for (const auto& condition : *list) {
      if (const std::string* side = PickedSide(universe, *condition, pick)) return side;
      lists.push_back(&condition->SubConditions());
    }
  }
  return nullptr;
}

bool IsMeasureKind(int kind) { return kind == kExprMeasure || kind == kExprAggregateExpr; }

// Whether a condition, or one of its group, compares a measure.
bool ReadsMeasure(TMDUniverse& universe, const TMDCondition& condition) {
  return PickedSide(universe, condition, IsMeasureKind) != nullptr ||
         FindConditionSide(universe, condition.SubConditions(), IsMeasureKind) != nullptr;
}

// Whether a condition, or one of its group, names a grouping measure of the processor.
bool ReadsGroupingMeasure(TMDUniverse& universe, TMDProcessor& owner, const TMDCondition& condition) {
  for (const std::string* side : {&condition.Attribute(), &condition.Value()}) {
    std::vector<std::string> terms;
    if (!side->empty()) ListExprTerms(universe, *side, terms, true, false, false);
    for (const std::string& term : terms) {
      TMDQueryMember* member = owner.FindMemberBySQLName(TranslateToSqlName(owner.GetSession(), term));
      if (member != nullptr && HasGroupingEntries(*member)) return true;
    }
  }
  for (const auto& sub : condition.SubConditions())
    if (ReadsGroupingMeasure(universe, owner, *sub)) return true;
  return false;
}

// A copy of the conditions without the entries `left` picks, which only the report can
// evaluate: a condition on a measure keeps or drops a row of the report, by the report's
// values. Under an OR at the top every entry shares that having (an attribute beside a
// measure there is one of the report's own dimensions), and no condition is left.
void CopyConditionsWithout(const TMDConditionList& from, TMDConditionList& to,
                           const std::function<bool(const TMDCondition&)>& left) {
  to.Assign(&from);
  bool any = false;
  for (int32_t i = 0; i < to.Count() && !any; ++i) any = left(to.GetItem(i));
  if (!any) return;
  for (int32_t i = 1; i < to.Count(); ++i) {
    if (to.GetItem(i).Connector() == kConnOr) {
      to.Clear();
      return;
    }
  }
  for (int32_t i = to.Count() - 1; i >= 0; --i)
    if (left(to.GetItem(i))) to.Delete(i);
}

// The conditions that say which rows a grouping measure reads and takes its extreme from:
// a condition on a measure says nothing of those rows.
void CopyRowConditions(TMDUniverse& universe, const TMDConditionList& from, TMDConditionList& to) {
  CopyConditionsWithout(from, to, [&](const TMDCondition& condition) { return ReadsMeasure(universe, condition); });
}

// The names of a member's include ("+") entries, special names left out.
TNames IncludeEntryNames(TMDQueryMember& member) {
  TNames names;
  for (const auto& entry : member.GetLevels())
    if (IsEntryInclude(*entry) && !IsSpecialMemberName(entry->LevelName)) AddName(names, entry->LevelName);
  return names;
}

// The name a level's dimension or a level entry is known by: object alias and full name
// of the attribute, or of its level's key attribute when the level has one.
std::string QualifiedAttributeName(TMDOAttribute& attribute) {
  TMDO& mdo = attribute.GetMDO();
  if (!attribute.LevelName.empty()) {
    if (TMDOLevel* level = mdo.GetLevels().FindByName(attribute.LevelName);
        level != nullptr && !level->KeyAttribute.empty())
      return mdo.Alias() + "." + level->KeyAttribute;
  }
  return mdo.Alias() + "." + attribute.FullName;
}

std::string QualifiedMemberName(TMDUniverse& universe, TMDQueryMember& member) {
  if (!member.LevelKeyAttribute.empty() && member.Aggregation == 0 && !member.MDOAlias.empty())
    return member.MDOAlias + "." + member.LevelKeyAttribute;
  if (TMDOAttribute* attribute = universe.FindAttribute(member.Expression, false); attribute != nullptr)
    return QualifiedAttributeName(*attribute);
  return member.Expression;
}

// A member a condition made in a level: the level's select writes no column and no group
// for it, only the where that names it.
bool OnlyForConditions(TMDQueryMember& member) {
  return member.ForCondition != 0 && member.Internal != 0 && !member.IsOutputMember();
}

bool IsLevelDimension(TMDQueryMember& member, bool with_non_groupable) {
  return member.IsOutputMember() && member.IsConstant == 0 &&
         (with_non_groupable || !IsNonGroupableType(member.DataType));
}

// The qualified names of a level's output dimensions.
TNames LevelDimensionNames(TMDUniverse& universe, TMDProcessor& level, bool with_non_groupable) {
  TNames names;
  for (int32_t i = 0; i < level.Dims().Count(); ++i) {
    TMDQueryMember& dim = level.Dims().GetMember(i);
    if (IsLevelDimension(dim, with_non_groupable)) AddName(names, QualifiedMemberName(universe, dim));
  }
  return names;
}

// The object part of a qualified name.
std::string ObjectOf(TMDUniverse& universe, const std::string& name) {
  std::string object_name;
  std::string attribute_name;
  universe.DecodeExpr(name, object_name, false, attribute_name);
  return object_name;
}

// Whether the attribute named is of a finer level of the same object than the other one
// (the month than the year of the calendar).
bool IsFinerLevel(TMDUniverse& universe, const std::string& name, const std::string& than) {
  if (!SameName(ObjectOf(universe, name), ObjectOf(universe, than))) return false;
  const auto level_path = [&](const std::string& attribute_name, std::string& path) {
    try {
      TMDOAttribute* attribute = universe.FindAttribute(attribute_name, false);
      if (attribute == nullptr || attribute->LevelName.empty()) return false;
      path = attribute->GetLevel().Path;
      return !path.empty();
    } catch (const std::exception&) {
      return false;
    }
  };
  std::string path, coarser;
  if (!level_path(name, path) || !level_path(than, coarser)) return false;
  if (path.rfind(coarser + ".", 0) == 0) return true;
  const bool numbers = path.find_first_not_of("0123456789") == std::string::npos &&
                       coarser.find_first_not_of("0123456789") == std::string::npos;
  return numbers && path.size() <= 9 && coarser.size() <= 9 && std::stol(path) > std::stol(coarser);
}

// The objects the member's conditions name, with its own object.
std::set<std::string> ConditionObjects(TMDUniverse& universe, TMDQueryMember& member) {
  std::set<std::string> objects{LowerName(member.CommonMDOAlias)};
  std::vector<const TMDConditionList*> lists{&member.Conditions};
  while (!lists.empty()) {
    const TMDConditionList* list = lists.back();
    lists.pop_back();
    for (const auto& condition : *list) {
      if (!condition->Attribute().empty()) {
        const std::string object = ObjectOf(universe, condition->Attribute());
        if (!object.empty()) objects.insert(LowerName(object));
      }
      lists.push_back(&condition->SubConditions());
    }
  }
  return objects;
}

// Every operand and union operand below the member, recursively.
void CollectOperands(TMDQueryMember& member, std::vector<TMDQueryMember*>& out) {
  for (int32_t i = 0; i < member.SubMembers.Count(); ++i) {
    out.push_back(&Operand(member, i));
    CollectOperands(Operand(member, i), out);
  }
  for (int32_t i = 0; i < member.UnionMembers.Count(); ++i) {
    out.push_back(&UnionOperand(member, i));
    CollectOperands(UnionOperand(member, i), out);
  }
}

// The aggregate that merges the rows of a union's branches, each already aggregated by
// the dimensions: counts add up, extremes stay extremes.
uint8_t MergingAggregation(uint8_t aggregation) {
  return aggregation == kAggCount ? static_cast<uint8_t>(kAggSum) : aggregation;
}

// Each branch of a union leaves one aggregated row per key in the level's table, and the
// reading level merges those rows: sums, counts and extremes merge exactly, but an average
// of the branches' averages weighs each branch alike, and distinct counts added up count a
// value that two branches share twice. Such a union is refused.
void RefuseUnmergeableUnion(TMDQueryMember& m) {
  auto unmergeable = [](const TMDQueryMember& operand) {
    return operand.Aggregation == kAggAvg || operand.Aggregation == kAggCountD;
  };
  bool refused = unmergeable(m);
  for (int32_t i = 0; i < m.UnionMembers.Count() && !refused; ++i) refused = unmergeable(UnionOperand(m, i));
  if (refused)
    throw Exception("A union of measures can not merge averages or distinct counts of its operands exactly: " +
                    (m.SourceExpression.empty() ? m.Expression : m.SourceExpression));
}

}  // namespace

void TMDProcessor::CopyPlannedSettings(TMDQueryMember& source, TMDQueryMember& target) {
  target.RunningKind = source.RunningKind;
  target.SqlExpression = source.SqlExpression;
  target.Breaks = source.Breaks;
  target.BreakFlag = source.BreakFlag;
  target.PlannedLevels.Assign(source.PlannedLevels);
  target.OuterLevels.Assign(source.OuterLevels);
  target.OwnLevel = source.OwnLevel;
  target.AltLevels.Assign(source.GetLevels());
  target.Visible = source.Visible;
  target.OptionalJoin = source.OptionalJoin;
  target.Internal = source.Internal;
  target.AllowJoin = source.AllowJoin;
  target.SetLinkedMember(&source);
}

std::vector<std::string> TMDProcessor::ExpandLevelNames(const std::string& entry) {
  for (const TMDNamedList& list : NamedLists)
    if (SameName(list.Name, entry)) return list.Items;
  return {entry};
}

std::unique_ptr<TMDProcessor> TMDProcessor::NewHelper(const std::string& name) {
  std::unique_ptr<TMDProcessor> helper = NewProcessor();
  helper->SetUniverse(Universe());
  helper->SetSession(&GetSession());
  helper->NoFilter = NoFilter;
  helper->DimensionsOnRows = DimensionsOnRows;
  helper->Name = name;
  return helper;
}

std::unique_ptr<TMDProcessor> TMDProcessor::NewMainLevel() {
  std::unique_ptr<TMDProcessor> main = NewHelper(GetQueryName(""));
  main->EmitComments = EmitComments;
  main->PromptsOverride = &GetActivePrompts();
  main->LevelDepth = LevelDepth;
  main->Derived = Derived;
  main->VisibleColumns = VisibleColumns;
  // Planning places the measures in an order of its own (those over other measures
  // first); the answer's columns keep the query's.
  for (int32_t i = 0; i < GetMemberCount(); ++i) main->ColumnOrder.push_back(GetMember(i).Name);
  main->Distinct = GroupAll != 0 ? 0 : Distinct;
  main->SeparateObjects = SeparateObjects;
  main->BindingOption = BindingOption;
  main->Conditions.Assign(&Conditions);
  main->SimpleFilters.Assign(SimpleFilters);
  main->LevelConditions.Assign(&LevelConditions);
  main->FilterConditions.Assign(&FilterConditions);
  for (int32_t i = 0; i < Dims().Count(); ++i) {
    TMDQueryMember& source = Dims().GetMember(i);
    TMDQueryMember& dim = main->AddDim();
    dim.SetExpression(source.Expression);
    dim.ForCondition = source.ForCondition;
    dim.Aggregation = source.Aggregation;
    dim.Internal = source.Internal;
    dim.OutsideRun = source.OutsideRun;
    dim.Visible = source.Visible;
    dim.Name = source.Name;
  }
  return main;
}

void TMDProcessor::PlanLevels(TPlanContext& context) {
  for (;;) {
    GetSession().BeginRun();
    context.RunOpen = true;
    context.Levels.clear();
    context.SharedLevel = nullptr;
    context.MainLevel = NewMainLevel();
    DropStaleConditionMembers();
    std::vector<TMDQueryMember*> order;
    for (int32_t i = 0; i < Facts().Count(); ++i)
      if (Facts().GetMember(i).SubMembers.Count() > 0) order.push_back(&Facts().GetMember(i));
    // A level's count of its filter level is made again where the level's measure is placed.
    for (int32_t i = 0; i < Facts().Count(); ++i)
      if (Facts().GetMember(i).SubMembers.Count() == 0 && Facts().GetMember(i).JoinOnly == 0)
        order.push_back(&Facts().GetMember(i));
    // The end of the optimistic pass's run reset the members: their level sets are
    // worked out again before any of them is placed.
    for (TMDQueryMember* member : order) ComputeLevelSets(*member, context);
    for (TMDQueryMember* member : order) {
      if (context.RestartDue()) break;
      PlanMember(nullptr, *member, 0, &LevelConditions, context.FullPlanning,
                 context.MainLevel->SeparateObjects != 0, context);
    }
    if (context.FullPlanning || context.Levels.empty()) return;
    context.FullPlanning = true;
    context.MainLevel.reset();
    context.Levels.clear();
    context.RunOpen = false;
    GetSession().EndRun();
    SubProcessors.clear();
  }
}

TMDProcessor* TMDProcessor::PlanMember(TMDProcessor* target, TMDQueryMember& m, int32_t depth,
                                       const TMDConditionList* conds, bool a, bool c, TPlanContext& context) {
  if (m.UnionMembers.Count() > 0) {
    RefuseUnmergeableUnion(m);
    RefuseUnionBesideDimensions(m, context);
  }
  TMDProcessor* main = context.MainLevel.get();
  const bool nested = m.HasNestedAggregates != 0;
  // The conditions the operands of m inherit as their level's.
  const TMDConditionList* operand_conds = (m.Aggregation > kAggExpression || !nested) ? &m.Conditions : nullptr;
  if (m.RunningKind != 0 && nested) {
    for (int32_t i = 0; i < m.SubMembers.Count(); ++i) PlanMember(nullptr, Operand(m, i), depth, operand_conds, a, c, context);
    return target != nullptr ? target : (depth == 0 ? main : nullptr);
  }
  TMDProcessor* level = target;
  if (level == nullptr && depth == 0) level = main;
  if (level == nullptr) {
    if (context.SeparateLevel && !m.IsTopLevel() && m.OwnLevel == 0 && depth == 1 && m.IsCompound == 0) {
      if (context.SharedLevel == nullptr) context.SharedLevel = &NewLevel(m, true, depth, conds, context);
      level = context.SharedLevel;
      a = true;
    } else {
      level = &FindOrCreateLevel(m, a, depth, conds, context);
    }
  }
  // A union branch belongs to the select of the level it extends, so its operand is
  // placed in it in the optimistic pass too.
  if (level != main && level->ParentLevel == nullptr && !context.FullPlanning) return level;
  PlanInto(*level, m, depth, conds, a, c, context);
  return level;
}

void TMDProcessor::PlanInto(TMDProcessor& level, TMDQueryMember& m, int32_t depth,
                            const TMDConditionList* conds, bool a, bool c, TPlanContext& context) {
  TMDProcessor* main = context.MainLevel.get();
  const bool nested = m.HasNestedAggregates != 0;
  const TMDConditionList* operand_conds = (m.Aggregation > kAggExpression || !nested) ? &m.Conditions : nullptr;
  if (depth > kMaxPlanDepth)
    throw Exception(Ansi("Não foi possível criar um plano para a consulta solicitada (nível do plano maior que 100). "
                         "A expressão problemática foi:") +
                    m.SourceExpression);
  // Only the report itself: a level's own generation reads the sets its members copied.
  if (depth == 0 && &level == main && m.IsConstant == 0 && Derived == 0) {
    RefuseUndeterminedLevel(m);
    RefuseFinerLevel(m);
    if (!nested)
      for (int32_t i = 0; i < m.SubMembers.Count(); ++i)
        if (Operand(m, i).IsConstant == 0) {
          RefuseUndeterminedLevel(Operand(m, i));
          RefuseFinerLevel(Operand(m, i));
        }
  }
  TMDProcessor* sub_level = nullptr;
  bool deeper = false;
  if (m.IsConstant == 0) {
    // A union's branches stack their rows in a level of its own, which the report level
    // merges into one row per key.
    const bool in_level =
        (!context.FullPlanning || depth != 0) &&
        IsLevelCompatible(m, level, a || depth == 0, conds, depth, context) &&
        (a || !nested || m.SubMembers.Count() <= 1) &&
        (!context.SeparateLevel || m.IsTopLevel() || m.OwnLevel != 0 || depth != 1) &&
        !(depth == 0 && m.UnionMembers.Count() > 0);
    if (in_level) {
      // Computed in the level itself; the aggregate a nested one applies reads its
      // operands from levels of their own, one deeper.
      if (nested && depth > 0 && m.RunningKind == 0) {
        for (int32_t i = 0; i < m.SubMembers.Count(); ++i) {
          TMDQueryMember& operand = Operand(m, i);
          if (operand.IsConstant != 0) continue;
          PlanMember(nullptr, operand, depth + 1, operand_conds, !a, level.SeparateObjects != 0, context);
          deeper = true;
        }
      }
    } else if (m.SubMembers.Count() > 0 && (!nested || m.RunningKind != 0)) {
      for (int32_t i = 0; i < m.SubMembers.Count(); ++i) {
        TMDQueryMember& operand = Operand(m, i);
        if (operand.IsConstant != 0) continue;
        PlanMember(nullptr, operand, depth + 1, operand_conds, !a, level.SeparateObjects != 0, context);
        deeper = true;
      }
    } else {
      sub_level = PlanMember(nullptr, m, depth + 1, nullptr, !a, level.SeparateObjects != 0, context);
      deeper = true;
    }
  }
  if (context.RestartDue()) return;
  m.PlanText = level.GetQueryName("");
  m.LevelProcessor = &level;
  TMDQueryMember* placed = nullptr;
  // An expression over measures of other levels is written over their columns in the
  // report, so that the report answers its value rather than the operands'.
  const bool over_operands = m.IsCompound != 0 && m.RunningKind == 0 && !nested && m.SubMembers.Count() > 0;
  if (depth != 0 || Derived != 0 || (m.IsCompound == 0 && m.RunningKind == 0) || over_operands) {
    placed = level.FindMemberBySQLName(m.Name);
    const bool created = placed == nullptr;
    std::string expression;
    if (IsNonGroupableType(m.DataType) || m.IsConstant != 0) {
      expression = m.SourceExpression.empty() ? m.Expression : m.SourceExpression;
    } else {
      BuildLevelExpression(m, sub_level, level, expression, a, depth == 0, context);
      expression = RemoveLevelOptions(expression, m);
    }
    if (created) {
      placed = &level.AddFact();
      placed->SetExpression(expression);
      placed->DataType = m.DataType;
      placed->DataSize = m.DataSize;
      if (&level == main) placed->ForCondition = m.ForCondition;
    } else {
      placed->ForCondition = 0;
    }
    placed->Name = m.Name;
    if (depth > 0 && IsNonGroupableType(m.DataType)) placed->ForCondition = 1;
    CopyPlannedSettings(m, *placed);
    const bool operands_in_level = m.SubMembers.Count() > 0 && a && depth > 0;
    placed->OutsideRun = (operands_in_level && m.Internal != 0) || m.OutsideRun != 0 || Outermost != 0 ? 1 : 0;
  } else {
    std::string ignored;
    BuildLevelExpression(m, sub_level, level, ignored, a, depth == 0, context);
  }
  ComputeLevelSets(m, context);
  if (c) level.Materialize = 0;
  level.NestedLevel = deeper ? 1 : 0;
  if (placed != nullptr && m.SubMembers.Count() == 0 && (placed->OwnLevel != 0 || placed->IsTopLevel()))
    level.PerMemberLevel = 1;
  if (&level != main) level.PrepareMembers();
  if (sub_level == nullptr) BuildGroupingMeasure(level, m, context);
  if (depth != 0) MaterializeLevel(level, context);
  if ((&level != main || context.Levels.empty()) && !context.RestartDue()) PlanUnionBranches(level, m, depth, a, c, context);
}

std::string TMDProcessor::RemoveLevelOptions(const std::string& expression, TMDQueryMember& m) {
  const std::string text = StripLevelOption(expression);
  if (m.HasNestedAggregates == 0) return text;
  const bool other_kind = FindConditionSide(*Universe(), m.Conditions, [](int kind) {
                            return kind != kExprAttribute && kind != kExprConstant && kind != kExprPrompt;
                          }) != nullptr;
  return other_kind ? StripFilterOption(text, true) : text;
}

void TMDProcessor::PlanUnionBranches(TMDProcessor& level, TMDQueryMember& m, int32_t depth, bool a, bool c,
                                     TPlanContext& context) {
  TMDProcessor* previous = &level;
  while (previous->NextUnionBranch) previous = previous->NextUnionBranch.get();
  for (int32_t i = 0; i < m.UnionMembers.Count(); ++i) {
    std::unique_ptr<TMDProcessor> branch = NewHelper("uq_" + previous->GetQueryName(""));
    branch->FromLevel = previous->FromLevel;
    // The branch's rows go into the same table, grouped as the level's own.
    branch->GroupAll = previous->GroupAll;
    branch->SeparateObjects = previous->SeparateObjects;
    branch->Materialize = previous->Materialize;
    branch->PromptsOverride = &GetActivePrompts();
    branch->Conditions.Assign(&previous->Conditions);
    branch->SimpleFilters.Assign(previous->SimpleFilters);
    branch->LevelDepth = previous->LevelDepth;
    for (int32_t d = 0; d < previous->Dims().Count(); ++d) {
      TMDQueryMember& source = previous->Dims().GetMember(d);
      TMDQueryMember& dim = branch->AddDim();
      dim.SetExpression(source.Expression);
      dim.ForCondition = source.ForCondition;
    }
    branch->ParentLevel = previous;
    TMDProcessor& added = *branch;
    previous->NextUnionBranch = std::move(branch);
    PlanMember(&added, UnionOperand(m, i), depth, nullptr, a, c, context);
    previous = &added;
  }
}

TMDProcessor* TMDProcessor::FindLevel(TMDQueryMember& m, bool a, bool only_with_member,
                                      const TMDConditionList* conds, int32_t depth, TPlanContext& context) {
  if (m.IsUnionPart != 0 || m.UnionMembers.Count() > 0) return nullptr;
  TMDProcessor* first = nullptr;
  for (auto it = context.Levels.rbegin(); it != context.Levels.rend(); ++it) {
    TMDProcessor& level = **it;
    if (!IsLevelCompatible(m, level, a, conds, depth, context)) continue;
    if (level.FindMemberBySQLName(m.Name) != nullptr) return &level;
    if (first == nullptr) first = &level;
  }
  return only_with_member ? nullptr : first;
}

TMDProcessor& TMDProcessor::NewLevel(TMDQueryMember& m, bool a, int32_t depth, const TMDConditionList* conds,
                                     TPlanContext& context) {
  std::unique_ptr<TMDProcessor> level = NewHelper("query_" + std::to_string(GetSession().NextSequence() + 1));
  level->PromptsOverride = &GetActivePrompts();
  level->FromLevel = conds == nullptr ? 1 : 0;
  level->GroupAll = a ? 1 : 0;
  level->SeparateObjects = conds == nullptr || conds->Count() == 0 ? 1 : 0;
  if (TMDProcessor* owner = OwnerOf(m); owner != nullptr) {
    // A grouping measure's rows are narrowed by its extreme: a condition on a measure is
    // a having on the report's rows, never on these. Nor has another level the value of a
    // grouping measure a condition compares.
    if (HasGroupingEntries(m))
      CopyRowConditions(*Universe(), owner->Conditions, level->Conditions);
    else
      CopyConditionsWithout(owner->Conditions, level->Conditions, [&](const TMDCondition& condition) {
        return ReadsGroupingMeasure(*Universe(), *owner, condition);
      });
    level->SimpleFilters.Assign(owner->SimpleFilters);
  }
  level->Materialize = context.Query->Materialize != 0 || m.HasTildeLevel == 0 ? 1 : 0;
  level->Derived = 1;
  level->LevelConditions.Assign(conds);
  level->LevelDepth = depth;
  AddLevelDims(*level, m, context);
  context.Levels.push_back(std::move(level));
  return *context.Levels.back();
}

TMDProcessor& TMDProcessor::FindOrCreateLevel(TMDQueryMember& m, bool a, int32_t depth,
                                              const TMDConditionList* conds, TPlanContext& context) {
  if (TMDProcessor* found = FindLevel(m, a, false, conds, depth, context); found != nullptr) return *found;
  return NewLevel(m, a, depth, conds, context);
}

bool TMDProcessor::IsLevelCompatible(TMDQueryMember& m, TMDProcessor& level, bool a,
                                     const TMDConditionList* conds, int32_t depth, TPlanContext& context) {
  TMDUniverse& universe = *Universe();
  if (level.NextUnionBranch || level.LevelDepth < depth || (level.GroupAll != 0) != a) return false;
  // The filter level of a grouping measure narrows every row of the level that joins it: the
  // measure is computed in a level of its own, which nothing else shares.
  if (level.PreLevel) return false;
  if (HasGroupingEntries(m) && ((&level == context.MainLevel.get() && Derived == 0) || level.Facts().Count() > 0))
    return false;
  for (int32_t i = 0; i < level.Facts().Count(); ++i)
    if (HasGroupingEntries(level.Facts().GetMember(i))) return false;
  ComputeLevelSets(m, context);
  if (LowerSet(NamesOf(m.OuterLevels)) != LowerSet(LevelDimensionNames(universe, level, false))) return false;
  TNames tables;
  int32_t conditioned = 0;
  for (int32_t i = 0; i < level.Facts().Count(); ++i) {
    TMDQueryMember& fact = level.Facts().GetMember(i);
    if (fact.Aggregation == 0 && fact.IsExpression == 0 && !SameName(fact.Expression, m.Expression)) return false;
    if (!(fact.Aggregation == 0 && m.Aggregation == 0) && !FactCompatible(m, fact)) return false;
    for (const std::string& table : fact.OptionTables) AddName(tables, table);
    if (fact.Conditions.Count() > 0) ++conditioned;
  }
  if (level.Facts().Count() > 0 && LowerSet(tables) != LowerSet(m.OptionTables)) return false;
  // The "+" entries decide which conditions a level's measures can evaluate: measures that
  // name other ones do not share a level.
  bool has_output_fact = false;
  for (int32_t i = 0; i < level.Facts().Count() && !has_output_fact; ++i) {
    TMDQueryMember& fact = level.Facts().GetMember(i);
    if (!fact.IsOutputMember()) continue;
    has_output_fact = true;
    if (LowerSet(IncludeEntryNames(fact)) != LowerSet(IncludeEntryNames(m))) return false;
  }
  std::vector<TMDQueryMember*> operands;
  CollectOperands(m, operands);
  for (TMDQueryMember* operand : operands)
    if (level.FindMemberBySQLName(operand->Name) != nullptr) return false;
  if (conditioned > kMaxConditionedMeasures) return false;
  return SameConditionLists(&level.LevelConditions, conds);
}

bool TMDProcessor::FactCompatible(TMDQueryMember& m, TMDQueryMember& fact) {
  if (m.CommonMDOAlias.empty() || fact.CommonMDOAlias.empty()) return SameName(m.Name, fact.Name);
  if (!SameName(m.CommonMDOAlias, fact.CommonMDOAlias)) return false;
  if (SeparateObjects == 0) return true;
  return ConditionObjects(*Universe(), m) == ConditionObjects(*Universe(), fact);
}

bool TMDProcessor::SharesOperandDimensions(TMDQueryMember& m) {
  if (m.ParentMember != nullptr || m.HasNestedAggregates == 0 || m.RunningKind != 0 || m.SubMembers.Count() == 0)
    return false;
  for (int32_t i = 0; i < m.SubMembers.Count(); ++i)
    if (Operand(m, i).HasFilteredLevels != 0) return false;
  return true;
}

// The operands of a nested aggregate are computed at the dimensions that every object they
// and the expression read reaches by one relation: the finest grain those objects share,
// which the outer aggregate then runs over.
void TMDProcessor::AddSharedDimensionEntries(TMDQueryMember& m) {
  TMDUniverse& universe = *Universe();
  std::vector<TMDO*> objects;
  std::vector<std::string> terms;
  ListExprTerms(universe, m.Expression, terms, false, false, false);
  for (const std::string& term : terms)
    if (TMDO* object = universe.GetObjects().Find(ObjectOf(universe, term)); object != nullptr)
      objects.push_back(object);
  for (int32_t i = 0; i < m.SubMembers.Count(); ++i)
    if (const std::string& alias = Operand(m, i).MDOAlias; !alias.empty())
      if (TMDO* object = universe.GetObjects().Find(alias); object != nullptr) objects.push_back(object);
  if (objects.size() < 2) return;
  // For each object, the dimensions it reaches by one direct relation, with the attribute
  // on the dimension's side; a dimension reached twice does not count for that object.
  struct TReach {
    TMDO* dimension;
    std::string attribute;
    int32_t count;
  };
  // The relations an object's outriggers declare count whether or not a relation search
  // has registered them with the object yet; the same relation seen twice counts once.
  auto reaches = [&](TMDO& object) {
    std::vector<TReach> found;
    std::vector<std::string> seen;
    auto consider = [&](TMDORelation& relation) {
      // A side an outrigger declares holds its text until a search registers it.
      auto side = [&](TMDORelationField& field, std::string& key, std::string& attribute) {
        key = field.MDOKey;
        attribute = field.AttributeName;
        if (key.empty() && !field.SideText.empty()) {
          TMDO* ignored = nullptr;
          universe.SplitKeyPath(field.SideText, key, ignored, attribute);
        }
      };
      std::string near_key, near_attribute, far_key, far_attribute;
      side(relation.Left(), near_key, near_attribute);
      side(relation.Right(), far_key, far_attribute);
      if (!SameName(near_key, object.Key())) {
        std::swap(near_key, far_key);
        std::swap(near_attribute, far_attribute);
      }
      if (!SameName(near_key, object.Key())) return;
      const std::string text = LowerName(near_attribute + "=" + far_key + "." + far_attribute);
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) return;
      seen.push_back(text);
      TMDOAttribute* own = object.GetAttributes().Find(near_attribute);
      if (own == nullptr || own->Virtual != 0) return;
      TMDO* dimension = universe.GetObjects().FindByKey(far_key);
      if (dimension == nullptr || dimension == &object || dimension->GetKind() != kMDODimension) return;
      auto it = std::find_if(found.begin(), found.end(), [&](const TReach& x) { return x.dimension == dimension; });
      if (it != found.end())
        ++it->count;
      else
        found.push_back({dimension, far_attribute, 1});
    };
    for (int32_t r = 0; r < object.GetRelations().Count(); ++r) consider(object.GetRelations().GetItem(r));
    for (const auto& outrigger : object.GetOutriggers())
      for (int32_t r = 0; r < outrigger->Relations().Count(); ++r) consider(outrigger->Relations().GetItem(r));
    std::erase_if(found, [](const TReach& x) { return x.count != 1; });
    return found;
  };
  std::vector<TReach> shared = reaches(*objects.front());
  for (size_t k = 1; k < objects.size(); ++k) {
    const std::vector<TReach> other = reaches(*objects[k]);
    std::erase_if(shared, [&](const TReach& x) {
      return std::none_of(other.begin(), other.end(), [&](const TReach& y) {
        return y.dimension == x.dimension && SameName(y.attribute, x.attribute);
      });
    });
  }
  for (const TReach& reach : shared) {
    if (!LevelNotExcluded(m, reach.dimension->Alias())) continue;
    const std::string entry = reach.dimension->Key() + "." + reach.attribute;
    for (int32_t i = 0; i < m.SubMembers.Count(); ++i) {
      TMDQueryMember& operand = Operand(m, i);
      bool listed = false;
      for (const auto& level : operand.Levels) listed = listed || SameName(level->LevelName, entry);
      if (listed) continue;
      TMDMeasureLevel& added = operand.Levels.Add();
      added.LevelName = entry;
    }
  }
}

// A measure of one object is computed without the report's dimensions whose objects no
// relation path leads from to its object (a count of customers beside each product): each
// such object becomes an exclusion entry of the measure, and the measure is read beside
// that dimension instead of through a join that does not exist. The path honours the
// measure's own entries: an object it already leaves out does not carry the way.
void TMDProcessor::ExcludeUnreachedDimensions(TMDQueryMember& m, std::vector<std::string>& own) {
  TMDUniverse& universe = *Universe();
  TMDO* object = universe.GetObjects().Find(m.MDOAlias);
  if (object == nullptr) return;
  for (auto it = own.begin(); it != own.end();) {
    TMDO* other = universe.GetObjects().Find(ObjectOf(universe, *it));
    if (other == nullptr || other == object) {
      ++it;
      continue;
    }
    // A search the model cannot answer leaves the dimension where it is.
    TMDORelationsList found(&universe, false, nullptr);
    try {
      universe.FindRelations(other->Name(), object->Name(), &m.Levels, 0, nullptr, found, object->Alias(),
                             other->Alias());
    } catch (const std::exception&) {
      ++it;
      continue;
    }
    if (found.Count() > 0) {
      ++it;
      continue;
    }
    if (LevelNotExcluded(m, other->Alias())) {
      TMDMeasureLevel& excluded = m.Levels.Add();
      excluded.LevelName = other->Alias();
      excluded.Sign = 1;
      excluded.Filter = 1;
    }
    it = own.erase(it);
  }
}

// Whether an entry of the member names a finer level of the object of the report's
// attribute (the months beside the report's years).
bool TMDProcessor::RefinesLevel(TMDQueryMember& m, const std::string& report_name) {
  for (const auto& entry : m.GetLevels()) {
    if (!IsEntryInclude(*entry) || IsSpecialMemberName(entry->LevelName)) continue;
    for (const std::string& name : ExpandLevelNames(entry->LevelName))
      if (IsFinerLevel(*Universe(), name, report_name)) return true;
  }
  return false;
}

std::vector<std::string> TMDProcessor::OwnLevelNames(TMDQueryMember& m, TPlanContext& context, bool for_level) {
  TMDUniverse& universe = *Universe();
  TNames own;
  // An operand of a nested aggregate is computed for each row of the report its parent
  // is in, and at its own entries within that row.
  const bool nested_operand = m.ParentMember != nullptr && m.ParentMember->HasNestedAggregates != 0;
  if (m.HasTildeLevel != 0 || nested_operand) {
    TMDProcessor& root = context.MainLevel ? *context.MainLevel : *context.Query;
    for (int32_t i = 0; i < root.Dims().Count(); ++i) {
      TMDQueryMember& dim = root.Dims().GetMember(i);
      if (!IsLevelDimension(dim, for_level)) continue;
      const std::string name = QualifiedMemberName(universe, dim);
      const auto* as_dim = dynamic_cast<TMDDimQueryMember*>(&dim);
      const bool degenerate = for_level && as_dim != nullptr && as_dim->IsDegenerate != 0;
      // The report's year stays beside an operand's months: the months of each year.
      if (!degenerate && m.LevelsReferToObject(name, this) && !(nested_operand && RefinesLevel(m, name))) continue;
      AddName(own, degenerate && dim.LevelKeyAttribute.empty() ? dim.Expression : name);
    }
    if (SharesOperandDimensions(m)) {
      AddSharedDimensionEntries(m);
    } else if (!m.MDOAlias.empty()) {
      ExcludeUnreachedDimensions(m, own);
    }
  }
  for (const auto& entry : m.GetLevels()) {
    if (!IsEntryInclude(*entry) || IsSpecialMemberName(entry->LevelName)) continue;
    for (const std::string& name : ExpandLevelNames(entry->LevelName))
      AddName(own, QualifiedAttributeName(FindAttribute(name)));
  }
  for (const auto& entry : m.GetLevels()) {
    if (!entry->Marker.empty() || entry->Sign == 0) continue;
    TMDOAttribute* attribute = universe.FindAttribute(entry->LevelName, false);
    const std::string excluded = attribute != nullptr ? QualifiedAttributeName(*attribute) : entry->LevelName;
    std::erase_if(own, [&](const std::string& name) {
      return attribute != nullptr ? SameName(name, excluded) : SameName(ObjectOf(universe, name), excluded);
    });
  }
  return own;
}

void TMDProcessor::ComputeLevelSets(TMDQueryMember& m, TPlanContext& context) {
  if (m.PlannedLevels.Count() > 0) return;
  TMDUniverse& universe = *Universe();
  TMDProcessor* report = context.MainLevel.get();
  if (report == nullptr) report = OwnerOf(OutermostMember(m));
  if (report == nullptr) report = context.Query;
  const TNames report_names = LevelDimensionNames(universe, *report, false);
  const TNames own = OwnLevelNames(m, context, false);
  SetNames(m.PlannedLevels, report_names);
  SetNames(m.OuterLevels, own);
  // An empty report set still counts as computed.
  if (report_names.empty()) m.PlannedLevels.Add().LevelName = "";
  m.OwnLevel = report_names.size() != own.size() ||
                       !std::equal(own.begin(), own.end(), report_names.begin(),
                                   [](const std::string& x, const std::string& y) { return SameName(x, y); })
                   ? 1
                   : 0;
  for (int32_t i = 0; i < m.SubMembers.Count(); ++i) {
    TMDQueryMember& operand = Operand(m, i);
    if (operand.IsFact() != 1) continue;
    ComputeLevelSets(operand, context);
    if (m.HasNestedAggregates == 0 && operand.OwnLevel != 0) m.OwnLevel = 1;
  }
}

void TMDProcessor::AddLevelDims(TMDProcessor& level, TMDQueryMember& m, TPlanContext& context) {
  for (const std::string& name : OwnLevelNames(m, context, true)) {
    const std::string sql_name = TranslateToSqlName(GetSession(), name);
    if (level.FindMemberBySQLName(sql_name) != nullptr) continue;
    TMDQueryMember& dim = level.AddDim();
    dim.SetExpression(name);
    dim.Name = sql_name;
    if (TMDQueryMember* mine = context.Query->FindMemberBySQLName(sql_name); mine != nullptr) dim.Visible = mine->Visible;
  }
}

// A level that groups by its dimensions takes every dimension its operand was computed at
// that it lacks: one of the same object at a coarser attribute (a city for the customers)
// would merge the operand's rows. A level that does not group by them only needs the
// objects its operands join by.
void TMDProcessor::AddOperandDims(TMDQueryMember& operand, TMDProcessor& level, bool group_all, TPlanContext&) {
  TMDUniverse& universe = *Universe();
  for (const auto& entry : operand.OuterLevels) {
    const std::string object = ObjectOf(universe, entry->LevelName);
    bool known = false;
    for (int32_t i = 0; i < level.Dims().Count() && !known; ++i) {
      TMDQueryMember& dim = level.Dims().GetMember(i);
      known = group_all ? SameName(QualifiedMemberName(universe, dim), entry->LevelName) ||
                              SameName(dim.Expression, entry->LevelName)
                        : SameName(dim.MDOAlias, object);
    }
    if (known) continue;
    TMDQueryMember& dim = level.AddDim();
    dim.SetExpression(entry->LevelName);
    if (!group_all) dim.Aggregation = kAggExpression;
  }
}

void TMDProcessor::BuildLevelExpression(TMDQueryMember& m, TMDProcessor* sub_level, TMDProcessor& level,
                                        std::string& text, bool outer, bool add_members, TPlanContext& context) {
  TMDUniverse& universe = *Universe();
  const bool nested = m.HasNestedAggregates != 0;
  if (m.SubMembers.Count() == 0 || (nested && sub_level != nullptr)) {
    if (sub_level != nullptr) {
      text = sub_level->GetQueryName("") + "." + m.Name;
      if (sub_level->NextUnionBranch)
        text = AggregatePattern(text, MergingAggregation(m.Aggregation));
      else if (!outer)
        text = AggregatePattern(text, m.Aggregation);
      else if (&level == context.MainLevel.get() && !nested && RepeatsOverReportRows(m, *sub_level, level))
        text = AggregatePattern(text, kAggMax);
    } else {
      ReplaceFunctionNames(universe, m.Expression, text);
    }
    return;
  }
  const int32_t depth = nested ? 1 : 0;
  std::vector<std::string> calls;
  ListAggregateCalls(m.Expression, calls, true, depth);
  std::vector<std::string> replacements;
  std::vector<TMDQueryMember*> matched;
  for (const std::string& call : calls) {
    const std::string sql_name = TranslateToSqlName(GetSession(), call);
    TMDQueryMember* operand = nullptr;
    for (int32_t i = 0; i < m.SubMembers.Count() && operand == nullptr; ++i)
      if (SameName(Operand(m, i).Name, sql_name)) operand = &Operand(m, i);
    matched.push_back(operand);
    // A call that no operand stands for, or whose operand is computed in this level,
    // stays as it is.
    if (operand == nullptr || operand->PlanText.empty() || operand->LevelProcessor == &level) {
      replacements.push_back(call);
      continue;
    }
    replacements.push_back(operand->IsConstant != 0 ? operand->SourceExpression
                                                     : operand->PlanText + "." + operand->Name);
    AddOperandDims(*operand, level, outer, context);
  }
  if (nested) add_members = outer || m.RunningKind != 0;
  if (add_members) {
    for (size_t i = 0; i < calls.size(); ++i) {
      TMDQueryMember* operand = matched[i];
      if (operand == nullptr || level.FindMemberBySQLName(operand->Name) != nullptr) continue;
      if (operand->HasNestedAggregates != 0 && operand->RunningKind != 0) {
        std::string ignored;
        BuildLevelExpression(*operand, nullptr, level, ignored, outer, true, context);
        replacements[i] = "0.0";
      }
      AddOperandMember(level, *operand, operand->IsConstant != 0 ? calls[i] : replacements[i]);
    }
    for (int32_t i = 0; i < m.SubMembers.Count(); ++i) {
      TMDQueryMember& operand = Operand(m, i);
      if (level.FindMemberBySQLName(operand.Name) == nullptr) AddOperandMember(level, operand, operand.Expression);
    }
  }
  text = m.Expression;
  ReplaceDeepAggregates(universe, text, true, !(nested && !outer), true, true, depth, replacements);
  text = TrimText(text);
}

// A measure computed at some of the report's dimensions only (less the ones it leaves out,
// or a total) has one value per row of the report, which every row the report reads for
// it repeats: read beside a dimension of many rows (the customers of a city, the orders
// of the calendar), adding those rows up would count its value once per row. The report
// takes that one value instead. Only where the report groups by the very attributes the
// level does: a report by the customers' names groups the level's rows of the customers'
// numbers, and two customers of one name are two rows to add up.
bool TMDProcessor::RepeatsOverReportRows(TMDQueryMember& m, TMDProcessor& sub_level, TMDProcessor& report) {
  TMDUniverse& universe = *Universe();
  // A level that groups by more than the measure's own dimensions (a hidden one that a
  // look-up needs) has several rows for one of the report's. A member the level holds only
  // for its where (the month a filter names beside a year's total) is neither selected nor
  // grouped by: the level keeps one row per value of its own dimensions. The marks of a
  // grouping measure stay counted: its level is read as the rows its extreme keeps, and a
  // condition on it compares those rows.
  const bool grouping = HasGroupingEntries(m);
  const std::set<std::string> own = LowerSet(NamesOf(m.OuterLevels));
  for (int32_t i = 0; i < sub_level.Dims().Count(); ++i) {
    TMDQueryMember& dim = sub_level.Dims().GetMember(i);
    if (dim.IsConstant != 0) continue;
    if (!grouping && OnlyForConditions(dim)) continue;
    if (own.count(LowerName(QualifiedMemberName(universe, dim))) == 0 && own.count(LowerName(dim.Expression)) == 0)
      return false;
  }
  const std::set<std::string> report_names = LowerSet(NamesOf(m.PlannedLevels));
  for (const auto& entry : m.OuterLevels) {
    if (report_names.count(LowerName(entry->LevelName)) == 0) return false;
    bool grouped_alike = false;
    for (int32_t i = 0; i < report.Dims().Count() && !grouped_alike; ++i) {
      TMDQueryMember& dim = report.Dims().GetMember(i);
      if (!IsLevelDimension(dim, false) || !SameName(QualifiedMemberName(universe, dim), entry->LevelName)) continue;
      TMDOAttribute* attribute = universe.FindAttribute(dim.Expression, false);
      grouped_alike = attribute != nullptr &&
                      SameName(attribute->GetMDO().Alias() + "." + attribute->FullName, entry->LevelName);
    }
    if (!grouped_alike) return false;
  }
  return true;
}

// The report reads a measure's level by the dimensions they share and through the
// relations of the level's other dimensions to the report's objects. A dimension of the
// level that is none of the report's and whose object no relation path joins to any of the
// report's objects (the year of the calendar beside the cities of the customers: only the
// orders join the two) leaves the measure without a value for a row of the report: it
// would be read beside every row and repeated or added up at random. Such a measure is
// refused by name; the dimension can go into the report, or the measure be nested.
void TMDProcessor::RefuseUndeterminedLevel(TMDQueryMember& m) {
  TMDUniverse& universe = *Universe();
  std::vector<TMDO*> report_objects;
  TNames report;
  for (const auto& entry : m.PlannedLevels) {
    if (entry->LevelName.empty()) continue;
    report.push_back(entry->LevelName);
    if (TMDO* object = universe.GetObjects().Find(ObjectOf(universe, entry->LevelName)); object != nullptr)
      if (std::find(report_objects.begin(), report_objects.end(), object) == report_objects.end())
        report_objects.push_back(object);
  }
  if (report_objects.empty()) return;
  for (const auto& entry : m.OuterLevels) {
    if (ContainsName(report, entry->LevelName)) continue;
    TMDO* object = universe.GetObjects().Find(ObjectOf(universe, entry->LevelName));
    if (object == nullptr || object->IsQueryObject != 0) continue;
    const bool joined = std::any_of(report_objects.begin(), report_objects.end(), [&](TMDO* other) {
      if (other == object) return true;
      TMDORelationsList found(&universe, false, nullptr);
      try {
        universe.FindRelations(object->Name(), other->Name(), &m.Levels, 0, nullptr, found, other->Alias(),
                               object->Alias());
      } catch (const std::exception&) {
        return true;  // left to the select, which names what it cannot join
      }
      return found.Count() > 0;
    });
    if (!joined)
      throw Exception("The measure " + (m.SourceExpression.empty() ? m.Expression : m.SourceExpression) +
                      " is computed at " + entry->LevelName +
                      ", which no relation joins to the report's dimensions: it has no one value for a row "
                      "of the report");
  }
}

// A union adds the rows of its operands, each at the union's dimensions. An operand
// computed without one of the dimensions of another (the products' stock beside the
// customers' cities, which no relation joins to the products) has no value there: read
// beside that dimension, its total would be added to every one of its rows. Such a union
// is refused by name.
void TMDProcessor::RefuseUnionBesideDimensions(TMDQueryMember& m, TPlanContext& context) {
  std::vector<TMDQueryMember*> operands{&m};
  for (int32_t i = 0; i < m.UnionMembers.Count(); ++i) operands.push_back(&UnionOperand(m, i));
  TNames all;
  for (TMDQueryMember* operand : operands) {
    ComputeLevelSets(*operand, context);
    for (const std::string& name : NamesOf(operand->OuterLevels))
      if (!ContainsName(all, name)) all.push_back(name);
  }
  for (TMDQueryMember* operand : operands) {
    const TNames own = NamesOf(operand->OuterLevels);
    for (const std::string& name : all) {
      if (ContainsName(own, name)) continue;
      const auto text = [](TMDQueryMember& member) {
        return member.SourceExpression.empty() ? member.Expression : member.SourceExpression;
      };
      // The union's own member stands for its first operand.
      const std::string operand_text = operand == &m ? m.Expression : text(*operand);
      throw Exception("The operand " + operand_text + " of the union " + text(m) + " is not computed at " + name +
                      ": its rows have no value there to add to those of the other operands");
    }
  }
}

// A measure computed at a finer level of an object the report groups by, a level that is
// not the object's own rows (the months of the report's years, each read beside every
// order of its month), has several values on a row of the report and no rule to make one
// of them: it is refused by name; an aggregate around it ("sum(sum(...){l:...})") says how
// they add up. At the object's main level (the customers beside their cities) the report
// adds the rows up.
void TMDProcessor::RefuseFinerLevel(TMDQueryMember& m) {
  TMDUniverse& universe = *Universe();
  const auto at_main_level = [&](const std::string& name) {
    try {
      TMDOAttribute* attribute = universe.FindAttribute(name, false);
      return attribute != nullptr && !attribute->LevelName.empty() && attribute->GetLevel().IsMain();
    } catch (const std::exception&) {
      return true;
    }
  };
  TNames report;
  for (const auto& entry : m.PlannedLevels)
    if (!entry->LevelName.empty()) report.push_back(entry->LevelName);
  TNames own;
  for (const auto& entry : m.OuterLevels) own.push_back(entry->LevelName);
  for (const std::string& name : own) {
    if (ContainsName(report, name) || at_main_level(name)) continue;
    for (const std::string& coarser : report) {
      if (!ContainsName(own, coarser) && IsFinerLevel(universe, name, coarser))
        throw Exception("The measure " + (m.SourceExpression.empty() ? m.Expression : m.SourceExpression) +
                        " is computed at " + name + ", finer than the report's " + coarser +
                        ": it has several values on a row of the report; an aggregate around it says how they add up");
    }
  }
}

void TMDProcessor::AddOperandMember(TMDProcessor& level, TMDQueryMember& operand, const std::string& expression) {
  TMDQueryMember& fact = level.AddFact();
  fact.SetExpression(expression);
  fact.Name = operand.Name;
  fact.DataType = operand.DataType;
  fact.DataSize = operand.DataSize;
  CopyPlannedSettings(operand, fact);
  fact.AggregateKind = operand.AggregateKind;
  fact.OutsideRun = operand.OutsideRun;
}

// Whether the filter level's dimensions reach an entry's object only through the fact (the
// calendar, joined to the orders by their number, beside the products): without the fact
// the extreme would be taken over no rows of it.
bool TMDProcessor::ExtremeBesideTheFact(TMDProcessor& filter, TMDO& fact, const std::string& target) {
  TMDUniverse& universe = *Universe();
  TMDO* object = universe.GetObjects().Find(ObjectOf(universe, target));
  if (object == nullptr || object == &fact) return false;
  for (int32_t i = 0; i < filter.Dims().Count(); ++i) {
    TMDQueryMember& dim = filter.Dims().GetMember(i);
    TMDO* other = dim.MDOAlias.empty() ? nullptr : universe.GetObjects().Find(dim.MDOAlias);
    if (other == nullptr || other == object || other == &fact) continue;
    TMDORelationsList found(&universe, false, nullptr);
    try {
      universe.FindRelations(object->Name(), other->Name(), nullptr, 0, nullptr, found, other->Alias(),
                             object->Alias());
    } catch (const std::exception&) {
      continue;  // left to the filter level's select, which names what it cannot join
    }
    if (found.Count() == 0) return true;
  }
  return false;
}

// The rows of the fact an extreme beside it is taken from: a level of the filter level's
// dimensions and the entries' attributes, read through the fact (one row per product and
// day it was ordered on), written before the filter level, which takes the extreme of its
// column. The count only makes the level read the fact.
std::unique_ptr<TMDProcessor> TMDProcessor::FactRowsLevel(TMDProcessor& filter, TMDO& fact,
                                                          const std::vector<std::string>& targets,
                                                          TPlanContext& context) {
  std::unique_ptr<TMDProcessor> rows = NewHelper(filter.GetQueryName("") + "_rows");
  rows->PromptsOverride = &GetActivePrompts();
  rows->Conditions.Assign(&filter.Conditions);
  rows->FromLevel = 1;
  rows->SimpleFilters.Assign(filter.SimpleFilters);
  rows->FilterConditions.Assign(&filter.FilterConditions);
  for (int32_t i = 0; i < filter.Dims().Count(); ++i) {
    TMDQueryMember& source = filter.Dims().GetMember(i);
    TMDQueryMember& dim = rows->AddDim();
    dim.SetExpression(source.Expression);
    dim.Name = source.Name;
  }
  for (const std::string& target : targets) {
    if (rows->FindMemberByExpression(target) != nullptr) continue;
    rows->AddDim().SetExpression(target);
  }
  TMDQueryMember& count = rows->AddFact();
  count.SetExpression("count(" + fact.Alias() + "." + fact.GetAttributes().GetItem(0).FullName + ")");
  const TNames dims = LevelDimensionNames(*Universe(), *rows, false);
  SetNames(count.PlannedLevels, dims);
  SetNames(count.OuterLevels, dims);
  MaterializeLevel(*rows, context);
  return rows;
}

void TMDProcessor::BuildGroupingMeasure(TMDProcessor& level, TMDQueryMember& m, TPlanContext& context) {
  std::vector<const TMDMeasureLevel*> marked;
  for (const auto& entry : m.GetLevels())
    if (!entry->Marker.empty()) marked.push_back(entry.get());
  if (marked.empty()) return;
  if (m.HasNestedAggregates != 0) throw Exception("Can not create a Grouping Measure in nested expressions");
  TMDUniverse& universe = *Universe();
  std::string ignored;
  BuildSelect(level, ignored);
  const std::string fact_alias = m.MDOAlias.empty() ? m.CommonMDOAlias : m.MDOAlias;
  TMDO* fact_object = level.BaseObjects.FindByName(fact_alias) != nullptr ? level.BaseObjects.FindMDO(fact_alias) : nullptr;
  if (fact_object == nullptr) throw Exception("Error! Fact " + fact_alias + " not found in Sub MDQuery");
  const std::string filter_name = "flt_" + level.GetQueryName("") + "_" + m.Name;
  // A level writing its own select finds the filter level the query planned for it, written
  // before it: it only joins it.
  if (TMDO* planned = universe.GetObjects().Find(filter_name); Derived != 0 && planned != nullptr) {
    if (planned->GetAttributes().Count() > 0)
      AddFilterCount(level, filter_name, planned->GetAttributes().GetItem(0).Name);
    return;
  }
  // Each extreme of the filter level and the attribute it was taken of.
  std::vector<std::pair<TMDQueryMember*, std::string>> extremes;
  // The extremes taken from the rows of the fact rather than of their own object.
  std::vector<size_t> beside_fact;
  std::unique_ptr<TMDProcessor> filter = NewHelper(filter_name);
  filter->PromptsOverride = &GetActivePrompts();
  // The extreme is taken over the rows the measure may read: the level's where holds for both.
  CopyRowConditions(universe, level.Conditions, filter->Conditions);
  filter->FromLevel = 1;
  filter->SimpleFilters.Assign(level.SimpleFilters);
  filter->FilterConditions.Assign(&level.FilterConditions);
  AddLevelDims(*filter, m, context);
  for (const TMDMeasureLevel* entry : marked) {
    if (filter->FindMemberByExpression(entry->LevelName) != nullptr) continue;
    std::string target = entry->LevelName;
    std::string object_name;
    std::string attribute_name;
    universe.DecodeExpr(target, object_name, false, attribute_name);
    for (int32_t r = 0; r < fact_object->GetRelations().Count(); ++r) {
      TMDORelation& relation = fact_object->GetRelations().GetItem(r);
      TMDORelationField* near = &relation.Left();
      TMDORelationField* far = &relation.Right();
      if (!SameName(near->MDOKey, fact_object->Key())) std::swap(near, far);
      TMDO* far_object = universe.GetObjects().FindByKey(far->MDOKey);
      if (far_object != nullptr && SameName(far_object->Alias(), object_name) &&
          SameName(far->AttributeName, attribute_name)) {
        target = fact_object->Alias() + "." + near->AttributeName;
        break;
      }
    }
    if (entry->Marker != ">" && entry->Marker != "<") throw Exception("Grouping " + entry->Marker + " not supported");
    TMDQueryMember& extreme = filter->AddFact();
    extreme.SetExpression((entry->Marker == ">" ? "max(" : "min(") + target + ")");
    const bool beside = ExtremeBesideTheFact(*filter, *fact_object, target);
    if (beside) beside_fact.push_back(extremes.size());
    extremes.emplace_back(&extreme, target);
    TMDQueryMember& mark = level.AddDim();
    mark.SetExpression(entry->LevelName);
    // An extreme beside the fact is met on its own object, which the level's own select
    // then reads: the mark stays with the level when it writes its select.
    mark.ForCondition = beside ? 0 : 1;
    mark.Internal = 1;
    mark.Visible = 0;
    mark.OutsideRun = 0;
  }
  // The query's dimensions on an entry's object take part in the extreme too; the
  // filter's dimensions the fact reaches that object by are left to those.
  std::vector<std::string> filter_dims;
  for (int32_t i = 0; i < filter->Dims().Count(); ++i) {
    TMDQueryMember& dim = filter->Dims().GetMember(i);
    filter_dims.push_back(dim.MDOAlias.empty() ? dim.Expression : dim.MDOAlias + "." + dim.AttributeName);
  }
  for (int32_t i = 0; i < context.Query->Dims().Count(); ++i) {
    TMDQueryMember& dim = context.Query->Dims().GetMember(i);
    // A member a condition made is no dimension of the report: the where holds in the filter
    // level through its own conditions.
    if (dim.MDOAlias.empty() || dim.ForCondition != 0) continue;
    const bool on_entry_object = std::any_of(marked.begin(), marked.end(), [&](const TMDMeasureLevel* entry) {
      return SameName(ObjectOf(universe, entry->LevelName), dim.MDOAlias);
    });
    if (!on_entry_object) continue;
    if (filter->FindMemberByExpression(dim.Expression) == nullptr) {
      TMDQueryMember& added = filter->AddDim();
      added.SetExpression(dim.Expression);
      added.Name = dim.Name;
    }
    TMDO* dim_object = universe.GetObjects().Find(dim.MDOAlias);
    if (dim_object == nullptr) continue;
    for (int32_t r = 0; r < universe.Relations().Count(); ++r) {
      TMDORelation& relation = universe.Relations().GetItem(r);
      for (const bool fact_left : {true, false}) {
        TMDORelationField& fact_side = fact_left ? relation.Left() : relation.Right();
        TMDORelationField& other_side = fact_left ? relation.Right() : relation.Left();
        if (!SameName(fact_side.MDOKey, fact_object->Key()) || !SameName(other_side.MDOKey, dim_object->Key())) continue;
        const std::string reached = fact_object->Alias() + "." + fact_side.AttributeName;
        std::erase_if(filter_dims, [&](const std::string& name) { return SameName(name, reached); });
      }
    }
  }
  for (const std::string& name : filter_dims) {
    if (filter->FindMemberByExpression(name) != nullptr) continue;
    TMDQueryMember& added = filter->AddDim();
    added.SetExpression(name);
    added.Aggregation = 0;
    added.Name = TranslateToSqlName(GetSession(), name);
  }
  std::unique_ptr<TMDProcessor> fact_rows;
  if (!beside_fact.empty() && fact_object->GetAttributes().Count() > 0) {
    std::vector<std::string> targets;
    for (size_t k : beside_fact) targets.push_back(extremes[k].second);
    fact_rows = FactRowsLevel(*filter, *fact_object, targets, context);
    const std::string rows_name = fact_rows->GetQueryName("");
    for (size_t k : beside_fact) {
      TMDQueryMember& extreme = *extremes[k].first;
      const TMDQueryMember* column = fact_rows->FindMemberByExpression(extremes[k].second);
      if (column == nullptr) continue;
      const std::string name = extreme.Name;
      const bool highest = extreme.Aggregation == kAggMax;
      extreme.SetExpression((highest ? "max(" : "min(") + rows_name + "." + column->Name + ")");
      extreme.Name = name;
    }
  }
  // The extremes are taken at the filter level's own dimensions: its generation must not
  // work out other ones from the objects they read.
  const TNames dims = LevelDimensionNames(universe, *filter, false);
  for (int32_t i = 0; i < filter->Facts().Count(); ++i) {
    TMDQueryMember& extreme = filter->Facts().GetMember(i);
    SetNames(extreme.PlannedLevels, dims);
    SetNames(extreme.OuterLevels, dims);
    if (dims.empty()) extreme.PlannedLevels.Add().LevelName = "";
  }
  MaterializeLevel(*filter, context);
  // The extreme holds for one row of the filter level, keyed by all of its dimensions: the
  // measure's rows meet it by every one of them, level key or not.
  for (int32_t r = 0; r < universe.Relations().Count(); ++r) {
    TMDORelation& relation = universe.Relations().GetItem(r);
    if (relation.Temporary != 0 && SameName(relation.Left().MDOKey, filter_name + "$" + filter_name))
      relation.NonKey = 0;
  }
  // Each extreme meets the attribute it was taken of (an entry on a dimension's object is
  // read from the fact's own column), so the measure's rows are narrowed without the
  // dimension's table; the side is written by its object's key for registering to find it.
  for (const auto& [extreme, target] : extremes) {
    TMDORelation& relation = universe.Relations().AddRelation();
    relation.Left().MDOKey = filter_name + "$" + filter_name;
    relation.Left().AttributeName = extreme->Name;
    std::string object_name;
    std::string attribute_name;
    universe.DecodeExpr(target, object_name, false, attribute_name);
    TMDO* target_object = universe.GetObjects().Find(object_name);
    relation.Right().SideText = target_object != nullptr ? target_object->Key() + "." + attribute_name : target;
    relation.Cardinality = "1-1";
    relation.Temporary = 1;
    universe.RegisterRelation(relation);
  }
  if (filter->Dims().Count() > 0) AddFilterCount(level, filter_name, filter->Dims().GetMember(0).Name);
  filter->PreLevel = std::move(fact_rows);
  level.PreLevel = std::move(filter);
}

// The count joins the filter level to the measure's rows; it is no column of the level.
void TMDProcessor::AddFilterCount(TMDProcessor& level, const std::string& filter_name, const std::string& column) {
  TMDQueryMember& count = level.AddFact();
  count.SetExpression("count(" + filter_name + "." + column + ")");
  count.JoinOnly = 1;
  count.Internal = 1;
  count.Visible = 0;
  count.OutsideRun = 0;
}

// Whether the rows of the object may be missing or repeat on the way from the level's
// facts: an object made from an outrigger that reaches an optional or many side, or one
// whose relations to another fact object of the level have an optional side.
bool TMDProcessor::ReachesOptionalSide(TMDO& object, TMDProcessor& level, TPlanContext& context) {
  TMDUniverse& universe = *Universe();
  if (TOutrigger* outrigger = object.OwnerOutrigger(); outrigger != nullptr) {
    for (int32_t r = 0; r < outrigger->Relations().Count(); ++r) {
      const std::string cardinality = outrigger->Relations().GetItem(r).GetCardinality();
      if (cardinality.size() > 2 && (cardinality[2] == 'N' || cardinality[2] == 'n' || cardinality[2] == '0'))
        return true;
    }
    return false;
  }
  std::vector<std::string> facts;
  for (int32_t i = 0; i < level.Facts().Count(); ++i) {
    TMDQueryMember& fact = level.Facts().GetMember(i);
    const std::string& alias = fact.MDOAlias.empty() ? fact.CommonMDOAlias : fact.MDOAlias;
    if (!alias.empty() && !SameName(alias, object.Alias())) AddName(facts, alias);
  }
  for (const std::string& alias : facts) {
    TMDO* fact_object = universe.GetObjects().Find(alias);
    if (fact_object == nullptr || fact_object->GetKind() != kMDOFact || fact_object->IsQueryObject != 0) continue;
    TMDORelationsList relations(&universe, false, nullptr);
    try {
      context.Query->SearchRelations(object, *fact_object, 0, relations);
    } catch (const std::exception&) {
      continue;
    }
    for (int32_t r = 0; r < relations.Count(); ++r)
      if (relations.GetItem(r).GetCardinality().find('0') != std::string::npos) return true;
  }
  return false;
}

void TMDProcessor::MaterializeLevel(TMDProcessor& level, TPlanContext& context) {
  TMDUniverse& universe = *Universe();
  const std::string name = level.GetQueryName("");
  TMDO* object = universe.GetObjects().Find(name);
  const bool created = object == nullptr;
  if (created) {
    object = &universe.AddObject("", name, name);
    object->SetKind(kMDOFact);
    object->IsQueryObject = 1;
    object->QueryFlags[0] = level.PerMemberLevel;
    object->QueryFlags[1] = level.AllFactsTopLevel() ? 1 : 0;
    TTablesSchema& table = object->GetTables().AddTable();
    table.SetName("#replace(" + name + ")");
    table.QualifiedName = object->Key() + "%" + table.Name();
  }
  TTablesSchema& table = object->GetTables().GetItem(0);
  table.ClearFields();
  for (TMDQueryMemberList* list : {&level.Dims(), &level.Facts()})
    for (int32_t i = 0; i < list->Count(); ++i) {
      TMDQueryMember& member = list->GetMember(i);
      table.AddField(member.Name, member.DataType, member.DataSize);
    }
  object->BuildAttributesFromTables();
  if (!created) return;
  // Each object a dimension of the level reads is made a query object of the level, so its
  // candidates (the variants of the object over other tables) each get a relation.
  TMDQueryObjList objects(&level);
  for (int32_t i = 0; i < level.Dims().Count(); ++i) {
    TMDQueryMember& dim = level.Dims().GetMember(i);
    if (!dim.IsOutputMember()) continue;
    TMDOAttribute* attribute = universe.FindAttribute(dim.Expression, false);
    if (attribute == nullptr) continue;
    TMDO& owner = attribute->GetMDO();
    TMDQueryObj& query_object = objects.GetOrAdd(owner.Alias());
    // A level's row stands for one row of the object only where nothing on the way to the
    // object may be missing or repeat.
    const bool one_to_one =
        level.PerMemberLevel == 0 && dim.OptionalJoin == 0 && !ReachesOptionalSide(owner, level, context);
    for (TMDO* candidate : query_object.Candidates()) {
      if (candidate != &owner && candidate->GetAttributes().Find(attribute->FullName) == nullptr) continue;
      TMDORelation& relation = universe.Relations().AddRelation();
      relation.Left().MDOKey = object->Key();
      relation.Left().AttributeName = dim.Name;
      relation.Left().FieldKind = 1;
      relation.Right().MDOKey = candidate->Key();
      relation.Right().AttributeName = attribute->FullName;
      relation.Right().FieldKind = 0;
      relation.Temporary = 1;
      relation.NonKey = attribute->IsDegenerate() || !attribute->IsLevelKey() ? 1 : 0;
      if (one_to_one) {
        relation.Cardinality = "1-1";
      } else {
        relation.Cardinality = level.PerMemberLevel != 0 && !query_object.Name().empty() ? "0-1" : "1-N";
        relation.CarriedValue = -300;
        relation.ExtraFlag = level.PerMemberLevel;
      }
      relation.CardinalityGiven = 1;
      universe.RegisterRelation(relation);
    }
  }
}

}  // namespace qel
