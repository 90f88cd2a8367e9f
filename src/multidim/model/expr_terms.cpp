// Listing the terms of expressions; see expr_terms.h.
#include "multidim/model/expr_terms.h"

#include "multidim/model/expr_nodes.h"
#include "multidim/model/name_check_parser.h"
#include "multidim/model/universe.h"

namespace qel {

namespace {

using md_expr::TExprConst;
using md_expr::TExprNode;
using md_expr::TExprVar;

// Terms are listed from left to right, a call before the terms inside it. Suffixes add up from the
// outside in: a variable a with option "t:y" in a block with "t:x" is listed as "a{t:x}{t:y}".
struct TTermWalk {
  std::vector<std::string>& list;
  bool add_calls;
  bool add_constants;
  bool descend;

  void Walk(const TExprNode& node, const std::string& suffix) {
    for (int32_t i = 0; i < node.GetCount(); ++i) {
      const TExprNode& child = *node.GetChild(i);
      const std::string child_suffix = suffix + TableSuffixOf(child);
      if (IsTermCall(&child)) {
        if (add_calls) list.push_back(child.GetText() + child_suffix);
        // Without descend, names inside an aggregate, prompt or literal call are not listed at
        // all, even when add_calls is off.
        if (descend) Walk(child, child_suffix);
      } else if (auto* variable = dynamic_cast<const TExprVar*>(&child)) {
        list.push_back(variable->GetName() + child_suffix);
      } else if (dynamic_cast<const TExprConst*>(&child) != nullptr) {
        if (add_constants) list.push_back(child.GetText() + child_suffix);
      } else {
        Walk(child, child_suffix);
      }
    }
  }
};

// level counts the aggregates above a node, so "sum(a + max(b))" lists a alone: max is met at
// level 1, sets has_nested_aggregate and is skipped with its contents.
struct TNameWalk {
  std::vector<std::string>& list;
  bool& has_aggregate;
  bool& has_nested_aggregate;

  void Walk(const TExprNode& node, int32_t level) {
    for (int32_t i = 0; i < node.GetCount(); ++i) {
      const TExprNode& child = *node.GetChild(i);
      if (IsAggregateNode(&child)) {
        if (level > 0) {
          has_nested_aggregate = true;
          continue;
        }
        has_aggregate = true;
        Walk(child, level + 1);
      } else if (auto* variable = dynamic_cast<const TExprVar*>(&child)) {
        list.push_back(variable->GetName());
      } else {
        Walk(child, level);
      }
    }
  }
};

}  // namespace

void ListExprTerms(TMDUniverse& universe, std::string_view text, std::vector<std::string>& list,
                   bool add_calls, bool add_constants, bool descend) {
  list.clear();
  TMDExprParser parser(universe, "");
  parser.Parse(text);
  if (parser.Root() == nullptr) return;
  // The walk reads the options of children only, so the root's own suffix has to be passed in.
  TTermWalk{list, add_calls, add_constants, descend}.Walk(*parser.Root(),
                                                          TableSuffixOf(*parser.Root()));
}

// has_aggregate is only raised to true here, while has_nested_aggregate is reset first. A caller
// that wants a fresh answer sets has_aggregate to false beforehand, as ListNames does.
void ListExprNames(TMDUniverse& universe, std::string_view text, std::vector<std::string>& list,
                   bool& has_aggregate, bool& has_nested_aggregate) {
  list.clear();
  has_nested_aggregate = false;
  TMDExprParser parser(universe, "");
  parser.Parse(text);
  if (parser.Root() == nullptr) return;
  TNameWalk{list, has_aggregate, has_nested_aggregate}.Walk(*parser.Root(), 0);
}

void ListNames(TMDUniverse& universe, std::string_view text, std::vector<std::string>& list) {
  bool has_aggregate = false;
  bool has_nested_aggregate = false;
  ListExprNames(universe, text, list, has_aggregate, has_nested_aggregate);
}

}  // namespace qel
