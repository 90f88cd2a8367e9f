// What the processor works out about conditions: the class of a condition (where it can
// be evaluated) and how classes combine, the check that refuses an OR across measures and
// attributes below the report level, the prompt kinds and variable names, and the fixed
// date periods a date-time prompt offers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/condition.h"
#include "recordset/date_time.h"

namespace qel {

class TMDSession;

// Where a condition can be evaluated.
enum TMDConditionClass : uint8_t {
  kCondUnclassified = 0,
  // On an attribute the query selects.
  kCondMember = 1,
  // On something the query does not select: the WHERE of a level.
  kCondWhere = 2,
  // On an aggregated measure: HAVING.
  kCondHaving = 3,
  // On a measure with a window function: the filter over the answer rows.
  kCondWindow = 4,
  kCondMixed = 5,
};

// The two bytes a condition list keeps for the processor.
inline constexpr int kListMeasureGroup = 0;
inline constexpr int kListClass = 1;

// The class of p and d together (two sides of a condition, or the conditions of a list in
// order).
uint8_t CombineConditionClasses(uint8_t p, uint8_t d);
// The classes of the list's conditions combined in order, from unclassified.
uint8_t CombinedListClass(const TMDConditionList& list);
// Raises when a list of mixed class (its class byte, in any sub-list too) joins a
// condition after its first by OR.
void CheckOrMixing(const TMDConditionList& list);

// 1 for "in" and "not in", 3 for "between" on a date-time attribute, 2 for another
// "between", 0 otherwise.
uint8_t PromptKindFor(uint8_t comparison, uint8_t attribute_type);
// The name a "prompt" term gives its prompt, as a client names it: the argument without
// its quotes (and without the ":" of a ":name"); "" without an argument.
std::string PromptOwnName(std::string_view expression);
// The variable a "prompt" term stands for: the SQL name of the attribute without an
// argument, the name after ":" of a quoted ":name" argument, else the SQL name of the
// argument. A ":name" that is not a plain identifier raises, since the name is written
// into the statement as a parameter reference.
std::string PromptVariableName(TMDSession& session, std::string_view expression,
                               std::string_view attribute);
// The range of a fixed date period counted from today: 1 today, 2 this week (Sunday to
// Saturday), 3 this month, 4 this quarter, 5 this half-year, 6 this year; as
// "\"first\" and \"last 23:59:59\"" with days as mm/dd/yyyy.
std::string DatePeriodRange(int32_t period, TDateTime today);
// mm/dd/yyyy.
std::string DateText(TDateTime value);
// The value as a literal of its type: text quoted with its quotes doubled, numbers and
// dates checked; raises "Erro ao atribuir valor dos filtros" for what it cannot write.
std::string LiteralValue(uint8_t data_type, const Variant& value);
// The items of a list prompt's value: an array's items, or a text list "a,b" (optionally
// in parentheses or brackets) whose items may be quoted with ' or " (the quote doubled
// inside).
std::vector<std::string> PromptListItems(const Variant& value);
// The value of a list prompt as one text, to tell whether it changed.
std::string PromptListText(const Variant& value);
// "(" + each item as a literal of the prompt's type + ")": a list prompt's operand, so that
// no item can change the statement.
std::string PromptListOperand(const TMDPrompt& prompt);

// The option groups of a measure term: what follows its name or its call's closing
// parenthesis ("sum(x){l:a}" gives "{l:a}"), never the options of what it is called on.
std::string MeasureOptions(const std::string& term);

// The attributes a "collection" term's look-up is keyed on when it is keyed on more than
// the condition's own attribute: the level entries written after the call's closing
// parenthesis ("collection(...){l:a,b}"), in their order. Empty when there are none.
std::vector<std::string> CollectionGrains(std::string_view term);

}  // namespace qel
