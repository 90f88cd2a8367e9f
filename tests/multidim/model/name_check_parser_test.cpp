// Name checking while an expression is parsed against a small universe built in code.
#include "multidim/model/name_check_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/ansi.h"
#include "multidim/model/model_fixture.h"

namespace qel {
namespace {

using model_test::ErrorOf;
using model_test::TTestUniverse;

class NameCheckTest : public testing::Test {
 protected:
  NameCheckTest() {
    TMDO& vendas = universe.AddObject("", "vendas", "vendas");
    vendas.GetAttributes().AddAttribute("", "valor", true).Virtual = 1;
    TMDFunction& abs = universe.GetFunctions().AddFunction("abs", "fabs");
    abs.Parameters = {"valor=the number"};
    abs.CheckArity = 1;
  }

  std::string Check(const std::string& text, bool check = true) {
    TMDExprParser parser(universe, "vendas");
    parser.CheckNames = check;
    return ErrorOf([&] { parser.Parse(text); });
  }

  TTestUniverse universe;
};

TEST_F(NameCheckTest, UncheckedParseAcceptsUnknownNames) {
  EXPECT_EQ(Check("semnome(x.y)", false), "");
}

TEST_F(NameCheckTest, KnownNamesPass) {
  EXPECT_EQ(Check("abs(vendas.valor)"), "");
  EXPECT_EQ(Check("valor*2"), "");
  EXPECT_EQ(Check("sum(valor){l:_top}"), "");
  EXPECT_EQ(Check("sum(valor){l:vendas}"), "");
}

TEST_F(NameCheckTest, Messages) {
  EXPECT_EQ(Check("semnome(1)"), Ansi("Função \"semnome\" não existe"));
  EXPECT_EQ(Check("abs(1, 2)"), Ansi("A função \"abs\" deve possuir 1 parâmetro(s): valor"));
  EXPECT_EQ(Check("vendas.custo"), Ansi("O attributo \"vendas.custo\" não existe"));
  EXPECT_EQ(Check("sum(valor){l:clientes}"), Ansi("Erro na expressão de nível: O objeto \"clientes\" não existe"));
  EXPECT_EQ(Check("sum(valor){r:vendas.custo}"),
            Ansi("Erro na expressão de quebra: O atributo \"custo\" do objeto vendas não existe"));
}

}  // namespace
}  // namespace qel
