/*
 * Evaluates expression texts through the base parser and TConstraintParser and checks the values,
 * the parsed function nodes and the errors. A test sets variables or event handlers on a parser,
 * calls Parse to build the tree and Evaluate to work it out, and may parse again on the same
 * object. Syntax mistakes surface in Parse, whereas undeclared names, absent function handlers,
 * empty input and repeated set members surface in Evaluate.
 */
#include "recordset/expr_parser.h"

#include <gtest/gtest.h>

#include "foundation/ansi.h"
#include "foundation/light_list.h"

namespace qel {
namespace {

struct EvalCase {
  const char* text;
  Variant expected;
};

class ExprEvaluation : public ::testing::TestWithParam<EvalCase> {};

TEST_P(ExprEvaluation, GivesTheValue) {
  TConstraintParser parser;
  parser.SetVariable("x", Variant(1));
  parser.SetVariable("y", Variant(2));
  parser.SetVariable("name", Variant("Ana"));
  parser.Parse(GetParam().text);
  EXPECT_EQ(parser.Evaluate(), GetParam().expected) << GetParam().text;
}

// Bitwise and binds tighter than =, so x = 1 and y = 2 becomes 1 = ((1 and 2) = 2); 1 and 2 share
// no bit, which gives 1 = (0 = 2), false. In the same way x or 2 is 1 | 2 = 3. The backslash is
// the remainder, and $ starts a hexadecimal number, so $10 + 1 is 17.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExprEvaluation,
    ::testing::Values(
        EvalCase{"1 + 2 * 3", Variant(int64_t{7})}, EvalCase{"2 * 3 + 1", Variant(int64_t{7})},
        EvalCase{"(1 + 2) * 3", Variant(int64_t{9})}, EvalCase{"10 - 4 - 3", Variant(int64_t{3})},
        EvalCase{"(x = 1) and (y = 2)", Variant(true)},
        // a = b and c = d is a = ((b and c) = d)
        EvalCase{"x = 1 and y = 2", Variant(false)},
        EvalCase{"1 = 1.0", Variant(true)}, EvalCase{"1.5 = 1.50", Variant(true)},
        EvalCase{"'5' + 2", Variant("52")}, EvalCase{"5 + 2", Variant(int64_t{7})},
        EvalCase{"x / 0", Variant::Null()}, EvalCase{"7 / 2", Variant(3.5)},
        EvalCase{"7 \\ 2", Variant(int64_t{1})},
        EvalCase{"'b' in [a, b, c]", Variant(true)}, EvalCase{"[a, b] in [a, b, c]", Variant(true)},
        EvalCase{"[] in [a]", Variant(false)}, EvalCase{"'A' in [a]", Variant(false)},
        EvalCase{"TRUE", Variant(true)}, EvalCase{"not (x = 1)", Variant(false)},
        EvalCase{"name = 'Ana'", Variant(true)}, EvalCase{"name <> 'ana'", Variant(true)},
        EvalCase{"name || '!'", Variant("Ana!")}, EvalCase{"y >= 2", Variant(true)},
        EvalCase{"x < y", Variant(true)}, EvalCase{"'b' > 'a'", Variant(true)},
        EvalCase{"null = null", Variant(true)}, EvalCase{"true = 't'", Variant(true)},
        EvalCase{"$10 + 1", Variant(int64_t{17})}, EvalCase{"x or 2", Variant(int64_t{3})}));

TEST(ExprParser, NullSemantics) {
  TExprParser parser;
  // With this switch on, an ordering or membership test on Null is false and a sum with Null is
  // Null, while null = null still holds.
  parser.NullSemantics = true;
  const struct {
    const char* text;
    Variant expected;
  } cases[] = {{"null > 1", Variant(false)}, {"null + 1", Variant::Null()},
               {"null = null", Variant(true)}, {"null in [a]", Variant(false)}};
  for (const auto& c : cases) {
    parser.Parse(c.text);
    EXPECT_EQ(parser.Evaluate(), c.expected) << c.text;
  }
}

TEST(ExprParser, VariablesComeFromTheTableThenTheEvent) {
  TExprParser parser;
  parser.Parse("a + b");
  EXPECT_THROW(
      {
        try {
          parser.Evaluate();
        } catch (const Exception& e) {
          EXPECT_EQ(e.Message(), "Could not evaluate variable a. It is not declared or avaliable.");
          // Thrown again so that EXPECT_THROW sees the exception after its text has been checked.
          throw;
        }
      },
      Exception);
  parser.SetVariable("A", Variant(40));
  parser.OnGetVariable = [](TExprParser&, const std::string& name, Variant& value) {
    // The name a is found in the table as A, whatever the case, so the handler supplies just b: 40
    // + 2 is 42. Had it been asked for a, its 0 would make the sum 2.
    value = Variant(name == "b" ? 2 : 0);
  };
  EXPECT_EQ(parser.Evaluate(), Variant(int64_t{42}));
}

TEST(ExprParser, FunctionsGetTheirArgumentBlocksAndOptions) {
  TExprParser parser;
  parser.Parse("f(1, 2 {x}) + g()");
  TExprFunc* seen = nullptr;
  parser.OnInvokeFunction = [&](TExprParser&, TExprFunc& func, Variant& value) {
    if (func.GetIdentifier() == "f") {
      // The pointer refers to a node of the parser's tree, so it may be used after Evaluate as
      // long as that parser keeps the tree.
      seen = &func;
      value = Variant(func.GetItemBlock(0).GetValue().AsInt64() +
                      func.GetItemBlock(1).GetValue().AsInt64());
    } else {
      value = Variant(int64_t{10});
    }
  };
  EXPECT_EQ(parser.Evaluate(), Variant(int64_t{13}));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->GetItemCount(), 2);
  EXPECT_TRUE(seen->GetItemBlock(0).Options().empty());
  EXPECT_EQ(seen->GetItemBlock(1).Options(), std::vector<std::string>{"x"});
  EXPECT_EQ(seen->GetSourceText(), "1, 2 {x}");

  TExprParser bare;
  bare.Parse("h(1)");
  EXPECT_THROW(bare.Evaluate(), Exception);
}

TEST(ExprParser, SyntaxErrors) {
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"a = 1 b", Ansi("Expressão incompleta: a = 1 b")},
      {"a * - b", Ansi("Operador de expressão inválido *-")},
      {"a not b", Ansi("Operador boleano inválido not")},
      {"(1 + 2", Ansi("Esperado Fim de Bloco de Expressão mas encontrado \"(fim da expressão)\"")},
      {"f(1 2)", Ansi("Esperado vírgula ou fim da função, mas encontrado \"2\"")},
      {"[a b]", "Esperada \",\""},
  };
  for (const auto& c : cases) {
    TConstraintParser parser;
    try {
      parser.Parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message) << c.text;
    }
  }
}

TEST(ExprParser, TheBaseParserStopsAtTheFirstGapAndIgnoresATrailingOperator) {
  TExprParser parser;
  parser.SetVariable("a", Variant(1));
  parser.Parse("a = 1 b");
  EXPECT_EQ(parser.Evaluate(), Variant(true));
  parser.Parse("a +");
  EXPECT_EQ(parser.Evaluate(), Variant(1));
  parser.Parse("");
  // Empty text parses to an empty tree, and the failure comes when Evaluate looks for a first
  // item.
  EXPECT_THROW(parser.Evaluate(), EListError);
}

TEST(ExprParser, ASetWithARepeatedMemberFailsOnFirstUse) {
  TExprParser parser;
  parser.Parse("'a' in [a, a]");
  // Parse stands outside the check, so the repetition must go unnoticed until the set is built
  // here.
  EXPECT_THROW(parser.Evaluate(), Exception);
}

}  // namespace
}  // namespace qel
