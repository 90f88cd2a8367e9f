// Query members: what they keep and the questions the planner asks them; see
// query_member.h.
#include "multidim/query/query_member.h"

#include <algorithm>
#include <cctype>

#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_def.h"

namespace qel {

namespace {

// Drops the notifier from the object held so far, then registers with the new one.
template <class T>
void RebindTo(T*& field, T* value, TDestroyCallback gone, void* data) {
  // The old object must be released before the field is overwritten, since the field is the one
  // record of where this member is registered. Binding the same object again removes the
  // registration and adds it back, and a null value simply releases.
  if (field != nullptr) field->RemoveDestroyNotifier(gone, data);
  field = value;
  if (field != nullptr) field->AddDestroyNotifier(gone, data);
}

}  // namespace

// Sum and count share kind 1, and a code without a case, such as a distinct count, gives 0.
// GetOutputKind also answers 6 for compound and top-level members, so a 6 seen there need not come
// from kAggDRSum.
uint8_t AggregateKindOf(uint8_t aggregation) {
  switch (aggregation) {
    case kAggSum:
    case kAggCount:
      return 1;
    case kAggMax:
      return 2;
    case kAggMin:
      return 3;
    case kAggAvg:
      return 8;
    case kAggRank:
      return 4;
    case kAggRSum:
      return 5;
    case kAggDRank:
      return 7;
    case kAggList:
      return 9;
    case kAggDRSum:
      return 6;
    default:
      return 0;
  }
}

// Function names are dropped and duplicates are kept: "${a}+${min(b)}+${a}" gives a, b, a. Text
// without "${" gives an empty list.
std::vector<std::string> CollectFieldReferences(std::string_view text) {
  std::vector<std::string> names;
  size_t position = 0;
  while ((position = text.find("${", position)) != std::string_view::npos) {
    // The search starts after the two characters of "${" and stops at the first "}", so references
    // do not nest.
    const size_t close = text.find('}', position + 2);
    if (close == std::string_view::npos) throw Exception("Unterminated ${Attribute} expression");
    std::string function;
    names.push_back(SplitFieldReference(text.substr(position + 2, close - position - 2), function));
    position = close + 1;
  }
  return names;
}

// "min( valor )" gives "valor" with function "min". Text that does not have the form of a call,
// such as "(a)" or "f(a)+1", comes back whole, trimmed, with an empty function.
std::string SplitFieldReference(std::string_view reference, std::string& function) {
  function.clear();
  const std::string text = TrimText(std::string(reference));
  const size_t open = text.find('(');
  // Blank text holds no "(", so the first test returns before back() could be called on an empty
  // string.
  if (open == std::string::npos || open == 0 || text.back() != ')') return text;
  const std::string name = TrimText(text.substr(0, open));
  // The cast matters because isalnum is undefined for negative char values, which accented letters
  // can have.
  const bool plain_name = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
  if (name.empty() || !plain_name) return text;
  function = name;
  // The length leaves out the name and both parentheses: for "min(x)" the size is 6 and open is 3,
  // so one character is taken from position 4.
  return TrimText(text.substr(open + 1, text.size() - open - 2));
}

TMDQueryMember::TMDQueryMember(TMDCustomQueryList* list, TMDCustomQueryListItem* parent,
                               bool owns_sub_members)
    : TMDCustomQueryListItem(list, parent),
      SubMembers(list != nullptr ? list->QueryDef() : nullptr, owns_sub_members),
      UnionMembers(list != nullptr ? list->QueryDef() : nullptr, true) {}

// The lists that show the member without owning it (the query's list of all members,
// the sub-members of a compound member) drop it through its destroy notifiers.
TMDQueryMember::~TMDQueryMember() {
  // The bound objects can outlive the member, so its callbacks are withdrawn from them here;
  // otherwise they would later write through a dangling pointer.
  Unbind();
  NotifyDestroyed();
}

// The bound MDO, attribute and join MDO survive a reset. Emptying PlannedLevels is what makes the
// planner's ComputeLevelSets work again, as it returns at once for a member whose list has
// entries.
void TMDQueryMember::Reset() {
  PlanText.clear();
  LevelProcessor = nullptr;
  PlannedLevels.Clear();
  OuterLevels.Clear();
  OwnLevel = 0;
  SetLinkedMember(nullptr);
}

uint8_t TMDQueryMember::IsFact() const {
  return bound_mdo_ != nullptr ? bound_mdo_->GetKind() : kMDOKindUnknown;
}

std::string TMDQueryMember::OutriggerFieldText(TMDOAttribute& attribute) {
  return attribute.GetFieldName();
}

void TMDQueryMember::SetBoundMDO(TMDO* mdo) {
  RebindTo(bound_mdo_, mdo, &BoundMDOGone, this);
}
void TMDQueryMember::SetBoundAttribute(TMDOAttribute* attribute) {
  RebindTo(bound_attribute_, attribute, &BoundAttributeGone, this);
}
void TMDQueryMember::SetJoinMDO(TMDO* mdo) {
  RebindTo(join_mdo_, mdo, &JoinMDOGone, this);
}
void TMDQueryMember::SetLinkedMember(TMDQueryMember* member) {
  RebindTo(linked_member_, member, &LinkedMemberGone, this);
}

// The four callbacks just clear the field: the object is on its way out, so there is no notifier
// left to withdraw from it.
void TMDQueryMember::BoundMDOGone(void* data, TNotifyingObject*) {
  static_cast<TMDQueryMember*>(data)->bound_mdo_ = nullptr;
}
void TMDQueryMember::BoundAttributeGone(void* data, TNotifyingObject*) {
  static_cast<TMDQueryMember*>(data)->bound_attribute_ = nullptr;
}
void TMDQueryMember::JoinMDOGone(void* data, TNotifyingObject*) {
  static_cast<TMDQueryMember*>(data)->join_mdo_ = nullptr;
}
void TMDQueryMember::LinkedMemberGone(void* data, TNotifyingObject*) {
  static_cast<TMDQueryMember*>(data)->linked_member_ = nullptr;
}

void TMDQueryMember::Unbind() {
  SetBoundMDO(nullptr);
  SetBoundAttribute(nullptr);
  SetJoinMDO(nullptr);
  SetLinkedMember(nullptr);
  KeyFromRelation = 0;
  JoinedThroughRelation = 0;
}

std::string TMDQueryMember::GetCaption() const {
  if (!Caption.empty()) return Caption;
  if (!Alias.empty()) return Alias;
  return DisplayName;
}

void TMDQueryMember::SetCaption(const std::string& text) {
  // A text equal to the alias or display name is not stored, so the caption goes on following
  // them. A change of case alone is ignored too: "TOTAL" does not replace "Total".
  if (!SameName(text, GetCaption())) Caption = text;
}

bool TMDQueryMember::IsTopLevel() {
  TMDMeasureLevelList& levels = GetLevels();
  // GetLevels prefers AltLevels when it has entries, so a planned copy is judged by the levels it
  // was given. A second entry beside "_top" makes the answer false.
  return levels.Count() == 1 && levels.GetItem(0).LevelName == "_top";
}

bool TMDQueryMember::IsAggregated() const {
  return (IsCompound != 0 && HasInnerAggregates != 0) || Aggregation > kAggExpression ||
         Preaggregated != 0;
}

bool TMDQueryMember::IsGroupingMember() const {
  // A constant groups whatever its other flags say.
  return (Aggregation != kAggExpression && !IsRunningHelper() && Internal == 0) || IsConstant != 0;
}

bool TMDQueryMember::IsOutputMember() const {
  // This test comes first so that JoinOnly outweighs every rule below, the one for constants
  // included.
  if (JoinOnly != 0) return false;
  if (Aggregation != kAggExpression && !IsRunningHelper()) {
    if (Internal == 0 || OutsideRun != 0) return true;
    // An internal member still gets a column for these aggregations. The range test relies on the
    // numeric order of the aggregation codes, so a code inserted between kAggSum and kAggAvg would
    // be let in as well.
    if ((Aggregation >= kAggSum && Aggregation <= kAggAvg) || Aggregation == kAggList) return true;
  }
  return IsConstant != 0;
}

uint8_t TMDQueryMember::GetOutputKind() {
  if (HasNestedAggregates != 0 && RunningKind != 0 && SubMembers.Count() > 0) {
    // A running calculation over nested aggregates takes the kind of its first operand,
    // recursively.
    return static_cast<TMDQueryMember&>(SubMembers.GetItem(0)).GetOutputKind();
  }
  // This precedes the plain-output test, so a compound or top-level member answers 6 even when the
  // query forces plain output.
  if (IsCompound != 0 || IsTopLevel()) return 6;
  const bool forced = List() != nullptr && List()->QueryDef() != nullptr &&
                      List()->QueryDef()->ForcePlainOutput != 0;
  if (forced || OwnLevel != 0 || Aggregation == kAggExpression) return 0;
  return AggregateKind;
}

bool TMDQueryMember::LevelsReferToObject(const std::string& name, TMDQueryDef* processor) {
  TMDQueryDef* expander =
      processor != nullptr ? processor : (List() != nullptr ? List()->QueryDef() : nullptr);
  TMDUniverse* universe = expander != nullptr ? expander->Universe() : nullptr;
  if (universe == nullptr) return false;
  std::string object_name;
  std::string attribute_name;
  universe->DecodeExpr(name, object_name, false, attribute_name);
  // Objects alone are compared from here on; attribute_name serves as a scratch variable for the
  // later decoding.
  if (object_name.empty()) return false;
  for (const auto& level : Levels) {
    if (!level->Marker.empty() || level->Sign != 0) continue;
    // One entry may name a list, which stands for several names, and a match on one of them is
    // enough.
    for (const std::string& expanded : expander->ExpandLevelNames(level->LevelName)) {
      if (IsSpecialMemberName(expanded)) continue;
      std::string other_object;
      universe->DecodeExpr(expanded, other_object, false, attribute_name);
      if (SameName(other_object, object_name)) return true;
    }
  }
  return false;
}

bool TMDQueryMember::IsAncestorLevel(TMDOAttribute& attribute) {
  if (MDOAlias.empty() || AttributeName.empty()) return false;
  TMDOAttribute* own =
      GetQueryDef().Universe()->FindAttribute(MDOAlias + "." + AttributeName, true);
  // The closing dot keeps a path from matching part of a longer number: "1.2." is found in
  // "1.2.3." but not in "1.23.".
  const std::string own_path = own->GetLevel().Path + ".";
  const std::string other_path = attribute.GetLevel().Path + ".";
  return other_path.find(own_path) != std::string::npos;
}

}  // namespace qel
