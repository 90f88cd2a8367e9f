// The classified condition tree written as statement text: which conditions go to the
// WHERE of a level and which elsewhere (HAVING, the outer select, the window filter),
// each side with its terms replaced by the members, prompts and literals they stand
// for, and the sub-queries of "exists" and "collection" conditions.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_conditions.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sql_name.h"
#include "recordset/variant_convert.h"

namespace qel {

namespace {

// The conditions of one list written into one text. A list reads in the order written,
// without precedence between AND and OR, and SQL binds AND first: where the connector
// changes, what came before is put in parentheses, so "a OR b AND c" is written
// "(a OR b) AND c" and keeps its meaning.
class TJoinedConditions {
 public:
  explicit TJoinedConditions(std::string& text) : text_(text) {}

  void Add(uint8_t connector, const std::string& condition) {
    if (condition.empty()) return;
    if (text_.empty()) {
      text_ = condition;
      return;
    }
    connector = connector == kConnOr ? uint8_t{kConnOr} : uint8_t{kConnAnd};
    if (last_ != kConnNone && last_ != connector) text_ = "(" + text_ + ")";
    text_ += " " + ConnectorText(connector) + " " + condition;
    last_ = connector;
  }

 private:
  std::string& text_;
  uint8_t last_ = kConnNone;
};

// Options in braces go; quoted text is left as it is, so a brace inside a value never
// takes a quote with it.
std::string DropOptions(const std::string& text) {
  std::string result;
  char quote = 0;
  int depth = 0;
  for (char c : text) {
    if (quote != 0) {
      if (depth == 0) result += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '{') {
      ++depth;
      continue;
    }
    if (c == '}' && depth > 0) {
      --depth;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (depth == 0) result += c;
  }
  return result;
}

// A value list "[a,b]" outside quotes becomes "(a,b)".
std::string ListBrackets(const std::string& text) {
  std::string result = text;
  char quote = 0;
  for (char& c : result) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[') {
      c = '(';
    } else if (c == ']') {
      c = ')';
    }
  }
  return result;
}

// The script reader ends a single-quoted text at a line end and reads the rest of the line
// as script, where a macro would be expanded: a quoted text of a condition keeps to one line.
void CheckQuotedLines(const std::string& text) {
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      if (c == '\r' || c == '\n')
        throw Exception("A quoted text of a condition may not hold a line break");
    } else if (c == '\'' || c == '"') {
      quote = c;
    }
  }
}

// A text in double quotes is a string of the condition, which SQL would read as a name.
// Each is held as a single-quoted stand-in, which the condition's terms cannot be mistaken
// for, and written back afterwards as an SQL literal with its quotes doubled. A stand-in
// that lost its quotes was the argument of a "literal(...)" term, whose text is SQL as
// written: it gets its own text back.
struct THeldText {
  std::string stand_in;
  std::string literal;
  std::string text;
};

struct THeldTexts {
  std::vector<THeldText> texts;

  std::string Hold(const std::string& source) {
    std::string result;
    for (size_t i = 0; i < source.size(); ++i) {
      const char c = source[i];
      if (c == '\'') {
        const size_t end = source.find('\'', i + 1);
        const size_t stop = end == std::string::npos ? source.size() : end + 1;
        result += source.substr(i, stop - i);
        i = stop - 1;
        continue;
      }
      if (c != '"') {
        result += c;
        continue;
      }
      const size_t end = source.find('"', i + 1);
      if (end == std::string::npos) {
        result += source.substr(i);
        break;
      }
      const std::string text = source.substr(i + 1, end - i - 1);
      std::string literal = "'";
      for (char t : text) literal += t == '\'' ? std::string("''") : std::string(1, t);
      literal += "'";
      // Printable, since the term reader keeps no other character, and found nowhere else.
      std::string stand_in = "qel_held_" + std::to_string(texts.size()) + "_";
      while (source.find(stand_in) != std::string::npos) stand_in += "_";
      texts.push_back({stand_in, literal, text});
      result += "'" + stand_in + "'";
      i = end;
    }
    return result;
  }

  std::string Restore(std::string text) const {
    for (const THeldText& held : texts) {
      const std::string quoted = "'" + held.stand_in + "'";
      if (const size_t at = text.find(quoted); at != std::string::npos) {
        text.replace(at, quoted.size(), held.literal);
      } else if (const size_t bare = text.find(held.stand_in); bare != std::string::npos) {
        text.replace(bare, held.stand_in.size(), held.text);
      }
    }
    return text;
  }
};

std::string MissingAttribute(const std::string& name) {
  return "Error building condition: Attribute " + name + " could not be found";
}

}  // namespace

void TMDProcessor::WriteConditions(TMDConditionList& list, std::string& where,
                                   bool aggregated_level, const std::string& base_name, bool force,
                                   uint8_t mode, std::string& other) {
  const uint8_t saved_mode = WriteMode;
  WriteMode = mode;
  struct TRestore {
    TMDProcessor& p;
    uint8_t mode;
    ~TRestore() { p.WriteMode = mode; }
  } restore{*this, saved_mode};
  const bool group_forced = list.Flags[kListMeasureGroup] != 0 && mode != kWriteOuterView;
  const bool forced = force || group_forced;
  bool first = true;
  TJoinedConditions joined_where(where);
  TJoinedConditions joined_other(other);
  // Over the rows of the levels, a part of an OR that cannot be read there would leave the
  // rest of the OR narrowing the answer: such a filter is refused, never half written.
  bool has_or = false;
  bool dropped = false;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TMDCondition& condition = list.GetItem(i);
    if (!condition.Usable() && !forced) continue;
    // The first condition's own connector joins it to nothing of this list.
    const uint8_t connector = first ? uint8_t{kConnAnd} : condition.Connector();
    if (!first && connector == kConnOr) has_or = true;
    first = false;
    if (condition.SubConditions().Count() > 0) {
      std::string inner_where;
      std::string inner_other;
      WriteConditions(condition.SubConditions(), inner_where, aggregated_level, base_name, forced,
                      mode, inner_other);
      if (!inner_where.empty()) joined_where.Add(connector, "(" + inner_where + ")");
      if (!inner_other.empty()) joined_other.Add(connector, "(" + inner_other + ")");
      if (inner_where.empty() && inner_other.empty()) dropped = true;
      continue;
    }
    std::string* target = nullptr;
    if (mode == kWriteLiterals) {
      if (condition.Kind == kCondWindow) target = &other;
    } else if (condition.Kind == kCondWindow) {
      continue;
    } else if (aggregated_level &&
               (condition.Kind == kCondHaving || mode == kWriteOuterView ||
                (condition.Kind == kCondMember && list.Flags[kListClass] == kCondHaving))) {
      target = &other;
    } else if (condition.Kind != kCondHaving) {
      target = &where;
    }
    if (target == nullptr) continue;
    const std::string text = WriteCondition(condition, forced, aggregated_level, base_name);
    if (text.empty()) dropped = true;
    (target == &where ? joined_where : joined_other).Add(connector, text);
  }
  if (mode == kWriteOuterView && has_or && dropped && !(where.empty() && other.empty()))
    throw Exception(
        "A filter joining by OR a condition on an object the report does not show is not answered beside a "
        "measure at a level yet");
}

std::string TMDProcessor::WriteCondition(TMDCondition& condition, bool force,
                                         bool aggregated_level, const std::string& base_name) {
  const std::string& attribute =
      condition.ResolvedAttribute.empty() ? condition.Attribute() : condition.ResolvedAttribute;
  const std::string& value = condition.ResolvedValue.empty() ? condition.Value() : condition.ResolvedValue;
  if (!force) {
    const uint8_t mode = WriteMode == kWriteOuterView ? kWriteOuterView : kWritePlain;
    if (!SideEvaluable(attribute, condition.AttributeInfo.Kind, mode, aggregated_level, true) ||
        !SideEvaluable(value, condition.ValueInfo.Kind, mode, aggregated_level, true))
      return {};
  }
  auto* sub = dynamic_cast<TMDProcessor*>(condition.Source());
  if (sub != nullptr && condition.Operator() == kCmpExists) {
    // The sub-query's join conditions read the outer row.
    std::vector<TMDCondition*> leaves;
    std::vector<TMDConditionList*> lists{&sub->GetConditions()};
    while (!lists.empty()) {
      TMDConditionList* current = lists.back();
      lists.pop_back();
      for (int32_t i = 0; i < current->Count(); ++i) {
        TMDCondition& leaf = current->GetItem(i);
        if (leaf.SubConditions().Count() > 0) {
          lists.push_back(&leaf.SubConditions());
        } else if (Universe() != nullptr &&
                   Universe()->FindAttribute(leaf.Value(), false) != nullptr) {
          leaves.push_back(&leaf);
        }
      }
    }
    for (TMDCondition* leaf : leaves) {
      const std::string outer = WriteOperand(condition, leaf->Value(), true, aggregated_level, base_name);
      leaf->SetValue("literal(\"" + outer + "\")");
    }
    std::string select;
    BuildSelect(*sub, select);
    return "exists (" + select + ")";
  }
  const std::string left = WriteOperand(condition, attribute, force, aggregated_level, base_name);
  if (sub != nullptr) {
    if (condition.Operator() != kCmpIn && condition.Operator() != kCmpNotIn)
      throw Exception("Operator not supported in composesq()");
    if (sub->GetDimCount() == 0) throw Exception("Operator not supported in composesq()");
    const std::string column = "#replace(" + sub->Name + ")." + sub->GetDim(0).Name;
    // Its own dimensions, not those its conditions made.
    std::vector<TMDQueryMember*> keyed;
    for (int32_t i = 0; i < sub->GetDimCount(); ++i)
      if (sub->GetDim(i).Internal == 0) keyed.push_back(&sub->GetDim(i));
    std::string match = column + "=" + left;
    if (keyed.size() > 1) {
      // A look-up keyed on several attributes holds the row when it holds all of its
      // values at once: each of its columns is compared with the attribute it was read by.
      match.clear();
      for (TMDQueryMember* dim : keyed) {
        const std::string& grain = dim->SourceExpression.empty() ? dim->Expression : dim->SourceExpression;
        const std::string outer = SameName(grain, attribute)
                                      ? left
                                      : WriteOperand(condition, grain, force, aggregated_level, base_name);
        match += (match.empty() ? "" : " and ") + ("#replace(" + sub->Name + ")." + dim->Name + "=" + outer);
      }
    }
    return std::string(condition.Operator() == kCmpIn ? "exists " : "not exists ") + "(select " +
           column + " from #replace(" + sub->Name + ") where " + match + ")";
  }
  const std::string right = WriteOperand(condition, value, force, aggregated_level, base_name);
  return left + " " + WriteOperator(condition) + " " + right;
}

std::string TMDProcessor::ConditionMemberText(TMDQueryMember& member, const std::string& base_name) {
  if (WriteMode == kWriteLiterals) return member.Name;
  if (WriteMode == kWriteOuterView) return GetMemberSelectText(member, "#viewname()", false, true);
  if (!base_name.empty()) {
    TMDQueryObj* base = nullptr;
    for (int32_t i = 0; i < QueryObjects.Count(); ++i) {
      if (SameName(QueryObjects.GetObject(i).Name(), base_name)) base = &QueryObjects.GetObject(i);
    }
    if (base != nullptr) BindMember(member, base, false, false);
  }
  // The ordering prefix is for the answer's order: a condition compares the value itself.
  if (WriteMode == kWritePlain && !member.UnorderedSqlText.empty()) return member.UnorderedSqlText;
  return GetMemberSQL(member, true, true);
}

std::string TMDProcessor::WriteOperand(TMDCondition& condition, const std::string& expression,
                                       bool force, bool aggregated_level,
                                       const std::string& base_name) {
  CheckUniverse();
  if (TrimText(expression).empty()) return {};
  TMDUniverse& universe = *Universe();
  const std::string& attribute =
      condition.ResolvedAttribute.empty() ? condition.Attribute() : condition.ResolvedAttribute;
  // Options are dropped from the side before its terms are replaced, so that the braces of
  // what replaces them (the alternatives of a date range) stay.
  THeldTexts held;
  std::string source = TrimText(DropOptions(expression));
  CheckQuotedLines(source);
  // The window filter's literal text keeps the condition's own quoting.
  if (WriteMode != kWriteLiterals) source = held.Hold(source);
  std::vector<std::string> terms;
  ListExprTerms(universe, source, terms, true, false, false);
  // An aggregate with options of its own ("sum(x){l:...}") is the member made for the whole
  // call, options included: the terms of the side as written name it.
  std::vector<std::string> written_terms;
  if (source.size() != TrimText(expression).size()) {
    THeldTexts written;
    ListExprTerms(universe, written.Hold(TrimText(expression)), written_terms, true, false, false);
    if (written_terms.size() != terms.size()) written_terms.clear();
  }
  std::vector<std::string> replacements;
  for (size_t index = 0; index < terms.size(); ++index) {
    const std::string& term = terms[index];
    if (IsLiteralCall(term)) {
      const size_t open = term.find('(');
      const size_t close = term.rfind(')');
      const std::string inside = TrimText(term.substr(open + 1, close - open - 1));
      replacements.push_back(inside.size() >= 2 ? inside.substr(1, inside.size() - 2) : std::string());
      continue;
    }
    if (IsPromptCall(term)) {
      TMDPrompt* prompt = FindPrompt(term, attribute);
      if (prompt == nullptr) throw Exception("The prompt " + term + " is not known to the query");
      replacements.push_back(WritePromptOperand(condition, *prompt, Now()));
      if (condition.Operator() == kCmpIn || condition.Operator() == kCmpNotIn)
        RememberListPrompt(*prompt);
      continue;
    }
    TMDQueryMember* member = nullptr;
    if (IsAggregateCall(term)) {
      if (!written_terms.empty() && written_terms[index] != term)
        member = FindMemberBySQLName(TranslateToSqlName(GetSession(), written_terms[index]));
      if (member == nullptr) member = FindMemberBySQLName(TranslateToSqlName(GetSession(), term));
      if (member == nullptr) {
        if (condition.Kind == kCondWindow) {
          replacements.emplace_back();
          continue;
        }
        throw Exception(MissingAttribute(term));
      }
    } else {
      member = universe.FindAttribute(term, false) != nullptr
                   ? FindMemberForAttribute(term)
                   : FindMemberBySQLName(TranslateToSqlName(GetSession(), term));
      if (member == nullptr) {
        const uint8_t mode = WriteMode == kWriteOuterView ? kWriteOuterView : kWritePlain;
        if (SideEvaluable(term, GetExprKind(universe, term), mode, aggregated_level, !force))
          throw Exception(MissingAttribute(term));
        throw Exception(Ansi("O atributo ") + term +
                        Ansi(" não pode ser utilizado como condição, pois seu nível está abaixo do "
                             "utilizado na consulta."));
      }
    }
    std::string text = ConditionMemberText(*member, base_name);
    if (WriteMode == kWriteLiterals) FilterNames.push_back(member->Name);
    if (WriteMode == kWritePlain && text.empty())
      throw Exception("Can not bind attribute: The attribute " + member->Expression +
                      " can not be used as a filter because it is not at the query level.");
    replacements.push_back(text);
  }
  std::string text = source;
  if (!terms.empty()) ReplaceTerms(universe, text, false, true, true, replacements);
  text = TrimText(text);
  if (condition.Operator() == kCmpIn || condition.Operator() == kCmpNotIn) text = ListBrackets(text);
  return held.Restore(text);
}

std::unique_ptr<TMDProcessor> TMDProcessor::NewLookup(const std::string& expression,
                                                      const std::string& term,
                                                      const std::string& kind) {
  // Only an attribute of the universe makes a lookup.
  FindAttribute(expression);
  auto lookup = std::make_unique<TMDProcessor>();
  lookup->SetUniverse(Universe());
  lookup->SetSession(&GetSession());
  lookup->SetNoFilter(GetNoFilter());
  lookup->PromptsOverride = &GetActivePrompts();
  lookup->Name = "lkp_" + TranslateToSqlName(GetSession(), expression);
  // Level entries after the call key the look-up on each of their attributes, the
  // condition's own among them; without them it is keyed on the condition's attribute.
  std::vector<std::string> grains = CollectionGrains(term);
  if (grains.empty()) grains.push_back(expression);
  if (std::none_of(grains.begin(), grains.end(), [&](const std::string& grain) { return SameName(grain, expression); }))
    throw Exception("The list " + term + " is not keyed on " + expression + ", which it is compared with");
  for (const std::string& grain : grains) {
    if (Universe()->FindAttribute(grain, false) == nullptr)
      throw Exception("The list " + term + " is keyed on " + grain + ", which is no attribute");
    lookup->AddDim().SetExpression(grain);
  }
  const size_t open = term.find('(');
  const size_t close = term.rfind(')');
  if (!StartsWithName(term, kind) || open == std::string::npos || close == std::string::npos ||
      close < open)
    throw Exception("The list " + term + " can not be read");
  ParseConditionText(lookup->GetConditions(), term.substr(open + 1, close - open - 1), "");
  // Each table of the run is written once per name: a look-up of the same attribute under
  // other conditions, or keyed on other attributes, gets a name of its own, or it would
  // read the first one's values.
  const auto signature = [](TMDProcessor& query) {
    std::string text = ConditionListText(query.GetConditions());
    // Its own dimensions, not those its conditions made.
    for (int32_t i = 0; i < query.GetDimCount(); ++i)
      if (query.GetDim(i).Internal == 0) text += "|" + LowerName(query.GetDim(i).Name);
    return text;
  };
  const std::string conditions = signature(*lookup);
  for (int32_t n = 1;; ++n) {
    const auto same_name = [&](const std::unique_ptr<TMDProcessor>& sub) {
      return sub && SameName(sub->Name, lookup->Name) && signature(*sub) != conditions;
    };
    if (std::none_of(SubProcessors.begin(), SubProcessors.end(), same_name)) break;
    lookup->Name = "lkp_" + TranslateToSqlName(GetSession(), expression + " " + std::to_string(n));
  }
  // The measures its conditions compare are computed at the attribute's values, the one
  // dimension of the look-up: each is a hidden member of it, read by its having.
  std::vector<TMDConditionList*> lists{&lookup->GetConditions()};
  while (!lists.empty()) {
    TMDConditionList& list = *lists.back();
    lists.pop_back();
    for (int32_t i = 0; i < list.Count(); ++i) {
      TMDCondition& condition = list.GetItem(i);
      if (condition.SubConditions().Count() > 0) {
        lists.push_back(&condition.SubConditions());
        continue;
      }
      if (condition.Operator() == kCmpExists) continue;
      for (const std::string* side : {&condition.Attribute(), &condition.Value()}) {
        for (const std::string& measure : MeasureTerms(*side)) {
          if (lookup->FindMemberBySQLName(TranslateToSqlName(GetSession(), measure)) != nullptr) continue;
          TMDQueryMember& made = lookup->AddFact();
          made.SetExpression(measure);
          made.Internal = 1;
          made.Visible = 0;
          made.ConditionOnly = 1;
        }
      }
    }
  }
  return lookup;
}

std::vector<std::string> TMDProcessor::MeasureTerms(const std::string& expression) {
  CheckUniverse();
  std::vector<std::string> measures;
  if (TrimText(expression).empty()) return measures;
  TMDUniverse& universe = *Universe();
  std::vector<std::string> terms;
  ListExprTerms(universe, expression, terms, true, false, false);
  for (const std::string& term : terms) {
    if (IsPromptCall(term) || IsLiteralCall(term) || StartsWithName(term, "collection")) continue;
    if (IsAggregateCall(term) || GetExprKind(universe, term) == kExprMeasure) measures.push_back(term);
  }
  return measures;
}

void TMDProcessor::RememberListPrompt(const TMDPrompt& prompt) {
  TMDPromptList& prompts = GetActivePrompts();
  const std::string value = PromptListText(prompt.Value);
  for (auto& [name, written] : prompts.WrittenLists) {
    if (SameName(name, prompt.VariableName)) {
      written = value;
      return;
    }
  }
  prompts.WrittenLists.emplace_back(prompt.VariableName, value);
}

namespace {

std::string PromptState(const TMDPrompt& prompt, bool all_have_values) {
  std::string state;
  state += prompt.HasValue || all_have_values ? '1' : '0';
  state += VarToText(prompt.Value).find('%') != std::string::npos ? '1' : '0';
  return state;
}

}  // namespace

void TMDProcessor::RememberPromptStates() {
  TMDPromptList& prompts = GetActivePrompts();
  prompts.WrittenStates.clear();
  for (int32_t i = 0; i < prompts.Count(); ++i) {
    const TMDPrompt& prompt = prompts.GetItem(i);
    prompts.WrittenStates.emplace_back(prompt.VariableName, PromptState(prompt, prompts.AllHaveValues != 0));
  }
}

bool TMDProcessor::PromptStatesChanged() {
  TMDPromptList& prompts = GetActivePrompts();
  for (const auto& [name, written] : prompts.WrittenStates) {
    for (int32_t i = 0; i < prompts.Count(); ++i) {
      const TMDPrompt& prompt = prompts.GetItem(i);
      if (SameName(prompt.VariableName, name) && PromptState(prompt, prompts.AllHaveValues != 0) != written)
        return true;
    }
  }
  return false;
}

bool TMDProcessor::ListPromptsChanged() {
  TMDPromptList& prompts = GetActivePrompts();
  for (const auto& [name, written] : prompts.WrittenLists) {
    for (int32_t i = 0; i < prompts.Count(); ++i) {
      const TMDPrompt& prompt = prompts.GetItem(i);
      if (SameName(prompt.VariableName, name) && PromptListText(prompt.Value) != written) return true;
    }
  }
  return false;
}

}  // namespace qel
