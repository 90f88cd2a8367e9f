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
      .client_functions = "sum min max avg count countd rank drank rsum drsum none union prompt collection "
                          "abs ceil floor round trunc mod div sign sqrt null_to_z year month day date "
                          "upper lower trim",
  };
};

QEL_EXPR_TREE_CLASSES(TDialect);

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
