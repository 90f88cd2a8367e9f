// Rewriting of expressions; see expr_rewriting.h.
#include "multidim/model/expr_rewriting.h"

#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_nodes.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"
#include "multidim/model/universe.h"

namespace qel {

namespace {

using md_expr::TExprBlock;
using md_expr::TExprConst;
using md_expr::TExprFunc;
using md_expr::TExprNode;
using md_expr::TExprVar;
using expr_tree::kOpDivide;
using expr_tree::kOpModulo;
using expr_tree::kOpMultiply;
using expr_tree::kOpNone;

// A measure may name measures; a cycle of them would expand without end.
constexpr int32_t kMaxExpansions = 100;

// Puts a variable named name in place of the child at index; the old child is freed.
void ReplaceByName(TExprNode& parent, int32_t index, const std::string& name) {
  // The new variable is built from the old child, so it must exist before SetChild puts it in that
  // child's place. The name may be a whole expression, such as "(sum(a))"; it stays a single node
  // of this tree until the printed text is parsed again.
  auto variable = expr_tree::CreateFrom<TExprVar>(*parent.GetChild(index));
  variable->SetName(name);
  parent.SetChild(index, std::move(variable));
}

// The catalogue replacement of the call at index of parent: a function of kind 2 becomes
// a variable of its script name, any other is renamed to it (only when the name differs,
// with only_when_different). True when the tree changed.
bool ApplyCatalogue(TMDUniverse& universe, TExprNode& parent, int32_t index,
                    bool only_when_different) {
  auto* call = dynamic_cast<TExprFunc*>(parent.GetChild(index));
  if (call == nullptr) return false;
  const TMDFunction* function = universe.GetFunctions().FindFunction(call->GetName(), false);
  if (function == nullptr || function->ScriptName.empty()) return false;
  // Kind 2 drops the call together with its arguments. The old node is gone afterwards, so a
  // caller must fetch the child at index again instead of using a pointer it took before.
  if (function->Kind == 2) {
    ReplaceByName(parent, index, function->ScriptName);
    return true;
  }
  if (only_when_different && call->GetName() == function->ScriptName) return false;
  call->SetName(function->ScriptName);
  return true;
}

// The cursor next runs through one whole walk, so names are used up in the order the nodes are
// met. Running out raises; names left over at the end are ignored.
std::string NextName(const std::vector<std::string>& names, size_t& next) {
  if (next >= names.size()) RaiseListIndexError(static_cast<int32_t>(next));
  return names[next++];
}

// One pass over a parsed tree for ExpandOnce, which reads the public results afterwards. Measures
// are put in as text inside a variable, so what they contain is not expanded in this pass;
// measure_substituted asks for another one.
class TExpansion {
 public:
  TExpansion(TMDUniverse& universe, bool apply_catalogue)
      : universe_(universe), apply_catalogue_(apply_catalogue) {}

  void Walk(TExprNode& node, const std::vector<std::string>& inherited) {
    if (IsAggregateNode(&node)) {
      for (const std::string& option : inherited) {
        std::vector<std::string>& own = node.GetOptions();
        // An option the aggregate already has is not added twice, and it does not count as a
        // change.
        if (std::find(own.begin(), own.end(), option) != own.end()) continue;
        own.push_back(option);
        changed = true;
      }
    }
    // Only an unnamed block passes options on, its own after the inherited ones. Below any other
    // node the list starts empty again, so an aggregate does not hand its options to the calls
    // nested in it.
    std::vector<std::string> handed;
    if (dynamic_cast<TExprBlock*>(&node) != nullptr && node.GetName().empty()) {
      handed = inherited;
      handed.insert(handed.end(), node.GetOptions().begin(), node.GetOptions().end());
    }
    for (int32_t i = 0; i < node.GetCount(); ++i) {
      // The child is expanded before it is entered, and fetched again for the walk because the
      // expansion may have put another node in its place.
      ExpandChild(node, i);
      Walk(*node.GetChild(i), handed);
    }
  }

  bool changed = false;
  bool measure_substituted = false;
  std::string caption;

 private:
  void ExpandChild(TExprNode& node, int32_t index) {
    TExprNode& child = *node.GetChild(index);
    if (const TExprFunc* call = AsCall(&child)) {
      const std::string name = LowerName(call->GetName());
      if (name == "leaf") {
        ReplaceByName(node, index, "(" + InnerOfAggregate(LeafExpression(*call)) + ")");
        changed = true;
      } else if (name == "relation") {
        ReplaceByName(node, index, RelationAttribute(*call));
        changed = true;
      } else if (apply_catalogue_ && ApplyCatalogue(universe_, node, index, true)) {
        changed = true;
      }
    } else if (auto* variable = dynamic_cast<TExprVar*>(&child)) {
      const TMDOAttribute* measure = universe_.FindMeasure(variable->GetName());
      if (measure == nullptr) return;
      std::string expression = measure->AggregateExpression;
      // The brackets keep the measure together among its new neighbours: with "sum(a) + sum(b)"
      // for m, "m / 2" would otherwise be printed as "sum(a) + sum(b) / 2" and divide the second
      // sum only.
      if (GetExprKind(universe_, expression) == kExprAggregateExpr) {
        expression = "(" + expression + ")";
      }
      variable->SetName(expression);
      caption = measure->Caption;
      measure_substituted = true;
      changed = true;
    }
  }

  // A missing argument reads as empty text instead of failing here; the lookup that uses it
  // decides what follows.
  std::string Argument(const TExprFunc& call, int32_t index) {
    return index < call.GetCount() ? TrimText(call.GetChild(index)->GetText()) : std::string();
  }

  std::string LeafExpression(const TExprFunc& call) {
    const std::string name = Argument(call, 0);
    const TMDOAttribute* measure = universe_.FindMeasure(name);
    if (measure == nullptr) throw Exception("Measure " + name + " not found");
    return measure->AggregateExpression;
  }

  std::string RelationAttribute(const TExprFunc& call) {
    const std::string first = Argument(call, 0);
    const std::string second = Argument(call, 1);
    TMDO& a = universe_.GetObjects().GetByAlias(first);
    TMDO& b = universe_.GetObjects().GetByAlias(second);
    TMDORelationsList found(&universe_, false, nullptr);
    universe_.FindRelations(a.Name(), b.Name(), nullptr, 0, nullptr, found, b.Alias(), a.Alias());
    // No relation and several relations both raise, since either way there is no single attribute
    // to name.
    if (found.Count() != 1) {
      throw Exception(Ansi("A função relation() falhou. Não existe conexão determinística entre ") +
                      first + " e " + second);
    }
    // The first object is the fact side when its kind says so, even if both are facts; otherwise
    // the second takes that role. The result starts with the alias exactly as the call gave it.
    const bool first_is_fact = a.GetKind() == kMDOFact;
    TMDO& fact = first_is_fact ? a : b;
    return (first_is_fact ? first : second) + "." + MDOAttribute(found.GetItem(0), fact.Key(), true);
  }

  TMDUniverse& universe_;
  bool apply_catalogue_;
};

void ExpandOnce(TMDUniverse& universe, std::string_view text, std::string& caption,
                bool pass_flag, bool apply_catalogue, std::string& expanded, int32_t round) {
  // Rounds 0 to 100 are allowed. A measure that leads back to itself substitutes again in each
  // round, so it ends here instead of recursing without end.
  if (round > kMaxExpansions) {
    throw Exception(Ansi("Referência circular detectada na expansão de ") + std::string(text));
  }
  md_expr::TExprParser parser;
  parser.Parse(text);
  TExpansion expansion(universe, apply_catalogue);
  if (parser.Root() != nullptr) expansion.Walk(*parser.Root(), {});
  // This runs after the walk and on every round, because operators inside a substituted measure
  // become nodes only when the next round parses the text.
  const bool modulo = parser.Root() != nullptr && ModuloAsCalls(*parser.Root());
  caption = expansion.caption;
  expanded = expansion.changed || modulo ? parser.Root()->GetText() : std::string(text);
  if (expansion.measure_substituted) {
    // text of the next round is a view of expanded, so the result needs a string of its own. The
    // inner caption is dropped: the caller gets the caption of a measure named in its own text,
    // not of one found deeper.
    std::string again_caption;
    std::string again;
    ExpandOnce(universe, expanded, again_caption, pass_flag, apply_catalogue, again, round + 1);
    expanded = again;
  } else {
    expanded = TrimText(expanded);
  }
}

// level counts the kept aggregates above a node. With depth 1 and the name x, "sum(max(a)) +
// min(b)" becomes "sum(x) + min(b)": sum is at level 0 and is entered, max is at level 1 and
// replaced, min is at level 0 and stays.
struct TDeepReplacement {
  TMDUniverse& universe;
  bool apply_catalogue;
  bool clear_kept_names;
  bool prompts_as_aggregates;
  bool clear_options;
  int32_t depth;
  const std::vector<std::string>& names;
  size_t next = 0;

  void Walk(TExprNode& node, int32_t level) {
    for (int32_t i = 0; i < node.GetCount(); ++i) {
      TExprNode* child = node.GetChild(i);
      // Only children are cleared, so options on the root itself remain.
      if (clear_options) child->GetOptions().clear();
      const bool aggregate =
          IsAggregateNode(child) || (prompts_as_aggregates && IsCallOf(child, "prompt"));
      if (aggregate && level >= depth) {
        ReplaceByName(node, i, NextName(names, next));
        continue;
      }
      if (aggregate) {
        if (clear_kept_names) child->SetName("");
        Walk(*child, level + 1);
        continue;
      }
      // Aggregates never get here, so they keep their names or lose them by the flags alone. The
      // child is read again because a kind 2 function replaces the node.
      if (apply_catalogue && ApplyCatalogue(universe, node, i, false)) child = node.GetChild(i);
      Walk(*child, level);
    }
  }
};

// With names x, y, z and with_constants, "sum(a) + b * 2" becomes "x + y * z" when replace_calls
// is set, as the call takes one name and is not entered. Without replace_calls it becomes "sum(x)
// + y * z".
struct TTermReplacement {
  TMDUniverse& universe;
  bool with_constants;
  bool apply_catalogue;
  bool replace_calls;
  const std::vector<std::string>& names;
  size_t next = 0;

  void Walk(TExprNode& node) {
    for (int32_t i = 0; i < node.GetCount(); ++i) {
      TExprNode* child = node.GetChild(i);
      if (replace_calls && IsTermCall(child)) {
        ReplaceByName(node, i, NextName(names, next));
        continue;
      }
      if (auto* variable = dynamic_cast<TExprVar*>(child)) {
        variable->SetName(NextName(names, next));
        continue;
      }
      if (dynamic_cast<TExprConst*>(child) != nullptr) {
        // A constant that is kept uses up no name, so names must then hold no entry for it.
        if (with_constants) ReplaceByName(node, i, NextName(names, next));
        continue;
      }
      // A kind 2 call turns into a variable only after the variable test above, so its script name
      // stays and takes nothing from names.
      if (AsCall(child) != nullptr && !IsTermCall(child) && apply_catalogue &&
          ApplyCatalogue(universe, node, i, false)) {
        child = node.GetChild(i);
      }
      Walk(*child);
    }
  }
};

// A block of the operands given, each with its own operator, under the parent of like.
std::unique_ptr<TExprBlock> BlockOf(const TExprNode& like) {
  return expr_tree::CreateFrom<md_expr::TGeneralExprBlock>(like);
}

// One operand for the enclosing block: the only node of a block of one plain item, else
// the block itself.
std::unique_ptr<TExprNode> Collapsed(std::unique_ptr<TExprBlock> block) {
  if (block->GetCount() == 1) {
    md_expr::TExprItem& only = block->GetItem(0);
    // An operator, a flag or options would be lost or changed by unwrapping, so such an item keeps
    // its block.
    if (only.operator_code == kOpNone && !only.not_flag && !only.exists_flag && only.node->GetOptions().empty())
      return std::move(only.node);
  }
  return block;
}

bool IsProductCode(uint8_t code) { return code == kOpMultiply || code == kOpDivide || code == kOpModulo; }

// "a + b * c mod d" splits into the runs a and b * c mod d, and becomes "a + mod(b * c, d)".
// Without a remainder the block is left untouched.
bool RewriteModuloItems(TExprBlock& block) {
  bool any = false;
  for (int32_t i = 0; i < block.GetCount(); ++i) any = any || block.GetItem(i).operator_code == kOpModulo;
  if (!any) return false;
  std::vector<md_expr::TExprItem> old;
  // The nodes are moved out first, so that clearing the block does not free them and it can be
  // refilled run by run.
  for (int32_t i = 0; i < block.GetCount(); ++i) old.push_back(std::move(block.GetItem(i)));
  block.ClearChildren();
  size_t i = 0;
  while (i < old.size()) {
    size_t end = i + 1;
    while (end < old.size() && IsProductCode(old[end].operator_code)) ++end;
    // The run's first operand keeps the operator that joins it to what stands before.
    md_expr::TExprItem& lead = old[i];
    std::unique_ptr<TExprBlock> run = BlockOf(block);
    // The lead goes in bare; its operator and flags are put on the finished run below, so they
    // apply to the whole run.
    run->AddItem(std::move(lead.node), {}, kOpNone, false, false);
    for (size_t k = i + 1; k < end; ++k) {
      md_expr::TExprItem& item = old[k];
      if (item.operator_code != kOpModulo) {
        run->AddItem(std::move(item.node), item.operator_text, item.operator_code, item.not_flag, item.exists_flag);
        continue;
      }
      auto call = expr_tree::CreateFrom<md_expr::TExprFunc>(block);
      call->SetName("mod");
      std::unique_ptr<TExprBlock> divisor = BlockOf(block);
      divisor->AddItem(std::move(item.node), {}, kOpNone, item.not_flag, item.exists_flag);
      // Everything gathered so far becomes the first argument, and the call then opens a new run.
      // So "a mod b mod c" gives mod(mod(a, b), c), and "a mod b * c" gives mod(a, b) * c.
      call->AddChild(std::move(run));
      call->AddChild(std::move(divisor));
      run = BlockOf(block);
      run->AddItem(std::move(call), {}, kOpNone, false, false);
    }
    block.AddItem(Collapsed(std::move(run)), lead.operator_text, lead.operator_code, lead.not_flag,
                  lead.exists_flag);
    i = end;
  }
  return true;
}

bool RenameAllCalls(TMDUniverse& universe, TExprNode& node) {
  bool changed = false;
  for (int32_t i = 0; i < node.GetCount(); ++i) {
    // The call stands before "|| changed" so that an earlier change cannot short-circuit it and
    // leave later calls unrenamed.
    changed = ApplyCatalogue(universe, node, i, false) || changed;
    changed = RenameAllCalls(universe, *node.GetChild(i)) || changed;
  }
  return changed;
}

}  // namespace

// Children come first, so inner blocks are finished before their nodes are moved into new ones. A
// call's own item list is left alone; only what lies inside its arguments is rewritten.
bool ModuloAsCalls(TExprNode& node) {
  bool changed = false;
  for (int32_t i = 0; i < node.GetCount(); ++i) {
    if (TExprNode* child = node.GetChild(i)) changed = ModuloAsCalls(*child) || changed;
  }
  auto* block = dynamic_cast<TExprBlock*>(&node);
  if (block != nullptr && AsCall(&node) == nullptr) changed = RewriteModuloItems(*block) || changed;
  return changed;
}

void ExpandExpr(TMDUniverse& universe, std::string_view text, std::string& caption,
                bool pass_flag, bool apply_catalogue, std::string& expanded) {
  ExpandOnce(universe, text, caption, pass_flag, apply_catalogue, expanded, 0);
}

// text is assigned only after the walk, so it keeps its old value when the names run out. It also
// stays as it is when parsing leaves no root.
void ReplaceDeepAggregates(TMDUniverse& universe, std::string& text, bool apply_catalogue,
                           bool clear_kept_names, bool prompts_as_aggregates, bool clear_options,
                           int32_t depth, const std::vector<std::string>& names) {
  md_expr::TExprParser parser;
  parser.Parse(text);
  if (parser.Root() == nullptr) return;
  TDeepReplacement{universe,      apply_catalogue, clear_kept_names, prompts_as_aggregates,
                   clear_options, depth,           names}
      .Walk(*parser.Root(), 0);
  text = parser.Root()->GetText();
}

// A call that already bears its script name still counts as changed here, so the result may be the
// reprinted tree even though no name differs.
void ReplaceFunctionNames(TMDUniverse& universe, std::string_view text, std::string& result) {
  md_expr::TExprParser parser;
  parser.Parse(text);
  const bool changed = parser.Root() != nullptr && RenameAllCalls(universe, *parser.Root());
  result = changed ? parser.Root()->GetText() : std::string(text);
}

void ReplaceTerms(TMDUniverse& universe, std::string& text, bool with_constants,
                  bool apply_catalogue, bool replace_calls, const std::vector<std::string>& names) {
  md_expr::TExprParser parser;
  parser.Parse(text);
  if (parser.Root() == nullptr) return;
  TTermReplacement{universe, with_constants, apply_catalogue, replace_calls, names}.Walk(
      *parser.Root());
  text = parser.Root()->GetText();
}

}  // namespace qel
