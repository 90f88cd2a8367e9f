// Small questions about the nodes of a parsed MDQ expression that the model's walks over
// expression trees share: is it a call, of which function, and the table option text a
// node hands down to the terms below it.
#pragma once

#include <string>
#include <string_view>

#include "multidim/expressions/md_expr.h"

namespace qel {

const md_expr::TExprFunc* AsCall(const md_expr::TExprNode* node);
// A call whose name, lower-cased, is lower_name.
bool IsCallOf(const md_expr::TExprNode* node, std::string_view lower_name);
// A call of an aggregate (any case).
bool IsAggregateNode(const md_expr::TExprNode* node);
// A call of an aggregate, "prompt" or "literal".
bool IsTermCall(const md_expr::TExprNode* node);
// "{" first option holding "t:" "}", or "".
std::string TableSuffixOf(const md_expr::TExprNode& node);

}  // namespace qel
