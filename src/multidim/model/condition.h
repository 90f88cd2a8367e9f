// Conditions of multidimensional queries and relations: attribute, comparison operator
// and value, joined to the condition before by AND or OR, nested into groups (a condition
// with sub-conditions stands for its group). A change anywhere in a group reaches the
// top list's handler, which is how a query learns that its conditions changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/variant.h"
#include "multidim/model/destroy_notifier.h"
#include "multidim/model/expr_info.h"
#include "multidim/model/small_lists.h"

namespace qel {

class TMDConditionList;

class TMDCondition : public TNotifyingObject {
 public:
  explicit TMDCondition(TMDConditionList* owner);
  ~TMDCondition() override;

  TMDConditionList& SubConditions() const { return *sub_conditions_; }
  TMDConditionList* Owner() const { return owner_; }

  const std::string& Attribute() const { return attribute_; }
  const std::string& Value() const { return value_; }
  uint8_t Operator() const { return operator_; }
  uint8_t Connector() const { return connector_; }
  uint8_t Marker() const { return marker_; }
  bool Usable() const { return usable_; }

  // A different text clears what was worked out from the old one and reports a change.
  void SetAttribute(const std::string& text);
  void SetValue(const std::string& text);
  // Stores the logical connector code (1 AND, 2 OR).
  void SetComparison(uint8_t code);
  // Stores the comparison operator code.
  void SetOperator(uint8_t code);
  void SetMarker(uint8_t marker);
  // Reports no change.
  void SetUsable(bool usable) { usable_ = usable; }

  // The object the condition refers to (a sub-query); cleared when that object goes.
  TNotifyingObject* Source() const { return source_; }
  void SetSource(TNotifyingObject* source);

  // Copies everything but the owner, sub-conditions deeply; reports no change.
  void Assign(const TMDCondition& other);
  // Attribute and value without case, operator, marker and sub-conditions; not the
  // connector.
  bool Equals(const TMDCondition& other) const;
  // Tells the owning list's item-change handler.
  void Changed();

  // What the processor works out and keeps here.
  std::string ResolvedValue;
  std::string ResolvedAttribute;
  uint8_t Kind = 0;
  std::vector<std::string> ReferencedMembers;
  std::array<std::string, 4> WorkTexts;
  TExprInfo AttributeInfo;
  TExprInfo ValueInfo;

 private:
  static void SourceDestroyed(void* data, TNotifyingObject* sender);

  std::unique_ptr<TMDConditionList> sub_conditions_;
  TMDConditionList* owner_;
  TNotifyingObject* source_ = nullptr;
  std::string attribute_;
  std::string value_;
  uint8_t marker_ = 0;
  uint8_t operator_ = 0;
  uint8_t connector_ = 0;
  bool usable_ = true;
};

class TMDConditionList : public TOwnedList<TMDCondition> {
 public:
  using ChangeEvent = std::function<void(TMDConditionList& list)>;

  TMDCondition& AddCondition() { return Emplace(this); }
  // Empties the list, then copies other's two bytes and deep copies of its conditions;
  // null other leaves the list empty.
  void Assign(const TMDConditionList* other);
  // Same count, conditions equal pairwise, the same connectors from the second on.
  bool Equals(const TMDConditionList& other) const;
  int32_t IndexOf(const TMDCondition& condition) const;

  // The first handler belongs to the list's holder; the second hears every change of a
  // condition of the list (a condition's own sub-list has both pointing at it).
  void SetOnChange(ChangeEvent event) { on_change_ = std::move(event); }
  void SetOnItemChange(ChangeEvent event) { on_item_change_ = std::move(event); }
  const ChangeEvent& OnItemChange() const { return on_item_change_; }

  // Two bytes the processor keeps with the list; Assign copies them.
  uint8_t Flags[2] = {0, 0};

 private:
  ChangeEvent on_change_;
  ChangeEvent on_item_change_;
};

// A named parameter a query asks its caller for.
class TMDPrompt {
 public:
  // Each stores its value and answers whether the prompt now has one.
  bool SetValue(const Variant& value);
  bool SetEndValue(const Variant& value);
  bool SetInterval(const Variant& value);

  uint8_t Mark = 0;
  uint8_t Flag = 0;
  Variant Value;
  Variant EndValue;
  Variant Interval;
  bool HasValue = false;
  std::string ArgumentText;
  std::string AttributeText;
  std::string Expression;
  std::array<std::string, 2> Texts;
  // 0 one value, 1 a list, 2 a range, 3 a date-time range with an interval.
  uint8_t Kind = 0;
  TExprInfo Info;
  std::string VariableName;
  std::string FourthArgument;

 private:
  bool UpdateHasValue(const Variant& value);
};

class TMDPromptList : public TOwnedList<TMDPrompt> {
 public:
  TMDPrompt& AddPrompt() { return Add(); }
  // Copies mark, value, whether there is one, the texts, the kind and the variable name.
  void Assign(const TMDPromptList& other);
  // Deletes every marked prompt.
  void RemoveMarked();

  // Every prompt counts as having a value.
  uint8_t AllHaveValues = 0;
  // The list prompts whose items a generation wrote into its text, with the value
  // written (variable name, value): the text is stale once such a value changes.
  std::vector<std::pair<std::string, std::string>> WrittenLists;
  // What the last generation took each prompt for (variable name, state): whether it had
  // a value, which decides whether its conditions are written, and whether the value asked
  // for "like". The text is stale once a prompt's state changes.
  std::vector<std::pair<std::string, std::string>> WrittenStates;
};

// An attribute and the values it must take.
struct TMDSimpleFilter {
  std::string Attribute;
  std::vector<std::string> Values;
  void Assign(const TMDSimpleFilter& other) { *this = other; }
};

class TMDSimpleFilterList : public TOwnedList<TMDSimpleFilter> {
 public:
  TMDSimpleFilter& AddFilter() { return Add(); }
  void Assign(const TMDSimpleFilterList& other);
};

}  // namespace qel
