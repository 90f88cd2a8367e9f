// Expressions listed and rewritten over a small universe built in code: a fact "vendas"
// related to the dimension "cliente", measures that name measures, and catalogue
// functions with script names of their own.
#include "multidim/model/expr_rewriting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/model_fixture.h"

namespace qel {
namespace {

using model_test::Column;
using model_test::ErrorOf;
using model_test::Relate;
using model_test::TTestUniverse;

// The universe here holds what the rewriting functions look up by name: measures, catalogue
// functions and one relation. "margem" names "lucro" and "receita", which name columns through
// sums, so expanding it takes more than one round. Listing, replacing and describing expressions
// are tested on the same names, through text in and text or lists out.
class ExprRewritingTest : public testing::Test {
 protected:
  ExprRewritingTest() {
    universe.tables["vendas"] = {Column("valor", 6), Column("custo", 6), Column("qtd", 3),
                                 Column("cliente_id", 3)};
    TMDO& vendas = universe.AddObject("", "vendas", "vendas");
    vendas.SetKind(kMDOFact);
    vendas.GetTables().AddTable().SetName("vendas");
    for (const char* name : {"valor", "custo", "qtd", "cliente_id"}) {
      TMDOAttribute& attribute = vendas.GetAttributes().AddAttribute("", name, true);
      attribute.SetFieldName(name);
      attribute.TableName = "vendas";
    }
    TMDO& cliente = universe.AddObject("", "cliente", "cliente");
    cliente.SetKind(kMDODimension);
    cliente.GetAttributes().AddAttribute("", "codigo", true);
    // The side texts read alias$name.attribute. This is the one relation that the relation() calls
    // below can resolve.
    Relate(universe, "vendas$vendas.cliente_id", "cliente$cliente.codigo");
    universe.AddMeasure("receita", "sum(vendas.valor)", "Receita");
    universe.AddMeasure("lucro", "sum(vendas.valor)-sum(vendas.custo)", "Lucro");
    universe.AddMeasure("margem", "lucro/receita", "Margem");
    TMDFunction& half = universe.GetFunctions().AddFunction("metade", "half");
    // Kind decides how the call is written: with 1 the arguments stay, "half(vendas.valor)", with
    // 2 the parentheses go as well, so "hoje()" becomes "current_date".
    half.Kind = 1;
    TMDFunction& today = universe.GetFunctions().AddFunction("hoje", "current_date");
    today.Kind = 2;
  }

  // Runs ExpandExpr with a new caption string each time and keeps the caption in last_caption, so
  // a check on it has to follow the call it belongs to. The catalogue flag turns on the
  // replacement of function names.
  std::string Expand(const std::string& text, bool catalogue = false) {
    std::string caption;
    std::string expanded;
    ExpandExpr(universe, text, caption, false, catalogue, expanded);
    last_caption = caption;
    return expanded;
  }

  TTestUniverse universe;
  std::string last_caption;
};

// "lucro" is a difference, so its expansion is put in parentheses before the division; without
// them only the second sum would be divided. "receita" is a single call and needs none. The
// caption is that of the measure asked for, not of the ones inside it.
TEST_F(ExprRewritingTest, MeasuresExpandUntilNoneIsLeft) {
  EXPECT_EQ(Expand("receita"), "sum(vendas.valor)");
  EXPECT_EQ(last_caption, "Receita");
  EXPECT_EQ(Expand("margem"), "((sum(vendas.valor)-sum(vendas.custo)) / sum(vendas.valor))");
  EXPECT_EQ(last_caption, "Margem");
  EXPECT_EQ(Expand("  sum(vendas.qtd) "), "sum(vendas.qtd)");
}

// rfind with position 0 is a starts-with test: what follows the opening words of the message is
// left open.
TEST_F(ExprRewritingTest, MeasureNamingItselfIsRefused) {
  universe.AddMeasure("ciclo", "ciclo+1");
  EXPECT_EQ(ErrorOf([&] { Expand("ciclo"); }).rfind(Ansi("Referência circular detectada"), 0), 0u);
}

// leaf() expands the measure and strips its aggregate: "receita" is sum(vendas.valor), which
// leaves "(vendas.valor)". "lucro" has two sums, hence no single argument to take. relation()
// gives the fact's column in either argument order, and raises when the objects are not related or
// an alias is unknown.
TEST_F(ExprRewritingTest, LeafAndRelationCalls) {
  EXPECT_EQ(Expand("leaf(receita)*2"), "(vendas.valor) * 2");
  EXPECT_EQ(ErrorOf([&] { Expand("leaf(nada)"); }), "Measure nada not found");
  EXPECT_EQ(ErrorOf([&] { Expand("leaf(lucro)"); }),
            Ansi("Não é possível achar o menor nível de sum(vendas.valor)-sum(vendas.custo) pois é "
                 "uma expressão complexa"));
  EXPECT_EQ(Expand("count(relation(cliente, vendas))"), "count(vendas.cliente_id)");
  EXPECT_EQ(Expand("relation(vendas,cliente)"), "vendas.cliente_id");
  universe.AddObject("", "produto", "produto").SetKind(kMDODimension);
  EXPECT_EQ(ErrorOf([&] { Expand("relation(vendas, produto)"); }),
            Ansi("A função relation() falhou. Não existe conexão determinística entre vendas e "
                 "produto"));
  EXPECT_EQ(ErrorOf([&] { Expand("relation(vendas, nada)"); }), "MDO Alias nada not found");
}

// With the flag off, a catalogue function keeps its script name. In the block case max() already
// carries {t:x} and does not get it a second time.
TEST_F(ExprRewritingTest, CatalogueFunctionsAndBlockOptions) {
  EXPECT_EQ(Expand("metade(vendas.valor)+hoje()", true), "half(vendas.valor) + current_date");
  EXPECT_EQ(Expand("metade(vendas.valor)", false), "metade(vendas.valor)");
  // The options of an unnamed block reach the aggregate calls inside it.
  EXPECT_EQ(Expand("(sum(vendas.valor)+max(vendas.qtd){t:x}){t:x}"),
            "((sum(vendas.valor){t:x} + max(vendas.qtd){t:x}){t:x})");
}

// The remainder operator becomes the call mod(a, b), a run of "*", "/" and remainders read
// from the left, whatever else stands around it; a text without one is left as it was.
TEST_F(ExprRewritingTest, RemaindersBecomeCalls) {
  // In "vendas.qtd mod 4 * 2 mod 3" the first remainder becomes mod(vendas.qtd,4), the product
  // with 2 follows, and all of that is the first argument of the outer mod with 3. Sums end a run:
  // in "1 + vendas.qtd * 3 mod 4 - 5" the 1 and the 5 stay outside. A leading minus stays outside
  // too. The backslash is a second spelling of the operator, doubled here only for the C++
  // literal.
  const struct {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"vendas.qtd mod 2", "mod(vendas.qtd,2)"},
      {"vendas.qtd \\ 2", "mod(vendas.qtd,2)"},
      {"1 + vendas.qtd * 3 mod 4 - 5", "1 + mod(vendas.qtd * 3,4) - 5"},
      {"vendas.qtd mod 4 * 2 mod 3", "mod(mod(vendas.qtd,4) * 2,3)"},
      {"-vendas.qtd mod 2", "- mod(vendas.qtd,2)"},
      {"vendas.qtd mod (vendas.valor + 1)", "mod(vendas.qtd,(vendas.valor + 1))"},
      {"sum(vendas.qtd mod 2){f:vendas.valor > 1}", "sum(mod(vendas.qtd,2)){f:vendas.valor > 1}"},
      {"(vendas.qtd mod 2) + f(vendas.valor mod 3, 1)", "mod(vendas.qtd,2) + f(mod(vendas.valor,3),1)"},
      {"mod(vendas.qtd, 2) + 1", "mod(vendas.qtd, 2) + 1"},
      {"vendas.qtd * 2 / 3", "vendas.qtd * 2 / 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Expand(c.text), c.expanded);
    // Written once, the text settles: expanded again it stays the same.
    EXPECT_EQ(Expand(Expand(c.text)), Expand(c.text));
  }
}

// A function of an attribute, or arithmetic on it, is described as an expression over it:
// only a name alone is looked up as the attribute.
TEST_F(ExprRewritingTest, AFunctionOfAnAttributeIsAnExpressionOverIt) {
  // GetExprInfo is stricter than GetExprKind, which calls "2*vendas.valor" a plain attribute.
  for (const char* text : {"upper(vendas.valor)", "mod(vendas.qtd, 2)", "vendas.qtd mod 2", "2 * vendas.qtd"}) {
    SCOPED_TRACE(text);
    TExprInfo info;
    GetExprInfo(universe, text, info);
    EXPECT_EQ(info.Kind, kExprAttributeExpr);
  }
  TExprInfo plain;
  GetExprInfo(universe, "vendas.qtd", plain);
  EXPECT_EQ(plain.Kind, kExprAttribute);
}

TEST_F(ExprRewritingTest, InfoOfMeasuresAndAggregateExpressions) {
  TExprInfo info;
  // A measure is described as a measure even when its expression is a quotient of other measures.
  GetExprInfo(universe, "margem", info);
  EXPECT_EQ(info.Kind, kExprMeasure);
  EXPECT_EQ(info.Caption, "Margem");
  EXPECT_EQ(info.DataType, 6);
  // A type set on the measure wins over the 6 of the column it sums.
  universe.measure_list.Find("receita")->SetDataType(7);
  GetExprInfo(universe, "receita", info);
  EXPECT_EQ(info.DataType, 7);
  GetExprInfo(universe, "sum(vendas.qtd)", info);
  EXPECT_EQ(info.DataType, 3);
  // The record still held the caption of "receita"; an expression without one has to clear it.
  EXPECT_EQ(info.Caption, "");
  GetExprInfo(universe, "sum(vendas.qtd)*2", info);
  EXPECT_EQ(info.Kind, kExprAggregateExpr);
  EXPECT_EQ(info.DataType, 3);
}

struct TListCase {
  const char* name;
  const char* text;
  // Lists aggregate calls as terms of their own. When this is off, they are left out.
  bool calls;
  bool constants;
  // Goes on into the arguments of aggregate calls. Other calls, such as abs(), are entered even
  // when this is off.
  bool descend;
  std::vector<std::string> terms;
};

class ListTermsTest : public ExprRewritingTest, public testing::WithParamInterface<TListCase> {};

TEST_P(ListTermsTest, Lists) {
  // The leftover entry shows that the list is emptied first.
  std::vector<std::string> list{"old"};
  const TListCase& asked = GetParam();
  ListExprTerms(universe, asked.text, list, asked.calls, asked.constants, asked.descend);
  EXPECT_EQ(list, asked.terms);
}

// With calls and descent both on, an outer call comes before what it contains:
// max(sum(vendas.valor)), then sum(vendas.valor), then the name. A suffix from an enclosing block
// is put before the term's own, giving {t:a}{t:b}.
INSTANTIATE_TEST_SUITE_P(
    Terms, ListTermsTest,
    testing::Values(
        TListCase{"NamesOnly", "sum(vendas.valor)*2+abs(vendas.qtd)", false, false, false,
                  {"vendas.qtd"}},
        TListCase{"NamesInsideCalls", "sum(vendas.valor)*2", false, false, true, {"vendas.valor"}},
        TListCase{"CallsAndConstants", "sum(vendas.valor)*2+literal('x')", true, true, false,
                  {"sum(vendas.valor)", "2", "literal('x')"}},
        TListCase{"CallsWalkedInto", "max(sum(vendas.valor))", true, false, true,
                  {"max(sum(vendas.valor))", "sum(vendas.valor)", "vendas.valor"}},
        TListCase{"TableSuffixFromAbove", "(vendas.valor+vendas.qtd{t:b}){t:a}", false, false,
                  false, {"vendas.valor{t:a}", "vendas.qtd{t:a}{t:b}"}}),
    [](const testing::TestParamInfo<TListCase>& info) { return std::string(info.param.name); });

TEST_F(ExprRewritingTest, NamesAndAggregateNesting) {
  std::vector<std::string> list;
  bool aggregate = false;
  // Starts as true to show that the nesting flag is reset by each call, unlike the aggregate flag,
  // which the caller must clear.
  bool nested = true;
  ListExprNames(universe, "sum(vendas.valor)+vendas.qtd", list, aggregate, nested);
  EXPECT_EQ(list, (std::vector<std::string>{"vendas.valor", "vendas.qtd"}));
  EXPECT_TRUE(aggregate);
  EXPECT_FALSE(nested);
  ListExprNames(universe, "vendas.qtd", list, aggregate, nested);
  EXPECT_TRUE(aggregate);  // only ever set
  aggregate = false;
  // Names inside an aggregate within an aggregate are not listed, so only the divisor remains.
  ListExprNames(universe, "max(sum(vendas.valor){t:x})/vendas.qtd", list, aggregate, nested);
  EXPECT_EQ(list, std::vector<std::string>{"vendas.qtd"});
  EXPECT_TRUE(aggregate);
  EXPECT_TRUE(nested);
  ListNames(universe, "abs(vendas.custo)", list);
  EXPECT_EQ(list, std::vector<std::string>{"vendas.custo"});
}

TEST_F(ExprRewritingTest, DeepAggregatesBecomeNames) {
  // At level 0 the outermost calls are replaced whole, options and inner calls included. The names
  // are used from left to right.
  std::string text = "sum(a)+max(sum(b){f:x})";
  ReplaceDeepAggregates(universe, text, false, false, false, false, 0, {"A_0", "A_1"});
  EXPECT_EQ(text, "A_0 + A_1");
  // Above the level asked for, calls lose their names; a prompt counts as an aggregate.
  text = "sum(a)+max(sum(b){f:x}) * prompt('p')";
  // At level 1 sum(a) loses its name and leaves "(a)", while max() leaves its parentheses around
  // B_0. The prompt counts as level 0 here, so it is stripped as well and B_1 stays unused.
  ReplaceDeepAggregates(universe, text, false, true, true, true, 1, {"B_0", "B_1"});
  EXPECT_EQ(text, "(a) + (B_0) * ('p')");
  text = "prompt('p')";
  ReplaceDeepAggregates(universe, text, false, false, true, false, 0, {"P"});
  EXPECT_EQ(text, "P");
  text = "metade(sum(a))";
  // The first flag also writes catalogue functions under their second name.
  ReplaceDeepAggregates(universe, text, true, false, false, false, 0, {"C"});
  EXPECT_EQ(text, "half(C)");
  // There must be a name for every aggregate replaced: the second sum asks for index 1 of a list
  // of one.
  text = "sum(a)+sum(b)";
  EXPECT_EQ(ErrorOf([&] { ReplaceDeepAggregates(universe, text, false, false, false, false, 0, {"X"}); }),
            "List index out of bounds (1)");
}

TEST_F(ExprRewritingTest, FunctionNamesFromTheCatalogue) {
  std::string result;
  ReplaceFunctionNames(universe, "1 + metade(hoje())", result);
  EXPECT_EQ(result, "1 + half(current_date)");
  // Without a catalogue function in it the text comes back untouched, double blank included; it is
  // not written anew.
  ReplaceFunctionNames(universe, "vendas.valor *  2", result);
  EXPECT_EQ(result, "vendas.valor *  2");
}

// Names are handed out from left to right, one per replaced term. The first call replaces the sum
// whole, the constant and the attribute. The second leaves sum() and the 2 in place, replaces the
// names inside the calls, and writes "metade" as "half".
TEST_F(ExprRewritingTest, TermsBecomeNames) {
  std::string text = "sum(vendas.valor)*2+vendas.qtd";
  ReplaceTerms(universe, text, true, false, true, {"S", "C", "Q"});
  EXPECT_EQ(text, "S * C + Q");
  text = "sum(vendas.valor)*2+metade(vendas.qtd)";
  ReplaceTerms(universe, text, false, true, false, {"V", "Q"});
  EXPECT_EQ(text, "sum(V) * 2 + half(Q)");
}

}  // namespace
}  // namespace qel
