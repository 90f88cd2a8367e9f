// Relations: reversal, worked-out cardinality, text forms, equality, side queries and
// which list frees a relation.
#include "multidim/model/relation.h"

#include <gtest/gtest.h>

#include <string>

#include "multidim/model/model_fixture.h"

namespace qel {
namespace {

using model_test::ErrorOf;
using model_test::TTestUniverse;

// Fills the two members that name an object and its attribute directly. SideText stays as it was,
// so nothing here depends on a path being split.
void SetSide(TMDORelationField& side, const std::string& key, const std::string& attribute) {
  side.MDOKey = key;
  side.AttributeName = attribute;
}

// A fact "vendas" and the dimensions "cliente" and "produto", built in code.
class RelationTest : public testing::Test {
 protected:
  // The kinds matter to the cardinality tests: "vendas" counts as the N side against a dimension.
  // With name and alias alike, the keys come out as "vendas$vendas" and so on.
  RelationTest() {
    universe.AddObject("", "vendas", "vendas").SetKind(kMDOFact);
    universe.AddObject("", "cliente", "cliente").SetKind(kMDODimension);
    universe.AddObject("", "produto", "produto").SetKind(kMDODimension);
  }

  // Adds the relation to the universe's own list, which keeps it; the caller only gets a
  // reference. The keys are not checked here, so a test may name an object that does not exist.
  TMDORelation& Relation(const std::string& left, const std::string& right) {
    TMDORelation& relation = universe.Relations().AddRelation();
    SetSide(relation.Left(), left, "codigo");
    SetSide(relation.Right(), right, "codigo");
    return relation;
  }

  TTestUniverse universe;
};

TEST(Relations, ReverseSwapsSidesAndCardinality) {
  TRelation relation;
  relation.GetLeft().TableName = "A";
  relation.GetRight().TableName = "B";
  relation.Cardinality = "1-N";
  relation.Reverse();
  EXPECT_EQ(relation.GetLeft().TableName, "B");
  EXPECT_EQ(relation.GetRight().TableName, "A");
  EXPECT_EQ(relation.Cardinality, "N-1");
  // An empty cardinality has no halves to swap and must stay empty. The checks after it show that
  // two reversals leave the defaults of the other members alone.
  relation.Cardinality.clear();
  relation.Reverse();
  EXPECT_EQ(relation.Cardinality, "");
  EXPECT_EQ(relation.Operator, "=");
  EXPECT_EQ(relation.Forced, 1);
  EXPECT_EQ(relation.SideKind, 2);
}

TEST(Relations, TextFormsAndAssign) {
  TRelation table_relation;
  table_relation.GetLeft().TableName = "t1";
  table_relation.GetLeft().FieldName = "a";
  table_relation.GetRight().TableName = "t2";
  table_relation.GetRight().FieldName = "b";
  table_relation.GroupId = 3;
  table_relation.Cardinality = "N-1";
  // Both sides come first, then group 3. An empty member keeps its place between the commas, as
  // the one before N-1 does, so positions stay fixed.
  EXPECT_EQ(table_relation.ToString(), "t1,a,t2,b,3,0,,N-1,=,1");
  TMDORelationsList list(nullptr, true, nullptr);
  TMDORelation& relation = list.AddRelation();
  relation.Assign(table_relation);
  relation.Left().SideText = "x$x.a";
  // Setting SideText does not fill the key by itself; registering the relation with a universe
  // does that.
  EXPECT_EQ(relation.Left().MDOKey, "");
  // The text of the plain relation comes first, followed by four more places, of which only the
  // left side's text is filled.
  EXPECT_EQ(relation.ToString(), "t1,a,t2,b,3,0,,N-1,=,1,,x$x.a,,");
  relation.Operator = ">";
  relation.Conditions().AddCondition().SetAttribute("c");
  TMDORelation& copy = list.AddRelation();
  copy.Assign(relation);
  EXPECT_EQ(copy.Operator, ">");
  EXPECT_EQ(copy.Conditions().Count(), 1);
  EXPECT_EQ(copy.Left().SideText, "x$x.a");
  EXPECT_TRUE(SameMDOJoin(copy, relation));
  // The change is made through the copy alone, so the copy needs conditions of its own; with
  // shared ones both relations would change together.
  copy.Conditions().GetItem(0).SetValue("1");
  EXPECT_FALSE(SameJoin(copy, relation));
  TRelation plain;
  plain.Assign(relation);
  // The ">" of the source does not reach a plain TRelation, which keeps its default "=". Between
  // two TMDORelations the operator is copied.
  EXPECT_EQ(plain.Operator, "=");
}

TEST_F(RelationTest, CardinalityIsWorkedOutOnceFromTheObjects) {
  TMDORelation& dimensions = Relation("cliente$cliente", "produto$produto");
  EXPECT_EQ(dimensions.GetCardinality(), "1-1");
  TMDORelation& fact_first = Relation("vendas$vendas", "cliente$cliente");
  EXPECT_EQ(fact_first.GetCardinality(), "N-1");
  // The cardinality was already worked out as "N-1", so turning the dimension into a fact now has
  // no effect on it.
  universe.GetObjects().GetByKey("cliente$cliente").SetKind(kMDOFact);
  EXPECT_EQ(fact_first.GetCardinality(), "N-1");
  TMDORelation& missing = Relation("vendas$vendas", "nada$nada");
  // Building the relation raised nothing; the unknown key comes to light when the cardinality
  // needs the object.
  EXPECT_EQ(ErrorOf([&] { missing.GetCardinality(); }), "MDO nada$nada not found");
}

TEST_F(RelationTest, TwoFactsAreOneOnTheirMainLevel) {
  TMDO& vendas = universe.GetObjects().GetByKey("vendas$vendas");
  TMDO& itens = universe.AddObject("", "itens", "itens");
  itens.SetKind(kMDOFact);
  TMDOLevel& main = vendas.GetLevels().AddLevel();
  main.Name = "venda";
  main.SetMain(true);
  vendas.GetAttributes().AddAttribute("venda", "codigo", true);
  itens.GetAttributes().AddAttribute("", "codigo", true);
  TMDORelation& relation = universe.Relations().AddRelation();
  // The path is level and attribute: "codigo" sits on the main level "venda", which makes this
  // side 1 although "vendas" is a fact. The attribute of "itens" was added without a level name,
  // and its side is N.
  SetSide(relation.Left(), "vendas$vendas", "venda.codigo");
  SetSide(relation.Right(), "itens$itens", "codigo");
  EXPECT_EQ(relation.GetCardinality(), "1-N");
}

TEST_F(RelationTest, SideQueries) {
  TMDORelation& relation = Relation("vendas$vendas", "cliente$cliente");
  relation.Right().AttributeName = "id";
  relation.GetLeft().TableName = "VENDAS";
  relation.GetLeft().FieldName = "CLIENTE";
  relation.GetRight().TableName = "CLIENTES";
  relation.GetRight().FieldName = "ID";
  // The halves differ on purpose, so an answer taken from the wrong side shows up.
  relation.Cardinality = "1-0";
  // With false the answer comes from the opposite side, with true from the side that was named.
  // Table names match without regard to case.
  EXPECT_EQ(OtherField(relation, "vendas", false), "ID");
  EXPECT_EQ(OtherField(relation, "vendas", true), "CLIENTE");
  EXPECT_EQ(OtherField(relation, "clientes", true), "ID");
  EXPECT_EQ(OtherTable(relation, "clientes"), "VENDAS");
  EXPECT_EQ(OtherTable(relation, "x"), "");
  std::string other;
  // The text form answers "" for a table on neither side; this form reports it through its result.
  EXPECT_FALSE(OtherTableOf(relation, "x", other));
  EXPECT_TRUE(TouchesTable(relation, "Clientes"));
  EXPECT_EQ(SideCardinality(relation, "clientes"), "0");
  // A key without "$" stands for key$key.
  EXPECT_EQ(MDOAttribute(relation, "cliente", true), "id");
  EXPECT_EQ(MDOAttribute(relation, "cliente", false), "codigo");
  EXPECT_EQ(MDOKeyOf(relation, "cliente", false), "vendas$vendas");
  EXPECT_EQ(MDOKeyOf(relation, "cliente", true), "cliente$cliente");
  EXPECT_EQ(MDOKeyOf(relation, "nada", true), "");
  // "cliente" is the right side of "1-0": false gives the opposite half, 1, and true its own half,
  // 0.
  EXPECT_EQ(MDOSideCardinality(relation, "cliente$cliente", false), "1");
  EXPECT_EQ(MDOSideCardinality(relation, "cliente$cliente", true), "0");
}

TEST_F(RelationTest, ListsFreeOnlyWhatTheyHold) {
  TMDORelationsList maker(&universe, false, nullptr);
  TMDORelationsList viewer(&universe, false, nullptr);
  TMDORelation& derived = maker.AddRelation();
  derived.Derived = 1;
  // Append lists the relation without taking it over, so the owner is still the list that made it.
  viewer.Append(derived);
  EXPECT_EQ(derived.Owner(), &maker);
  viewer.Delete(0);  // only listed there
  EXPECT_EQ(maker.Count(), 1);
  // Reads the relation after the other list dropped it, which would touch freed memory if that
  // list had freed it.
  EXPECT_EQ(maker.GetItem(0).Derived, 1);
  EXPECT_TRUE(maker.Remove(&derived));  // freed here; the sanitizers see a leak otherwise
  EXPECT_FALSE(maker.Remove(&derived));
  TMDORelation& a = maker.AddRelation();
  TMDORelation& b = universe.Relations().AddRelation();
  SetSide(b.Left(), "x", "y");
  maker.Replace(0, b);  // a is freed, b only listed
  // The universe's list still owns b. The local lists are destroyed before the fixture's universe,
  // so they must leave b for it to free.
  EXPECT_EQ(&maker.GetItem(0), &b);
  (void)a;
  EXPECT_EQ(maker.IndexOfMDOJoin(b), 0);
  EXPECT_EQ(ErrorOf([&] { maker.GetItem(1); }), "List index out of bounds (1)");
}

}  // namespace
}  // namespace qel
