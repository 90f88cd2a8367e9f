/*
 * Turns a client's OData text into MDQ by parsing it, changing the parsed tree in place and
 * printing the tree as text again. Client mode is set on each parser before it parses.
 * ConvertODataExpr makes the changes, and it and ODataFilterToMDQ call each other, so a filter
 * nested in an option takes the same route as the outer one.
 */
#include "gateway/odata_translation.h"

#include "foundation/ansi_case.h"
#include "gateway/entity_keys.h"
#include "http/http_text.h"
#include "http/odata_operator.h"
#include "multidim/expressions/odata_parser.h"

namespace qel {
namespace {

using odata_parser::TExprBlock;
using odata_parser::TExprNode;
using odata_parser::TExprVar;

// Walks the tree depth first and ends at nodes that are not blocks. Slashes change only in
// TExprVar names; options are looked at on every node.
void ConvertODataExpr(TExprNode& node) {
  if (dynamic_cast<TExprVar*>(&node) != nullptr) {
    std::string name = node.GetName();
    for (char& c : name)
      if (c == '/') c = '.';
    node.SetName(std::move(name));
  }
  for (std::string& option : node.GetOptions())
    if (AnsiStartsText(option, "f:")) option = "f:" + ODataFilterToMDQ(option.substr(2));
  auto* block = dynamic_cast<TExprBlock*>(&node);
  if (block == nullptr) return;
  for (int32_t i = 0; i < block->GetCount(); ++i) {
    auto& item = block->GetItem(i);
    // Operator words read without regard to case, as the parser reads them.
    item.operator_text = ODataOperatorToMDQ(LowerText(item.operator_text));
    // An item may carry an operator without a node.
    if (item.node) ConvertODataExpr(*item.node);
  }
}

}  // namespace

std::string ODataFilterToMDQ(std::string_view filter) {
  odata_parser::TODataFilterParser parser;
  parser.SetClientText(true);
  // Literals as the convention writes them ('O''Neil', datetime'...', 2L), read as keys are.
  parser.Parse(ODataFilterLiterals(filter));
  ConvertODataExpr(*parser.Root());
  return parser.Root()->GetText();
}

void ODataSelectToList(std::string_view select, std::vector<std::string>& list) {
  list.clear();
  odata_parser::TODataExprParser parser;
  parser.SetClientText(true);
  // The parser expects the keyword, which the option's value lacks.
  parser.Parse("select " + std::string(select));
  ConvertODataExpr(*parser.Root());
  odata_parser::TMDQSelectBlock* block = parser.GetRoot()->SelectBlock();
  // Without a select block the list stays empty, as cleared above.
  if (block == nullptr) return;
  for (int32_t i = 0; i < block->GetCount(); ++i) list.push_back(block->GetMember(i)->GetText());
}

void ODataSelectToItems(std::string_view select, std::vector<TODataSelectItem>& items) {
  items.clear();
  odata_parser::TODataExprParser parser;
  parser.SetClientText(true);
  parser.Parse("select " + std::string(select));
  ConvertODataExpr(*parser.Root());
  odata_parser::TMDQSelectBlock* block = parser.GetRoot()->SelectBlock();
  if (block == nullptr) return;
  for (int32_t i = 0; i < block->GetCount(); ++i) {
    odata_parser::TMDQMemberBlock& member = *block->GetMember(i);
    // The member's text without its alias: the expression as MDQ reads it.
    const std::string alias = member.Alias();
    // GetText prints the alias too, so it is emptied for the call and then put back.
    member.SetAlias("");
    const std::string text = member.GetText();
    member.SetAlias(alias);
    items.push_back({text, alias});
  }
}

}  // namespace qel
