// Objects: attributes built from tables, inheritance of relations, outriggers found from
// relations and their materialization as derived objects.
#include "multidim/model/mdo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/model/model_fixture.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/symbol_defs_source.h"

namespace qel {
namespace {

using model_test::Column;
using model_test::ErrorOf;
using model_test::Relate;
using model_test::TTestUniverse;

// Gives each relation as "left-right" object keys in list order, so a test sees direction and
// order together.
std::vector<std::string> SideKeys(TMDORelationsList& list) {
  std::vector<std::string> keys;
  for (int32_t i = 0; i < list.Count(); ++i) {
    keys.push_back(list.GetItem(i).Left().MDOKey + "-" + list.GetItem(i).Right().MDOKey);
  }
  return keys;
}

TEST(ObjectAttributes, BuiltFromTwoTablesWithASharedColumn) {
  // Both tables have a column "codigo". The first table added keeps the plain name, and the second
  // gets its table's name as a prefix, "cidades_codigo", while its field name remains "codigo" so
  // that it still reads the right column.
  TTestUniverse universe;
  universe.tables["clientes"] = {Column("codigo", 3), Column("nome", 1, 30, "Nome do cliente")};
  universe.tables["cidades"] = {Column("codigo", 3), Column("cidade", 1, 20)};
  TMDO& mdo = universe.AddObject("", "cliente", "cliente");
  mdo.GetTables().AddTable().SetName("clientes");
  mdo.GetTables().AddTable().SetName("cidades");
  mdo.BuildAttributesFromTables();
  TMDOAttributeList& attributes = mdo.GetAttributes();
  std::vector<std::string> names;
  for (const auto& attribute : attributes) names.push_back(attribute->FullName);
  // Sorted by table name, then by column position.
  EXPECT_EQ(names, (std::vector<std::string>{"cidades.cidades_codigo", "cidades.cidade",
                                             "clientes.codigo", "clientes.nome"}));
  TMDOAttribute* shared = attributes.Find("cidades.cidades_codigo");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->PeekFieldName(), "codigo");
  // The table is stored with its object: alias$name, then % and the table's name.
  EXPECT_EQ(shared->TableName, "cliente$cliente%cidades");
  EXPECT_EQ(shared->LevelName, "cidades");
  EXPECT_EQ(attributes.Find("clientes.nome")->Caption, "Nome do cliente");
  EXPECT_EQ(attributes.Find("cidade")->Caption, "cidade");
  EXPECT_NE(mdo.GetLevels().FindByName("clientes"), nullptr);
  // The "*" counts as present whatever the attributes are.
  EXPECT_TRUE(mdo.HasAttributes({"codigo", "*", "cidade"}, true));
  EXPECT_FALSE(mdo.HasAttributes({"codigo", "x"}, false));
  // With the second argument true, a virtual attribute no longer counts; with false it does.
  attributes.Find("cidade")->Virtual = 1;
  EXPECT_FALSE(mdo.HasAttributes({"cidade"}, true));
  EXPECT_TRUE(mdo.HasAttributes({"cidade"}, false));
}

// With one table the full name has no level in front, unlike the two-table case, though the level
// is still recorded on the attribute.
TEST(ObjectAttributes, SingleTableGivesLevelNamedAfterTheTable) {
  TTestUniverse universe;
  universe.tables["produtos"] = {Column("id", 3)};
  TMDO& mdo = universe.AddObject("", "produto", "produto");
  mdo.HasTransforms = 1;
  mdo.GetTables().AddTable().SetName("produtos");
  mdo.BuildAttributesFromTables();
  TMDOAttribute& id = mdo.GetAttributes().GetByName("id");
  EXPECT_EQ(id.FullName, "id");
  EXPECT_EQ(id.LevelName, "produtos");
  EXPECT_EQ(id.Caption, "");
  EXPECT_EQ(id.CanGroup, 1);
}

// The parameters of one contract, "vendas.clientes.ler", as the contract registry would
// give them; registered for as long as it lives.
class TContractParameters : public TSymbolDefsSource {
 public:
  // The source is global, so the one in force before is remembered here and put back by the
  // destructor. Without that the global would point at a destroyed object after the test.
  TContractParameters() : previous_(GetSymbolDefsSource()) { SetSymbolDefsSource(this); }
  ~TContractParameters() override { SetSymbolDefsSource(previous_); }

  void CopyInterfaceDefs(std::string_view qualified_name, bool, uint8_t kind,
                         TQELCustomSymbolDefs& target) override {
    // Name and kind are recorded so that a test can check which contract was asked for, and how
    // often.
    asked.push_back(std::string(qualified_name) + "/" + std::to_string(kind));
    // Upper case on purpose: the definition has to match the column "nome" without regard to case.
    TQELSymbolDef& nome = target.AddSymbol("NOME");
    nome.SetStoredCaption("Nome completo");
    nome.SetFlags(1);
    nome.SetOrder(7);
    TQELSymbolDef& cidade = target.AddSymbol("cidade");
    cidade.SetStoredCaption("Cidade do cadastro");
    cidade.SetFlags(1);
    cidade.SetLookupStruct("cidades");
    // No flag is set on this one, so its caption must not show up on the attribute.
    TQELSymbolDef& codigo = target.AddSymbol("codigo");
    codigo.SetStoredCaption("Hidden");
  }

  std::vector<std::string> asked;

 private:
  TSymbolDefsSource* previous_;
};

TEST(ObjectAttributes, ContractOfAMappedTableGivesCaptionsAndOrder) {
  // Declared before the universe and therefore destroyed after it, which keeps the source
  // registered for the universe's whole life.
  TContractParameters contract;
  TTestUniverse universe;
  universe.tables["clientes"] = {Column("codigo", 3), Column("nome", 1, 30), Column("cidade", 1, 9)};
  TMDO& mdo = universe.AddObject("", "cliente", "cliente");
  mdo.GetTables().AddTable().SetName("clientes");
  // The mapping is found without regard to case: the table itself is "clientes".
  mdo.Mappings.AddMapping("CLIENTES", "vendas.clientes.ler");
  mdo.BuildAttributesFromTables();
  EXPECT_EQ(contract.asked, std::vector<std::string>{"vendas.clientes.ler/1"});
  TMDOAttributeList& attributes = mdo.GetAttributes();
  EXPECT_EQ(attributes.Find("nome")->Caption, "Nome completo");
  EXPECT_EQ(attributes.Find("nome")->SortPosition, 7);
  // A lookup that is no inline list, and a definition without the flag, give nothing.
  EXPECT_EQ(attributes.Find("cidade")->Caption, "cidade");
  EXPECT_EQ(attributes.Find("codigo")->Caption, "codigo");
  // The order 7 from the contract moves "nome" to the end; by column position it would stand
  // before "cidade", at index 1.
  EXPECT_EQ(attributes.GetItem(2).Name, "nome");
}

// A parent "pai" related to "x" and "y", a child "filho" related to "x" itself.
class InheritanceTest : public testing::Test {
 protected:
  InheritanceTest() {
    for (const char* alias : {"pai", "filho", "x", "y"}) {
      universe.AddObject("", alias, alias).GetAttributes().AddAttribute("", "id", true);
    }
    universe.GetObjects().GetByAlias("filho").InheritedFrom = "pai";
    Relate(universe, "pai$pai.id", "x$x.id");
    // Here "pai" is on the right, so inheritance is tested for both sides of a relation.
    Relate(universe, "y$y.id", "pai$pai.id");
    Relate(universe, "filho$filho.id", "x$x.id");
  }

  TMDUniverse universe;
};

// "filho" has its own relation to "x", so the parent's is not copied. The one with "y" is, with
// "filho" in the place of "pai" and the sides kept. The copy is also listed on "y", next to the
// original.
TEST_F(InheritanceTest, HeirGetsTheRelationsItHasNoneOf) {
  TMDO& filho = universe.GetObjects().GetByAlias("filho");
  EXPECT_EQ(SideKeys(filho.GetRelations()),
            (std::vector<std::string>{"filho$filho-x$x", "y$y-filho$filho"}));
  EXPECT_EQ(SideKeys(universe.GetObjects().GetByAlias("y").ListedRelations()),
            (std::vector<std::string>{"y$y-pai$pai", "y$y-filho$filho"}));
  EXPECT_EQ(filho.InheritanceApplied, 1);
  EXPECT_EQ(filho.GetRelations().Count(), 2);  // once only
}

// Setting the parent raises nothing; the loop is noticed when the relations are asked for. The
// test checks only how the message begins and prints it whole on failure.
TEST_F(InheritanceTest, CycleIsRefused) {
  universe.GetObjects().GetByAlias("pai").InheritedFrom = "filho";
  const std::string error = ErrorOf([&] { universe.GetObjects().GetByAlias("filho").GetRelations(); });
  EXPECT_EQ(error.rfind(Ansi("Referência circular detectada na herança de "), 0), 0u) << error;
}

TEST_F(InheritanceTest, UnknownParent) {
  universe.GetObjects().GetByAlias("x").InheritedFrom = "nada";
  EXPECT_EQ(ErrorOf([&] { universe.GetObjects().GetByAlias("x").GetRelations(); }),
            "MDO Alias nada not found");
}

// A fact "vendas" (attribute cliente_id) related to the dimension "cliente" (codigo).
class OutriggerTest : public testing::Test {
 protected:
  OutriggerTest()
      : vendas(universe.AddObject("", "vendas", "vendas")),
        cliente(universe.AddObject("", "cliente", "cliente")) {
    vendas.SetKind(kMDOFact);
    cliente.SetKind(kMDODimension);
    vendas.GetAttributes().AddAttribute("", "cliente_id", true);
    cliente.GetAttributes().AddAttribute("", "codigo", true);
    cliente.GetLevels().FindByName("")->SetMain(true);
  }

  // Adds an outrigger from "vendas" to "cliente" with one relation. The side texts are only stored
  // here and are resolved when the target is made, so a test can pass an attribute that does not
  // exist and see the failure in GetTarget.
  TOutrigger& Declared(const std::string& right_text) {
    TOutrigger& outrigger = vendas.GetOutriggers().AddOutrigger();
    outrigger.SetText("cliente");
    TMDORelation& relation = outrigger.Relations().AddRelation();
    relation.Left().SideText = "cliente_id";
    relation.Right().SideText = right_text;
    return outrigger;
  }

  // Declared first because the two references below are initialized from objects created in it.
  TTestUniverse universe;
  TMDO& vendas;
  TMDO& cliente;
};

// The text has up to three parts, name$alias$object, with blanks around them trimmed. In "cli $
// $cliente" the alias is empty and falls back to the name, "cli"; in "cli$pessoa" it is given.
TEST_F(OutriggerTest, TextsNameTheTarget) {
  TOutrigger outrigger(&vendas);
  outrigger.SetText("cli $ $cliente");
  EXPECT_EQ(outrigger.Name, "cli");
  EXPECT_EQ(outrigger.TargetAlias, "cli");
  EXPECT_EQ(outrigger.TargetName, "cliente");
  outrigger.SetText("cli$pessoa");
  EXPECT_EQ(outrigger.TargetAlias, "pessoa");
  EXPECT_FALSE(outrigger.IsToMany());
  EXPECT_EQ(vendas.GetOutriggers().Find("x"), nullptr);
}

TEST_F(OutriggerTest, TargetIsADerivedObjectMadeOnce) {
  TOutrigger& outrigger = Declared("cliente$cliente.codigo");
  outrigger.SetText("cliente$cliente");
  // The first call creates the object, named after its owner as "vendas.cliente", and registers it
  // in the universe together with the relation to it. Later calls return the same object.
  TMDO& target = outrigger.GetTarget();
  EXPECT_EQ(target.Alias(), "vendas.cliente");
  EXPECT_EQ(target.Key(), "vendas.cliente$cliente");
  EXPECT_EQ(target.OwnerOutrigger(), &outrigger);
  EXPECT_EQ(&outrigger.GetTarget(), &target);
  EXPECT_EQ(universe.GetObjects().Find("vendas.cliente"), &target);
  // Stays 1 after success; a failed attempt sets it back to 0.
  EXPECT_EQ(outrigger.Materializing, 1);
  ASSERT_EQ(universe.Relations().Count(), 1);
  TMDORelation& relation = universe.Relations().GetItem(0);
  EXPECT_EQ(relation.Left().MDOKey, "vendas$vendas");
  EXPECT_EQ(relation.Left().AttributeName, "cliente_id");
  // The declared right side named "cliente$cliente"; the relation made from it points to the
  // derived object instead.
  EXPECT_EQ(relation.Right().MDOKey, "vendas.cliente$cliente");
  EXPECT_EQ(relation.Right().AttributeName, "codigo");
  EXPECT_EQ(relation.Cardinality, "1-0");
  // The one relation is listed on both objects it joins.
  EXPECT_EQ(target.ListedRelations().Count(), 1);
  EXPECT_EQ(vendas.ListedRelations().Count(), 1);
  EXPECT_FALSE(target.IsToMany());
  // The target goes: the outrigger forgets it and makes it again when asked.
  universe.GetObjects().Remove(&target);
  EXPECT_EQ(outrigger.PeekTarget(), nullptr);
  EXPECT_EQ(outrigger.GetTarget().Key(), "vendas.cliente$cliente");
}

// The cause is put after a prefix that names the outrigger and its owner. No half-made object
// stays in the universe and the flag is cleared, so the outrigger is left as it was before the
// call.
TEST_F(OutriggerTest, FailureTakesTheHalfBuiltObjectAway) {
  TOutrigger& outrigger = Declared("nada.x");
  const std::string error = ErrorOf([&] { outrigger.GetTarget(); });
  EXPECT_EQ(error, Ansi("Erro materializando outrigger cliente de vendas:O atributo nada.x não foi "
                        "encontrado"));
  EXPECT_EQ(universe.GetObjects().Find("vendas.cliente"), nullptr);
  EXPECT_EQ(outrigger.Materializing, 0);
  EXPECT_EQ(outrigger.PeekTarget(), nullptr);
}

TEST_F(OutriggerTest, OwnerGoingFirstLeavesTheTargetSound) {
  TOutrigger& outrigger = Declared("cliente$cliente.codigo");
  TMDO& target = outrigger.GetTarget();
  // The outrigger belongs to "vendas" and goes with it, so only the target may be used from here
  // on. Its link to the owner must be null by then, and IsToMany has to cope with that.
  universe.GetObjects().Remove(&vendas);
  EXPECT_EQ(target.OwnerOutrigger(), nullptr);
  EXPECT_FALSE(target.IsToMany());
}

// The outrigger is derived from the relation between fact and dimension, taking its name and alias
// from the dimension and the full side texts from the relation.
TEST_F(OutriggerTest, RelatedDimensionsBecomeOutriggers) {
  Relate(universe, "vendas$vendas.cliente_id", "cliente$cliente.codigo");
  vendas.AddRelatedOutriggers();
  ASSERT_EQ(vendas.GetOutriggers().Count(), 1);
  TOutrigger& outrigger = vendas.GetOutriggers().GetItem(0);
  EXPECT_EQ(outrigger.Name, "cliente");
  EXPECT_EQ(outrigger.TargetAlias, "cliente");
  EXPECT_EQ(outrigger.Automatic, 0);
  ASSERT_EQ(outrigger.Relations().Count(), 1);
  EXPECT_EQ(outrigger.Relations().GetItem(0).Left().SideText, "vendas$vendas.cliente_id");
  EXPECT_EQ(outrigger.Relations().GetItem(0).Right().SideText, "cliente$cliente.codigo");
  vendas.AddRelatedOutriggers();  // the outrigger is there already
  EXPECT_EQ(vendas.GetOutriggers().Count(), 1);
  TMDO& target = outrigger.GetTarget();
  EXPECT_EQ(target.Alias(), "vendas.cliente");
  // The relation declared at the start, and the one that making the target added.
  EXPECT_EQ(universe.Relations().Count(), 2);
}

// The relation is declared from the dimension to the fact. The copy kept in the outrigger has its
// sides swapped, so that the owner is on the left and the target on the right.
TEST_F(OutriggerTest, ReverseRelationIsTurnedToTheTarget) {
  Relate(universe, "cliente$cliente.codigo", "vendas$vendas.cliente_id");
  vendas.AddRelatedOutriggers();
  TMDORelation& copy = vendas.GetOutriggers().GetItem(0).Relations().GetItem(0);
  EXPECT_EQ(copy.Left().MDOKey, "vendas$vendas");
  EXPECT_EQ(copy.Right().SideText, "cliente$cliente.codigo");
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST_F(OutriggerTest, PerspectiveShowsWhatAFactReaches) {
  Relate(universe, "vendas$vendas.cliente_id", "cliente$cliente.codigo");
  // The attribute is marked additive and the universe has a measure under the key for it,
  // "measures.vendas.valor"; the perspective then shows that measure under its mapped name.
  vendas.GetAttributes().AddAttribute("", "valor", true).Additive = 1;
  universe.measures["measures.vendas.valor"] = "vendas.soma_valor";
  TMDPerspective& perspective = universe.GetPerspectives().AddPerspective();
  // Only the fact is named; "cliente" joins the list because the fact is related to it.
  perspective.Dimensions = {"vendas"};
  EXPECT_EQ(perspective.GetDimensions(), (std::vector<std::string>{"vendas", "cliente"}));
  EXPECT_EQ(perspective.GetMeasures(), std::vector<std::string>{"vendas.soma_valor"});
  EXPECT_EQ(perspective.GetKpis().size(), 0u);
  EXPECT_EQ(perspective.GetDimensions().size(), 2u);  // resolved once
}

TEST_F(OutriggerTest, PerspectiveResolvesOnceEvenWhenItFails) {
  TMDPerspective& perspective = universe.GetPerspectives().AddPerspective();
  // The unknown alias stands in the middle: the first call raises there, and the second returns
  // what was resolved before it, "cliente", without trying again or reaching "vendas".
  perspective.Dimensions = {"cliente", "nada", "vendas"};
  EXPECT_EQ(ErrorOf([&] { perspective.GetDimensions(); }), "MDO Alias nada not found");
  EXPECT_EQ(perspective.GetDimensions(), std::vector<std::string>{"cliente"});
}

}  // namespace
}  // namespace qel
