/*
 * Checks the MDQ and OData expression parsers through the trees they build and the errors they
 * raise. A typical test parses a text with its own local parser, walks from the root block to the
 * child nodes, and compares their texts, values or class names. Failures go through ErrorOf, which
 * turns a thrown error into text, so success and refusal can both be checked as strings. Two
 * parameterised suites feed the same case to several parsers, so a limit or a client-text rule has
 * to hold in each of them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/expressions/md_expr.h"
#include "multidim/expressions/odata_parser.h"
#include "tree_dump.h"

namespace qel::expr_test {
namespace {

using namespace md_expr;

// Returns "" when the action throws nothing, so comparing with "" means "parsed without error".
// The message is converted from ANSI because the expected texts in these tests are UTF-8 and
// several have accents. Only Exception is caught; another exception type escapes and fails the
// test.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return AnsiToUtf8(e.Message());
  }
  return "";
}

// Every item's precedence rank is fixed by its operator code.
TEST(MdqItems, PrecedenceRanks) {
  TExprParser parser;
  parser.Parse("a * b / c \\ d and e + f - g or h = i");
  const TExprBlock& root = *parser.Root();
  const std::vector<int> ranks = {127, 0, 0, 0, 0, 1, 1, 1, 2};
  // Stops the test on a different count, because the loop below indexes ranks by the block's item
  // number.
  ASSERT_EQ(root.GetCount(), static_cast<int32_t>(ranks.size()));
  for (int32_t i = 0; i < root.GetCount(); ++i) EXPECT_EQ(root.GetItem(i).precedence, ranks[i]) << i;
}

TEST(MdqNodes, SourceTextsAsWritten) {
  TExprParser parser;
  // The uneven spacing is deliberate: source texts drop the blanks around a node but keep those
  // inside it, so "a+ b" comes back unchanged.
  parser.Parse("  f( a+ b, 'x' ) {o}  + c  ");
  const auto* func = dynamic_cast<TExprFunc*>(parser.Root()->GetChild(0));
  ASSERT_NE(func, nullptr);
  // A call's source text runs to the end of its options, while ArgumentText is only what stands
  // between the parentheses, and GetOptions gives the option without its braces.
  EXPECT_EQ(func->GetSourceText(), "f( a+ b, 'x' ) {o}");
  EXPECT_EQ(func->ArgumentText(), "a+ b, 'x'");
  EXPECT_EQ(func->GetArgument(1)->GetSourceText(), "'x'");
  EXPECT_EQ(func->GetOptions(), std::vector<std::string>{"o"});
}

TEST(MdqNodes, ConstantValues) {
  TExprParser parser;
  parser.Parse("'x' + 2.5 + 7 + true + null + ['a', 'b']");
  const TExprBlock& root = *parser.Root();
  EXPECT_EQ(root.GetChild(0)->GetValue().AsString(), "x");
  EXPECT_DOUBLE_EQ(root.GetChild(1)->GetValue().AsDouble(), 2.5);
  EXPECT_EQ(root.GetChild(2)->GetValue().AsInt64(), 7);
  EXPECT_TRUE(root.GetChild(3)->GetValue().AsBool());
  EXPECT_TRUE(root.GetChild(4)->GetValue().IsNull());
  // A bracketed list is one constant node whose members are reached through GetSet, not through
  // GetValue as with the scalars above.
  const auto* set = dynamic_cast<TExprConst*>(root.GetChild(5));
  ASSERT_NE(set, nullptr);
  ASSERT_NE(set->GetSet(), nullptr);
  EXPECT_TRUE(set->GetSet()->IsQuoted());
  EXPECT_TRUE(set->GetSet()->Contains("b"));
  // Members are matched with case: the set holds "b", so "B" is not in it.
  EXPECT_FALSE(set->GetSet()->Contains("B"));
  EXPECT_EQ(set->GetSet()->GetCount(), 2);
}

TEST(MdqNodes, ErrorsOfTheAccessors) {
  TExprParser parser;
  parser.Parse("f(x)");
  EXPECT_EQ(ErrorOf([&] { parser.Root()->GetItem(3); }), "List index out of bounds (3)");
  // The root is a block even when it holds a single call, and a block has no value to read.
  EXPECT_EQ(ErrorOf([&] { parser.Root()->GetValue(); }), "Can´t read node´s value");

  TCondParser condition;
  condition.Parse("f(x) and a = 1");
  // The condition parser wraps each side of the "and" in a comparison, including the bare call
  // f(x). That one has no operator, so asking for its operator text raises an error that quotes
  // the expression.
  const auto* lone = dynamic_cast<TCompExpr*>(condition.Root()->GetChild(0));
  const auto* pair = dynamic_cast<TCompExpr*>(condition.Root()->GetChild(1));
  ASSERT_NE(lone, nullptr);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(ErrorOf([&] { lone->GetOperatorText(); }), "Operador não definido para a expressão f(x)");
  EXPECT_EQ(pair->GetOperatorText(), "=");
  EXPECT_EQ(pair->GetLeft()->GetText(), "a");
  EXPECT_EQ(pair->GetRight()->GetText(), "1");
}

// A node refused by the node event is freed and the parse fails with its error; the
// parser stays usable.
TEST(MdqParser, RefusedNodeEndsTheParse) {
  TExprParser parser;
  std::vector<std::string> seen;
  // The handler stays installed for both parses. It records the class before it may throw, so the
  // refused node is counted in seen too.
  parser.SetOnNode([&](TCustomExprParser&, TExprNode& node) {
    seen.push_back(node.ClassName());
    if (node.GetName() == "bad") throw Exception("refused");
  });
  EXPECT_EQ(ErrorOf([&] { parser.Parse("f(a, bad) + 1"); }), "refused");
  EXPECT_EQ(parser.Root(), nullptr);
  // The two entries are a and bad. Arguments are reported before the call that holds them, so the
  // refusal comes before f is ever reported.
  EXPECT_EQ(seen, (std::vector<std::string>{"TExprVar", "TExprVar"}));
  seen.clear();
  parser.Parse("f(a) + 1");
  // Inner nodes come first, in the order a, f(a), 1. The block around them is not reported.
  EXPECT_EQ(seen, (std::vector<std::string>{"TExprVar", "TExprFunc", "TExprConst"}));
  EXPECT_EQ(parser.Root()->GetText(), "f(a) + 1");
}

TEST(MdqParser, StatementParts) {
  TMDQParser parser;
  parser.Parse("select a, collection(b) as c where d = 1");
  TMDQRootBlock* root = parser.GetRoot();
  ASSERT_NE(root->SelectBlock(), nullptr);
  ASSERT_NE(root->WhereBlock(), nullptr);
  EXPECT_EQ(root->SerializeBlock(), nullptr);
  EXPECT_EQ(root->DeleteBlock(), nullptr);
  // The member's expression text leaves out "as c"; the alias is read separately.
  EXPECT_EQ(root->SelectBlock()->GetMember(1)->ExpressionText(), "collection(b)");
  EXPECT_EQ(root->SelectBlock()->GetMember(1)->Alias(), "c");
  // The collection(...) call makes the member a sub-select block, which is still reached through
  // the same GetMember.
  EXPECT_NE(dynamic_cast<TMDQSubSelectBlock*>(root->SelectBlock()->GetMember(1)), nullptr);

  // A second parse replaces the statement, so the root is fetched again here instead of using the
  // pointer taken before.
  parser.Parse("delete x");
  EXPECT_EQ(parser.GetRoot()->SelectBlock(), nullptr);
  EXPECT_EQ(parser.GetRoot()->DeleteBlock()->GetChild(0)->GetName(), "x");
  // Without a where clause the where block is still there and merely empty, unlike the select
  // block, which is null when absent.
  EXPECT_EQ(parser.GetRoot()->WhereBlock()->GetCount(), 0);
}

TEST(MdqTree, ChildrenChangedInPlace) {
  TExprParser parser;
  parser.Parse("a + b + c");
  TExprBlock& root = *parser.Root();
  // Removing b takes its operator along and leaves "a + c".
  root.DeleteChild(1);
  root.SetChild(0, CreateFrom<TExprVar>(*root.GetChild(0)));
  root.GetChild(0)->SetName("z");
  // The added child is a copy of z and comes without an operator. Renaming it to w leaves the
  // first child alone, and since nothing separates it from c the text ends in "cw".
  root.AddChild(expr_tree::CreateFrom<TExprVar>(*root.GetChild(0)));
  root.GetChild(2)->SetName("w");
  EXPECT_EQ(root.GetText(), "z + cw");
  root.ClearChildren();
  EXPECT_EQ(root.GetText(), "");
}

struct LimitCase {
  const char* name;
  std::string text;
  std::string error;
};

// Keeps failure output to the case name; the default printing could dump a text of two megabytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class MdqLimits : public testing::TestWithParam<LimitCase> {};

// Deep nesting and huge texts end in a parse error of their own, in every parser.
TEST_P(MdqLimits, RefusedWithAClearError) {
  const LimitCase& c = GetParam();
  TExprParser expression;
  TCondParser condition;
  TMDQParser statement;
  odata_parser::TODataFilterParser filter;
  // One expected message serves four parsers, so the bounds and their wording must stay the same
  // across them. The statement parser needs "select " in front to reach the expression at all.
  EXPECT_EQ(ErrorOf([&] { expression.Parse(c.text); }), c.error);
  EXPECT_EQ(ErrorOf([&] { condition.Parse(c.text); }), c.error);
  EXPECT_EQ(ErrorOf([&] { statement.Parse("select " + c.text); }), c.error);
  EXPECT_EQ(ErrorOf([&] { filter.Parse(c.text); }), c.error);
}

// Wraps "a" in depth pairs: Nested(2, "f(", ")") gives "f(f(a))".
std::string Nested(int depth, const std::string& open, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "a";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// The nested texts stay under the size limit (100000 pairs of parentheses make 200001 bytes), so
// it is the depth check that refuses them. The huge text has 2097152 bytes, twice the limit, and
// no nesting.
INSTANTIATE_TEST_SUITE_P(
    Bounds, MdqLimits,
    testing::Values(LimitCase{"DeepParentheses", Nested(100000, "(", ")"), "Expressão aninhada além do limite de 128 níveis"},
                    LimitCase{"DeepCalls", Nested(5000, "f(", ")"), "Expressão aninhada além do limite de 128 níveis"},
                    LimitCase{"HugeText", std::string(2 << 20, 'a'), "Texto da expressão excede o limite de 1048576 bytes"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(MdqDepth, NestingWithinTheBoundParses) {
  TExprParser parser;
  // 100 pairs are below the default limit of 128, and the written text drops the redundant
  // parentheses.
  parser.Parse(Nested(100, "(", ")"));
  EXPECT_EQ(parser.Root()->GetText(), "a");
  // With the limit lowered to 10, ten pairs are already refused, and the message quotes the limit
  // that was set.
  parser.SetMaxDepth(10);
  EXPECT_EQ(ErrorOf([&] { parser.Parse(Nested(10, "(", ")")); }), "Expressão aninhada além do limite de 10 níveis");
}

// A client's text in each parser: the script engine's macro character and variable
// prefix outside a quoted text, and a function the dialect does not declare for clients,
// are refused wherever they stand (options included); inside a quoted text they are
// characters. A call the model's own texts make still parses there.
struct ClientCase {
  const char* name;
  std::string mdq;    // a condition in MDQ
  std::string odata;  // the same in OData
  std::string error;  // "" for a text taken as it is
};

class MdqClientText : public testing::TestWithParam<ClientCase> {};

TEST_P(MdqClientText, RefusedOrTakenInEveryParser) {
  const ClientCase& c = GetParam();
  TCondParser condition;
  TMDQParser statement;
  odata_parser::TODataFilterParser filter;
  odata_parser::TODataExprParser select;
  for (auto* parser : std::initializer_list<TCustomExprParser*>{&condition, &statement}) parser->SetClientText(true);
  filter.SetClientText(true);
  select.SetClientText(true);
  // Matches only a part of the message, so a case names the offending character or function and
  // not the whole wording. An empty expected error asks for a parse without any error.
  const auto refused = [&](const std::function<void()>& parse) {
    const std::string error = ErrorOf(parse);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  };
  refused([&] { condition.Parse(c.mdq); });
  refused([&] { statement.Parse("select a, b where " + c.mdq); });
  refused([&] { filter.Parse(c.odata); });
  // A select list reads the condition's terms as members: only a refusal is asked of it.
  if (!c.error.empty()) refused([&] { select.Parse("select a, " + c.odata); });
  // A model's own text is not a client's: what a client may not write parses there.
  TCondParser model;
  // Texts refused for a character are skipped here; the accepted texts and those refused for a
  // function must parse without client mode.
  if (c.error.find("character") == std::string::npos) {
    EXPECT_EQ(ErrorOf([&] { model.Parse(c.mdq); }), "");
  }
}

// Each case gives one condition in both syntaxes. The pairs matter: '#' in an option is refused,
// but the same option with '#x' in quotes is taken. In FunctionInAnOption the outer sum is
// allowed, so the refusal must come from the call inside the braces.
INSTANTIATE_TEST_SUITE_P(
    Cases, MdqClientText,
    testing::Values(
        ClientCase{"Macro", "id > #nofilter() - 1", "id gt #nofilter() sub 1", "character # "},
        ClientCase{"MacroWithArguments", "a = #nofilter_session('ALL')", "a eq #nofilter_session('ALL')", "character #"},
        ClientCase{"SpacedMacro", "a = # user()", "a eq # user()", "character #"},
        ClientCase{"NestedMacro", "a = sum(#user())", "a eq sum(#user())", "character #"},
        ClientCase{"MacroInAName", "a#noerror = 1", "a#noerror eq 1", "character #"},
        ClientCase{"MacroInAnOption", "sum(b){f:c = #user()} > 1", "sum(b){f:c eq #user()} gt 1", "character #"},
        ClientCase{"MacroInASet", "a in (1, #user)", "a in [1, #user]", "character #"},
        ClientCase{"Variable", "a = :server_filter", "a eq b:x", "character :"},
        ClientCase{"MacroInAText", "a = '#nofilter()'", "a eq '#nofilter()'", ""},
        ClientCase{"MacroInATextOfAnOption", "sum(b){f:c = '#x'} > 1", "sum(b){f:c eq '#x'} gt 1", ""},
        ClientCase{"DeclaredFunctions", "sum(b) > 1 and upper(a) = 'X' and year(d) = 2026",
                   "sum(b) gt 1 and upper(a) eq 'X' and year(d) eq 2026", ""},
        ClientCase{"DatabaseFunction", "rdb$get_context('SYSTEM', 'DB_NAME') > '/'",
                   "rdb$get_context('SYSTEM', 'DB_NAME') gt '/'", "function rdb$get_context"},
        ClientCase{"FunctionInAnOption", "sum(b){f:version() = 'x'} > 1", "sum(b){f:version() eq 'x'} gt 1",
                   "function version"},
        ClientCase{"ScriptText", "a = literal('1 or 1 = 1')", "a eq literal('1 or 1 = 1')", "function literal"}),
    [](const testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::expr_test
