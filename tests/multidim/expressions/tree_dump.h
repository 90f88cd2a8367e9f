// A one-line picture of an expression tree for the tables of the parser tests:
//   block   Short[item, item]{options} (Short: G general, M math, C condition,
//           P comparison, W where, Mem member, Sel select, Sub sub-select, Ser serialize,
//           Del delete, Root statement), members and lists add " as alias";
//   item    "<operator text>#<code> " when it has an operator, then "not " and "exists ";
//   call    name(argument; argument){options};  variable  name{options};
//   constant its written text with a kind letter: s'x' i:1 f:2.5 b:true null set:[1,2].
// Normalized, a block of one plain operand and no options stands for that operand (the
// parentheses that write-back drops around a single operand carry no meaning), and a
// member without an alias is a plain block, so a tree and the tree of its written text
// compare equal.
#pragma once

#include <string>

#include "multidim/expressions/statement_blocks.h"

namespace qel::expr_test {

template <class D>
struct TTreeDump {
  using Node = expr_tree::TExprNode<D>;
  using Block = expr_tree::TExprBlock<D>;

  bool normalize = false;

  std::string Short(const Node& node) const {
    const std::string name = node.ClassName();
    if (name == "TGeneralExprBlock") return "G";
    // A parenthesised operand inside a member is a member block or a plain one, as the
    // parser that made it decides; without an alias the two mean the same.
    if (normalize && name == "TMDQMemberBlock" && Collapsible(node)) return "G";
    if (name == "TMathExpr") return "M";
    if (name == "TCondExpr") return "C";
    if (name == "TCompExpr") return "P";
    if (name == "TMDQWhereBlock") return "W";
    if (name == "TMDQMemberBlock") return "Mem";
    if (name == "TMDQSelectBlock") return "Sel";
    if (name == "TMDQSubSelectBlock") return "Sub";
    if (name == "TMDQSerializeBlock") return "Ser";
    if (name == "TMDQDeleteBlock") return "Del";
    if (name == "TMDQRootBlock") return "Root";
    return name;
  }

  // Blocks that stand for nothing but their operands: plain and arithmetic blocks,
  // conditions, comparisons, and parenthesised members without an alias.
  static bool Collapsible(const Node& node) {
    const std::string name = node.ClassName();
    if (name == "TMDQMemberBlock") {
      return static_cast<const expr_tree::TMDQMemberBlock<D>&>(node).Alias().empty();
    }
    return name == "TGeneralExprBlock" || name == "TMathExpr" || name == "TCondExpr" || name == "TCompExpr";
  }

  // The block's single plain item when normalizing drops the block around it.
  const Node* Inner(const Node& node) const {
    const auto* block = dynamic_cast<const Block*>(&node);
    if (!normalize || block == nullptr || !Collapsible(node) || block->GetCount() != 1 ||
        !node.GetOptions().empty()) {
      return nullptr;
    }
    const auto& item = block->GetItem(0);
    if (item.operator_code != 0 || item.not_flag || item.exists_flag || !item.node) return nullptr;
    return item.node.get();
  }

  std::string Options(const Node& node) const {
    std::string text;
    for (const std::string& option : node.GetOptions()) text += "{" + option + "}";
    return text;
  }

  std::string Item(const expr_tree::TExprItem<D>& item) const {
    std::string text;
    if (item.operator_code != 0 || !item.operator_text.empty()) {
      text += item.operator_text + "#" + std::to_string(item.operator_code) + " ";
    }
    if (item.not_flag) text += "not ";
    if (item.exists_flag) text += "exists ";
    return text + (item.node ? Of(*item.node) : "<none>");
  }

  // The items of a block, with a single plain collapsible item opened up when normalizing.
  const Block* ItemsOf(const Block* block) const {
    while (normalize && block->GetCount() == 1) {
      const auto& item = block->GetItem(0);
      const auto* child = dynamic_cast<const Block*>(item.node.get());
      if (child == nullptr || !Collapsible(*child) || !child->GetOptions().empty() ||
          item.operator_code != 0 || item.not_flag || item.exists_flag) {
        break;
      }
      block = child;
    }
    return block;
  }

  std::string Of(const Node& node) const {
    if (const Node* inner = Inner(node)) return Of(*inner);
    const std::string name = node.ClassName();
    if (name == "TExprVar") return node.GetName() + Options(node);
    if (const auto* constant = dynamic_cast<const expr_tree::TExprConst<D>*>(&node)) {
      static const char* const kKinds[] = {"s", "f:", "i:", "b:", "?", "?", "", "set:"};
      return kKinds[constant->Kind()] + constant->GetText();
    }
    const auto* block = dynamic_cast<const Block*>(&node);
    if (block == nullptr) return name;
    if (name == "TExprFunc") {
      std::string text = node.GetName() + "(";
      for (int32_t i = 0; i < block->GetCount(); ++i) {
        if (i > 0) text += "; ";
        text += Of(*block->GetChild(i));
      }
      return text + ")" + Options(node);
    }
    const Block* items = ItemsOf(block);
    std::string text = Short(node) + "[";
    for (int32_t i = 0; i < items->GetCount(); ++i) {
      if (i > 0) text += ", ";
      text += Item(items->GetItem(i));
    }
    text += "]";
    if (const auto* member = dynamic_cast<const expr_tree::TMDQMemberBlock<D>*>(&node)) {
      if (!member->Alias().empty()) text += " as " + member->Alias();
    }
    return text + Options(node);
  }
};

template <class D>
std::string Dump(const expr_tree::TExprNode<D>* node, bool normalize = false) {
  if (node == nullptr) return "<no tree>";
  TTreeDump<D> dump;
  dump.normalize = normalize;
  return dump.Of(*node);
}

}  // namespace qel::expr_test
