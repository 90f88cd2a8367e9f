// Expression kinds, descriptions, inferred types and aggregate listings over a small
// universe built in code: a fact "vendas" with a value, a date and a name.
#include "multidim/model/expr_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/model/model_fixture.h"

namespace qel {
namespace {

using model_test::Column;
using model_test::ErrorOf;
using model_test::TTestUniverse;

// Each test gets a fresh fixture from GoogleTest, so captions, functions or orderings set in one
// test do not reach the next. The expressions under test are plain texts whose names resolve
// against this universe: "vendas.nome" to an attribute bound to a column, "cliente" to an object
// with no attributes. The expected types and sizes go back to the columns declared here, so
// changing a column changes the results of several cases.
class ExprAnalysisTest : public testing::Test {
 protected:
  ExprAnalysisTest() {
    // The number after each name is the data type that inference must give back, and the one after
    // it the size: "vendas.nome" is expected as type 1, size 40.
    universe.tables["vendas"] = {Column("valor", 6), Column("data", 9), Column("nome", 1, 40),
                                 Column("qtd", 3)};
    TMDO& vendas = universe.AddObject("", "vendas", "vendas");
    vendas.GetTables().AddTable().SetName("vendas");
    // Attribute, field and column share one name, and TableName ties the attribute to the table
    // above, which is how an expression gets from "vendas.qtd" to type 3.
    for (const char* name : {"valor", "data", "nome", "qtd"}) {
      TMDOAttribute& attribute = vendas.GetAttributes().AddAttribute("", name, true);
      attribute.SetFieldName(name);
      attribute.TableName = "vendas";
    }
    universe.AddObject("", "cliente", "cliente");
  }

  TTestUniverse universe;
};

struct KindCase {
  const char* name;
  const char* text;
  uint8_t kind;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KindCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes in through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class ExprKindTest : public ExprAnalysisTest, public testing::WithParamInterface<KindCase> {};

TEST_P(ExprKindTest, Classifies) { EXPECT_EQ(GetExprKind(universe, GetParam().text), GetParam().kind); }

// Operand order matters to GetExprKind: "vendas.valor*2" is an attribute expression, while in
// "2*vendas.valor" the leading constant gives way and the result is a plain attribute. A call that
// is not an aggregate takes the kind of its argument, so abs() yields an attribute or a constant.
// The case names become test names and must stay unique, with letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExprKindTest,
    testing::Values(KindCase{"Attribute", "vendas.valor", kExprAttribute},
                    KindCase{"AggregateCall", "sum(vendas.valor)", kExprMeasure},
                    KindCase{"AggregateTimesConstant", "sum(vendas.valor)*2", kExprAggregateExpr},
                    KindCase{"AttributeTimesConstant", "vendas.valor*2", kExprAttributeExpr},
                    KindCase{"ConstantsOnly", "2+3", kExprConstant},
                    KindCase{"ObjectAlias", "cliente", kExprObject},
                    KindCase{"NonAggregateCallTakesItsArgument", "abs(vendas.valor)", kExprAttribute},
                    KindCase{"ConstantFirstTakesWhatFollows", "2*vendas.valor", kExprAttribute},
                    KindCase{"Prompt", "prompt('ano', 4, 'Integer')", kExprPrompt},
                    KindCase{"Collection", "collection(vendas.valor)", kExprSubSelect},
                    KindCase{"AggregateOfTwoAggregates", "sum(vendas.valor)/count(vendas.qtd)",
                             kExprAggregateExpr},
                    KindCase{"UnknownCallOfConstants", "abs(2)", kExprConstant}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

struct TypeCase {
  const char* name;
  const char* text;
  uint8_t type;
  int32_t size;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class InferTypeTest : public ExprAnalysisTest, public testing::WithParamInterface<TypeCase> {};

// The starting values 0 and -1 are expected by no case, so an output that InferType leaves
// unwritten fails the test.
TEST_P(InferTypeTest, Infers) {
  uint8_t type = 0;
  int32_t size = -1;
  InferType(universe, GetParam().text, type, size);
  EXPECT_EQ(type, GetParam().type);
  EXPECT_EQ(size, GetParam().size);
}

// Text sizes count the quotes: 'abc' is 5 and 'a' is 3, so the if() case gives 5. For numbers the
// sizes add up, as in "(1+2)*3", where three one-digit operands give 3. A prompt takes its size
// from the second argument and its type from the third.
INSTANTIATE_TEST_SUITE_P(
    Types, InferTypeTest,
    testing::Values(TypeCase{"IntegerWithFloat", "1+2.5", 6, 4},
                    TypeCase{"TextWithInteger", "'a'+1", 1, 500},
                    TypeCase{"DatePlusDays", "vendas.data+1", 9, 1},
                    TypeCase{"TextAttribute", "vendas.nome", 1, 40},
                    TypeCase{"ParenthesisedGroup", "(1+2)*3", 3, 3},
                    TypeCase{"IfTakesTheLargerBranch", "if(vendas.qtd>1, 'abc', 'a')", 1, 5},
                    TypeCase{"PromptCall", "prompt('ano', 4, 'Integer')", 3, 4}),
    [](const testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

TEST_F(ExprAnalysisTest, IntegerWithUnknownCallIsIncompatible) {
  uint8_t type = 0;
  int32_t size = 0;
  EXPECT_EQ(ErrorOf([&] { InferType(universe, "1+semnome(2)", type, size); }), Ansi("Tipos incompatíveis"));
}

// The argument has type 3, so the expected 6 can only come from the catalogue entry. The function
// is called by both names it was added with.
TEST_F(ExprAnalysisTest, CatalogueFunctionGivesItsResultType) {
  TMDFunction& function = universe.GetFunctions().AddFunction("metade", "half");
  function.ResultType = 6;
  function.ResultSize = 8;
  uint8_t type = 0;
  int32_t size = 0;
  InferType(universe, "metade(vendas.qtd)", type, size);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(size, 8);
  InferType(universe, "half(vendas.qtd)", type, size);
  EXPECT_EQ(type, 6);
}

// The result is no simple maximum: 3 with 9 stays 9, but 9 with 9 falls to 3. Sizes add up for
// equal types, 4 + 5 = 9, whereas types 9 and 1 give 268 whatever the sizes passed in.
TEST(CombineTypes, MixesAndRefuses) {
  EXPECT_EQ(CombineTypes(11, 1), 6);
  EXPECT_EQ(CombineTypes(1, 11), 6);
  EXPECT_EQ(CombineTypes(5, 1), 1);
  EXPECT_EQ(CombineTypes(8, 3), 6);
  EXPECT_EQ(CombineTypes(3, 11), 11);
  EXPECT_EQ(CombineTypes(11, 9), 6);
  EXPECT_EQ(CombineTypes(3, 9), 9);
  EXPECT_EQ(CombineTypes(9, 9), 3);
  EXPECT_EQ(CombineTypes(3, 3), 3);
  EXPECT_EQ(ErrorOf([] { CombineTypes(5, 3); }), Ansi("Tipos incompatíveis"));
  EXPECT_EQ(CombineSizes(3, 4, 3, 5), 9);
  EXPECT_EQ(CombineSizes(9, 4, 1, 5), 18 + 250);
}

TEST_F(ExprAnalysisTest, PromptInfoFromItsArguments) {
  TExprInfo info;
  GetExprInfo(universe, "prompt('ano', 4, 'Integer')", info);
  EXPECT_EQ(info.Kind, kExprPrompt);
  EXPECT_EQ(info.Caption, "ano");
  EXPECT_EQ(info.Size, 4);
  EXPECT_EQ(info.DataType, 3);
}

TEST_F(ExprAnalysisTest, PromptInfoLastCallWinsAndUnknownTypeIs255) {
  TExprInfo info;
  ReadPromptInfo("prompt('a', 1, 'String') + prompt('b', 2, 'Nada', 'x')", info);
  EXPECT_EQ(info.Caption, "b");
  EXPECT_EQ(info.Size, 2);
  EXPECT_EQ(info.DataType, 255);
  EXPECT_EQ(info.PromptExtra, "x");
  // A text with no prompt call still fills the record as a prompt, and the type returns to 3
  // instead of keeping the 255 of the call before.
  ReadPromptInfo("1", info);
  EXPECT_EQ(info.Kind, kExprPrompt);
  EXPECT_EQ(info.DataType, 3);
}

TEST_F(ExprAnalysisTest, AttributeInfo) {
  TMDOAttribute* attribute = universe.FindAttribute("vendas.nome", true);
  attribute->SetCaption("Nome do cliente");
  attribute->DisplayFormat = "@";
  // The description does not carry the ordering text, only the flag that there is one.
  attribute->Ordering = "vendas.qtd";
  TExprInfo info;
  // The table suffix in braces does not hinder the lookup of the attribute.
  GetExprInfo(universe, "vendas.nome{t:vendas}", info);
  EXPECT_EQ(info.Kind, kExprAttribute);
  EXPECT_EQ(info.Caption, "Nome do cliente");
  EXPECT_EQ(info.DataType, 1);
  EXPECT_EQ(info.Size, 40);
  EXPECT_EQ(info.DisplayFormat, "@");
  EXPECT_EQ(info.HasOrdering, 1);
}

TEST_F(ExprAnalysisTest, AggregateObjectAndConstantInfo) {
  // One record serves all three calls, so each must overwrite what the previous one left, such as
  // the size 0 of the object before the constant's 5.
  TExprInfo info;
  GetExprInfo(universe, "sum(vendas.valor)", info);
  EXPECT_EQ(info.Kind, kExprMeasure);
  EXPECT_EQ(info.DataType, 6);
  GetExprInfo(universe, "cliente", info);
  EXPECT_EQ(info.Kind, kExprObject);
  EXPECT_EQ(info.DataType, 28);
  EXPECT_EQ(info.Size, 0);
  GetExprInfo(universe, "'abc'", info);
  EXPECT_EQ(info.Kind, kExprConstant);
  EXPECT_EQ(info.DataType, 1);
  EXPECT_EQ(info.Size, 5);
}

// The whole text has to be a single aggregate call. Only the outermost call is peeled off, so MAX(
// avg(x) ) gives "avg(x)", trimmed.
TEST(InnerOfAggregate, ArgumentOrComplexExpression) {
  EXPECT_EQ(InnerOfAggregate("sum(valor)"), "valor");
  EXPECT_EQ(InnerOfAggregate(" MAX( avg(x) ) "), "avg(x)");
  for (const char* text : {"sum(valor)/100", "valor+1", "abs(valor)"}) {
    EXPECT_EQ(ErrorOf([&] { InnerOfAggregate(text); }),
              Ansi("Não é possível achar o menor nível de ") + text + Ansi(" pois é uma expressão complexa"))
        << text;
  }
}

// IsAggregateName compares the name as it stands, so callers must pass it in lower case; the call
// tests ignore case and leading blanks but need the parenthesis.
TEST(AggregateNames, CallsMatchWithoutCase) {
  EXPECT_TRUE(IsAggregateName("countd"));
  EXPECT_FALSE(IsAggregateName("SUM"));
  EXPECT_TRUE(IsAggregateCall(" SUM (x)"));
  EXPECT_FALSE(IsAggregateCall("sum"));
  EXPECT_TRUE(IsPromptCall("Prompt('a')"));
  EXPECT_TRUE(IsLiteralCall("literal('x')"));
  EXPECT_FALSE(IsLiteralCall("abs(1)"));
}

// The last argument is the number of aggregates around the wanted call: at 0 max(sum(b)) is listed
// whole, at 1 only its inner sum(b), and sum(a) has nothing that deep. Earlier contents of the
// list are dropped.
TEST(ListAggregateCalls, ByNestingLevel) {
  std::vector<std::string> list{"old"};
  ListAggregateCalls("sum(a)+max(sum(b))", list, false, 0);
  EXPECT_EQ(list, (std::vector<std::string>{"sum(a)", "max(sum(b))"}));
  ListAggregateCalls("sum(a)+max(sum(b))", list, false, 1);
  EXPECT_EQ(list, (std::vector<std::string>{"sum(b)"}));
}

// Prompts are listed only when the flag is set, and are written again without the blanks after
// commas. A suffix on a block passes down to the aggregate inside it.
TEST(ListAggregateCalls, PromptsAndTableSuffixes) {
  std::vector<std::string> list;
  ListAggregateCalls("sum(a)*prompt('p', 1, 'Integer')", list, true, 0);
  EXPECT_EQ(list, (std::vector<std::string>{"sum(a)", "prompt('p',1,'Integer')"}));
  ListAggregateCalls("(sum(a)+1){t:vendas}", list, false, 0);
  EXPECT_EQ(list, (std::vector<std::string>{"sum(a){t:vendas}"}));
}

}  // namespace
}  // namespace qel
