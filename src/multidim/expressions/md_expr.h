// The MDQ expression language: statements ("select", "serialize", "delete" with
// "where"), condition texts and member expressions, with symbol operators (= < > + - * /).
// Its node classes are its own, apart from the OData copy (odata_parser.h) and from the
// recordset evaluator's classes of the same names.
#pragma once

#include "multidim/expressions/statement_blocks.h"

namespace qel::md_expr {

struct TDialect {
  static constexpr expr_tree::TExprDialect kRules{
      .operator_chars = "()=><,;-+\\/*[]|",
      .ident_chars = "_.#$:",
      .sign_context = nullptr,
      .word_operators = false,
      .set_after_in = true,
      .between_prompt = true,
      .sub_select_word = "collection",
      .single_parentheses = false,
  };
};

using TExprNode = expr_tree::TExprNode<TDialect>;
using TExprItem = expr_tree::TExprItem<TDialect>;
using TExprBlock = expr_tree::TExprBlock<TDialect>;
using TGeneralExprBlock = expr_tree::TGeneralExprBlock<TDialect>;
using TMathExpr = expr_tree::TMathExpr<TDialect>;
using TExprVar = expr_tree::TExprVar<TDialect>;
using TExprFunc = expr_tree::TExprFunc<TDialect>;
using TExprConst = expr_tree::TExprConst<TDialect>;
using ISet = expr_tree::ISet<TDialect>;
using TCustomExprParser = expr_tree::TCustomExprParser<TDialect>;
using TCondExpr = expr_tree::TCondExpr<TDialect>;
using TCompExpr = expr_tree::TCompExpr<TDialect>;
using TMDQWhereBlock = expr_tree::TMDQWhereBlock<TDialect>;
using TMDQMemberBlock = expr_tree::TMDQMemberBlock<TDialect>;
using TMDQBaseSelectBlock = expr_tree::TMDQBaseSelectBlock<TDialect>;
using TMDQSelectBlock = expr_tree::TMDQSelectBlock<TDialect>;
using TMDQSubSelectBlock = expr_tree::TMDQSubSelectBlock<TDialect>;
using TMDQSerializeBlock = expr_tree::TMDQSerializeBlock<TDialect>;
using TMDQDeleteBlock = expr_tree::TMDQDeleteBlock<TDialect>;
using TMDQRootBlock = expr_tree::TMDQRootBlock<TDialect>;
using TMDQParser = expr_tree::TMDQParser<TDialect>;

// Member expressions: a flat block; the arguments of collection(...) are members with
// aliases.
class TExprParser : public TCustomExprParser {
 public:
  std::unique_ptr<TExprBlock> CreateBlock(TExprBlock* parent) override;
};

// Condition texts: comparisons joined by and/or; every block is a condition.
class TCondParser : public TCustomExprParser {
 public:
  std::unique_ptr<TExprBlock> CreateBlock(TExprBlock* parent) override;
};

}  // namespace qel::md_expr
