// Questions about expression nodes; see expr_nodes.h.
#include "multidim/model/expr_nodes.h"

#include "multidim/model/expr_analysis.h"
#include "multidim/model/model_text.h"

namespace qel {

// A null node gives null, so the tests built on this one accept null as well.
const md_expr::TExprFunc* AsCall(const md_expr::TExprNode* node) {
  return dynamic_cast<const md_expr::TExprFunc*>(node);
}

// Only the node's own name is lowered, so lower_name must already be in lower case or nothing
// matches.
bool IsCallOf(const md_expr::TExprNode* node, std::string_view lower_name) {
  const md_expr::TExprFunc* call = AsCall(node);
  return call != nullptr && LowerName(call->GetName()) == lower_name;
}

bool IsAggregateNode(const md_expr::TExprNode* node) {
  const md_expr::TExprFunc* call = AsCall(node);
  return call != nullptr && IsAggregateName(LowerName(call->GetName()));
}

bool IsTermCall(const md_expr::TExprNode* node) {
  return IsAggregateNode(node) || IsCallOf(node, "prompt") || IsCallOf(node, "literal");
}

// Options after the first match are ignored, and "t:" may stand anywhere in it: "t:vendas" gives
// "{t:vendas}".
std::string TableSuffixOf(const md_expr::TExprNode& node) {
  for (const std::string& option : node.GetOptions()) {
    if (option.find("t:") != std::string::npos) return "{" + option + "}";
  }
  return {};
}

}  // namespace qel
