// Conditions as text and back: the text of one condition and of a list, the comparison
// of two lists, the reading of a condition text (MDQ condition syntax) into a list, and
// simple filters (an attribute and its values) turned into conditions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "multidim/expressions/md_expr.h"
#include "multidim/model/condition.h"

namespace qel {

class TMDUniverse;

// True when both hold no condition; else same count and, pairwise, attribute and value
// without case, marker, connector, operator and sub-lists alike.
bool SameConditionLists(const TMDConditionList* a, const TMDConditionList* b);
// "(" attribute " " operator " " value ")".
std::string ConditionText(const TMDCondition& condition);
// The conditions joined by their connectors; a group gives its sub-list's text; more
// than one condition is put in parentheses, and so is what comes before a change of
// connector ("a OR b AND c" reads "(((a) OR (b)) AND (c))", in the order written).
std::string ConditionListText(const TMDConditionList& list);
// Appends the conditions of text; names without "." (other than prompts, ":name") get
// qualifier "." in front when a qualifier is given (not in "exists" comparisons); a value
// ":name" becomes the call prompt("name"). Parse errors pass through.
void ParseConditionText(TMDConditionList& conditions, std::string_view text,
                        std::string_view qualifier);
// Appends the conditions of a parsed condition block (a statement's where part).
void ReadConditionBlock(TMDConditionList& conditions, md_expr::TExprBlock& block);
// The values as the condition's value text: one value alone, several as "[a,b]". Texts
// of string and date attributes are quoted; so is any value of another attribute that
// does not read as a number, so that no value changes what the condition says.
std::string SimpleFilterValueText(TMDUniverse& universe, const std::string& attribute,
                                  const std::vector<std::string>& values);
// One AND condition per filter with values: "=" for one value, "in" for several.
void SimpleFiltersToConditions(TMDUniverse& universe, const TMDSimpleFilterList& filters,
                               TMDConditionList& conditions);

}  // namespace qel
