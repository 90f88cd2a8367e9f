// Conditions at generation: classes, prompts, operators, values and date periods; see
// query_conditions.h and processor.h.
#include "multidim/query/query_conditions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expression_options.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sql_name.h"
#include "recordset/variant_convert.h"

namespace qel {

namespace {

// Data type codes as LiteralValue reads them: besides the four named here, 2 to 4 are written as
// whole numbers, 6 to 8 as floats, and 9 to 11 all as dates.
constexpr uint8_t kTypeString = 1;
constexpr uint8_t kTypeBoolean = 5;
constexpr uint8_t kTypeDate = 9;
constexpr uint8_t kTypeDateTime = 11;
// Carries its own double quotes, because it is pasted into the script as a quoted text. The
// leading space parts date and time once the two are concatenated.
const char* const kDayEnd = "\" 23:59:59\"";

// ASCII letters, digits and underscore, with no digit first: "a1" passes, "1a" and the empty text
// fail. Names that pass are written into the script without quoting.
bool IsPlainName(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The first argument of a call, trimmed; empty without one.
std::string FirstArgument(std::string_view call) {
  // The last closing parenthesis is paired with the first opening one, so nested calls stay
  // inside: "prompt(f(a),b)" is cut to "f(a),b" and then yields "f(a)".
  const size_t open = call.find('(');
  const size_t close = call.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return {};
  const std::string_view inside = call.substr(open + 1, close - open - 1);
  int depth = 0;
  char quote = 0;
  size_t end = inside.size();
  for (size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    // Commas and parentheses inside quotes are plain text. A doubled quote closes and reopens at
    // once, which leaves the scan in the right state.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      end = i;
      break;
    }
  }
  return TrimText(inside.substr(0, end));
}

// Looks at the two end characters alone. The length test keeps a lone quote from counting as both
// its opening and its closing.
bool IsQuotedArgument(std::string_view text) {
  return text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
         text.back() == text.front();
}

// The fraction of a TDateTime is the time of day, so the floor leaves the bare day.
int32_t DayNumber(TDateTime value) { return static_cast<int32_t>(std::floor(value)); }

// The last day of the month.
int32_t MonthEnd(int32_t year, int32_t month) {
  // The month must be 1 to 12, as it indexes the table unchecked. By the leap rule February has 29
  // days in 2000 but 28 in 1900.
  static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The upper bound is the last second of its day, so that timestamps during that day still fall in
// the range: "01/01/2024" and "03/31/2024 23:59:59".
std::string RangeText(TDateTime first, TDateTime last) {
  return "\"" + DateText(first) + "\" and \"" + DateText(last) + " 23:59:59\"";
}

// The general refusal of an OR over mixed classes. CheckOrMixing raises it when MeasureOnRows
// gives it no single measure to name.
void LiftError() {
  throw Exception(Ansi("Incompatibilidade de tipos detectada nas condições:") + "\r\n" +
                  Ansi("Não é possível mesclar medidas e atributos fora do nível do relatório "
                       "usando a combinação lógica \"OU\""));
}

}  // namespace

// Folds the next class d into the class p gathered so far, relying on the numeric order of the
// codes. Below where, any classified d replaces p. Having with window gives window in either
// order, and where together with having or window gives mixed. An unclassified d leaves p as it
// was.
uint8_t CombineConditionClasses(uint8_t p, uint8_t d) {
  if (p < kCondWhere) return d != kCondUnclassified ? d : p;
  const bool d_where_or_mixed = d == kCondWhere || d == kCondMixed;
  if (p == kCondWhere && d >= kCondHaving && d <= kCondMixed) return kCondMixed;
  if (p == kCondHaving && d == kCondWindow) return kCondWindow;
  if ((p == kCondHaving || p == kCondWindow) && d_where_or_mixed) return kCondMixed;
  return p;
}

// Reads the Kind of the direct entries and does not descend, so a group entry must already carry
// the class of its own list. An empty list gives unclassified.
uint8_t CombinedListClass(const TMDConditionList& list) {
  uint8_t combined = kCondUnclassified;
  for (int32_t i = 0; i < list.Count(); ++i) combined = CombineConditionClasses(combined, list.GetItem(i).Kind);
  return combined;
}

namespace {

bool IsMeasureSide(uint8_t kind) { return kind == kExprMeasure || kind == kExprAggregateExpr; }

// The first condition of the list's tree evaluated on rows that compares a measure (one
// computed in a level of its own, whose column the level's rows carry); null when none
// does, or when one evaluated on rows compares no measure.
const TMDCondition* MeasureOnRows(const TMDConditionList& list, bool& attribute_on_rows) {
  const TMDCondition* found = nullptr;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDCondition& condition = list.GetItem(i);
    if (condition.SubConditions().Count() > 0) {
      // The call is made even when a measure was already found, because the nested list may still
      // set attribute_on_rows. That flag is set here but not cleared, so the outermost caller must
      // start it at false.
      const TMDCondition* inner = MeasureOnRows(condition.SubConditions(), attribute_on_rows);
      if (found == nullptr) found = inner;
    } else if (condition.Kind == kCondWhere) {
      if (IsMeasureSide(condition.AttributeInfo.Kind) || IsMeasureSide(condition.ValueInfo.Kind)) {
        if (found == nullptr) found = &condition;
      } else {
        attribute_on_rows = true;
      }
    }
  }
  // One condition on rows without a measure, anywhere visited so far, voids the result: the
  // measure is then not the sole cause of the mix.
  return attribute_on_rows ? nullptr : found;
}

}  // namespace

// Needs the list classes to be set already. The connector of a first entry is ignored, since it
// joins nothing, and nested lists are checked by their own class.
void CheckOrMixing(const TMDConditionList& list) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDCondition& condition = list.GetItem(i);
    if (list.Flags[kListClass] == kCondMixed && i > 0 && condition.Connector() == kConnOr) {
      bool attribute_on_rows = false;
      // The whole list is searched, not just the two sides of this OR, so the measure named in the
      // message may stand elsewhere in the list.
      if (const TMDCondition* measure = MeasureOnRows(list, attribute_on_rows); measure != nullptr)
        throw Exception("The condition " + ConditionText(*measure) +
                        " compares a measure computed in a level of its own, and OR joins it to a condition on "
                        "a measure of the report: the level's rows and the report's groups are filtered apart, "
                        "so no one test holds the OR (join them by AND, or ask for each apart)");
      LiftError();
    }
    CheckOrMixing(condition.SubConditions());
  }
}

// Kind 1 is a list, 2 a pair of bounds, 3 a pair of bounds on a date-time attribute, and 0 a
// single value. Kind 3 follows the same test by which WritePromptOperand offers date periods.
uint8_t PromptKindFor(uint8_t comparison, uint8_t attribute_type) {
  if (comparison == kCmpIn || comparison == kCmpNotIn) return 1;
  if (comparison == kCmpBetween) return attribute_type == kTypeDateTime ? 3 : 2;
  return 0;
}

std::string PromptOwnName(std::string_view expression) {
  const std::string argument = FirstArgument(expression);
  // A quoted argument with a leading colon loses both quotes and the colon: "\":start\"" has 8
  // characters, and the 5 from position 2 give start.
  if (IsQuotedArgument(argument) && argument.size() > 2 && argument[1] == ':')
    return argument.substr(2, argument.size() - 3);
  return IsQuotedArgument(argument) ? argument.substr(1, argument.size() - 2) : argument;
}

// FindPrompt and AddPrompt both take their key from here, so a prompt is found again by the name
// it was stored under. The attribute matters only when the call has no argument.
std::string PromptVariableName(TMDSession& session, std::string_view expression,
                               std::string_view attribute) {
  const std::string argument = FirstArgument(expression);
  if (argument.empty()) return TranslateToSqlName(session, attribute);
  if (IsQuotedArgument(argument) && argument.size() > 2 && argument[1] == ':') {
    std::string name = PromptOwnName(expression);
    // A name given with a colon is used exactly as written, without translation, so it has to fit
    // the script as it stands. An empty name fails too.
    if (!IsPlainName(name))
      throw Exception("The prompt name " + name + " is not a plain name");
    return name;
  }
  return TranslateToSqlName(session, PromptOwnName(expression));
}

// Month first, zero padded, and without the time: 5 March 2024 at any hour gives 03/05/2024.
std::string DateText(TDateTime value) {
  const TDateParts parts = DecodeDateTime(std::floor(value));
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", parts.month, parts.day, parts.year);
  return text;
}

// Periods 1 to 6 are the day, week, month, quarter, half year and year that contain today, each as
// a full calendar period and not one ending today.
std::string DatePeriodRange(int32_t period, TDateTime today) {
  const TDateTime day = DayNumber(today);
  const TDateParts parts = DecodeDateTime(day);
  switch (period) {
    case 1:
      return RangeText(day, day);
    case 2: {
      // Day 0 (1899-12-30) was a Saturday.
      const int32_t weekday = ((DayNumber(day) % 7) + 7 + 6) % 7;
      // Weeks run from Sunday to Saturday. Day 1 gives (1 + 13) % 7 = 0, a Sunday; day 7 gives 6,
      // so its week is days 1 to 7. The added 7 keeps days before day 0 from giving a negative
      // remainder.
      return RangeText(day - weekday, day - weekday + 6);
    }
    case 3:
      return RangeText(EncodeDate(parts.year, parts.month, 1),
                       EncodeDate(parts.year, parts.month, MonthEnd(parts.year, parts.month)));
    case 4: {
      // Integer division finds the first month of the quarter: May gives (5 - 1) / 3 * 3 + 1 = 4,
      // so the range is 1 April to 30 June.
      const int32_t first = (parts.month - 1) / 3 * 3 + 1;
      return RangeText(EncodeDate(parts.year, first, 1),
                       EncodeDate(parts.year, first + 2, MonthEnd(parts.year, first + 2)));
    }
    case 5:
      return parts.month <= 6
                 ? RangeText(EncodeDate(parts.year, 1, 1), EncodeDate(parts.year, 6, 30))
                 : RangeText(EncodeDate(parts.year, 7, 1), EncodeDate(parts.year, 12, 31));
    case 6:
      return RangeText(EncodeDate(parts.year, 1, 1), EncodeDate(parts.year, 12, 31));
    default:
      throw Exception("Unknown date period " + std::to_string(period));
  }
}

// An array gives its items unchanged. A text may have one pair of round or square brackets and is
// split at commas outside quotes: (a, 'b,c', 'it''s') gives a, then b,c, then it's.
std::vector<std::string> PromptListItems(const Variant& value) {
  std::vector<std::string> items;
  if (value.IsArray()) {
    for (const Variant& item : value.AsArray()) items.push_back(VarToText(item));
    return items;
  }
  std::string text = TrimText(VarToText(value));
  if (text.size() >= 2 && ((text.front() == '(' && text.back() == ')') ||
                           (text.front() == '[' && text.back() == ']')))
    text = TrimText(std::string_view(text).substr(1, text.size() - 2));
  // Without this return a blank text or "()" would reach the final finish and yield one empty
  // item, where callers expect an empty list.
  if (text.empty()) return items;
  std::string item;
  char quote = 0;
  bool quoted = false;
  // A quoted item keeps its outer spaces and an unquoted one is trimmed. Both item and quoted must
  // be reset here, or the next item would inherit them.
  auto finish = [&] {
    items.push_back(quoted ? item : TrimText(item));
    item.clear();
    quoted = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c != quote) {
        item += c;
      } else if (i + 1 < text.size() && text[i + 1] == quote) {
        item += c;
        ++i;
      } else {
        quote = 0;
      }
    } else if (c == ',') {
      finish();
    } else if ((c == '\'' || c == '"') && TrimText(item).empty()) {
      quote = c;
      quoted = true;
      item.clear();
    } else if (!quoted) {
      item += c;
    } else if (c != ' ' && c != '\t') {
      throw Exception("The list value " + text + " can not be read: text after a quoted item");
    }
  }
  if (quote != 0) throw Exception("The list value " + text + " can not be read: an unclosed quote");
  // The last item has no comma after it to close it. A text that ends in a comma therefore gives
  // an empty last item.
  finish();
  return items;
}

// Each item is followed by a control character instead of a comma, so the single item "a,b" and
// the two items "a" and "b" give different texts.
std::string PromptListText(const Variant& value) {
  if (!value.IsArray()) return VarToText(value);
  std::string text;
  for (const Variant& item : value.AsArray()) text += VarToText(item) + '\x1f';
  return text;
}

std::string PromptListOperand(const TMDPrompt& prompt) {
  const std::vector<std::string> items = PromptListItems(prompt.Value);
  if (items.empty()) throw Exception("The list prompt " + prompt.VariableName + " holds no value");
  // LiteralValue raises an error for type 0, so a prompt of unknown type is written as text.
  const uint8_t type = prompt.Info.DataType == 0 ? kTypeString : prompt.Info.DataType;
  std::string text = "(";
  for (const std::string& item : items) {
    // A line end inside a quoted text ends it for the script reader.
    if (item.find_first_of("\r\n") != std::string::npos)
      throw Exception("An item of the list prompt " + prompt.VariableName + " holds a line break");
    text += LiteralValue(type, Variant(item)) + ",";
  }
  // Overwrites the comma after the last item: "('a','b'," becomes "('a','b')". The check for an
  // empty list above guarantees that a comma is there.
  text.back() = ')';
  return text;
}

// ---- the processor's part ----

namespace {

// An entry of the prepared tree holding a copy of list.
TMDCondition& AddGroup(TMDConditionList& target, uint8_t connector, const TMDConditionList& list) {
  TMDCondition& group = target.AddCondition();
  group.SetComparison(connector);
  group.SubConditions().Assign(&list);
  return group;
}

// Searches the whole tree, unlike JoinsByOr, which looks at direct entries. First entries are
// skipped because their connector joins nothing.
bool HasOrConnector(const TMDConditionList& list) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDCondition& condition = list.GetItem(i);
    if ((i > 0 && condition.Connector() == kConnOr) || HasOrConnector(condition.SubConditions()))
      return true;
  }
  return false;
}

// The leaf conditions of the tree, in order, each joined by AND.
void CopyLeaves(const TMDConditionList& list, TMDConditionList& target) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDCondition& condition = list.GetItem(i);
    if (condition.SubConditions().Count() > 0) {
      // Dropping the groups keeps the meaning only where every connector is AND, so the caller
      // tests HasOrConnector first.
      CopyLeaves(condition.SubConditions(), target);
      continue;
    }
    TMDCondition& leaf = target.AddCondition();
    leaf.Assign(condition);
    leaf.SetComparison(kConnAnd);
  }
}

bool HoldsEqual(const TMDConditionList& list, const TMDCondition& condition) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (list.GetItem(i).Equals(condition)) return true;
  }
  return false;
}

// One measure may not take part in the member conditions' step: it is an output
// measure that aggregates without conditions of its own, or with nested aggregates.
bool MeasureConditionsApply(TMDQueryMemberList& facts) {
  for (int32_t i = 0; i < facts.Count(); ++i) {
    TMDQueryMember& fact = facts.GetMember(i);
    if (!fact.IsOutputMember() || !fact.IsAggregated()) continue;
    // Keeping just the rows that other measures' conditions admit would take rows away from a
    // measure that has no conditions, so one such measure rules the step out.
    if (fact.Conditions.Count() == 0 || fact.HasNestedAggregates != 0) return false;
  }
  return true;
}

}  // namespace

// Rebuilds the tree from nothing: level conditions, own conditions and simple filters each become
// a group joined by AND, followed by the measures' condition sets as alternatives joined by OR.
// With measures filtered by {A, B} and {A, C} the result ends in ((A and B) or (A and C)) and (A).
void TMDProcessor::BuildPreparedConditions() {
  PreparedConditions.Clear();
  PreparedConditions.Flags[kListMeasureGroup] = 0;
  PreparedConditions.Flags[kListClass] = kCondUnclassified;
  if (LevelConditions.Count() > 0) AddGroup(PreparedConditions, kConnAnd, LevelConditions);
  if (Conditions.Count() > 0) AddGroup(PreparedConditions, kConnAnd, Conditions);
  if (SimpleFilters.Count() > 0) {
    CheckUniverse();
    TMDConditionList filters;
    SimpleFiltersToConditions(*Universe(), SimpleFilters, filters);
    // The list is local to this block, which works because AddGroup stores a copy.
    if (filters.Count() > 0) AddGroup(PreparedConditions, kConnAnd, filters);
  }
  TMDQueryMemberList& facts = Facts();
  if (!MeasureConditionsApply(facts)) return;
  TMDConditionList alternatives;
  std::vector<const TMDConditionList*> sets;
  for (int32_t i = 0; i < facts.Count(); ++i) {
    TMDQueryMember& fact = facts.GetMember(i);
    if (fact.Aggregation == kAggCollection || fact.Conditions.Count() == 0 ||
        fact.HasNestedAggregates != 0)
      continue;
    bool known = false;
    // Measures that share the same conditions contribute one alternative, since repeating it under
    // OR would change nothing.
    for (const TMDConditionList* set : sets) known = known || set->Equals(fact.Conditions);
    if (known) continue;
    sets.push_back(&fact.Conditions);
  }
  if (sets.empty()) return;
  std::vector<const TMDConditionList*> plain_sets;
  for (const TMDConditionList* set : sets) {
    TMDCondition& alternative = alternatives.AddCondition();
    alternative.SetComparison(kConnOr);
    TMDConditionList& list = alternative.SubConditions();
    if (HasOrConnector(*set)) {
      list.Assign(set);
    } else {
      CopyLeaves(*set, list);
      // This pointer is read after further alternatives are added, so it depends on AddCondition
      // leaving earlier entries where they are in memory.
      plain_sets.push_back(&list);
    }
    list.Flags[kListMeasureGroup] = 1;
  }
  AddGroup(PreparedConditions, kConnAnd, alternatives);
  if (plain_sets.size() < 2) return;
  TMDConditionList common;
  const TMDConditionList& first = *plain_sets.front();
  for (int32_t i = 0; i < first.Count(); ++i) {
    bool everywhere = true;
    for (size_t s = 1; s < plain_sets.size(); ++s)
      everywhere = everywhere && HoldsEqual(*plain_sets[s], first.GetItem(i));
    if (!everywhere) continue;
    TMDCondition& leaf = common.AddCondition();
    leaf.Assign(first.GetItem(i));
    leaf.SetComparison(kConnAnd);
  }
  if (common.Count() > 0) AddGroup(PreparedConditions, kConnAnd, common);
}

namespace {

bool JoinsByOr(const TMDConditionList& list) {
  for (int32_t i = 1; i < list.Count(); ++i) {
    if (list.GetItem(i).Connector() == kConnOr) return true;
  }
  return false;
}

// Codes below where are the member class and the still unclassified. Nested lists are not
// searched.
bool HoldsMemberClass(const TMDConditionList& list) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (list.GetItem(i).Kind < kCondWhere) return true;
  }
  return false;
}

}  // namespace

// Conditions joined by OR must be tested in the same step, so lower classes are raised to the
// class of the list: in "member OR having" the member condition becomes having. It reads the
// list's class, so classification has to come first. Lists of another class than window or having
// stay as they are.
void TMDProcessor::LiftClassesOverOr(TMDConditionList& list) {
  if (!JoinsByOr(list)) return;
  const uint8_t list_class = list.Flags[kListClass];
  if (list_class != kCondWindow && !(list_class == kCondHaving && HoldsMemberClass(list))) return;
  // The highest class that is still raised: up to having in a window list, up to member in a
  // having list.
  const uint8_t highest = list_class == kCondWindow ? kCondHaving : kCondMember;
  std::function<void(TMDConditionList&)> lift = [&](TMDConditionList& conditions) {
    for (int32_t i = 0; i < conditions.Count(); ++i) {
      TMDCondition& condition = conditions.GetItem(i);
      // Nested lists are raised whatever their own connectors are, because the whole group takes
      // part in the outer OR.
      lift(condition.SubConditions());
      if (condition.Kind > highest || condition.Kind == kCondWhere) continue;
      condition.Kind = list_class;
      if (list_class != kCondWindow) continue;
      for (const std::string& name : condition.ReferencedMembers) {
        // Once its condition moves to the window class, a referenced member loses its ForCondition
        // mark. Names that match no member are passed over.
        if (TMDQueryMember* member = FindMemberBySQLName(name); member != nullptr)
          member->ForCondition = 0;
      }
    }
  };
  lift(list);
}

// Clears what classification leaves on the whole tree, raised classes included, so that conditions
// can be classified again without traces of an earlier pass.
void TMDProcessor::ResetConditions(TMDConditionList& list) {
  list.Flags[kListClass] = kCondUnclassified;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TMDCondition& condition = list.GetItem(i);
    condition.SetUsable(true);
    condition.Kind = kCondUnclassified;
    condition.ReferencedMembers.clear();
    ResetConditions(condition.SubConditions());
  }
}

// Prompts match by derived variable name, not by expression text, so two spellings that give the
// same name share one prompt and one value.
TMDPrompt* TMDProcessor::FindPrompt(const std::string& expression, const std::string& attribute) {
  const std::string name = PromptVariableName(GetSession(), expression, attribute);
  TMDPromptList& prompts = GetActivePrompts();
  for (int32_t i = 0; i < prompts.Count(); ++i) {
    if (SameName(prompts.GetItem(i).VariableName, name)) return &prompts.GetItem(i);
  }
  return nullptr;
}

bool TMDProcessor::AddPrompt(const std::string& expression, const std::string& attribute,
                             uint8_t flag, const TExprInfo& value_info,
                             const TExprInfo& attribute_info, uint8_t prompt_kind) {
  // A prompt already present keeps its kind, type and flag, and the arguments passed now are
  // ignored. The result then tells whether it has a value or all prompts are taken as answered.
  if (TMDPrompt* prompt = FindPrompt(expression, attribute); prompt != nullptr)
    return prompt->HasValue || GetActivePrompts().AllHaveValues != 0;
  TMDPrompt& prompt = GetActivePrompts().AddPrompt();
  prompt.Expression = expression;
  prompt.AttributeText = attribute;
  prompt.Kind = prompt_kind;
  prompt.VariableName = PromptVariableName(GetSession(), expression, attribute);
  prompt.Flag = flag;
  // The type found for the prompt itself comes first, and the attribute's is the fallback.
  prompt.Info = value_info.Resolved() ? value_info : attribute_info;
  // A prompt that names no type of its own (no type argument, or none known) is read as
  // the attribute it is compared with.
  if (SqlTypeName(prompt.Info.DataType, prompt.Info.Size).empty()) {
    prompt.Info.DataType = attribute_info.DataType;
    prompt.Info.Size = attribute_info.Size;
  }
  prompt.ArgumentText = FirstArgument(expression);
  prompt.Mark = 1;
  return true;
}

// Equality turns into like when the value holds a percent sign. For a prompt the sign is looked
// for in its current value, not in the text of the call; a prompt that is not found counts as
// empty and keeps the plain operator.
std::string TMDProcessor::WriteOperator(const TMDCondition& condition) const {
  std::string word = ComparisonWord(condition.Operator());
  if (condition.Operator() != kCmpEqual) return word;
  std::string value = condition.Value();
  if (StartsWithName(TrimText(value), "prompt")) {
    TMDPrompt* prompt = const_cast<TMDProcessor*>(this)->FindPrompt(
        TrimText(value), condition.ResolvedAttribute.empty() ? condition.Attribute()
                                                              : condition.ResolvedAttribute);
    value = prompt != nullptr ? VarToText(prompt->Value) : std::string();
  }
  return value.find('%') != std::string::npos ? "like" : word;
}

std::string TMDProcessor::WriteValue(const std::string& name, uint8_t data_type, int32_t size,
                                     const Variant& value) const {
  // Outside literal mode the value itself is not used: the text refers to a parameter by name and
  // casts it to the type, so the same script serves other values.
  if (WriteMode != kWriteLiterals) {
    if (!IsPlainName(name)) throw Exception("The parameter name " + name + " is not a plain name");
    return "cast(:" + name + " as " + SqlTypeName(data_type, size) + ")";
  }
  return LiteralValue(data_type, value);
}

std::string LiteralValue(uint8_t data_type, const Variant& value) {
  try {
    if (data_type == kTypeString) {
      // Quotes inside the text are doubled, so the text stays one literal.
      std::string text;
      for (char c : VarToText(value)) {
        text += c;
        if (c == '\'') text += '\'';
      }
      return "'" + text + "'";
    }
    // The cast drops any fraction toward zero: 2.7 is written as 2.
    if (data_type >= 2 && data_type <= 4) return std::to_string(static_cast<int64_t>(VarToDouble(value)));
    if (data_type == kTypeBoolean) return VarToBoolean(value) ? "True" : "False";
    if (data_type >= 6 && data_type <= 8) return FormatFloat(VarToDouble(value));
    // DateText drops the time of day, so date-times are written as bare dates too. A caller that
    // needs the end of a day adds the time itself, as WritePromptOperand does.
    if (data_type >= kTypeDate && data_type <= kTypeDateTime)
      return "'" + DateText(VarToDateTime(value)) + "'";
  } catch (const std::exception& error) {
    throw Exception(Ansi("Erro ao atribuir valor dos filtros: ") + error.what());
  }
  // Reached by type codes that no branch above handles, 0 among them.
  throw Exception(Ansi("Erro ao atribuir valor dos filtros"));
}

std::string TMDProcessor::WritePromptOperand(const TMDCondition& condition,
                                             const TMDPrompt& prompt, TDateTime today) const {
  const std::string& v = prompt.VariableName;
  const uint8_t type = prompt.Info.DataType;
  const int32_t size = prompt.Info.Size;
  const uint8_t op = condition.Operator();
  // The last day's end: its date (whatever time the value carries dropped) as text, then
  // the last second of that day.
  auto day_end = [&] {
    // In literal mode an end value on 31 December 2024 gives: and cast(cast('12/31/2024' as
    // varchar(10)) || cast(" 23:59:59" as varchar(10)) AS TIMESTAMP).
    return " and cast(cast(" + WriteValue(v + "_end", kTypeDate, 0, prompt.EndValue) +
           " as varchar(10)) || cast(" + kDayEnd + " as varchar(10)) AS TIMESTAMP)";
  };
  // The order of the between branches matters: date-time attributes come first, then date prompts,
  // and only what is left reaches the outer view and plain forms. This test reads the attribute's
  // type, the next one the prompt's.
  if (op == kCmpBetween && condition.AttributeInfo.DataType == kTypeDateTime) {
    // The script's #select reads its choices as value "," text pairs.
    std::string text = "#select(" + v + "_interval,";
    // Choice 0 is the interval entered in the prompt. Choices 1 to 6 are the ranges of
    // DatePeriodRange, worked out from today when the script is written.
    text += "0,{" + WriteValue(v + "_start", type, size, prompt.Value) + day_end() + "},";
    for (int32_t period = 1; period <= 6; ++period)
      text += std::to_string(period) + ",{" + DatePeriodRange(period, today) + "},";
    text.pop_back();
    return text + ")";
  }
  if (op == kCmpBetween && type == kTypeDate)
    return WriteValue(v + "_start", type, size, prompt.Value) + day_end();
  // The bounds go in as parameters (#replacet), never as text of the statement.
  if (op == kCmpBetween && WriteMode == kWriteOuterView)
    return "#replacet(" + v + "_start) and #replacet(" + v + "_end)";
  if (op == kCmpBetween)
    return WriteValue(v + "_start", type, size, prompt.Value) + " and " +
           WriteValue(v + "_end", type, size, prompt.EndValue);
  if (op == kCmpIn || op == kCmpNotIn) {
    // While the query is prepared (every prompt taken as answered) a list not given yet
    // stands as a list that matches nothing; the script is written anew with its items.
    const TMDPromptList& prompts = PromptsOverride != nullptr ? *PromptsOverride : Prompts;
    // Has to stand before PromptListOperand, which raises an error on an empty list.
    if (prompts.AllHaveValues != 0 && PromptListItems(prompt.Value).empty()) return "(null)";
    return PromptListOperand(prompt);
  }
  // A value with a percent sign takes this form also outside the outer view, matching the like
  // that WriteOperator writes for an equality.
  if (WriteMode == kWriteOuterView || VarToText(prompt.Value).find('%') != std::string::npos)
    return "#replacet(" + v + ")";
  return WriteValue(v, type, size, prompt.Value);
}

// The option groups of a measure term: what follows its name or its call's closing
// parenthesis ("sum(x){l:a}" gives "{l:a}"), never the options of what it is called on.
std::string MeasureOptions(const std::string& term) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < term.size(); ++i) {
    const char c = term[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Back at depth 0 the term's own call is closed, so a brace from here on is its own:
      // "sum(x{l:b}){l:a}" gives "{l:a}".
      --depth;
    } else if (c == '{' && depth == 0) {
      return term.substr(i);
    }
  }
  return {};
}

std::vector<std::string> CollectionGrains(std::string_view term) {
  std::vector<std::string> grains;
  // Reading from MeasureOptions rather than from the whole term keeps the options of a nested call
  // out of the result. Empty entries are then removed and the order of the rest is kept.
  ReadOption('l', MeasureOptions(std::string(term)), grains);
  grains.erase(std::remove_if(grains.begin(), grains.end(), [](const std::string& g) { return g.empty(); }),
               grains.end());
  return grains;
}

}  // namespace qel
