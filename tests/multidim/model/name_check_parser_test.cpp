// Name checking while an expression is parsed against a small universe built in code.
#include "multidim/model/name_check_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/ansi.h"
#include "multidim/model/model_fixture.h"
#include "recordset/interface_error.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/symbol_defs_source.h"

namespace qel {
namespace {

using model_test::ErrorOf;
using model_test::TTestUniverse;

// A universe with one object, vendas, that has the attribute valor, and one function, abs. Tests
// compare the message a parse raises, with empty text meaning that the expression was accepted.
class NameCheckTest : public testing::Test {
 protected:
  NameCheckTest() {
    TMDO& vendas = universe.AddObject("", "vendas", "vendas");
    vendas.GetAttributes().AddAttribute("", "valor", true).Virtual = 1;
    TMDFunction& abs = universe.GetFunctions().AddFunction("abs", "fabs");
    // The text before the equals sign is the parameter's name, and it is what the arity message
    // lists: "deve possuir 1 parâmetro(s): valor".
    abs.Parameters = {"valor=the number"};
    abs.CheckArity = 1;
  }

  // A new parser is made per call, so no state passes from one expression to the next. It is given
  // vendas as its object, which lets a bare "valor" be resolved.
  std::string Check(const std::string& text, bool check = true) {
    TMDExprParser parser(universe, "vendas");
    parser.CheckNames = check;
    return ErrorOf([&] { parser.Parse(text); });
  }

  TTestUniverse universe;
};

// With checking off the syntax alone counts: neither the function semnome nor the object x exists,
// yet the text parses.
TEST_F(NameCheckTest, UncheckedParseAcceptsUnknownNames) {
  EXPECT_EQ(Check("semnome(x.y)", false), "");
}

// An attribute may be written with or without its object. The level "_top" passes although no
// object has that alias, while "vendas" passes because it is one.
TEST_F(NameCheckTest, KnownNamesPass) {
  EXPECT_EQ(Check("abs(vendas.valor)"), "");
  EXPECT_EQ(Check("valor*2"), "");
  EXPECT_EQ(Check("sum(valor){l:_top}"), "");
  EXPECT_EQ(Check("sum(valor){l:vendas}"), "");
}

// A name in the expression itself is reported plainly, and one inside an option group gets a
// prefix that tells the level option from the break option. The expected texts go through Ansi
// because the messages use that encoding.
TEST_F(NameCheckTest, Messages) {
  EXPECT_EQ(Check("semnome(1)"), Ansi("Função \"semnome\" não existe"));
  EXPECT_EQ(Check("abs(1, 2)"), Ansi("A função \"abs\" deve possuir 1 parâmetro(s): valor"));
  EXPECT_EQ(Check("vendas.custo"), Ansi("O attributo \"vendas.custo\" não existe"));
  EXPECT_EQ(Check("sum(valor){l:clientes}"), Ansi("Erro na expressão de nível: O objeto \"clientes\" não existe"));
  EXPECT_EQ(Check("sum(valor){r:vendas.custo}"),
            Ansi("Erro na expressão de quebra: O atributo \"custo\" do objeto vendas não existe"));
}

// The method "loja.vendas.ler" with the parameters "ano" and "mes", registered for as long
// as it lives; any other method name is unknown.
class TMethodParameters : public TSymbolDefsSource {
 public:
  // The source in force is stored before this one replaces it, so that the destructor can put it
  // back; the other order would store this object itself and leave a dangling pointer registered.
  TMethodParameters() : previous_(GetSymbolDefsSource()) { SetSymbolDefsSource(this); }
  ~TMethodParameters() override { SetSymbolDefsSource(previous_); }

  void CopyInterfaceDefs(std::string_view qualified_name, bool, uint8_t,
                         TQELCustomSymbolDefs& target) override {
    // The error type matters: the parser turns it into its own message about an unknown parameter,
    // as the UnknownMethod case shows.
    if (qualified_name != "loja.vendas.ler") {
      throw TQELInterfaceError("unknown method " + std::string(qualified_name));
    }
    target.AddSymbol("ano");
    target.AddSymbol("mes");
  }

 private:
  // Not owned; it must outlive this object, which hands it back on destruction.
  TSymbolDefsSource* previous_;
};

// An expression and the message expected from checking it, empty when it must pass.
struct TParamCase {
  const char* name;
  const char* text;
  std::string message;
};

// Adds three objects to the base universe: pedidos, whose table method is known to the source,
// itens, whose method is not, and vazio, which has no table.
class ParamCheckTest : public NameCheckTest, public testing::WithParamInterface<TParamCase> {
 protected:
  ParamCheckTest() {
    TMDO& pedidos = universe.AddObject("", "pedidos", "pedidos");
    pedidos.GetAttributes().AddAttribute("", "total", true).Virtual = 1;
    pedidos.GetTables().AddTable().MethodName = "loja.vendas.ler";
    TMDO& itens = universe.AddObject("", "itens", "itens");
    itens.GetTables().AddTable().MethodName = "loja.itens.ler";
    universe.AddObject("", "vazio", "vazio");
  }

  // As a member of the derived fixture it is destroyed before the base's universe, so the earlier
  // source is back in force by the time the universe goes.
  TMethodParameters method;
};

TEST_P(ParamCheckTest, Checks) { EXPECT_EQ(Check(GetParam().text), GetParam().message); }

// Parameter names are matched ignoring case, so "pedidos.MES" finds "mes". An object without
// tables is reported as not existing although its alias is known, whereas a truly unknown alias
// fails in the lookup of the object, so its message has no prefix.
INSTANTIATE_TEST_SUITE_P(
    MethodParameters, ParamCheckTest,
    testing::Values(
        TParamCase{"KnownParameters", "sum(pedidos.total){p:pedidos.ano=2020,pedidos.MES=1}", ""},
        TParamCase{"OnAName", "pedidos.total{p:pedidos.ano=2020}", ""},
        TParamCase{"UnknownParameter", "sum(pedidos.total){p:pedidos.dia=1}",
                   Ansi("Erro nos parâmetros da medida: O parâmetro dia do objeto \"pedidos\" não existe")},
        TParamCase{"UnknownMethod", "sum(pedidos.total){p:itens.ano=1}",
                   Ansi("Erro nos parâmetros da medida: O parâmetro ano do objeto \"itens\" não existe")},
        TParamCase{"ObjectWithoutTables", "sum(pedidos.total){p:vazio.ano=1}",
                   Ansi("Erro nos parâmetros da medida: O objeto \"vazio\" não existe")},
        TParamCase{"UnknownObject", "sum(pedidos.total){p:nada.ano=1}", "MDO Alias nada not found"},
        // A filter is left to the conditions the member makes of it.
        TParamCase{"FilterNotChecked", "sum(pedidos.total){f:nada.x = 1}", ""}),
    [](const testing::TestParamInfo<TParamCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
