/*
 * Instantiates the expression-tree templates for the OData dialect; filter blocks become
 * alias-carrying members under a list(...) call and general expressions everywhere else.
 */
#include "multidim/expressions/odata_parser.h"

#include "multidim/expressions/statement_blocks_impl.h"

namespace qel::expr_tree {
QEL_EXPR_TREE_INSTANTIATE(odata_parser::TDialect);
}  // namespace qel::expr_tree

namespace qel::odata_parser {

std::unique_ptr<TExprBlock> TODataFilterParser::CreateBlock(TExprBlock* parent) {
  if (expr_tree::IsCallNamed(parent, "list")) return expr_tree::ParseNode<TMDQMemberBlock>(*this, parent);
  return expr_tree::ParseNode<TGeneralExprBlock>(*this, parent);
}

}  // namespace qel::odata_parser
