/*
 * Parses expression texts and works out, against a universe, what kind of expression each is, its
 * result type and size, and which aggregate and prompt calls it holds. GetExprInfo is the centre:
 * it strips options, takes the kind from a walk of the tree, then follows that kind to an
 * attribute's own description, to a prompt's arguments or to a type inferred from the text.
 * Measures without a declared type and aggregate expressions are expanded before their type is
 * inferred. Nothing is kept here between calls; results go out as return values or through
 * reference parameters.
 */
#include "multidim/model/expr_analysis.h"

#include <algorithm>
#include <array>
#include <string>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "foundation/field_type.h"
#include "multidim/expressions/md_expr.h"
#include "multidim/model/expr_nodes.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/expression_options.h"
#include "multidim/model/model_text.h"
#include "multidim/model/universe.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

using md_expr::TExprConst;
using md_expr::TExprFunc;
using md_expr::TExprNode;
using md_expr::TExprVar;

// The long date format of the platform's default locale: text columns of dates are as
// wide as it.
constexpr std::string_view kLongDateFormat = "dddd, mmmm d, yyyy";

std::string CallNameBeforeParenthesis(std::string_view text) {
  const size_t open = text.find('(');
  return LowerName(TrimText(open == std::string_view::npos ? std::string_view{} : text.substr(0, open)));
}

// The value of a call's argument: a lone constant's value, else the argument's text.
Variant ArgumentValue(const TExprFunc& call, int32_t index) {
  if (index >= call.GetCount()) return Variant();
  const TExprNode* argument = call.GetChild(index);
  if (argument->GetCount() == 1) {
    if (auto* constant = dynamic_cast<const TExprConst*>(argument->GetChild(0))) return constant->GetValue();
  }
  return Variant(TrimText(argument->GetText()));
}

void ParsePlain(md_expr::TExprParser& parser, std::string_view text) { parser.Parse(text); }

// Whether the text is one name alone, no call nor operator around it.
bool IsPlainName(std::string_view text) {
  md_expr::TExprParser parser;
  ParsePlain(parser, text);
  const TExprNode* root = parser.Root();
  if (root == nullptr || root->GetCount() != 1) return false;
  const md_expr::TExprItem& item = static_cast<const md_expr::TExprBlock*>(root)->GetItem(0);
  return item.operator_code == expr_tree::kOpNone && !item.not_flag && !item.exists_flag &&
         dynamic_cast<const TExprVar*>(item.node.get()) != nullptr;
}

// ---- kinds ----

uint8_t OwnKind(TMDUniverse& universe, const TExprNode& node) {
  if (dynamic_cast<const TExprConst*>(&node) != nullptr) return kExprConstant;
  if (auto* variable = dynamic_cast<const TExprVar*>(&node)) {
    const std::string name = variable->GetName();
    // Measures are tried before objects, so a name that is both counts as a measure. A name that
    // is neither is taken for an attribute without being looked up.
    if (!universe.FindMeasureName(name).empty()) return kExprMeasure;
    const std::vector<std::string>& objects = universe.GetObjectNames();
    const bool is_object = std::any_of(objects.begin(), objects.end(),
                                       [&](const std::string& alias) { return SameName(alias, name); });
    return is_object ? kExprObject : kExprAttribute;
  }
  if (dynamic_cast<const md_expr::TMDQSubSelectBlock*>(&node) != nullptr) return kExprSubSelect;
  if (const TExprFunc* call = AsCall(&node)) {
    const std::string name = LowerName(call->GetName());
    if (name == "prompt") return kExprPrompt;
    // Has to come before the aggregate test, whose names include "collection" too.
    if (name == "collection") return kExprSubSelect;
    if (IsAggregateName(name)) return kExprMeasure;
  }
  return kExprUnknown;
}

uint8_t NodeKind(TMDUniverse& universe, const TExprNode& node) {
  uint8_t kind = OwnKind(universe, node);
  // What lies inside these is not looked at: "sum(a.x)" is a measure whatever it sums.
  if (kind == kExprMeasure || kind == kExprPrompt || kind == 5 || kind == kExprSubSelect) return kind;
  for (int32_t i = 0; i < node.GetCount(); ++i) {
    const uint8_t child = NodeKind(universe, *node.GetChild(i));
    // Children are folded from left to right. An unknown or constant start takes the child's kind,
    // so "1 + a.x" ends as kExprAttribute, while "a.x + 1" meets the constant second and becomes
    // kExprAttributeExpr. "sum(a.x) + 1" becomes kExprAggregateExpr, but "sum(a.x) + a.y"
    // kExprAttributeExpr, because an attribute on either side is tested first.
    if (kind == kExprUnknown || kind == kExprConstant) {
      kind = child;
    } else if (kind == kExprAttribute || child == kExprAttribute) {
      kind = kExprAttributeExpr;
    } else if (kind == kExprMeasure || kind == kExprPrompt || kind == kExprAggregateExpr) {
      kind = kExprAggregateExpr;
    }
  }
  return kind;
}

// ---- types ----

int32_t TextWidth(uint8_t type) {
  // The high bit of the code is ignored. These are the widths CombineSizes uses once text is
  // involved; the long date format gives 18.
  switch (type & 0x7F) {
    case 2:
    case 3:
      return 11;
    case 5:
      return 5;
    case 6:
    case 8:
      return 20;
    case 9:
    case 11:
      return static_cast<int32_t>(kLongDateFormat.size());
    default:
      return 250;
  }
}

uint8_t ConstantType(const TExprConst& constant) {
  switch (constant.Kind()) {
    case expr_tree::kConstString:
      return 1;
    case expr_tree::kConstFloat:
      return 6;
    case expr_tree::kConstInteger:
      return 3;
    case expr_tree::kConstBoolean:
      return 5;
    case 5:
      return 11;
    default:
      return 0;
  }
}

void WalkType(TMDUniverse& universe, const TExprNode& node, uint8_t& type, int32_t& size);

// The type and size of one operand; size comes in as the accumulated one.
void OperandType(TMDUniverse& universe, const TExprNode& node, uint8_t& type, int32_t& size) {
  // Only the type is reset here: an unknown function leaves type 0 and the accumulated size as it
  // came in.
  type = 0;
  if (const TExprFunc* call = AsCall(&node)) {
    const std::string name = LowerName(call->GetName());
    if (name == "prompt") {
      TExprInfo info;
      ReadPromptInfo(call->GetText(), info);
      type = info.DataType;
      size = info.Size;
    } else if (name == "if") {
      uint8_t then_type = 0, else_type = 0;
      int32_t then_size = 0, else_size = 0;
      // Argument 0 is the condition and has no say in the type. A branch of type 0 gives way to
      // the other; types 3 and 6 combine to 6, and the larger size is kept.
      if (call->GetCount() > 1) WalkType(universe, *call->GetChild(1), then_type, then_size);
      if (call->GetCount() > 2) WalkType(universe, *call->GetChild(2), else_type, else_size);
      size = std::max(then_size, else_size);
      type = then_type == 0 ? else_type : (else_type == 0 ? then_type : CombineTypes(then_type, else_type));
    } else {
      TMDFunctionList& functions = universe.GetFunctions();
      const TMDFunction* function = functions.FindFunction(call->GetName(), false);
      if (function == nullptr) function = functions.FindByScriptName(call->GetName(), false);
      if (function == nullptr) return;
      type = function->ResultType;
      size = function->ResultSize;
      // Counts are integers and averages fractions whatever they count or average.
      if ((function->Kind == 0 || function->ResultType == 0) && name != "count" && name != "countd" &&
          name != "avg") {
        // Here the arguments decide: WalkType resets the declared type and size, then mixes those
        // of the arguments.
        WalkType(universe, node, type, size);
      }
    }
  } else if (auto* constant = dynamic_cast<const TExprConst*>(&node)) {
    type = ConstantType(*constant);
    size = static_cast<int32_t>(constant->GetText().size());
  } else if (auto* variable = dynamic_cast<const TExprVar*>(&node)) {
    TMDOAttribute* attribute = universe.FindAttribute(variable->GetName(), false);
    type = attribute == nullptr ? 0 : attribute->GetDataType();
    size = attribute == nullptr ? 0 : attribute->GetDataSize();
  } else if (dynamic_cast<const md_expr::TExprBlock*>(&node) != nullptr) {
    WalkType(universe, node, type, size);
  }
}

// Walks the node's children in order, mixing their types into one.
void WalkType(TMDUniverse& universe, const TExprNode& node, uint8_t& type, int32_t& size) {
  type = 0;
  size = 0;
  for (int32_t i = 0; i < node.GetCount(); ++i) {
    uint8_t child_type = 0;
    int32_t child_size = size;
    OperandType(universe, *node.GetChild(i), child_type, child_size);
    if (type != 0) {
      // Operands are taken as they are until one has a type; each later one is combined with the
      // result so far. An integer of size 4 followed by a float of size 8 gives type 6 and size
      // 12.
      const uint8_t combined = CombineTypes(type, child_type);
      child_size = CombineSizes(type, size, combined, child_size);
      child_type = combined;
    }
    type = child_type;
    size = child_size;
  }
}

// ---- listing ----

void WalkAggregates(const TExprNode& node, const std::string& suffix, int32_t level, bool include_prompts,
                    int32_t depth, std::vector<std::string>& list) {
  for (int32_t i = 0; i < node.GetCount(); ++i) {
    const TExprNode& child = *node.GetChild(i);
    // Suffixes add up on the way down, so a call is listed with those of the nodes around it, then
    // its own.
    const std::string child_suffix = suffix + TableSuffixOf(child);
    int32_t next_level = level;
    if (IsCallOf(&child, "prompt")) {
      // The walk still goes on into the prompt's arguments, at the same level.
      if (include_prompts) list.push_back(child.GetText() + child_suffix);
    } else if (IsAggregateNode(&child)) {
      // level counts the aggregates passed through so far. For "sum(avg(a.x))" depth 0 lists the
      // whole call and goes no further, so prompts inside it are not listed either; depth 1 passes
      // through sum and lists "avg(a.x)".
      if (level >= depth) {
        list.push_back(child.GetText() + child_suffix);
        continue;
      }
      next_level = level + 1;
    }
    WalkAggregates(child, child_suffix, next_level, include_prompts, depth, list);
  }
}

// A measure's own description, or an aggregate call's from its expansion.
void MeasureInfo(TMDUniverse& universe, const std::string& text, TExprInfo& info) {
  std::string caption;
  std::string expanded;
  if (TMDOAttribute* measure = universe.FindMeasure(TrimText(text))) {
    info.Caption = measure->Caption;
    info.DataHint = measure->DataHint;
    info.DisplayFormat = measure->DisplayFormat;
    info.HasOrdering = measure->Ordering.empty() ? 0 : 1;
    // A declared type wins and saves the expansion; a measure without one is typed from its
    // expanded text.
    if (measure->GetDataType() != 0) {
      info.DataType = measure->GetDataType();
      info.Size = measure->GetDataSize();
      return;
    }
    ExpandExpr(universe, text, caption, false, false, expanded);
    InferType(universe, expanded, info.DataType, info.Size);
    return;
  }
  ExpandExpr(universe, text, caption, false, false, expanded);
  InferType(universe, expanded, info.DataType, info.Size);
  info.Caption = caption;
}

}  // namespace

// Compares exactly, so callers must pass the name in lower case.
bool IsAggregateName(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "sum", "min", "max", "avg", "rank", "drank", "rsum", "drsum", "count", "countd",
      "collection", "list", "union", "none"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Only the text before the first parenthesis is judged: "sum(a.x) + 1" answers true, "1 +
// sum(a.x)" false. The next two work the same way.
bool IsAggregateCall(std::string_view text) { return IsAggregateName(CallNameBeforeParenthesis(text)); }
bool IsPromptCall(std::string_view text) { return CallNameBeforeParenthesis(text) == "prompt"; }
bool IsLiteralCall(std::string_view text) { return CallNameBeforeParenthesis(text) == "literal"; }

uint8_t GetExprKind(TMDUniverse& universe, std::string_view text) {
  md_expr::TExprParser parser;
  ParsePlain(parser, text);
  return parser.Root() == nullptr ? uint8_t{kExprUnknown} : NodeKind(universe, *parser.Root());
}

void GetExprInfo(TMDUniverse& universe, std::string_view text, TExprInfo& info) {
  info = TExprInfo();
  const std::string plain = StripOptions(text);
  info.Kind = GetExprKind(universe, plain);
  switch (info.Kind) {
    case kExprAttribute: {
      // A function of one attribute ("upper(customers.name)", "mod(customers.id, 2)") or
      // arithmetic on it takes the attribute's kind, but is an expression over it, computed
      // as written; only a name alone is looked up as an attribute.
      if (universe.FindAttribute(TrimText(plain), false) == nullptr && !IsPlainName(plain)) {
        info.Kind = kExprAttributeExpr;
        InferType(universe, plain, info.DataType, info.Size);
        break;
      }
      TMDOAttribute* attribute = universe.FindAttribute(TrimText(plain), true);
      std::string caption = attribute->Caption;
      // For an attribute in a level role the level's caption wins, unless it is empty.
      if (attribute->HasLevelRole() && !attribute->GetLevel().Caption.empty()) {
        caption = attribute->GetLevel().Caption;
      }
      info.Caption = caption;
      info.DataType = attribute->GetDataType();
      info.Size = attribute->GetDataSize();
      info.DataHint = attribute->DataHint;
      info.DisplayFormat = attribute->DisplayFormat;
      info.HasOrdering = attribute->Ordering.empty() ? 0 : 1;
      break;
    }
    case kExprMeasure:
      MeasureInfo(universe, plain, info);
      break;
    case kExprConstant:
      InferType(universe, plain, info.DataType, info.Size);
      break;
    case kExprAggregateExpr: {
      std::string caption;
      std::string expanded;
      ExpandExpr(universe, plain, caption, false, false, expanded);
      InferType(universe, expanded, info.DataType, info.Size);
      break;
    }
    case kExprPrompt:
      ReadPromptInfo(plain, info);
      break;
    case kExprObject:
      info.DataType = FieldTypeCode(TFieldType::kReference);
      break;
    // A sub-select or an unknown expression ends with its kind alone; the other fields stay as
    // reset at the start.
    default:
      break;
  }
}

void InferType(TMDUniverse& universe, std::string_view text, uint8_t& data_type, int32_t& size) {
  md_expr::TExprParser parser;
  ParsePlain(parser, text);
  data_type = 0;
  size = 0;
  // CombineTypes can throw from inside the walk, for example on an integer with a boolean, and the
  // exception passes through to the caller.
  if (parser.Root() != nullptr) WalkType(universe, *parser.Root(), data_type, size);
}

void ReadPromptInfo(std::string_view text, TExprInfo& info) {
  info.Kind = kExprPrompt;
  // These stay when the text holds no prompt call: type integer, size 0.
  info.DataType = FieldTypeCode(TFieldType::kInteger);
  info.Size = 0;
  md_expr::TExprParser parser;
  ParsePlain(parser, text);
  std::vector<const TExprNode*> pending;
  if (parser.Root() != nullptr) pending.push_back(parser.Root());
  // Depth first, in order; a prompt call is not walked into.
  while (!pending.empty()) {
    const TExprNode* node = pending.back();
    pending.pop_back();
    if (const TExprFunc* call = AsCall(node); call != nullptr && LowerName(call->GetName()) == "prompt") {
      info.Caption = VarToText(ArgumentValue(*call, 0));
      info.Size = VarToInteger(ArgumentValue(*call, 1));
      info.DataType = FieldTypeOfName("ft" + VarToText(ArgumentValue(*call, 2)));
      info.PromptExtra = VarToText(ArgumentValue(*call, 3));
      // The search goes on, so with several prompts the last one read gives the description.
      continue;
    }
    // Pushed in reverse, so that the first child is popped first.
    for (int32_t i = node->GetCount() - 1; i >= 0; --i) pending.push_back(node->GetChild(i));
  }
}

uint8_t CombineTypes(uint8_t a, uint8_t b) {
  // 8 counts as 6 from here on, so the rules below need not name it.
  if (a == 8) a = 6;
  if (b == 8) b = 6;
  auto pair = [&](uint8_t x, uint8_t y) { return (a == x && b == y) || (a == y && b == x); };
  // The order of the tests matters: 11 with 1 gives 6 and must be caught before text (1) takes the
  // pair, and 11 with 3 stays 11 only because it comes before the general rule for 11.
  if (pair(11, 1)) return 6;
  if (a == 1 || b == 1) return 1;
  if (a == 6 || b == 6) return 6;
  if (pair(11, 3)) return 11;
  if (a == 11 || b == 11) return 6;
  if (pair(9, 3)) return 9;
  // Two operands of type 9 give an integer, while 9 with 3 was kept as 9 above. What is left, such
  // as 5 with 3, cannot be mixed and throws.
  if (a == 9 || b == 9 || (a == 3 && b == 3)) return 3;
  throw Exception(Ansi("Tipos incompatíveis"));
}

int32_t CombineSizes(uint8_t a, int32_t size_a, uint8_t b, int32_t size_b) {
  // Sizes add up unless text is involved; then the sizes passed in are ignored for fixed widths:
  // integer with text gives 11 + 250 = 261.
  if (a != 1 && b != 1) return size_a + size_b;
  return TextWidth(a) + TextWidth(b);
}

// The text must be one aggregate call and nothing else: "sum(a.x * (1 + a.y))" gives "a.x * (1 +
// a.y)", while "sum(a.x) / 2" throws because something follows the matching parenthesis.
std::string InnerOfAggregate(std::string_view text) {
  auto complex = [&] {
    return Exception(Ansi("Não é possível achar o menor nível de ") + std::string(text) +
                     Ansi(" pois é uma expressão complexa"));
  };
  const size_t open = text.find('(');
  if (open == std::string_view::npos || !IsAggregateName(LowerName(TrimText(text.substr(0, open))))) {
    throw complex();
  }
  int32_t nesting = 0;
  size_t close = std::string_view::npos;
  for (size_t i = open; i < text.size() && close == std::string_view::npos; ++i) {
    if (text[i] == '(') ++nesting;
    if (text[i] == ')' && --nesting == 0) close = i;
  }
  if (close == std::string_view::npos || !TrimText(text.substr(close + 1)).empty()) throw complex();
  return TrimText(text.substr(open + 1, close - open - 1));
}

void ListAggregateCalls(std::string_view text, std::vector<std::string>& list, bool include_prompts,
                        int32_t depth) {
  list.clear();
  md_expr::TExprParser parser;
  ParsePlain(parser, text);
  if (parser.Root() == nullptr) return;
  // The walk adds only the children's suffixes, so the root's own has to be handed in as the
  // start.
  WalkAggregates(*parser.Root(), TableSuffixOf(*parser.Root()), 0, include_prompts, depth, list);
}

}  // namespace qel
