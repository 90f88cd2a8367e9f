/*
 * Instantiates the shared expression-tree templates for MDQ and decides which node class a nested
 * block gets: in member expressions the parent settles it, while condition texts use one class
 * throughout.
 */
#include "multidim/expressions/md_expr.h"

#include "multidim/expressions/statement_blocks_impl.h"

namespace qel::expr_tree {
QEL_EXPR_TREE_INSTANTIATE(md_expr::TDialect);
}  // namespace qel::expr_tree

namespace qel::md_expr {

std::unique_ptr<TExprBlock> TExprParser::CreateBlock(TExprBlock* parent) {
  if (expr_tree::IsCallNamed(parent, "collection")) return expr_tree::ParseNode<TMDQMemberBlock>(*this, parent);
  return expr_tree::ParseNode<TGeneralExprBlock>(*this, parent);
}

std::unique_ptr<TExprBlock> TCondParser::CreateBlock(TExprBlock* parent) {
  return expr_tree::ParseNode<TCondExpr>(*this, parent);
}

}  // namespace qel::md_expr
