// Shared pieces of the analysis of member expressions, and the rewriting of a member's
// expression over the SQL names of the members that stand for its terms; see
// member_analysis.h and query_member.h.
#include "multidim/query/member_analysis.h"

#include <vector>

#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_nodes.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/expression_options.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/query/query_def.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sql_name.h"

namespace qel {

using md_expr::TExprConst;
using md_expr::TExprFunc;
using md_expr::TExprNode;

TMDUniverse& MemberUniverse(TMDQueryDef& query) {
  if (query.Universe() == nullptr) throw Exception("Query has no universe");
  return *query.Universe();
}

// The nodes belong to the returned parser, so a caller must keep it alive for as long as it uses a
// node taken from its tree.
std::unique_ptr<TMDExprParser> ParseMemberExpression(TMDUniverse& universe, const std::string& text,
                                                     bool check_names) {
  auto parser = std::make_unique<TMDExprParser>(universe, "");
  parser->CheckNames = check_names;
  parser->Parse(text);
  return parser;
}

// The pointer returned is borrowed from the parser's tree and must not outlive the parser.
const TExprNode* OnlyItem(const TMDExprParser& parser) {
  const auto* root = parser.Root();
  if (root == nullptr || root->GetCount() != 1) return nullptr;
  const md_expr::TExprItem& item = root->GetItem(0);
  if (item.operator_code != expr_tree::kOpNone || !item.operator_text.empty() || item.not_flag || item.exists_flag)
    return nullptr;
  return item.node.get();
}

std::string ConstantSqlText(const TExprConst& constant) {
  if (constant.Kind() != expr_tree::kConstString) return constant.GetText();
  const std::string value = constant.GetValue().AsString();
  std::string text = "'";
  // Each inner quote is written twice so that it does not end the literal: O'Brien becomes
  // 'O''Brien', and an empty text becomes two quotes.
  for (const char c : value) {
    text += c;
    if (c == '\'') text += c;
  }
  return text + "'";
}

// The index must not be negative, as just its upper bound is tested here. An argument with exactly
// one child is looked through to that child; otherwise the argument itself has to be the constant,
// so a sum of two terms gives null.
const TExprConst* ConstantArgument(const TExprFunc& call, int32_t index) {
  if (index >= call.GetCount()) return nullptr;
  const TExprNode* argument = call.GetChild(index);
  if (argument->GetCount() != 1) return dynamic_cast<const TExprConst*>(argument);
  return dynamic_cast<const TExprConst*>(argument->GetChild(0));
}

std::string ArgumentSqlText(const TExprFunc& call, int32_t index) {
  if (index >= call.GetCount()) return {};
  if (const TExprConst* constant = ConstantArgument(call, index)) return ConstantSqlText(*constant);
  return TrimText(call.GetChild(index)->GetText());
}

// The size is written for texts alone. For the other kinds it keeps what the caller put there, so
// the caller must initialize it.
uint8_t LiteralDataType(const TExprConst& constant, int32_t& size) {
  switch (constant.Kind()) {
    case expr_tree::kConstString:
      size = 1024;
      return 1;
    case expr_tree::kConstFloat:
      return 6;
    case expr_tree::kConstInteger:
      return 3;
    case expr_tree::kConstBoolean:
      return 5;
    case 4:
      return 32;
    case 5:
      return 11;
    default:
      return 0;
  }
}

void ReadLiteralCall(TMDQueryMember& member, const TExprFunc& call, bool argument_required) {
  // A call without arguments gets past this test when no argument is required; ArgumentSqlText
  // then returns "" and the inner expression ends up empty.
  if ((argument_required || call.GetCount() > 0) && ConstantArgument(call, 0) == nullptr) {
    throw Exception("Literal() function must have a constant parameter");
  }
  member.InnerExpression = ArgumentSqlText(call, 0);
  member.IsConstant = 1;
  member.Aggregation = kAggNone;
  member.IsPrompt = IsCallOf(&call, "prompt") ? 1 : 0;
  // A plain literal leaves type, size and caption untouched here; what follows is for prompts.
  if (member.IsPrompt == 0) return;
  TExprInfo info;
  GetExprInfo(MemberUniverse(member.GetQueryDef()), member.Expression, info);
  member.DataSize = info.Size;
  member.DataType = info.DataType;
  member.DisplayName = info.Caption;
}

std::string MemberFieldText(TMDQueryMember& member, TMDOAttribute& attribute) {
  // The outrigger text may hold "${name}" references, which must be expanded before the text is
  // used as SQL.
  if (IsNonGroupableType(attribute.GetDataType())) return member.OutriggerFieldText(attribute);
  return attribute.GetFieldName();
}

namespace {

// The text inside the first pair of parentheses at depth 0, trimmed; the text itself
// when it has none.
std::string InsideFirstParentheses(const std::string& text) {
  const size_t open = text.find('(');
  if (open == std::string::npos) return text;
  int32_t depth = 0;
  // The scan starts on the opening parenthesis itself, so depth is 1 after the first step and
  // returns to 0 at its partner: "f((a) + b) * 2" gives "(a) + b". Parentheses inside quoted text
  // are counted too.
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return TrimText(text.substr(open + 1, i - open - 1));
  }
  // The first parenthesis is not closed, so everything after it is taken.
  return TrimText(text.substr(open + 1));
}

}  // namespace

std::string TMDQueryMember::SqlNamesExpression(const std::string& text) {
  TMDQueryDef& query = GetQueryDef();
  TMDUniverse& universe = MemberUniverse(query);
  // A running member's text is a call around the real expression, so its inside is what gets
  // rewritten.
  std::string result = RunningKind != 0 ? InsideFirstParentheses(text) : text;
  std::vector<std::string> terms;
  ListExprTerms(universe, result, terms, true, true, false);
  // An expression without terms has nothing to rewrite, so the member stands for itself by name.
  // NeedsSubstitution is left as it was on this path.
  if (terms.empty()) return Name;
  // The terms are listed again with another flag, and this second list is the one the replacements
  // are matched to.
  ListExprTerms(universe, result, terms, true, false, false);
  std::vector<std::string> names;
  for (const std::string& term : terms) {
    const std::string sql_name = TranslateToSqlName(query.GetSession(), term);
    // A term that is neither this member nor one of its sub-members stays "null", so the rewritten
    // expression still has an operand in that place.
    std::string replacement = "null";
    if (SameName(sql_name, Name)) {
      replacement = Name;
    } else {
      for (int32_t i = 0; i < SubMembers.Count(); ++i) {
        const auto& sub = static_cast<const TMDQueryMember&>(SubMembers.GetItem(i));
        if (SameName(sub.Name, sql_name)) {
          replacement = sub.Name;
          break;
        }
      }
    }
    // One name is pushed per term, in list order, because ReplaceTerms receives the names without
    // the terms they belong to.
    names.push_back(replacement);
  }
  ReplaceTerms(universe, result, false, false, true, names);
  NeedsSubstitution = 1;
  return StripOptions(result);
}

}  // namespace qel
