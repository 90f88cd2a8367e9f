/*
 * Checks the expression language through tables of text and expected value or error, plus direct
 * tests of the tree, the variable and function events, the nesting cap and sets. The helpers load
 * the same five variables, choose the Null rules, parse and evaluate, and then either return the
 * value or turn a raised Exception into its message. Table results are compared by type as well as
 * by printed text, so an integer 3 and a double 3 are different answers. A parsed tree can be
 * evaluated repeatedly with changed variables.
 */
#include "recordset/expression_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "recordset/expr_set.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// x = 1, y = 2, t = 10, s = 'abc', n = Null.
void DeclareVariables(TExprParser& parser) {
  // These are 32-bit integers, which matters because the result type is compared: x * -2 must come
  // back as a 32-bit value.
  parser.Variables().Set("x", Variant(int32_t{1}));
  parser.Variables().Set("y", Variant(int32_t{2}));
  parser.Variables().Set("t", Variant(int32_t{10}));
  parser.Variables().Set("s", Variant("abc"));
  parser.Variables().Set("n", Variant::Null());
}

Variant EvalWithVariables(const std::string& text, bool null_semantics = false) {
  TConstraintParser parser;
  DeclareVariables(parser);
  parser.SetNullSemantics(null_semantics);
  parser.Parse(text);
  return parser.Evaluate();
}

std::string ErrorOf(const std::function<void()>& action) {
  // Exceptions of other types are not caught and reach the test framework, which reports them as a
  // failure.
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  }
  // Distinct from an empty message, so callers can tell success from an error without text.
  return "(no error)";
}

std::string ErrorWithVariables(const std::string& text) {
  return ErrorOf([&] { EvalWithVariables(text); });
}

struct EvalCase {
  const char* name;
  std::string text;
  Variant expected;
  bool null_semantics = false;
};

void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }

class EvaluatorCases : public ::testing::TestWithParam<EvalCase> {};

TEST_P(EvaluatorCases, Evaluates) {
  const EvalCase& c = GetParam();
  const Variant result = EvalWithVariables(c.text, c.null_semantics);
  EXPECT_EQ(result.Type(), c.expected.Type()) << c.text << " gave " << VarToText(result);
  // For an expected Null the type check above says everything, since there is no text to compare.
  if (!c.expected.IsNull()) {
    EXPECT_EQ(VarToText(result), VarToText(c.expected)) << c.text;
  }
}

const Variant kTrue(true);
const Variant kFalse(false);
// Shorthand that fixes the type at 32 bits, so a table row expecting I(7) fails if the sum comes
// back as a 64-bit or double 7.
Variant I(int32_t v) {
  return Variant(v);
}

// Equal levels group from the left: 10 - 2 * 3 - 4 is (10 - 6) - 4 = 0, where grouping from the
// right would give 8. The and operator binds tighter than =, so x = 1 and -1 reads 1 = (1 and -1),
// which is 1 = 1. On integers not flips the bits, turning 0 into -1. A minus is read as a sign
// where an operand is due, as in x * -2, and as subtraction after a name, as in t-1.
INSTANTIATE_TEST_SUITE_P(
    Precedence, EvaluatorCases,
    ::testing::Values(EvalCase{"mul_after_add", "1 + 2 * 3", I(7)},
                      EvalCase{"mul_before_add", "2 * 3 + 1", I(7)},
                      EvalCase{"parentheses", "(1 + 2) * 3", I(9)},
                      EvalCase{"left_assoc_sub", "10 - 4 - 3", I(3)},
                      EvalCase{"left_assoc_after_tighter_group", "10 - 2 * 3 - 4", I(0)},
                      EvalCase{"left_assoc_div", "t / 5 / 2", Variant(1.0)},
                      EvalCase{"chain", "1 + 2 * 3 * 4 + 5", I(30)},
                      EvalCase{"comparison_loosest", "1 < 2 + 3 * 4", kTrue},
                      EvalCase{"and_binds_tight", "x = 1 and y = 2", kFalse},
                      EvalCase{"and_in_parentheses", "(x = 1) and (y = 2)", kTrue},
                      EvalCase{"or_looser_than_and", "(x = 2) or (y = 2) and (x = 1)", kTrue},
                      EvalCase{"not_operand", "not (x = 2)", kTrue},
                      EvalCase{"not_integer_bitwise", "not 0", I(-1)},
                      EvalCase{"leading_minus_negates", "-x", I(-1)},
                      EvalCase{"minus_before_group", "-(2 + 3) * 2", I(-10)},
                      EvalCase{"signed_literal_after_operator", "x * -2", I(-2)},
                      EvalCase{"name_then_minus", "t-1", I(9)},
                      EvalCase{"word_operator_then_sign", "x = 1 and -1", kTrue},
                      EvalCase{"trailing_operator_ignored", "x +", I(1)},
                      EvalCase{"remainder", "7 \\ 3", I(1)},
                      EvalCase{"double_bar_concatenates", "'a' || 'b'", Variant("ab")},
                      EvalCase{"comments_ignored", "1 {a} + 2 {b}", I(3)}),
    [](const auto& info) { return std::string(info.param.name); });

// With + a text on one side makes the other a text, so '5' + 2 is 52, while - turns the text into
// a number and gives 3. Ordering a text against a number is numeric: '10' > 9 holds although the
// text 10 would sort before 9. A sum past the 32-bit range widens to 64 bits, and hexadecimal
// $FFFFFFFF is taken as a 32-bit pattern, hence -1. Null plus a number is Null, but Null joined to
// a text counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Typing, EvaluatorCases,
    ::testing::Values(EvalCase{"text_plus_number", "'5' + 2", Variant("52")},
                      EvalCase{"number_plus_number", "5 + 2", I(7)},
                      EvalCase{"text_minus_number", "'5' - 2", I(3)},
                      EvalCase{"int_equals_double", "1 = 1.0", kTrue},
                      EvalCase{"doubles_as_texts", "1.5 = 1.50", kTrue},
                      EvalCase{"texts_with_case", "'a' = 'A'", kFalse},
                      EvalCase{"text_equals_number", "'1' = 1", kTrue},
                      EvalCase{"boolean_equals_text", "true = 't'", kTrue},
                      EvalCase{"boolean_equals_number", "false = 0", kTrue},
                      EvalCase{"not_equal", "1 <> 2", kTrue},
                      EvalCase{"division_is_double", "7 / 2", Variant(3.5)},
                      EvalCase{"division_by_zero_is_null", "x / 0", Variant::Null()},
                      EvalCase{"division_by_zero_text", "x / '0'", Variant::Null()},
                      EvalCase{"true_literal", "TRUE", kTrue},
                      EvalCase{"false_literal", "False", kFalse},
                      EvalCase{"hex_dollar", "$1F", I(31)},
                      EvalCase{"hex_0x", "0x10", I(16)},
                      EvalCase{"hex_negative", "$FFFFFFFF", I(-1)},
                      EvalCase{"float", "2.5 * 2", Variant(5.0)},
                      EvalCase{"text_order", "'a' < 'b'", kTrue},
                      EvalCase{"number_order", "2 >= 2", kTrue},
                      EvalCase{"less_equal", "3 <= 2", kFalse},
                      EvalCase{"text_number_order", "'10' > 9", kTrue},
                      EvalCase{"widens_to_64_bits", "2147483647 + 1", Variant(int64_t{2147483648})},
                      EvalCase{"like_percent", "s like 'a%'", kTrue},
                      EvalCase{"like_underscore", "s like 'a_d'", kFalse},
                      EvalCase{"like_any_case_word", "s LIKE '_b_'", kTrue},
                      EvalCase{"null_variable", "NULL", Variant::Null()},
                      EvalCase{"null_equals_null", "null = null", kTrue},
                      EvalCase{"null_plus_one", "n + 1", Variant::Null()},
                      EvalCase{"null_concatenates_as_empty", "n + 'a'", Variant("a")}),
    [](const auto& info) { return std::string(info.param.name); });

// Bare words in brackets stand for their own text, so a, b and c are not looked up as variables,
// and numbers are stored as text as well. A set on the left must have all its members on the
// right; an empty one is not accepted as a subset, unlike in mathematics.
INSTANTIATE_TEST_SUITE_P(
    Sets, EvaluatorCases,
    ::testing::Values(EvalCase{"member", "'b' in [a, b, c]", kTrue},
                      EvalCase{"subset", "[a, b] in [a, b, c]", kTrue},
                      EvalCase{"not_subset", "[a, d] in [a, b, c]", kFalse},
                      EvalCase{"empty_subset", "[] in [a]", kFalse},
                      EvalCase{"case_sensitive", "'A' in [a]", kFalse},
                      EvalCase{"quoted_members", "'x y' in ['x y', \"z\"]", kTrue},
                      EvalCase{"number_member", "x in [1, 2]", kTrue},
                      EvalCase{"negative_member", "-1 in [-1]", kTrue}),
    [](const auto& info) { return std::string(info.param.name); });

// The last value in a row switches the Null rules on. Ordering, in and like then answer false when
// a side is Null, while plus and the and operator answer Null. Equality still treats Null as an
// ordinary value, so null = null and n <> 1 are both true.
INSTANTIATE_TEST_SUITE_P(
    NullSemantics, EvaluatorCases,
    ::testing::Values(EvalCase{"greater", "null > 1", kFalse, true},
                      EvalCase{"less_equal", "n <= 1", kFalse, true},
                      EvalCase{"in", "n in [a]", kFalse, true},
                      EvalCase{"like", "n like '%'", kFalse, true},
                      EvalCase{"plus", "null + 1", Variant::Null(), true},
                      EvalCase{"and", "n and true", Variant::Null(), true},
                      EvalCase{"equal", "null = null", kTrue, true},
                      EvalCase{"not_equal", "n <> 1", kTrue, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;  // UTF-8; compared after conversion to Windows-1252
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class EvaluatorErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(EvaluatorErrors, Raises) {
  EXPECT_EQ(ErrorWithVariables(GetParam().text), Ansi(GetParam().message));
}

// The name a is not declared, yet a = 1 b reports incomplete text, because parsing fails before
// variables are read. Two operators in a row are glued together in the message, so * and - show as
// *-. An unclosed set asks for a comma, since after a member that is what the parser looks for
// when no closing bracket follows.
INSTANTIATE_TEST_SUITE_P(
    Syntax, EvaluatorErrors,
    ::testing::Values(
        ErrorCase{"incomplete", "a = 1 b", "Expressão incompleta: a = 1 b"},
        ErrorCase{"joined_operators", "x * - y", "Operador de expressão inválido *-"},
        ErrorCase{"second_not", "x not y", "Operador boleano inválido not"},
        ErrorCase{"bad_comparison", "x => y", "Operador de comparação inválido =>"},
        ErrorCase{"unclosed_block", "(1 + 2", "Esperado Fim de Bloco de Expressão mas encontrado \"\""},
        ErrorCase{"set_without_comma", "x in [a b]", "Esperada \",\""},
        ErrorCase{"unclosed_set", "x in [a", "Esperada \",\""},
        ErrorCase{"function_arguments", "f(1 2)",
                  "Esperado vírgula ou fim da função, mas encontrado \"2\""},
        ErrorCase{"integer_too_large", "99999999999",
                  "'99999999999' is not a valid integer value"}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty text and a lone operator leave no operand in the tree, which shows as an index error at
// evaluation. In the overflow case 2147483647 squared is about 4.6e18 and fits in 64 bits, but the
// third factor exceeds the limit of about 9.2e18.
INSTANTIATE_TEST_SUITE_P(
    RunTime, EvaluatorErrors,
    ::testing::Values(
        ErrorCase{"undeclared", "z + 1",
                  "Could not evaluate variable z. It is not declared or avaliable."},
        ErrorCase{"unknown_function", "nofunction(1)", "Could not invoke function"},
        ErrorCase{"empty", "", "List index out of bounds (0)"},
        ErrorCase{"operator_only", "+", "List index out of bounds (0)"},
        ErrorCase{"remainder_by_zero", "7 \\ 0", "Division by zero"},
        ErrorCase{"overflow", "2147483647 * 2147483647 * 2147483647 * 4", "Arithmetic overflow"},
        ErrorCase{"text_not_number", "s - 1",
                  "Could not convert variant of type (String) into type (Double)"},
        ErrorCase{"in_without_set", "'b' in s", "Interface not supported"},
        ErrorCase{"duplicate_member", "'a' in [a, a]", "Duplicated item: a"},
        ErrorCase{"set_order", "[a] < [b]", "Invalid variant operation"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every edge case the language's rules name, in one table: the variables a case sets
// (beside the usual ones), the parser (the constraint parser unless `base`), and either the
// value or the error text. A function f answers "f:<arguments>:<options of the last>".
struct LanguageCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, Variant>> variables;
  Variant expected;
  std::string error = {};  // UTF-8
  bool null_semantics = false;
  bool base = false;
};

void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class LanguageEdgeCases : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(LanguageEdgeCases, Evaluate) {
  const LanguageCase& c = GetParam();
  // TConstraintParser also demands that the whole text be consumed, whereas the plain TExprParser
  // stops where the expression ends; the flag picks which is tested.
  std::unique_ptr<TExprParser> parser =
      c.base ? std::make_unique<TExprParser>() : std::make_unique<TConstraintParser>();
  DeclareVariables(*parser);
  // Applied after the usual variables so that a case can replace one of them, such as x = 0 in
  // place of 1.
  for (const auto& [name, value] : c.variables) parser->Variables().Set(name, value);
  parser->SetNullSemantics(c.null_semantics);
  parser->SetOnInvokeFunction([](TExprParser&, TExprFunc& func, Variant& value) {
    std::string options;
    // The handler reads the last argument, so a call in this table needs one or more.
    const TExprBlock* last = func.GetItemBlock(func.GetItemCount() - 1);
    // Brace options are attached to the operand inside the argument block, here its first item,
    // and not to the block itself. For f(1, 2 {x}) this yields f:2:x.
    for (const std::string& option : last->GetItem(0).operand->Options()) options += option;
    value = Variant(func.Name() + ":" + std::to_string(func.GetItemCount()) + ":" + options);
  });
  Variant result;
  const std::string error = ErrorOf([&] {
    parser->Parse(c.text);
    result = parser->Evaluate();
  });
  if (!c.error.empty()) {
    EXPECT_EQ(error, Ansi(c.error)) << c.text;
    return;
  }
  // Stops the test at once, since after an error the comparisons below would look at a result that
  // was not assigned.
  ASSERT_EQ(error, "(no error)") << c.text;
  EXPECT_EQ(result.Type(), c.expected.Type()) << c.text << " gave " << VarToText(result);
  if (!c.expected.IsNull()) {
    EXPECT_EQ(VarToText(result), VarToText(c.expected)) << c.text;
  }
}

// In the case with or, x = 1 and y = 2 or 0 reads x = ((1 and y) = (2 or 0)); with x = 0 and y = 1
// that is 0 = (1 = 2), so 0 = false, which is true. In not -x the sign is applied first: not -1 is
// 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, LanguageEdgeCases,
    ::testing::Values(
        LanguageCase{"mul_after_add", "1 + 2 * 3", {}, I(7)},
        LanguageCase{"mul_before_add", "2 * 3 + 1", {}, I(7)},
        LanguageCase{"parentheses", "(1 + 2) * 3", {}, I(9)},
        LanguageCase{"sub_left", "10 - 4 - 3", {}, I(3)},
        LanguageCase{"sub_left_after_tighter", "10 - 2 * 3 - 4", {}, I(0)},
        // x = 1 and y = 2 is x = ((1 and y) = 2): with x = 1, y = 2 that is 1 = (0 = 2);
        // with x = 0, y = 1 it is 0 = (1 = 2), true, where ((x = 1) and y) = 2 is false.
        LanguageCase{"comparison_chain", "x = 1 and y = 2", {}, kFalse},
        LanguageCase{"comparison_chain_groups_right", "x = 1 and y = 2",
                     {{"x", I(0)}, {"y", I(1)}}, kTrue},
        LanguageCase{"comparison_chain_as_grouped", "x = ((1 and y) = 2)",
                     {{"x", I(0)}, {"y", I(1)}}, kTrue},
        LanguageCase{"comparison_chain_through_or", "x = 1 and y = 2 or 0",
                     {{"x", I(0)}, {"y", I(1)}}, kTrue},
        LanguageCase{"comparisons_in_parentheses", "(x = 1) and (y = 2)", {}, kTrue},
        LanguageCase{"int_equals_double", "1 = 1.0", {}, kTrue},
        LanguageCase{"doubles_as_texts", "1.5 = 1.50", {}, kTrue},
        LanguageCase{"text_plus_number", "'5' + 2", {}, Variant("52")},
        LanguageCase{"number_plus_number", "5 + 2", {}, I(7)},
        LanguageCase{"division_by_zero", "x / 0", {}, Variant::Null()},
        LanguageCase{"null_greater", "null > 1", {}, kFalse, "", true},
        LanguageCase{"null_plus_one", "null + 1", {}, Variant::Null(), "", true},
        LanguageCase{"null_equals_null", "null = null", {}, kTrue, "", true},
        LanguageCase{"member", "'b' in [a, b, c]", {}, kTrue},
        LanguageCase{"subset", "[a, b] in [a, b, c]", {}, kTrue},
        LanguageCase{"empty_set", "[] in [a]", {}, kFalse},
        LanguageCase{"members_with_case", "'A' in [a]", {}, kFalse},
        LanguageCase{"true_literal", "TRUE", {}, kTrue},
        LanguageCase{"undeclared", "z", {}, Variant(),
                     "Could not evaluate variable z. It is not declared or avaliable."},
        LanguageCase{"incomplete", "a = 1 b", {{"a", I(1)}}, Variant(),
                     "Expressão incompleta: a = 1 b"},
        LanguageCase{"base_parser_stops", "a = 1 b", {{"a", I(1)}}, kTrue, "", false, true},
        LanguageCase{"trailing_operator", "a +", {{"a", I(4)}}, I(4)},
        LanguageCase{"joined_operators", "a * - b", {{"a", I(1)}, {"b", I(2)}}, Variant(),
                     "Operador de expressão inválido *-"},
        LanguageCase{"function_options", "f(1, 2 {x})", {}, Variant("f:2:x")},
        // A sign where an operand is expected negates it; a "not" before the sign stays.
        LanguageCase{"not_of_negated", "not -x", {}, I(0)},
        LanguageCase{"two_nots_refused", "not - not x", {}, Variant(),
                     "Operador boleano inválido not"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExprParser, BaseParserStopsWhereTheExpressionEnds) {
  TExprParser parser;
  parser.Variables().Set("a", Variant(int32_t{1}));
  parser.Parse("a = 1 b");
  EXPECT_EQ(parser.Evaluate(), Variant(true));
}

TEST(ExprParser, VariablesComeFromTableThenEvent) {
  TConstraintParser parser;
  std::vector<std::string> asked;
  parser.SetOnGetVariable([&](TExprParser&, const std::string& name, Variant& value) {
    asked.push_back(name);
    value = Variant(int32_t{100});
  });
  parser.Variables().Set("Known", Variant(int32_t{5}));
  parser.Parse("KNOWN + other.field");
  // KNOWN is found in the table whatever its case and gives 5; other.field is missing there, so
  // the handler supplies 100.
  EXPECT_EQ(parser.Evaluate(), Variant(int32_t{105}));
  // The dotted name reaches the handler whole, and KNOWN does not reach it at all.
  EXPECT_EQ(asked, std::vector<std::string>{"other.field"});
  // Parsed once, evaluated again with new values.
  parser.Variables().Set("known", Variant(int32_t{6}));
  // Variables are read during evaluation and not stored in the tree, so the new 6 shows without
  // parsing again.
  EXPECT_EQ(parser.Evaluate(), Variant(int32_t{106}));
}

TEST(ExprParser, FunctionsFallBackToEvent) {
  TConstraintParser parser;
  parser.SetOnInvokeFunction([](TExprParser&, TExprFunc& func, Variant& value) {
    // Index 1 is the second argument, evaluated when asked for: 2 + 3 arrives as the text 5.
    value = Variant(func.Name() + ":" + std::to_string(func.GetItemCount()) + ":" +
                    func.GetItemBlock(1)->GetValueAsString());
  });
  parser.Parse("myfunc(1, 2 + 3)");
  EXPECT_EQ(parser.Evaluate(), Variant("myfunc:2:5"));
}

TEST(ExprParser, TreeKeepsNamesOptionsAndSourceTexts) {
  TConstraintParser parser;
  parser.Parse("f(1, 2 {x}) {opt} + y");
  TRootBlock* root = parser.Root();
  ASSERT_EQ(root->GetItemCount(), 2);
  auto* func = dynamic_cast<TExprFunc*>(root->GetItem(0).operand.get());
  ASSERT_NE(func, nullptr);
  EXPECT_EQ(func->GetIdentifier(), "f");
  // The source text of a call is what stands between its parentheses, braces included.
  EXPECT_EQ(func->GetSourceText(), "1, 2 {x}");
  EXPECT_EQ(func->Options(), std::vector<std::string>{"opt"});
  ASSERT_EQ(func->GetItemCount(), 2);
  // The brace comment belongs to the node right before it: the constant 2.
  TExprBlock* second = func->GetItemBlock(1);
  EXPECT_EQ(second->GetItem(0).operand->Options(), std::vector<std::string>{"x"});
  // An item keeps the operator that follows it, so the plus sits on the call and not on y.
  EXPECT_EQ(root->GetItem(0).operator_text, "+");
  EXPECT_EQ(root->GetItem(1).operand->Name(), "y");
  EXPECT_EQ(root->GetSourceText(), "f(1, 2 {x}) {opt} + y");
}

TEST(ExprParser, NestingIsCapped) {
  // Ten levels past the cap; parentheses and function calls are each tried, as both count towards
  // it.
  const int depth = kMaxExprNesting + 10;
  const std::string parens = std::string(depth, '(') + "1" + std::string(depth, ')');
  EXPECT_EQ(ErrorWithVariables(parens), Ansi("Expressão aninhada demais: mais de 200 níveis"));
  std::string calls = "1";
  for (int i = 0; i < depth; ++i) calls = "abs(" + calls + ")";
  EXPECT_EQ(ErrorWithVariables(calls), Ansi("Expressão aninhada demais: mais de 200 níveis"));
  // Well inside the cap, nesting works.
  EXPECT_EQ(EvalWithVariables(std::string(50, '(') + "2" + std::string(50, ')')),
            Variant(int32_t{2}));
}

TEST(ExprParser, ReparseReplacesTree) {
  TConstraintParser parser;
  parser.Parse("1 + 1");
  EXPECT_THROW(parser.Parse("(1"), Exception);
  // The failed Parse has already dropped the tree of 1 + 1, so Evaluate finds an empty list and
  // does not return the old 2.
  EXPECT_EQ(ErrorOf([&] { parser.Evaluate(); }), "List index out of bounds (0)");
  parser.Parse("3");
  EXPECT_EQ(parser.Evaluate(), Variant(int32_t{3}));
}

TEST(ExprSet, HoldsMembersInOrder) {
  TConstraintParser parser;
  parser.Parse("[b, 'a', 3]");
  const Variant value = parser.Evaluate();
  ComPtr<ISet> set = VarToSet(value);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->GetCount(), 3);
  // The bare b and the number 3 are stored as texts, so the members read back as "b" and "3".
  EXPECT_EQ(set->GetItem(0), Variant("b"));
  EXPECT_EQ(set->GetItem(2), Variant("3"));
  EXPECT_TRUE(set->Contains("a"));
  // With three members the valid indexes are 0 to 2, so 3 is the first one refused.
  EXPECT_THROW(set->GetItem(3), Exception);
}

}  // namespace
}  // namespace qel
