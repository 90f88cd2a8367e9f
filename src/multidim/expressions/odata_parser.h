// The OData copy of the MDQ expression language, for the $filter and $select texts of the
// HTTP gateway: word operators (eq ne gt lt le ge, add sub mul div mod), "/" inside
// identifiers (property paths), sets only in square brackets and "list(...)" for nested
// lists. Its node classes are its own: the gateway tells them apart from MDQ's.
#pragma once

#include "multidim/expressions/statement_blocks.h"

namespace qel::odata_parser {

struct TDialect {
  static constexpr expr_tree::TExprDialect kRules{
      .operator_chars = "(),;[]|",
      .ident_chars = "_.#$/",
      // A sign before a digit starts a number after an operator word, so that
      // Price gt -5 reads -5 as a number as add -1 does.
      .sign_context = "mod sub mul add div eq ne gt lt ge le and or not in between",
      .word_operators = true,
      .set_after_in = false,
      .between_prompt = false,
      .sub_select_word = "list",
      .single_parentheses = true,
      .client_functions = "sum min max avg count countd rank drank rsum drsum none union prompt list "
                          "abs ceil floor round trunc mod div sign sqrt null_to_z year month day date "
                          "upper lower trim",
  };
};

QEL_EXPR_TREE_CLASSES(TDialect);

// $filter texts: one flat block; the arguments of list(...) are members with aliases.
class TODataFilterParser : public TCustomExprParser {
 public:
  std::unique_ptr<TExprBlock> CreateBlock(TExprBlock* parent) override;
};

// $select lists, parsed as "select " followed by the list.
class TODataExprParser : public TMDQParser {};

}  // namespace qel::odata_parser
