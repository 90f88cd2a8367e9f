#include "multidim/expressions/md_expr.h"

#include "multidim/expressions/statement_blocks_impl.h"

namespace qel::expr_tree {

template class TExprNode<md_expr::TDialect>;
template class TExprBlock<md_expr::TDialect>;
template class TGeneralExprBlock<md_expr::TDialect>;
template class TMathExpr<md_expr::TDialect>;
template class TExprVar<md_expr::TDialect>;
template class TExprFunc<md_expr::TDialect>;
template class TExprConst<md_expr::TDialect>;
template class TCustomExprParser<md_expr::TDialect>;
template class TCondExpr<md_expr::TDialect>;
template class TCompExpr<md_expr::TDialect>;
template class TMDQWhereBlock<md_expr::TDialect>;
template class TMDQMemberBlock<md_expr::TDialect>;
template class TMDQBaseSelectBlock<md_expr::TDialect>;
template class TMDQSelectBlock<md_expr::TDialect>;
template class TMDQSubSelectBlock<md_expr::TDialect>;
template class TMDQSerializeBlock<md_expr::TDialect>;
template class TMDQDeleteBlock<md_expr::TDialect>;
template class TMDQRootBlock<md_expr::TDialect>;
template class TMDQParser<md_expr::TDialect>;

}  // namespace qel::expr_tree

namespace qel::md_expr {

namespace {

bool IsCollectionCall(const TExprBlock* parent) {
  const auto* func = dynamic_cast<const TExprFunc*>(parent);
  if (func == nullptr) return false;
  std::string name = func->GetName();
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return name == "collection";
}

}  // namespace

std::unique_ptr<TExprBlock> TExprParser::CreateBlock(TExprBlock* parent) {
  if (IsCollectionCall(parent)) return expr_tree::ParseNode<TMDQMemberBlock>(*this, parent);
  return expr_tree::ParseNode<TGeneralExprBlock>(*this, parent);
}

std::unique_ptr<TExprBlock> TCondParser::CreateBlock(TExprBlock* parent) {
  return expr_tree::ParseNode<TCondExpr>(*this, parent);
}

}  // namespace qel::md_expr
