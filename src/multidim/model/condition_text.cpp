// Conditions as text and back; see condition_text.h.
#include "multidim/model/condition_text.h"

#include "foundation/exception.h"
#include "multidim/expressions/md_expr.h"
#include "multidim/model/attribute.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"

namespace qel {

namespace {

bool SameConditions(const TMDCondition& a, const TMDCondition& b) {
  return SameName(a.Attribute(), b.Attribute()) && SameName(a.Value(), b.Value()) &&
         a.Marker() == b.Marker() && a.Connector() == b.Connector() &&
         a.Operator() == b.Operator() &&
         a.SubConditions().Count() == b.SubConditions().Count() &&
         SameConditionLists(&a.SubConditions(), &b.SubConditions());
}

void QualifyVariables(md_expr::TExprNode& node, std::string_view qualifier) {
  if (auto* var = dynamic_cast<md_expr::TExprVar*>(&node)) {
    // A prompt (":name") is no attribute of the object.
    const std::string name = var->GetName();
    if (name.find('.') == std::string::npos && (name.empty() || name[0] != ':')) {
      var->SetName(std::string(qualifier) + "." + var->GetName());
    }
    return;
  }
  for (int32_t i = 0; i < node.GetCount(); ++i) {
    if (md_expr::TExprNode* child = node.GetChild(i)) QualifyVariables(*child, qualifier);
  }
}

// Options in a comparison are read only on a call (a measure's "{f:...}", "{l:...}"): on
// a name, a constant or a bracketed operand ("city = 'Porto'{f:...}") nothing would read
// them, so they are refused rather than dropped.
void RefuseOptionsOutsideCalls(const md_expr::TExprNode& node) {
  if (dynamic_cast<const md_expr::TExprFunc*>(&node) != nullptr) return;
  if (!node.GetOptions().empty())
    throw Exception("An option after a condition is not read: " + node.GetOptionsText());
  for (int32_t i = 0; i < node.GetCount(); ++i) {
    if (const md_expr::TExprNode* child = node.GetChild(i)) RefuseOptionsOutsideCalls(*child);
  }
}

void ReadComparison(TMDCondition& condition, md_expr::TCompExpr& comparison,
                    std::string_view qualifier) {
  RefuseOptionsOutsideCalls(comparison);
  const std::string op = LowerName(TrimText(comparison.GetOperatorText()));
  if (!qualifier.empty() && comparison.GetOperatorText() != "exists") {
    QualifyVariables(comparison, qualifier);
  }
  // A remainder is compared as the call every reader of the condition knows.
  ModuloAsCalls(comparison);
  condition.SetAttribute(TrimText(comparison.GetLeft()->GetText()));
  condition.SetOperator(ComparisonCode(op));
  // "between" has a third operand, its upper bound, which belongs to the value too.
  std::string value = TrimText(comparison.GetRight()->GetText());
  for (int32_t i = 2; i < comparison.GetCount(); ++i) {
    const md_expr::TExprItem& item = comparison.GetItem(i);
    value += " " + item.operator_text + " " + TrimText(item.node->GetText());
  }
  if (!value.empty() && value[0] == ':') value = "prompt(\"" + value.substr(1) + "\")";
  condition.SetValue(value);
}

void ReadGroup(TMDConditionList& conditions, md_expr::TExprBlock& group,
               std::string_view qualifier) {
  // Options after a parenthesised condition belong to no term: refused, not dropped.
  if (!group.GetOptions().empty())
    throw Exception("An option after a condition is not read: " + group.GetOptionsText());
  for (int32_t i = 0; i < group.GetCount(); ++i) {
    md_expr::TExprItem& item = group.GetItem(i);
    TMDCondition& condition = conditions.AddCondition();
    condition.SetComparison(i == 0 ? uint8_t{kConnNone} : ConnectorCode(item.operator_text));
    if (auto* comparison = dynamic_cast<md_expr::TCompExpr*>(item.node.get())) {
      ReadComparison(condition, *comparison, qualifier);
    } else if (auto* nested = dynamic_cast<md_expr::TCondExpr*>(item.node.get())) {
      ReadGroup(condition.SubConditions(), *nested, qualifier);
    }
  }
}

bool ReadsAsNumber(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
    const size_t exponent = j;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == exponent) return false;
    i = j;
  }
  return digits && i == text.size();
}

// The condition language has no escapes: a text is put in the quote it does not hold.
std::string Quoted(const std::string& value) {
  if (value.find('\'') == std::string::npos) return "'" + value + "'";
  if (value.find('"') == std::string::npos) return "\"" + value + "\"";
  throw Exception("Invalid filter value: " + value);
}

}  // namespace

bool SameConditionLists(const TMDConditionList* a, const TMDConditionList* b) {
  const bool a_empty = a == nullptr || a->Count() == 0;
  const bool b_empty = b == nullptr || b->Count() == 0;
  if (a_empty || b_empty) return a_empty && b_empty;
  if (a->Count() != b->Count()) return false;
  for (int32_t i = 0; i < a->Count(); ++i) {
    if (!SameConditions(a->GetItem(i), b->GetItem(i))) return false;
  }
  return true;
}

std::string ConditionText(const TMDCondition& condition) {
  return "(" + condition.Attribute() + " " + ComparisonWord(condition.Operator()) + " " +
         condition.Value() + ")";
}

// Conditions join in the order they come, without precedence between AND and OR; where
// the connector changes, what came before is put in parentheses, so that a reader with
// precedence (SQL) reads the same.
std::string ConditionListText(const TMDConditionList& list) {
  std::string text;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDCondition& condition = list.GetItem(i);
    if (i > 1 && condition.Connector() != list.GetItem(i - 1).Connector()) text = "(" + text + ")";
    if (i > 0) text += " " + ConnectorText(condition.Connector()) + " ";
    text += condition.SubConditions().Count() > 0 ? ConditionListText(condition.SubConditions())
                                                  : ConditionText(condition);
  }
  return list.Count() > 1 ? "(" + text + ")" : text;
}

void ParseConditionText(TMDConditionList& conditions, std::string_view text,
                        std::string_view qualifier) {
  if (text.empty()) return;
  md_expr::TCondParser parser;
  parser.Parse(text);
  if (parser.Root() != nullptr) ReadGroup(conditions, *parser.Root(), qualifier);
}

void ReadConditionBlock(TMDConditionList& conditions, md_expr::TExprBlock& block) {
  ReadGroup(conditions, block, "");
}

std::string SimpleFilterValueText(TMDUniverse& universe, const std::string& attribute,
                                  const std::vector<std::string>& values) {
  bool quote_all = false;
  if (TMDOAttribute* found = universe.FindAttribute(attribute, false)) {
    const uint8_t type = found->GetDataType();
    quote_all = type == 1 || type == 9 || type == 11;
  }
  auto written = [&](const std::string& value) {
    return quote_all || !ReadsAsNumber(value) ? Quoted(value) : value;
  };
  if (values.empty()) return "";
  if (values.size() == 1) return written(values[0]);
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ",";
    text += written(values[i]);
  }
  return text + "]";
}

void SimpleFiltersToConditions(TMDUniverse& universe, const TMDSimpleFilterList& filters,
                               TMDConditionList& conditions) {
  for (int32_t i = 0; i < filters.Count(); ++i) {
    const TMDSimpleFilter& filter = filters.GetItem(i);
    if (filter.Values.empty()) continue;
    TMDCondition& condition = conditions.AddCondition();
    condition.SetComparison(kConnAnd);
    condition.SetAttribute(filter.Attribute);
    condition.SetOperator(filter.Values.size() == 1 ? kCmpEqual : kCmpIn);
    condition.SetValue(SimpleFilterValueText(universe, filter.Attribute, filter.Values));
  }
}

}  // namespace qel
