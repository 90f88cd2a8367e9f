// Conditions, prompts and simple filters; see condition.h.
#include "multidim/model/condition.h"

#include <algorithm>

#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"

namespace qel {

// Both handlers of the sub-list lead to Changed, so a change in a nested condition climbs one
// owner at a time up to the top list. They capture this, which works because a condition can be
// neither copied nor moved.
TMDCondition::TMDCondition(TMDConditionList* owner)
    : sub_conditions_(std::make_unique<TMDConditionList>()), owner_(owner) {
  sub_conditions_->SetOnChange([this](TMDConditionList&) { Changed(); });
  sub_conditions_->SetOnItemChange([this](TMDConditionList&) { Changed(); });
}

TMDCondition::~TMDCondition() {
  // Holders are told while the members are still alive. The base destructor calls this again, but
  // the list of notifiers is empty by then, so nobody hears it twice.
  NotifyDestroyed();
  // Without this the source would later call SourceDestroyed on a condition that is gone.
  if (source_ != nullptr) source_->RemoveDestroyNotifier(&SourceDestroyed, this);
}

void TMDCondition::Changed() {
  if (owner_ != nullptr && owner_->OnItemChange()) owner_->OnItemChange()(*owner_);
}

void TMDCondition::SetAttribute(const std::string& text) {
  if (text == attribute_) return;
  attribute_ = text;
  // Cleared before Changed, so that a handler does not meet the old resolution beside the new
  // text.
  ResolvedAttribute.clear();
  AttributeInfo.Reset();
  Changed();
}

void TMDCondition::SetValue(const std::string& text) {
  if (text == value_) return;
  value_ = text;
  ResolvedValue.clear();
  ValueInfo.Reset();
  Changed();
}

void TMDCondition::SetComparison(uint8_t code) {
  connector_ = code;
  Changed();
}

void TMDCondition::SetOperator(uint8_t code) {
  operator_ = code;
  Changed();
}

void TMDCondition::SetMarker(uint8_t marker) {
  marker_ = marker;
  Changed();
}

void TMDCondition::SourceDestroyed(void* data, TNotifyingObject*) {
  static_cast<TMDCondition*>(data)->source_ = nullptr;
}

void TMDCondition::SetSource(TNotifyingObject* source) {
  // Setting the same source again must not register a second notifier, because only one is taken
  // back on leaving.
  if (source == source_) return;
  if (source_ != nullptr) source_->RemoveDestroyNotifier(&SourceDestroyed, this);
  source_ = source;
  if (source_ != nullptr) source_->AddDestroyNotifier(&SourceDestroyed, this);
}

// Writes the fields directly, since SetAttribute and SetValue would clear the resolved texts and
// report changes. The source goes through SetSource, so that the copy registers for its
// destruction in its own right.
void TMDCondition::Assign(const TMDCondition& other) {
  if (&other == this) return;
  marker_ = other.marker_;
  value_ = other.value_;
  attribute_ = other.attribute_;
  operator_ = other.operator_;
  connector_ = other.connector_;
  usable_ = other.usable_;
  SetSource(other.source_);
  Kind = other.Kind;
  ResolvedValue = other.ResolvedValue;
  ResolvedAttribute = other.ResolvedAttribute;
  AttributeInfo = other.AttributeInfo;
  ValueInfo = other.ValueInfo;
  WorkTexts = other.WorkTexts;
  ReferencedMembers = other.ReferencedMembers;
  sub_conditions_->Assign(other.sub_conditions_.get());
}

bool TMDCondition::Equals(const TMDCondition& other) const {
  return SameName(attribute_, other.attribute_) && SameName(value_, other.value_) &&
         operator_ == other.operator_ && marker_ == other.marker_ &&
         sub_conditions_->Equals(*other.sub_conditions_);
}

void TMDConditionList::Assign(const TMDConditionList* other) {
  if (other == this) return;
  // Comes before the null test, so that null empties the list.
  Clear();
  if (other == nullptr) return;
  Flags[0] = other->Flags[0];
  Flags[1] = other->Flags[1];
  for (const auto& condition : other->items_) AddCondition().Assign(*condition);
}

bool TMDConditionList::Equals(const TMDConditionList& other) const {
  if (Count() != other.Count()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i]->Equals(*other.items_[i])) return false;
    // The first connector joins nothing, so a list starting with kConnAnd, as
    // SimpleFiltersToConditions makes it, can equal a parsed one starting with kConnNone.
    if (i > 0 && items_[i]->Connector() != other.items_[i]->Connector()) return false;
  }
  return true;
}

// Finds by content, not by identity: the first of several equal conditions wins and the connector
// plays no part.
int32_t TMDConditionList::IndexOf(const TMDCondition& condition) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->Equals(condition)) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {

bool NullOrEmpty(const Variant& value) { return value.IsNull() || value.IsEmpty(); }

}  // namespace

bool TMDPrompt::UpdateHasValue(const Variant& value) {
  // An end value or a non-empty value is enough by itself. An interval counts only if the value
  // just passed is not null: without an end value, an interval of 5 gives true with an empty value
  // and false with a null one.
  HasValue = !(NullOrEmpty(EndValue) && NullOrEmpty(value) &&
               (value.IsNull() || NullOrEmpty(Interval)));
  return HasValue;
}

bool TMDPrompt::SetValue(const Variant& value) {
  Value = value;
  return UpdateHasValue(value);
}

bool TMDPrompt::SetEndValue(const Variant& value) {
  EndValue = value;
  return UpdateHasValue(value);
}

bool TMDPrompt::SetInterval(const Variant& value) {
  Interval = value;
  return UpdateHasValue(value);
}

void TMDPromptList::Assign(const TMDPromptList& other) {
  if (&other == this) return;
  Clear();
  for (const auto& source : other.items_) {
    TMDPrompt& prompt = AddPrompt();
    prompt.Mark = source->Mark;
    prompt.HasValue = source->HasValue;
    prompt.Value = source->Value;
    prompt.ArgumentText = source->ArgumentText;
    prompt.AttributeText = source->AttributeText;
    prompt.Texts = source->Texts;
    prompt.Kind = source->Kind;
    prompt.VariableName = source->VariableName;
  }
}

void TMDPromptList::RemoveMarked() {
  // Destroys the marked prompts, so references to them end here; the others keep their order.
  std::erase_if(items_, [](const std::unique_ptr<TMDPrompt>& prompt) { return prompt->Mark != 0; });
}

void TMDSimpleFilterList::Assign(const TMDSimpleFilterList& other) {
  // Clear would otherwise empty the very list being copied.
  if (&other == this) return;
  Clear();
  for (const auto& filter : other.items_) AddFilter().Assign(*filter);
}

}  // namespace qel
