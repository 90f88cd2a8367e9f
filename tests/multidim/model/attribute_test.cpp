// Attributes, levels, tables and their look-ups.
#include "multidim/model/attribute.h"

#include <gtest/gtest.h>

#include <string>

#include "multidim/model/model_fixture.h"

namespace qel {
namespace {

using model_test::Column;
using model_test::ErrorOf;
using model_test::TTestUniverse;

// One object "vendas" with a table "vendas" of three columns, built in code.
class AttributeTest : public testing::Test {
 protected:
  // mdo is a reference to the object that the universe creates and keeps, so the fixture must not
  // outlive or replace the universe.
  AttributeTest() : mdo(universe.AddObject("", "vendas", "vendas")) {
    // These columns are what the universe answers when a schema asks for them: codigo of type 3,
    // and nome of type 1 with size 40. The schema itself gets only a name here and loads the
    // columns later.
    universe.tables["vendas"] = {Column("codigo", 3), Column("nome", 1, 40)};
    TTablesSchema& table = mdo.GetTables().AddTable();
    table.SetName("vendas");
  }

  // Adds an attribute without setting a type, so the type tests see it worked out from the field
  // and table. Passing "" as the table makes an attribute with no table.
  TMDOAttribute& Add(const std::string& level, const std::string& name,
                     const std::string& field = "", const std::string& table = "vendas") {
    TMDOAttribute& attribute = mdo.GetAttributes().AddAttribute(level, name, true);
    attribute.SetFieldName(field);
    attribute.TableName = table;
    return attribute;
  }

  // Must stay declared before mdo: members are initialised in this order, and mdo is bound to an
  // object made by universe.
  TTestUniverse universe;
  TMDO& mdo;
};

TEST_F(AttributeTest, UnqualifiedShortNameWinsAndAmbiguityIsMarked) {
  TMDOAttributeList& list = mdo.GetAttributes();
  // The unqualified attribute is there first, so adding the second "cod" marks both as ambiguous.
  // The short name still finds the unqualified one, in any letter case, and the other needs
  // "nivel.cod".
  TMDOAttribute& plain = list.AddAttribute("", "cod", true);
  TMDOAttribute& leveled = list.AddAttribute("nivel", "cod", true);
  EXPECT_EQ(leveled.FullName, "nivel.cod");
  EXPECT_EQ(plain.Ambiguous, 1);
  EXPECT_EQ(leveled.Ambiguous, 1);
  EXPECT_EQ(list.Find("COD"), &plain);
  EXPECT_EQ(list.Find("nivel.cod"), &leveled);
}

TEST_F(AttributeTest, LaterUnqualifiedAttributeTakesTheShortName) {
  TMDOAttributeList& list = mdo.GetAttributes();
  // Same two attributes in the opposite order: the short name moves to the unqualified one, but
  // neither is marked. The Ambiguous flag therefore depends on the order of adding, while the
  // look-up result does not.
  TMDOAttribute& leveled = list.AddAttribute("nivel", "cod", true);
  TMDOAttribute& plain = list.AddAttribute("", "cod", true);
  EXPECT_EQ(list.Find("cod"), &plain);
  EXPECT_EQ(list.Find("nivel.cod"), &leveled);
  EXPECT_EQ(plain.Ambiguous, 0);
  EXPECT_EQ(leveled.Ambiguous, 0);
}

TEST_F(AttributeTest, AmbiguousShortNameOfTwoLevelsFindsNothing) {
  TMDOAttributeList& list = mdo.GetAttributes();
  list.AddAttribute("a", "cod", true);
  TMDOAttribute& b = list.AddAttribute("b", "cod", true);
  // Neither attribute is unqualified, so no one owns the short name. Find gives null, and
  // GetByName turns that into an error.
  EXPECT_EQ(list.Find("cod"), nullptr);
  EXPECT_EQ(list.Find("b.cod"), &b);
  EXPECT_EQ(ErrorOf([&] { list.GetByName("cod"); }), "Attribute cod not found in vendas");
  // A list without an owning object leaves the "in ..." part out of its message.
  TMDOAttributeList free_list(nullptr);
  EXPECT_EQ(ErrorOf([&] { free_list.GetByName("x"); }), "Attribute x not found");
}

TEST_F(AttributeTest, OidAndOwnerNameTheMainLevelsAttributes) {
  // named_oid is a trap for the look-up: its own name is OID, but the level's key attribute is
  // codigo.
  TMDOAttribute& key = Add("", "codigo", "codigo");
  TMDOAttribute& named_oid = Add("", "OID", "codigo");
  TMDOAttribute& owner = Add("", "pai", "codigo");
  TMDOLevel& level = mdo.GetLevels().AddLevel();
  level.Name = "main";
  level.KeyAttribute = "codigo";
  level.OwnerAttribute = "pai";
  // Without a main level there is no key attribute, whatever the list holds.
  EXPECT_EQ(mdo.GetAttributes().Find("OID"), nullptr);
  level.SetMain(true);
  EXPECT_EQ(mdo.MainLevel(), &level);
  // Upper-case "OID" and "OWNER" are resolved through the main level's KeyAttribute and
  // OwnerAttribute. Lower-case "oid" goes through the ordinary look-up, which ignores case and so
  // finds the attribute really named OID.
  EXPECT_EQ(mdo.GetAttributes().Find("OID"), &key);
  EXPECT_EQ(mdo.GetAttributes().Find("oid"), &named_oid);
  EXPECT_EQ(mdo.GetAttributes().Find("OWNER"), &owner);
  EXPECT_EQ(mdo.GetKeyAttribute(), &key);
}

// A field text and the type code and size that should be derived from it.
struct TTypeCase {
  const char* label;
  const char* field;
  uint8_t type;
  int32_t size;
};

void PrintTo(const TTypeCase& c, std::ostream* os) { *os << c.label; }

class AttributeTypeTest : public AttributeTest, public testing::WithParamInterface<TTypeCase> {};

TEST_P(AttributeTypeTest, WorkedOutOnFirstRead) {
  // No type is set, so the getters have to derive it from the field text and the columns of
  // "vendas".
  TMDOAttribute& attribute = Add("", "a", GetParam().field);
  EXPECT_EQ(attribute.GetDataType(), GetParam().type);
  EXPECT_EQ(attribute.GetDataSize(), GetParam().size);
}

// The leading blank in " codigo" must not hide the column. The size of 'ABC' is 3 because the
// quotes are not counted. "(1)" is neither a column, a plain number nor a string literal, and
// gives type 0 instead of an error.
INSTANTIATE_TEST_SUITE_P(Model, AttributeTypeTest,
                         testing::Values(TTypeCase{"Column", "nome", 1, 40},
                                         TTypeCase{"IntegerColumn", " codigo", 3, 0},
                                         TTypeCase{"StringLiteral", "'ABC'", 1, 3},
                                         TTypeCase{"Number", "-5", 6, 0},
                                         TTypeCase{"Expression", "(1)", 0, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AttributeTest, TypeFailures) {
  TMDOAttribute& missing_column = Add("", "a", "nada");
  EXPECT_EQ(ErrorOf([&] { missing_column.GetDataType(); }),
            "Field nada not found in table vendas");
  TMDOAttribute& missing_table = Add("", "b", "codigo", "outra");
  EXPECT_EQ(ErrorOf([&] { missing_table.GetDataType(); }),
            "Table outra referenced by attribute b not found");
  // A virtual attribute that names a table must be given its type; with no table, as in the next
  // case, the type simply reads 0.
  TMDOAttribute& virtual_with_table = Add("", "c", "codigo");
  virtual_with_table.Virtual = 1;
  EXPECT_EQ(ErrorOf([&] { virtual_with_table.GetDataType(); }),
            "The virtual attribute c must have a defined type");
  TMDOAttribute& virtual_without_table = Add("", "d", "codigo", "");
  virtual_without_table.Virtual = 1;
  EXPECT_EQ(virtual_without_table.GetDataType(), 0);
  // An attribute with no owner. The type set by hand is returned without looking for the table,
  // although TableName is filled and there is no object to search.
  TMDOAttribute typed(nullptr);
  typed.TableName = "vendas";
  typed.FullName = "x.y";
  typed.SetDataType(5);
  EXPECT_EQ(typed.GetDataType(), 5);
  EXPECT_EQ(ErrorOf([&] { typed.GetMDO(); }), "No MDO associated with attribute x.y");
  EXPECT_EQ(ErrorOf([&] { typed.GetLevel(); }), "No level associated with attribute");
  // Unlike GetMDO and GetLevel, this answers false for an attribute without an owner.
  EXPECT_FALSE(typed.IsLevelKey());
}

TEST_F(AttributeTest, FieldTextsAndSubselects) {
  TMDOAttribute& attribute = Add("", "a");
  // An attribute with an empty field text counts as not referenced.
  EXPECT_FALSE(attribute.Referenced());
  // The word select inside a string literal does not make the text a subselect.
  attribute.SetFieldName("'select' || x");
  EXPECT_FALSE(attribute.IsSubselect());
  EXPECT_TRUE(attribute.Referenced());
  TMDOAttribute& sub = Add("", "b");
  // The keyword's case matters: with upper-case SELECT the attribute is not referenced, while the
  // lower-case text set next is recognised as a subselect.
  sub.SetFieldName("(SELECT max(x) from t)");
  EXPECT_FALSE(sub.Referenced());
  sub.SetFieldName("(select max(x) from t)");
  EXPECT_TRUE(sub.IsSubselect());
  TMDOAttribute& copy = Add("", "c");
  // Assign carries over the subselect state together with the field text.
  copy.Assign(sub);
  EXPECT_TRUE(copy.IsSubselect());
  EXPECT_EQ(copy.GetFieldName(), "(select max(x) from t)");
}

TEST_F(AttributeTest, LevelsAndRoles) {
  TMDOLevel& level = mdo.GetLevels().AddLevel();
  level.Name = "cliente";
  // Levels refer to their attributes by full name, "level.name", so these texts must match the
  // level and name passed to Add below.
  level.KeyAttribute = "cliente.codigo";
  level.DisplayAttribute = "cliente.nome";
  TMDOAttribute& key = Add("cliente", "codigo", "codigo");
  TMDOAttribute& display = Add("cliente", "nome", "nome");
  TMDOAttribute& other = Add("cliente", "outro", "nome");
  // Both carry the flag, but the level's key is never reported as degenerate; only the display
  // attribute is.
  key.Degenerate = display.Degenerate = 1;
  EXPECT_TRUE(key.IsLevelKey());
  EXPECT_FALSE(key.IsDegenerate());
  EXPECT_TRUE(display.IsDegenerate());
  EXPECT_TRUE(display.HasLevelRole());
  EXPECT_FALSE(other.HasLevelRole());
  EXPECT_EQ(&key.GetLevel(), &level);
  // The level name is not checked when the attribute is added, only when GetLevel looks for it.
  TMDOAttribute& stray = Add("nenhum", "x");
  EXPECT_EQ(ErrorOf([&] { stray.GetLevel(); }), "Dimension Level nenhum not found");
  EXPECT_EQ(mdo.GetLevels().FindByName("CLIENTE"), &level);
  // The default level came with the first use of the object.
  EXPECT_NE(mdo.GetLevels().FindByName(""), nullptr);
}

TEST_F(AttributeTest, RemoveTakesEveryNameOfTheAttribute) {
  TMDOAttributeList& list = mdo.GetAttributes();
  list.AddAttribute("nivel", "cod", true);
  list.AddAttribute("", "outro", true);
  // Removing by the full name also frees the short name "cod". An unknown name, as below, is
  // ignored without an error.
  list.Remove("nivel.cod");
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Find("nivel.cod"), nullptr);
  EXPECT_EQ(list.Find("cod"), nullptr);
  list.Remove("nada");
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(AttributeTest, TableColumnsAndLookups) {
  TTablesSchema& table = mdo.GetTables().GetItem(0);
  // Columns are loaded on the first request, here by FieldCount, and not when the table is added.
  EXPECT_FALSE(table.FieldsLoaded());
  EXPECT_EQ(table.FieldCount(), 2);
  EXPECT_TRUE(table.FieldsLoaded());
  EXPECT_EQ(table.FindField("NOME")->Size, 40);
  EXPECT_EQ(table.FindField("x"), nullptr);
  EXPECT_EQ(ErrorOf([&] { table.FieldByName("x"); }), "Field x not found in table vendas");
  TTablesSchema& copy = mdo.GetTables().AddTable();
  // Assign hands over the columns already loaded, so the copy's FieldCount asks nothing more and
  // the question count stays at 1.
  copy.Assign(table);
  EXPECT_EQ(copy.FieldCount(), 2);
  EXPECT_EQ(universe.column_questions, 1);
  EXPECT_EQ(universe.GetTables().size(), 2u);
  EXPECT_EQ(mdo.GetTables().CountBySource("VENDAS"), 2);
  // The position counts from 0 among the tables of that source: 1 is the second one, the copy, and
  // 2 is past the end.
  EXPECT_EQ(mdo.GetTables().GetBySource(1, "vendas"), &copy);
  EXPECT_EQ(mdo.GetTables().GetBySource(2, "vendas"), nullptr);
  EXPECT_EQ(mdo.GetTables().FindTable("vendas", "vendas"), &table);
  // The second argument is compared with case, so "VENDAS" fails where "vendas" matched. The first
  // ignores case and also matches the physical name, as the last check shows.
  EXPECT_EQ(mdo.GetTables().FindTable("vendas", "VENDAS"), nullptr);
  table.PhysicalName = "MAT_VENDAS";
  EXPECT_EQ(mdo.GetTables().FindTable("mat_vendas", ""), &table);
}

TEST(ModelTables, SchemasOfOneSourceAskTheDataSourceOnce) {
  TTestUniverse universe;
  auto loader = std::make_shared<model_test::TTestLoader>();
  universe.SetLoader(loader);
  universe.tables["pessoas"] = {Column("id", 3)};
  for (const char* alias : {"a", "b"}) {
    TMDO& mdo = universe.AddObject("", alias, alias);
    TTablesSchema& table = mdo.GetTables().AddTable();
    // Only the part after "%" names the source: "a%pessoas" and "b%pessoas" both read the columns
    // of pessoas.
    table.SetName(std::string(alias) + "%pessoas");
    EXPECT_EQ(table.FieldCount(), 1);
  }
  TMDO& c = universe.AddObject("", "c", "c");
  TTablesSchema& other = c.GetTables().AddTable();
  other.SetName("x");
  // ColumnSource takes the place of the table's own name, since there is no source called "x".
  other.ColumnSource = "pessoas";
  EXPECT_EQ(other.FieldCount(), 1);
  // Three schemas in three different objects share one answer, so the columns are remembered
  // beyond the single schema.
  EXPECT_EQ(universe.column_questions, 1);
}

}  // namespace
}  // namespace qel
