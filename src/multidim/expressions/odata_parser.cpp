#include "multidim/expressions/odata_parser.h"

#include "multidim/expressions/statement_blocks_impl.h"

namespace qel::expr_tree {

template class TExprNode<odata_parser::TDialect>;
template class TExprBlock<odata_parser::TDialect>;
template class TGeneralExprBlock<odata_parser::TDialect>;
template class TMathExpr<odata_parser::TDialect>;
template class TExprVar<odata_parser::TDialect>;
template class TExprFunc<odata_parser::TDialect>;
template class TExprConst<odata_parser::TDialect>;
template class TCustomExprParser<odata_parser::TDialect>;
template class TCondExpr<odata_parser::TDialect>;
template class TCompExpr<odata_parser::TDialect>;
template class TMDQWhereBlock<odata_parser::TDialect>;
template class TMDQMemberBlock<odata_parser::TDialect>;
template class TMDQBaseSelectBlock<odata_parser::TDialect>;
template class TMDQSelectBlock<odata_parser::TDialect>;
template class TMDQSubSelectBlock<odata_parser::TDialect>;
template class TMDQSerializeBlock<odata_parser::TDialect>;
template class TMDQDeleteBlock<odata_parser::TDialect>;
template class TMDQRootBlock<odata_parser::TDialect>;
template class TMDQParser<odata_parser::TDialect>;

}  // namespace qel::expr_tree

namespace qel::odata_parser {

namespace {

bool IsListCall(const TExprBlock* parent) {
  const auto* func = dynamic_cast<const TExprFunc*>(parent);
  if (func == nullptr) return false;
  std::string name = func->GetName();
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return name == "list";
}

}  // namespace

std::unique_ptr<TExprBlock> TODataFilterParser::CreateBlock(TExprBlock* parent) {
  if (IsListCall(parent)) return expr_tree::ParseNode<TMDQMemberBlock>(*this, parent);
  return expr_tree::ParseNode<TGeneralExprBlock>(*this, parent);
}

}  // namespace qel::odata_parser
