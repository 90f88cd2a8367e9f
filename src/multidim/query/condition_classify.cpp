// Conditions placed at generation: the prepared tree classified by where each condition
// can be evaluated, the members its sides need made or found, and whether a side can be
// evaluated at a level. Writing the classified tree is in condition_writing.cpp.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/relation_search.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_conditions.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sql_name.h"

namespace qel {

namespace {

// Kinds whose text is used as written; the others are expanded (measures, leaf and
// relation calls).
bool KeepsText(uint8_t kind) {
  // Decides for each condition of a query level where it can be tested, and gives the level the
  // members its sides read. AssembleConditions sets the order: build the prepared tree, classify
  // it, check the mixing under OR, then write it. For a leaf, ClassifyConditions resolves both
  // sides, combines their classes and, if the level can evaluate them, binds their terms; a group
  // takes the class of its sub-conditions. Binding can add hidden members, prompts, look-ups and
  // sub-queries to the processor, so classifying changes the query and must come before the
  // writing.
  return kind < kExprMeasure || kind == kExprConstant || kind == kExprPrompt || kind == kExprObject;
}

// Works out kind and expansion of one side once.
void ResolveSide(TMDUniverse& universe, const std::string& text, std::string& resolved,
                 TExprInfo& info) {
  if (info.Resolved() || TrimText(text).empty()) return;
  GetExprInfo(universe, text, info);
  if (KeepsText(info.Kind)) {
    resolved = text;
    return;
  }
  std::string caption;
  ExpandExpr(universe, text, caption, false, true, resolved);
}

// An empty expansion means the side was kept unresolved, as a blank one is, and the written text
// is used.
const std::string& ResolvedOr(const std::string& resolved, const std::string& text) {
  return resolved.empty() ? text : resolved;
}

// The object part of a name ("customers.name" gives "customers").
std::string ObjectOfName(TMDUniverse& universe, const std::string& name) {
  std::string object_name;
  std::string attribute_name;
  // Asked without must_exist, so nothing is raised: an undotted name that matches no object comes
  // back as it is, a dotted one as an empty text.
  universe.DecodeExpr(name, object_name, false, attribute_name);
  return object_name;
}

// The fact members of a level that decide where its rows come from.
std::vector<TMDQueryMember*> ReadingFacts(TMDProcessor& level) {
  std::vector<TMDQueryMember*> facts;
  for (int32_t i = 0; i < level.GetFactCount(); ++i) {
    TMDQueryMember& fact = level.GetFact(i);
    if (fact.IsConstant == 0 && fact.IsCompound == 0 && fact.HasNestedAggregates == 0)
      facts.push_back(&fact);
  }
  return facts;
}

// The objects the names of a member's expression read, query objects left out.
std::vector<TMDO*> MemberObjects(TMDUniverse& universe, TMDQueryMember& member) {
  std::vector<TMDO*> objects;
  std::vector<std::string> names;
  ListNames(universe, member.Expression, names);
  for (const std::string& name : names) {
    TMDO* mdo = universe.GetObject(ObjectOfName(universe, name), false);
    if (mdo != nullptr && mdo->IsQueryObject == 0 &&
        std::find(objects.begin(), objects.end(), mdo) == objects.end())
      objects.push_back(mdo);
  }
  return objects;
}

void AddReferencedMember(TMDCondition& condition, const std::string& name) {
  // Several terms can lead to one member, which is still listed once.
  for (const std::string& known : condition.ReferencedMembers) {
    if (SameName(known, name)) return;
  }
  condition.ReferencedMembers.push_back(name);
}

// A member made only to see how a side aggregates, gone with this object.
class TTrialFact {
 public:
  TTrialFact(TMDProcessor& query, const std::string& text) : query_(query) {
    member_ = &query.AddFact();
    member_->ForCondition = 1;
    member_->Internal = 1;
    member_->Visible = 0;
    member_->OutsideRun = 0;
    // A destructor does not run for an object whose constructor threw, so the half-made member has
    // to be taken out of the query here.
    try {
      member_->SetExpression(text);
    } catch (...) {
      query_.Facts().Remove(member_);
      throw;
    }
    member_->OutsideRun = 0;
  }
  ~TTrialFact() { query_.Facts().Remove(member_); }
  // A copy would remove the same member a second time.
  TTrialFact(const TTrialFact&) = delete;
  TTrialFact& operator=(const TTrialFact&) = delete;
  TMDQueryMember& Member() const { return *member_; }

 private:
  TMDProcessor& query_;
  TMDQueryMember* member_;
};

}  // namespace

void TMDProcessor::AssembleConditions(bool allow_new_members) {
  CheckUniverse();
  BuildPreparedConditions();
  if (LevelConditions.Count() > 0 && PreparedConditions.Count() > 0) {
    // The level's own conditions are classified with new members allowed.
    TMDConditionList& level = PreparedConditions.GetItem(0).SubConditions();
    ClassifyConditions(level, true, "", false, true);
  }
  // This pass meets the level's own conditions again. Measures that the first pass made can now be
  // found by their SQL name, so a false allow_new_members need not raise for them.
  ClassifyConditions(PreparedConditions, allow_new_members, "", false, true);
  CheckOrMixing(PreparedConditions);
  std::string where;
  std::string window;
  FilterNames.clear();
  // Of the two texts only window outlives this call. FilterNames is emptied just before, so no
  // names from an earlier assembly remain.
  WriteConditions(PreparedConditions, where, false, "", false, kWriteLiterals, window);
  WindowFilterText = window;
}

void TMDProcessor::ClassifyMemberConditions() {
  TMDQueryMemberList& facts = Facts();
  // The count is read again on each turn, because binding the conditions of one fact can append
  // further facts.
  for (int32_t i = 0; i < facts.Count(); ++i) {
    TMDQueryMember& fact = facts.GetMember(i);
    if (fact.Conditions.Count() == 0 || fact.HasNestedAggregates != 0) continue;
    // Passing true for measure_group binds both sides without asking SideEvaluable, and passing
    // false for accept_aggregates makes a side that is aggregated itself raise.
    ClassifyConditions(fact.Conditions, true, fact.MDOAlias, true, false);
  }
}

uint8_t TMDProcessor::SideClass(const std::string& text, const TExprInfo& info,
                                bool accept_aggregates) {
  TMDUniverse& universe = *Universe();
  switch (info.Kind) {
    case kExprAttribute: {
      TMDQueryMember* member = FindMemberForAttribute(text);
      // An attribute the level already puts out is tested on that member; one that is absent or
      // not put out is tested on the rows read.
      return member != nullptr && member->IsOutputMember() ? kCondMember : kCondWhere;
    }
    case kExprSubSelect:
      return kCondWhere;
    case kExprMeasure:
    case kExprAggregateExpr: {
      std::vector<std::string> names;
      ListExprTerms(universe, text, names, false, false, false);
      // A single listed term settles the class, before any member is looked up or tried.
      if (!names.empty()) return kCondWhere;
      uint8_t running = 0;
      // A member that exists already tells its RunningKind. Otherwise a trial fact is made to read
      // it and is removed at the end of the block, also when the aggregate rule throws, which is
      // why the value is copied out.
      if (TMDQueryMember* member = FindMemberBySQLName(TranslateToSqlName(GetSession(), text));
          member != nullptr) {
        running = member->RunningKind;
      } else {
        TTrialFact trial(*this, text);
        ApplyConditionAggregateRule(trial.Member(), accept_aggregates);
        running = trial.Member().RunningKind;
      }
      if (running != 0) return kCondWindow;
      // Reached with no running calculation: a measure goes to kCondHaving, an aggregate
      // expression to kCondMember.
      return info.Kind == kExprMeasure ? kCondHaving : kCondMember;
    }
    default:
      return kCondUnclassified;
  }
}

void TMDProcessor::ApplyConditionAggregateRule(TMDQueryMember& member, bool accept_aggregates) {
  // With aggregates accepted the member stays as it is. Otherwise one with an aggregation of its
  // own raises, and a plain one is marked kAggExpression.
  if (accept_aggregates) return;
  if (member.Aggregation != kAggNone)
    throw Exception("Can not accept aggregated members in condition");
  member.Aggregation = kAggExpression;
}

void TMDProcessor::ClassifyConditions(TMDConditionList& list, bool allow_new_members,
                                      const std::string& names, bool measure_group,
                                      bool accept_aggregates) {
  CheckUniverse();
  // Member conditions arrive with their names qualified by the member's object already.
  (void)names;
  TMDUniverse& universe = *Universe();
  // Handed down through the recursion, so every list nested in a measure group counts as one,
  // whatever its own flag says.
  const bool group = measure_group || list.Flags[kListMeasureGroup] != 0;
  // Binding reads these two settings from the processor and not from arguments. The guard below
  // puts the old values back even when binding throws, so a nested call cannot leave its settings
  // to the outer one.
  const uint8_t saved_allow = AllowNewConditionMembers;
  const uint8_t saved_accept = AcceptConditionAggregates;
  AllowNewConditionMembers = allow_new_members ? 1 : 0;
  AcceptConditionAggregates = accept_aggregates ? 1 : 0;
  struct TRestore {
    TMDProcessor& p;
    uint8_t allow, accept;
    ~TRestore() {
      p.AllowNewConditionMembers = allow;
      p.AcceptConditionAggregates = accept;
    }
  } restore{*this, saved_allow, saved_accept};
  for (int32_t i = 0; i < list.Count(); ++i) {
    TMDCondition& condition = list.GetItem(i);
    if (condition.SubConditions().Count() > 0) {
      ClassifyConditions(condition.SubConditions(), allow_new_members, names, group,
                         accept_aggregates);
      // The recursive call has just stored this flag as its last result; a group binds nothing
      // itself.
      condition.Kind = condition.SubConditions().Flags[kListClass];
      continue;
    }
    ResolveSide(universe, condition.Attribute(), condition.ResolvedAttribute,
                condition.AttributeInfo);
    ResolveSide(universe, condition.Value(), condition.ResolvedValue, condition.ValueInfo);
    const std::string& attribute = ResolvedOr(condition.ResolvedAttribute, condition.Attribute());
    const std::string& value = ResolvedOr(condition.ResolvedValue, condition.Value());
    // Set before binding, since BindAggregateTerm may still turn it into kCondWhere.
    condition.Kind =
        CombineConditionClasses(SideClass(attribute, condition.AttributeInfo, accept_aggregates),
                                SideClass(value, condition.ValueInfo, accept_aggregates));
    if (!condition.Usable() && !group) continue;
    const bool evaluable =
        group || (SideEvaluable(attribute, condition.AttributeInfo.Kind, kWritePlain, true, true) &&
                  SideEvaluable(value, condition.ValueInfo.Kind, kWritePlain, true, true));
    // The condition keeps its class but adds no members to a level that cannot evaluate it.
    if (!evaluable) continue;
    // The value goes first because a prompt in it can make the condition unusable. The attribute
    // is then not bound, and no hidden member is made for it, unless this is a measure group.
    BindConditionSide(condition, value, attribute);
    if (condition.Usable() || group) BindConditionSide(condition, attribute, "");
  }
  // Needs the Kind of every item, so it follows the loop; an enclosing call reads it as the Kind
  // of this group.
  list.Flags[kListClass] = CombinedListClass(list);
  LiftClassesOverOr(list);
  ChangedFlag = 0;
}

void TMDProcessor::BindConditionSide(TMDCondition& condition, const std::string& expression,
                                     const std::string& prompt_text) {
  CheckUniverse();
  if (TrimText(expression).empty()) return;
  TMDUniverse& universe = *Universe();
  std::vector<std::string> terms;
  ListExprTerms(universe, expression, terms, true, false, false);
  const bool accept = AcceptConditionAggregates != 0;
  for (const std::string& term : terms) {
    // Under the exists operator a term without a parenthesis is read as a name whose object the
    // sub-query is built on; calls go on to the tests below.
    if (condition.Operator() == kCmpExists && term.find('(') == std::string::npos) {
      // A tree classified again keeps the sub-query it has.
      if (condition.Source() != nullptr) continue;
      std::unique_ptr<TMDProcessor> sub = BuildExistsSubquery(ObjectOfName(universe, term), "");
      // The condition gets a plain pointer and SubProcessors the ownership. Moving the unique_ptr
      // leaves the processor where it is, so the pointer stays valid.
      condition.SetSource(sub.get());
      SubProcessors.push_back(std::move(sub));
      continue;
    }
    if (StartsWithName(term, "collection")) {
      if (terms.size() > 1) throw Exception("List functions can not be mixed with expressions");
      // An empty prompt_text means the attribute side or a grain is being bound; the condition's
      // own attribute then stands in.
      const std::string attribute_text =
          prompt_text.empty() ? ResolvedOr(condition.ResolvedAttribute, condition.Attribute())
                              : prompt_text;
      // A look-up keyed on several attributes is compared with each of them: the others
      // are read by this query as well as the condition's own.
      for (const std::string& grain : CollectionGrains(term)) {
        if (universe.FindAttribute(grain, false) == nullptr)
          throw Exception("The list " + term + " is keyed on " + grain + ", which is no attribute");
        if (!SameName(grain, attribute_text)) BindConditionSide(condition, grain, "");
      }
      // Checked after the grains, so classifying again still binds those attributes but does not
      // make a second look-up.
      if (condition.Source() != nullptr) continue;
      std::unique_ptr<TMDProcessor> lookup =
          NewLookup(attribute_text, term, "collection");
      condition.SetSource(lookup.get());
      SubProcessors.push_back(std::move(lookup));
      continue;
    }
    if (IsPromptCall(term)) {
      const std::string attribute_text =
          prompt_text.empty() ? ResolvedOr(condition.ResolvedAttribute, condition.Attribute())
                              : prompt_text;
      // The kind of prompt follows from the operator and from the data type of the attribute side,
      // which ClassifyConditions has resolved before binding.
      const uint8_t kind = PromptKindFor(condition.Operator(), condition.AttributeInfo.DataType);
      condition.SetUsable(AddPrompt(term, attribute_text, 0, condition.ValueInfo,
                                    condition.AttributeInfo, kind));
      continue;
    }
    if (IsLiteralCall(term)) continue;
    if (IsAggregateCall(term)) {
      BindAggregateTerm(condition, term, accept);
      continue;
    }
    const std::string sql_name = TranslateToSqlName(GetSession(), term);
    if (FindMemberBySQLName(sql_name) != nullptr) {
      AddReferencedMember(condition, sql_name);
      continue;
    }
    std::string object_name;
    std::string attribute_name;
    universe.DecodeExpr(term, object_name, false, attribute_name);
    TMDO* mdo = universe.GetObject(object_name, false);
    // A fact named without an attribute gives no value to read, so no dimension is made for it.
    if (mdo != nullptr && mdo->GetKind() == kMDOFact && attribute_name.empty()) continue;
    TMDQueryMember& member = AddDim();
    // The dimension serves the condition alone and stays out of the visible result.
    member.ForCondition = 1;
    member.Internal = 1;
    member.Visible = 0;
    member.OutsideRun = 0;
    member.SetExpression(term);
    member.OutsideRun = 0;
    // Values up to and including kAggExpression pass, so this test rests on the order of the
    // aggregation constants.
    if (!accept && member.Aggregation > kAggExpression)
      throw Exception("Can not accept aggregated members in condition");
    AddReferencedMember(condition, member.Name);
  }
}

void TMDProcessor::BindAggregateTerm(TMDCondition& condition, const std::string& term,
                                     bool accept_aggregates) {
  const std::string sql_name = TranslateToSqlName(GetSession(), term);
  TMDQueryMember* member = FindMemberBySQLName(sql_name);
  if (member == nullptr) {
    // Tested before the check for new members, so on such a level a missing measure switches the
    // condition off instead of raising.
    if (FromLevel != 0) {
      condition.SetUsable(false);
      return;
    }
    if (AllowNewConditionMembers == 0)
      throw Exception("Referenced Fact attribute not found:" + term);
    TMDQueryMember& made = AddFact();
    made.Internal = 1;
    made.Visible = 0;
    made.OutsideRun = 0;
    made.SetExpression(term);
    made.OutsideRun = 0;
    // Looks at the aggregation the expression itself gave; the next call may replace kAggNone with
    // kAggExpression.
    if (made.Aggregation < kAggSum) made.ForCondition = 1;
    ApplyConditionAggregateRule(made, accept_aggregates);
    ConditionMeasures.Append(made);
    member = &made;
  }
  AddReferencedMember(condition, member->Name);
  // Applies to a member found without aggregation, or made while aggregates are accepted. One made
  // otherwise has just become kAggExpression, and the condition keeps its class.
  if (member->Aggregation == kAggNone) condition.Kind = kCondWhere;
}

bool TMDProcessor::SideEvaluable(const std::string& text, uint8_t kind, uint8_t mode,
                                 bool aggregate_test, bool plus_entry_test) {
  // A blank side reads nothing and so never stands in the way.
  if (Universe() == nullptr || TrimText(text).empty()) return true;
  TMDUniverse& universe = *Universe();
  if (mode == kWriteOuterView) {
    if (kind == kExprConstant) return true;
    if (kind == kExprAttribute) {
      TMDQueryMember* member = FindMemberForAttribute(text);
      // In the outer view an attribute counts when it stands there as a dimension that is put out
      // and not constant; failing that, its terms are tried as facts below.
      if (member != nullptr && member->IsFact() == 0 && member->IsOutputMember() &&
          member->IsConstant == 0)
        return true;
    }
    std::vector<std::string> terms;
    ListExprTerms(universe, text, terms, true, false, false);
    // Text without terms names no column of the view; real constants were let through above.
    if (terms.empty()) return false;
    for (const std::string& term : terms) {
      TMDQueryMember* member = FindMemberBySQLName(TranslateToSqlName(GetSession(), term));
      // A member whose operands are computed in this level is no column of the view.
      if (member == nullptr || member->IsFact() != 1 ||
          (member->IsCompound != 0 && member->SubMembers.Count() > 0))
        return false;
    }
    return true;
  }
  if (kind == kExprAttribute) {
    // With no facts, or below with none that reads rows itself, no measure ties the level to
    // particular objects, so the attribute can be joined in.
    if (GetFactCount() == 0) return true;
    TMDQueryMember* standing = FindMemberForAttribute(text);
    if (standing != nullptr && standing->IsFact() == 0) return true;
    const std::vector<TMDQueryMember*> facts = ReadingFacts(*this);
    if (facts.empty()) return true;
    TMDO* object = universe.GetObject(ObjectOfName(universe, text), false);
    if (object == nullptr) return false;
    // The rows of the level carry the object of one of its dimensions, whatever its
    // measures read (a product's name beside the year's totals of a level): a condition on
    // another attribute of that object holds on those rows.
    for (int32_t i = 0; i < GetDimCount(); ++i) {
      TMDQueryMember& dim = GetDim(i);
      if (dim.IsConstant == 0 && dim.IsOutputMember() && SameName(dim.MDOAlias, object->Alias())) return true;
    }
    for (TMDQueryMember* fact : facts) {
      if (plus_entry_test) {
        // An unsigned level entry without a marker also links the fact to the object, if the root
        // of its level name is that object's alias.
        for (const auto& entry : fact->GetLevels()) {
          if (entry->Sign == 0 && entry->Marker.empty() &&
              SameName(AliasRoot(entry->LevelName + "."), object->Alias()))
            return true;
        }
      }
      for (TMDO* read : MemberObjects(universe, *fact)) {
        // Identity is tested first, as the alternative runs a whole relation search. One object
        // read by one fact is enough.
        if (read == object || universe.HasRelationBetween(*read, *object)) return true;
      }
    }
    return false;
  }
  if (kind == kExprMeasure || kind == kExprAggregateExpr) {
    // At depth 0 a measure can always be evaluated. Deeper levels need aggregate_test and the
    // single-object check below.
    if (LevelDepth == 0) return true;
    if (!aggregate_test) return false;
    bool has_aggregate = false;
    bool nested = false;
    std::vector<std::string> names;
    ListExprNames(universe, text, names, has_aggregate, nested);
    if (nested) return false;
    std::string common;
    // The first object seen becomes the common one and later names must match it; query objects
    // match without setting it. If the side reads sales.qty and a fact sales.amount, the result is
    // true; with a side on stock.qty, common is "stock" and the fact's "sales" makes it false.
    auto same = [&](const std::string& name) {
      const std::string object = ObjectOfName(universe, name);
      TMDO* mdo = universe.GetObject(object, false);
      if (mdo != nullptr && mdo->IsQueryObject != 0) return true;
      if (common.empty()) common = object;
      return SameName(common, object);
    };
    for (const std::string& name : names) {
      if (!same(name)) return false;
    }
    // The level's facts have to agree too, since one fact on another object is enough to refuse
    // the side.
    for (int32_t i = 0; i < GetFactCount(); ++i) {
      std::vector<std::string> fact_names;
      ListNames(universe, GetFact(i).Expression, fact_names);
      for (const std::string& name : fact_names) {
        if (!same(name)) return false;
      }
    }
    return true;
  }
  // Outside the outer view, kinds such as constants, prompts and sub-selects do not depend on the
  // level's members.
  return true;
}

}  // namespace qel
