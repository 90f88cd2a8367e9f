// Relations and their side queries; see relation.h.
#include "multidim/model/relation.h"

#include <algorithm>
#include <cstdio>

#include "foundation/assertion.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"
#include "multidim/model/universe.h"

namespace qel {

// Keeps relations, the lists that hold them and the questions asked about them. A relation owns
// two sides, made through NewField so that object relations get sides with keys and attributes;
// Assign and Reverse work through those sides' own Assign. TMDORelationsList pairs a plain pointer
// with an optional owning one, so one list can mix relations it frees with relations it merely
// shows. The comparisons and side queries at the end take names without case, and several of them
// call GetCardinality, which may look up objects and store its answer in the relation.
void TRelationField::Assign(const TRelationField& source) {
  FieldName = source.FieldName;
  TableName = source.TableName;
  FieldKind = source.FieldKind;
}

void TMDORelationField::Assign(const TRelationField& source) {
  TRelationField::Assign(source);
  // A plain table side has no object part, so the three texts are cleared rather than left
  // describing the side that was here before.
  if (const auto* mdo_side = dynamic_cast<const TMDORelationField*>(&source)) {
    MDOKey = mdo_side->MDOKey;
    AttributeName = mdo_side->AttributeName;
    SideText = mdo_side->SideText;
  } else {
    MDOKey.clear();
    AttributeName.clear();
    SideText.clear();
  }
}

TCustomRelation::TCustomRelation() : conditions_(std::make_unique<TMDConditionList>()) {}

void TCustomRelation::MakeSides() {
  // NewField is virtual, and during construction a virtual call reaches no further than the class
  // whose constructor is running. That is why this cannot be called from the TCustomRelation
  // constructor.
  left_ = NewField();
  right_ = NewField();
}

std::string TCustomRelation::GetCardinality() { return Cardinality; }

std::unique_ptr<TRelationField> TCustomRelation::NewField() {
  return std::make_unique<TRelationField>();
}

std::string TCustomRelation::ToString() {
  return left_->TableName + "," + left_->FieldName + "," + right_->TableName + "," +
         right_->FieldName + "," + std::to_string(GroupId) + "," + std::to_string(GroupIndex) +
         "," + Connector + "," + GetCardinality() + "," + Operator + "," +
         std::to_string(Forced);
}

void TCustomRelation::Assign(TCustomRelation& source) {
  if (&source == this) return;
  GroupId = source.GroupId;
  GroupIndex = source.GroupIndex;
  left_->Assign(*source.left_);
  right_->Assign(*source.right_);
  Connector = source.Connector;
  Cardinality = source.Cardinality;
  Forced = source.Forced;
  CardinalityGiven = source.CardinalityGiven;
  SideKind = source.SideKind;
  ExtraFlag = source.ExtraFlag;
}

void TCustomRelation::Reverse() {
  // The temporary comes from NewField so that it is of the same type as the sides; a plain
  // TRelationField would lose the object keys and attributes on the way.
  std::unique_ptr<TRelationField> temporary = NewField();
  temporary->Assign(*left_);
  left_->Assign(*right_);
  right_->Assign(*temporary);
  if (!Cardinality.empty()) {
    const std::string old = Cardinality;
    // The characters at 0 and 2 change places: "1-N" gives "N" + "-" + "1". A text shorter than
    // three characters gets a blank for the missing one.
    Cardinality = std::string(1, old.size() > 2 ? old[2] : ' ') + "-" + old.substr(0, 1);
  }
}

// ---- TMDORelation ----

TMDORelation::TMDORelation(TMDORelationsList* owner)
    : TMDORelation(owner != nullptr ? owner->Universe() : nullptr, owner) {}

TMDORelation::TMDORelation(TMDUniverse* universe, TMDORelationsList* owner)
    : TRelation(TNoSides{}), universe_(universe), owner_(owner) {
  // TNoSides kept the base constructor from making plain sides. Left() and Right() cast without a
  // check, so the sides have to be made here, where NewField gives TMDORelationField.
  MakeSides();
}

std::unique_ptr<TRelationField> TMDORelation::NewField() {
  return std::make_unique<TMDORelationField>(this);
}

std::string TMDORelation::SideCardinality(const std::string& attribute,
                                          TMDO& mdo, bool both_facts) {
  if (!both_facts) return mdo.GetKind() == kMDOFact ? "N" : "1";
  TMDOAttribute* found = mdo.GetAttributes().Find(attribute);
  // An attribute that is not found counts as "N", like one on another level.
  return found != nullptr && &found->GetLevel() == mdo.MainLevel() ? "1" : "N";
}

std::string TMDORelation::GetCardinality() {
  // Without both keys and a universe there is nothing to work from, and the empty text is returned
  // without being settled; a later call can still work it out.
  if (!Cardinality.empty() || Left().MDOKey.empty() || Right().MDOKey.empty() ||
      universe_ == nullptr) {
    return Cardinality;
  }
  TMDO& left = universe_->GetObjects().GetByKey(Left().MDOKey);
  TMDO& right = universe_->GetObjects().GetByKey(Right().MDOKey);
  const bool both_facts = left.GetKind() == kMDOFact && right.GetKind() == kMDOFact;
  // The result is stored, so keys changed afterwards do not change it. A fact on the left and a
  // dimension on the right give "N-1".
  Cardinality = SideCardinality(Left().AttributeName, left, both_facts) + "-" +
                SideCardinality(Right().AttributeName, right, both_facts);
  return Cardinality;
}

std::string TMDORelation::ToString() {
  // Cardinality is printed as it stands, unlike in the base class, so printing looks up no objects
  // and settles nothing.
  return GetLeft().TableName + "," + GetLeft().FieldName + "," + GetRight().TableName + "," +
         GetRight().FieldName + "," + std::to_string(GroupId) + "," +
         std::to_string(GroupIndex) + "," + Connector + "," + Cardinality + "," + Operator +
         "," + std::to_string(Forced) + "," + Left().MDOKey + "," + Left().SideText + "," +
         Right().MDOKey + "," + Right().SideText;
}

void TMDORelation::Assign(TCustomRelation& source) {
  if (&source == this) return;
  TCustomRelation::Assign(source);
  auto* other = dynamic_cast<TMDORelation*>(&source);
  if (other == nullptr) return;
  Derived = other->Derived;
  Temporary = other->Temporary;
  OwnerLink = other->OwnerLink;
  ParentLink = other->ParentLink;
  OwnerKey = other->OwnerKey;
  Operator = other->Operator;
  // Asks the source to work out its cardinality, which also stores it there; this is why source is
  // not const. CarriedValue, Transform and NonKey are not copied, so a caller who needs them sets
  // them itself.
  Cardinality = other->GetCardinality();
  Conditions().Assign(&other->Conditions());
}

// ---- TMDORelationsList ----

TMDORelationsList::TMDORelationsList(TMDUniverse* universe, bool owns_objects, TMDO* mdo)
    : universe_(universe), mdo_(mdo), owns_objects_(owns_objects) {}

TMDORelationsList::~TMDORelationsList() { Clear(); }

void TMDORelationsList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
}

TMDORelation& TMDORelationsList::GetItem(int32_t index) const {
  CheckIndex(index);
  return *items_[static_cast<size_t>(index)].relation;
}

TMDORelation& TMDORelationsList::AddRelation() {
  return AppendOwned(std::make_unique<TMDORelation>(this));
}

void TMDORelationsList::Append(TMDORelation& relation) {
  // The relation keeps its owner and must outlive its entry here.
  items_.push_back({&relation, nullptr});
}

TMDORelation& TMDORelationsList::AppendOwned(std::unique_ptr<TMDORelation> relation) {
  TMDORelation& added = *relation;
  // The reference is taken before the pointer moves into the entry; moving the pointer leaves the
  // relation at the same address.
  added.SetOwner(this);
  items_.push_back({&added, std::move(relation)});
  return added;
}

void TMDORelationsList::Replace(int32_t index, TMDORelation& relation) {
  CheckIndex(index);
  // Holds the former entry until the slot is filled; a relation this list owned is destroyed on
  // return.
  TEntry old = std::move(items_[static_cast<size_t>(index)]);
  items_[static_cast<size_t>(index)] = {&relation, nullptr};
}

std::unique_ptr<TMDORelation> TMDORelationsList::Release(int32_t index) {
  CheckIndex(index);
  // The entry still points to the relation, so the caller has to keep it alive for as long as it
  // is listed here.
  return std::move(items_[static_cast<size_t>(index)].owned);
}

void TMDORelationsList::Delete(int32_t index) {
  CheckIndex(index);
  // The entry goes first, so that nothing the relation's destruction reaches finds it.
  TEntry old = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
}

bool TMDORelationsList::Remove(const TMDORelation* relation) {
  const int32_t index = IndexOf(relation);
  if (index < 0) return false;
  Delete(index);
  return true;
}

void TMDORelationsList::Clear() {
  // As in Delete, the list is already empty when the relations it held are destroyed at the end of
  // the call.
  std::vector<TEntry> old = std::move(items_);
  items_.clear();
}

void TMDORelationsList::Sort(const std::function<bool(TMDORelation& a, TMDORelation& b)>& before) {
  // Whole entries move, so ownership travels with the relation. As for any standard sort, before
  // must be a strict order that is false for equal relations.
  std::stable_sort(items_.begin(), items_.end(),
                   [&](const TEntry& a, const TEntry& b) { return before(*a.relation, *b.relation); });
}

int32_t TMDORelationsList::IndexOf(const TMDORelation* relation) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].relation == relation) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TMDORelationsList::IndexOfMDOJoin(TMDORelation& relation) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (SameMDOJoin(*items_[i].relation, relation)) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TMDORelationsList::IndexOfJoin(TMDORelation& relation) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (SameJoin(*items_[i].relation, relation)) return static_cast<int32_t>(i);
  }
  return -1;
}

// ---- equality ----

bool SameRelationSide(const TRelationField& a, const TRelationField& b) {
  return SameName(a.FieldName, b.FieldName) && SameName(a.TableName, b.TableName);
}

bool SameMDOSide(const TMDORelationField& a, const TMDORelationField& b) {
  return SameName(a.MDOKey, b.MDOKey) && SameName(a.AttributeName, b.AttributeName) &&
         SameRelationSide(a, b);
}

bool SameJoin(TCustomRelation& a, TCustomRelation& b) {
  // Sides are compared left with left and right with right, so a reversed join is a different one.
  // The cheaper tests come first, and GetCardinality is reached only when they all agree.
  return SameRelationSide(a.GetLeft(), b.GetLeft()) &&
         SameRelationSide(a.GetRight(), b.GetRight()) && a.GroupId == b.GroupId &&
         a.GroupIndex == b.GroupIndex && a.Connector == b.Connector &&
         a.GetCardinality() == b.GetCardinality() && a.Operator == b.Operator &&
         a.Forced == b.Forced && SameConditionLists(&a.Conditions(), &b.Conditions());
}

bool SameMDOJoin(TMDORelation& a, TMDORelation& b) {
  return SameMDOSide(a.Left(), b.Left()) && SameMDOSide(a.Right(), b.Right()) &&
         SameConditionLists(&a.Conditions(), &b.Conditions()) && SameJoin(a, b);
}

// ---- side queries ----

std::string OtherField(const TCustomRelation& relation, std::string_view table, bool same_side) {
  const TRelationField& left = relation.GetLeft();
  const TRelationField& right = relation.GetRight();
  // The right side is tested first here and the left one below, so a table joined to itself gives
  // the right field both times. A table on neither side gives the left field, so callers check
  // with TouchesTable when they are not sure.
  if (same_side) return SameName(right.TableName, table) ? right.FieldName : left.FieldName;
  return SameName(left.TableName, table) ? right.FieldName : left.FieldName;
}

bool OtherTableOf(const TCustomRelation& relation, std::string_view table, std::string& other) {
  // For a table joined to itself the answer is true and other is that same table.
  if (SameName(relation.GetLeft().TableName, table)) {
    other = relation.GetRight().TableName;
    return true;
  }
  if (SameName(relation.GetRight().TableName, table)) {
    other = relation.GetLeft().TableName;
    return true;
  }
  other.clear();
  return false;
}

std::string OtherTable(const TCustomRelation& relation, std::string_view table) {
  std::string other;
  OtherTableOf(relation, table, other);
  return other;
}

bool TouchesTable(const TCustomRelation& relation, std::string_view table) {
  return SameName(relation.GetLeft().TableName, table) ||
         SameName(relation.GetRight().TableName, table);
}

namespace {

std::string CardinalityChar(const std::string& cardinality, size_t at) {
  // In "1-N" position 0 gives "1" and position 2 gives "N"; an empty or short cardinality gives
  // "".
  return at < cardinality.size() ? cardinality.substr(at, 1) : "";
}

std::string FullKey(std::string_view key) {
  if (key.find('$') != std::string_view::npos) return std::string(key);
  return std::string(key) + "$" + std::string(key);
}

}  // namespace

std::string SideCardinality(TCustomRelation& relation, std::string_view table) {
  if (SameName(relation.GetLeft().TableName, table)) {
    return CardinalityChar(relation.GetCardinality(), 0);
  }
  if (SameName(relation.GetRight().TableName, table)) {
    return CardinalityChar(relation.GetCardinality(), 2);
  }
  return "";
}

std::string MDOAttribute(const TMDORelation& relation, std::string_view key, bool same_side) {
  const std::string full = FullKey(key);
  const TMDORelationField& left = relation.Left();
  const TMDORelationField& right = relation.Right();
  // A key on neither side yields the left attribute, not "", so the key should be known to belong
  // to the relation.
  if (same_side) return SameName(right.MDOKey, full) ? right.AttributeName : left.AttributeName;
  return SameName(left.MDOKey, full) ? right.AttributeName : left.AttributeName;
}

std::string MDOKeyOf(const TMDORelation& relation, std::string_view key, bool same_side) {
  const std::string full = FullKey(key);
  const bool on_left = SameName(relation.Left().MDOKey, full);
  const bool on_right = SameName(relation.Right().MDOKey, full);
  // A key on neither side gives "", which the relation search uses to tell that a relation does
  // not concern an object.
  if (same_side) {
    if (on_left) return relation.Left().MDOKey;
    if (on_right) return relation.Right().MDOKey;
    return "";
  }
  if (on_right) return relation.Left().MDOKey;
  if (on_left) return relation.Right().MDOKey;
  return "";
}

std::string MDOSideCardinality(TMDORelation& relation, std::string_view key, bool same_side) {
  const std::string full = FullKey(key);
  const bool on_left = SameName(relation.Left().MDOKey, full);
  const bool on_right = SameName(relation.Right().MDOKey, full);
  const std::string cardinality = relation.GetCardinality();
  if (same_side) {
    if (on_left) return CardinalityChar(cardinality, 0);
    if (on_right) return CardinalityChar(cardinality, 2);
    return "";
  }
  // Looking across, a key found on the right is answered from the left. With the same key on both
  // sides, both modes read the left character.
  if (on_right) return CardinalityChar(cardinality, 0);
  if (on_left) return CardinalityChar(cardinality, 2);
  return "";
}

}  // namespace qel
