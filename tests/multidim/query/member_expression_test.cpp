// The analysis of member expressions over the sample's universe (sample/mdmeta): the
// object and attribute a member reads, its aggregation, SQL name, type and size, the
// members it depends on, its options, and the errors of expressions that cannot be read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_def.h"
#include "multidim/query/query_member.h"
#include "multidim/query/session.h"
#include "multidim/query/sql_name.h"
#include "multidim/query/sample_query_fixture.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel {
namespace {

using model_test::ErrorOf;

// The texts come back in list order, so a test can compare a whole member list in one expectation
// and a change of order fails it too. The cast is unchecked: the list must hold query members. An
// empty list gives an empty vector, which is what rows with {} expect.
std::vector<std::string> Expressions(const TMDCustomQueryList& list) {
  std::vector<std::string> texts;
  for (int32_t i = 0; i < list.Count(); ++i) {
    texts.push_back(static_cast<const TMDQueryMember&>(list.GetItem(i)).Expression);
  }
  return texts;
}

// A query over the sample's universe, its session keeping names.
class SampleQueryTest : public sample_test::TSampleQuery<TMDQueryDef> {};

// One row: fact chooses Fact or Dim, text is the expression given to it, and the fields from
// mdo_alias on are the values expected of the member. Rows are initialised by position, so a field
// added in the middle shifts the values after it in each row.
struct MemberCase {
  const char* label;
  bool fact;
  std::string text;
  std::string mdo_alias;
  std::string attribute;
  // 1 where the expression is itself computed over members of its own. It isn't the same as having
  // sub-members: avg(sum(orders.quantity)) has one and still expects 0.
  uint8_t compound;
  // In the fact rows sum gives 2, count 3, max 5 and avg 7. A fact without one outer aggregate
  // gives 0, as the quotient of a sum and a count does, while the compound dimension expects 1.
  uint8_t aggregation;
  // Groups the aggregates more coarsely than the field before: sum and count share 1, max has 2,
  // and avg over another aggregate has 8.
  uint8_t aggregate_kind;
  std::string name;
  // Text gives 1, whole numbers 3 and fractional ones 6. The upper() row expects 0, since nothing
  // there settles a type.
  uint8_t data_type;
  // Numeric attributes expect 0 and a text attribute its declared length. A concatenation expects
  // 500, not the sum of its parts' lengths. The same literal(5) expects 1 as a dimension and 0 as
  // a fact.
  int32_t data_size;
  std::vector<std::string> sub_members;
  // What stands inside the outer aggregate or literal(), so sum(orders.quantity) leaves
  // orders.quantity. The nested avg(sum(...)) and the quotient keep their whole text.
  std::string inner;
};

// Each row runs on a fixture object of its own, so a member made for one row can't be found and
// reused by the next.
class MemberExpressions : public SampleQueryTest, public testing::WithParamInterface<MemberCase> {};

TEST_P(MemberExpressions, AreAnalysed) {
  const MemberCase& c = GetParam();
  TMDQueryMember& member = c.fact ? Fact(c.text) : Dim(c.text);
  EXPECT_EQ(member.IsFact(), c.fact ? 1 : 0);
  EXPECT_EQ(member.MDOAlias, c.mdo_alias);
  EXPECT_EQ(member.AttributeName, c.attribute);
  EXPECT_EQ(member.IsCompound, c.compound);
  EXPECT_EQ(member.Aggregation, c.aggregation);
  EXPECT_EQ(member.AggregateKind, c.aggregate_kind);
  EXPECT_EQ(member.Name, c.name);
  EXPECT_EQ(member.DataType, c.data_type);
  EXPECT_EQ(member.DataSize, c.data_size);
  // Rows without sub-members are checked as well: an attribute that is read directly must not
  // leave a member behind here.
  EXPECT_EQ(Expressions(member.SubMembers), c.sub_members);
  EXPECT_EQ(member.InnerExpression, c.inner);
  EXPECT_EQ(member.SourceExpression, c.text);
  // The test begins no run of the session before it makes the member, so the same value holds for
  // each row.
  EXPECT_EQ(member.OutsideRun, 1);
}

// SQL names are upper case, with one underscore for each punctuation mark and nothing for spaces:
// " || " becomes two underscores and " * " one. A name that would start with an underscore gets F_
// in front. The 30 characters of CUSTOMERS_NAME__CUSTOMERS_CITY are kept, but the quotient, which
// would need 37, gets F_ and a number. Labels become test names, so they must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sample, MemberExpressions,
    testing::Values(
        MemberCase{"DimAttribute", false, "customers.name", "customers", "name", 0, 0, 0,
                   "CUSTOMERS_NAME", 1, 60, {}, "customers.name"},
        MemberCase{"DimLevelAttribute", false, "calendar.month.month", "calendar", "month.month", 0,
                   0, 0, "CALENDAR_MONTH_MONTH", 3, 0, {}, "calendar.month.month"},
        // Over attributes of two objects: computed over its attributes' members.
        MemberCase{"DimCompound", false, "customers.name || products.name", "", "", 1, 1, 0,
                   "CUSTOMERS_NAME__PRODUCTS_NAME", 1, 500,
                   {"customers.name", "products.name"}, "customers.name || products.name"},
        // Over attributes of one object: computed on its rows, grouped by its value.
        MemberCase{"DimOverOneObject", false, "customers.name || customers.city", "customers", "", 0, 0, 0,
                   "CUSTOMERS_NAME__CUSTOMERS_CITY", 1, 500, {}, "customers.name || customers.city"},
        MemberCase{"DimCallOfOneAttribute", false, "upper(products.name)", "products", "", 0, 0, 0,
                   "UPPER_PRODUCTS_NAME_", 0, 0, {}, "upper(products.name)"},
        MemberCase{"DimTextConstant", false, "'x'", "", "", 0, 0, 0, "F__X_", 1, 3, {}, "'x'"},
        MemberCase{"DimLiteral", false, "literal(5)", "", "", 0, 0, 0, "LITERAL_5_", 3, 1, {}, "5"},
        MemberCase{"FactSum", true, "sum(orders.quantity)", "orders", "quantity", 0, 2, 1,
                   "SUM_ORDERS_QUANTITY_", 3, 0, {}, "orders.quantity"},
        MemberCase{"FactCountTakesTheFunctionsType", true, "count(orders.id)", "orders", "id", 0, 3,
                   1, "COUNT_ORDERS_ID_", 3, 0, {}, "orders.id"},
        MemberCase{"FactMax", true, "max(products.stock)", "products", "stock", 0, 5, 2,
                   "MAX_PRODUCTS_STOCK_", 3, 0, {}, "products.stock"},
        MemberCase{"FactPlainAttribute", true, "orders.quantity", "orders", "quantity", 0, 0, 0,
                   "ORDERS_QUANTITY", 3, 0, {}, "orders.quantity"},
        MemberCase{"FactAggregateOfAnExpression", true, "sum(orders.quantity * 2)", "orders", "", 0,
                   2, 1, "SUM_ORDERS_QUANTITY_2_", 3, 1, {}, "(orders.quantity * 2)"},
        MemberCase{"FactCompound", true, "sum(orders.quantity) / count(orders.id)", "", "", 1,
                   0, 0, "F_1382605366", 3, 0,
                   {"sum(orders.quantity)", "count(orders.id)"},
                   "sum(orders.quantity) / count(orders.id)"},
        MemberCase{"FactNested", true, "avg(sum(orders.quantity))", "", "", 0, 7, 8,
                   "AVG_SUM_ORDERS_QUANTITY__", 6, 0, {"sum(orders.quantity)"},
                   "avg(sum(orders.quantity))"},
        MemberCase{"FactLiteralInteger", true, "literal(5)", "", "", 0, 0, 0, "LITERAL_5_", 3, 0, {},
                   "5"},
        MemberCase{"FactLiteralText", true, "literal('x')", "", "", 0, 0, 0, "LITERAL__X__", 1, 1024,
                   {}, "'x'"},
        MemberCase{"FactLiteralFloat", true, "literal(1.5)", "", "", 0, 0, 0, "LITERAL_1_5_", 6, 0, {},
                   "1.5"}),
    [](const auto& info) { return std::string(info.param.label); });

// customers.name is already a dimension when the compound is analysed, so just products.name has
// to be made. The query ends with three dimensions: the name, the compound and the added product
// name.
TEST_F(SampleQueryTest, CompoundDimensionReusesMembersThatAreThere) {
  TMDQueryMember& name = Dim("customers.name");
  TMDQueryMember& compound = Dim("customers.name || products.name");
  ASSERT_EQ(compound.SubMembers.Count(), 2);
  // Compares addresses, because a second member with the same expression would pass a comparison
  // of texts.
  EXPECT_EQ(&compound.SubMembers.GetItem(0), &name);
  auto& product = static_cast<TMDDimQueryMember&>(compound.SubMembers.GetItem(1));
  // Origin tells a member added on behalf of another one (3) from a member that was asked for (0).
  EXPECT_EQ(product.Origin, 3);
  EXPECT_EQ(static_cast<TMDDimQueryMember&>(name).Origin, 0);
  EXPECT_EQ(query.Dims().Count(), 3);
  // The compound's SQL refers to its sub-members by their SQL names, not to the attributes they
  // read, so those members must be there for it to work.
  EXPECT_EQ(compound.SqlExpression, "CUSTOMERS_NAME || PRODUCTS_NAME");
  EXPECT_EQ(compound.NeedsSubstitution, 1);
}

TEST_F(SampleQueryTest, DimensionReadsItsAttributesDetails) {
  // The ordering must be on the attribute before Dim analyses the expression, since the member
  // takes it over from there.
  universe.FindAttribute("calendar.month.month", true)->Ordering = "month";
  auto& month = static_cast<TMDDimQueryMember&>(Dim("calendar.month.month"));
  EXPECT_EQ(month.DisplayName, "Month");
  EXPECT_EQ(month.Caption, "Month");
  EXPECT_EQ(month.LevelName, "month");
  EXPECT_EQ(month.LevelKeyAttribute, "month.month");
  EXPECT_EQ(month.IsLevelKey, 1);
  EXPECT_EQ(month.OrderingExpression, "month");
  EXPECT_EQ(month.OrderingActive, 1);
  EXPECT_EQ(month.IsConstant, 0);
  auto& id = static_cast<TMDDimQueryMember&>(Dim("orders.id"));
  // The measures in this file's other tests come from orders too. A dimension read from that
  // object is marked degenerate, and without an ordering on the attribute OrderingActive stays 0.
  EXPECT_EQ(id.IsDegenerate, 1);
  EXPECT_EQ(id.OrderingActive, 0);
}

// Expressions are matched without regard to case, so Customers.Name finds customers.name and the
// count stays at one. With KeepDuplicates set, the same expression adds a second member.
TEST_F(SampleQueryTest, SameDimensionExpressionReplacesTheEarlierMember) {
  Dim("customers.name");
  Dim("Customers.Name");
  EXPECT_EQ(query.Dims().Count(), 1);
  query.KeepDuplicates = 1;
  Dim("customers.name");
  EXPECT_EQ(query.Dims().Count(), 2);
}

// The arguments are the caption, the size and the name of the type: 'Integer' gives data type 3,
// 'String' gives 1, and 40 becomes the data size. Either kind of quote is accepted around the
// caption.
TEST_F(SampleQueryTest, PromptTakesItsTypeAndCaptionFromTheCall) {
  TMDQueryMember& dim = Dim("prompt('Year', 0, 'Integer')");
  EXPECT_EQ(dim.IsPrompt, 1);
  EXPECT_EQ(dim.IsConstant, 1);
  // The inner expression keeps the caption's quotes, while the display name is the bare text.
  EXPECT_EQ(dim.InnerExpression, "'Year'");
  EXPECT_EQ(dim.DisplayName, "Year");
  EXPECT_EQ(dim.DataType, 3);
  TMDQueryMember& fact = Fact("prompt(\"Customer\", 40, 'String')");
  EXPECT_EQ(fact.IsPrompt, 1);
  EXPECT_EQ(fact.IsConstant, 1);
  EXPECT_EQ(fact.Aggregation, 0);
  EXPECT_EQ(fact.DataType, 1);
  EXPECT_EQ(fact.DataSize, 40);
  EXPECT_EQ(fact.DisplayName, "Customer");
}

// Double quotes around a constant become single ones, and an apostrophe inside is doubled:
// "O'Brien" turns into 'O''Brien'. Left single, the apostrophe would end the SQL string early. A
// bare constant and the argument of literal() follow the same rule.
TEST_F(SampleQueryTest, TextConstantsKeepTheirQuotesDoubled) {
  EXPECT_EQ(Dim("\"O'Brien\"").InnerExpression, "'O''Brien'");
  EXPECT_EQ(Fact("literal(\"it's\")").InnerExpression, "'it''s'");
}

// Each option is a group in braces after the expression, with a letter before the colon: l for
// levels, t for tables, f for the filter, r for breaks and p for parameters. One member carries
// all five, which also shows that no group swallows the next.
TEST_F(SampleQueryTest, MeasureOptionsSetLevelsTablesFilterBreaksAndParameters) {
  TMDQueryMember& member =
      Fact("sum(orders.quantity){l:calendar.year.year,-customers}{t:ORDERS}{f:quantity > 2}"
           "{r:calendar.year.year}{p:top=5}");
  ASSERT_EQ(member.Levels.Count(), 2);
  EXPECT_EQ(member.Levels.GetItem(0).LevelName, "calendar.year.year");
  // calendar.year.year has no mark and accounts for HasUnmarkedLevel; the minus before customers
  // makes it the filtered one.
  EXPECT_EQ(member.HasFilteredLevels, 1);
  EXPECT_EQ(member.HasUnmarkedLevel, 1);
  EXPECT_EQ(member.HasTildeLevel, 0);
  EXPECT_EQ(member.OptionTables, std::vector<std::string>{"ORDERS"});
  // The tables are recorded on the query as well as on the member that names them.
  EXPECT_EQ(query.OptionTables, std::vector<std::string>{"ORDERS"});
  ASSERT_EQ(member.Conditions.Count(), 1);
  // The filter says just quantity; the name is completed with the object that the measure reads.
  EXPECT_EQ(ConditionListText(member.Conditions), "(orders.quantity > 2)");
  EXPECT_EQ(member.Breaks, std::vector<std::string>{"calendar.year.year"});
  EXPECT_EQ(member.BreakFlag, 1);
  EXPECT_EQ(member.Params.Count(), 1);
  // A measure with no level option counts as having a tilde level, whereas the member above, which
  // lists its levels, does not.
  EXPECT_EQ(Fact("sum(products.stock)").HasTildeLevel, 1);
}

// The member itself stands for the first part, hence the aggregation 2 and the object orders. The
// second and third parts go into UnionMembers and take over its name, so that the parts of the
// union deliver the same column.
TEST_F(SampleQueryTest, UnionMembersShareTheFirstMembersName) {
  TMDQueryMember& member = Fact("union(sum(orders.quantity), count(orders.id), max(products.stock))");
  // The name comes from the whole union text, not from the first part. It is compared with the
  // translator's own result, so the test needn't spell out a shortened name.
  EXPECT_EQ(member.Name, TranslateToSqlName(*session, member.SourceExpression));
  EXPECT_EQ(member.SourceExpression,
            "union(sum(orders.quantity), count(orders.id), max(products.stock))");
  EXPECT_EQ(member.Aggregation, 2);
  EXPECT_EQ(member.MDOAlias, "orders");
  EXPECT_EQ(Expressions(member.UnionMembers),
            (std::vector<std::string>{"count(orders.id)", "max(products.stock)"}));
  for (int32_t i = 0; i < member.UnionMembers.Count(); ++i) {
    const auto& part = static_cast<const TMDQueryMember&>(member.UnionMembers.GetItem(i));
    EXPECT_EQ(part.Name, member.Name);
    EXPECT_EQ(part.IsUnionPart, 1);
  }
}

// The inner sum becomes a sub-member of its own, and rank is then computed over that result. This
// is why the SQL expression is just the sum's SQL name.
TEST_F(SampleQueryTest, RunningAggregateOverAnAggregate) {
  TMDQueryMember& member = Fact("rank(sum(orders.quantity))");
  EXPECT_EQ(member.RunningKind, 1);
  EXPECT_EQ(member.HasNestedAggregates, 1);
  EXPECT_EQ(member.AggregateKind, 4);
  EXPECT_EQ(Expressions(member.SubMembers), std::vector<std::string>{"sum(orders.quantity)"});
  EXPECT_EQ(member.SqlExpression, "SUM_ORDERS_QUANTITY_");
  EXPECT_EQ(member.GetOutputKind(), 1);
}

TEST_F(SampleQueryTest, CompoundFactOfOneObjectReadsThatObject) {
  TMDQueryMember& member = Fact("sum(orders.quantity) + max(orders.id)");
  EXPECT_EQ(member.AllSameMDO, 1);  // aggregated sub-members have no object to differ in
  // Both parts read orders, yet the compound has no object of its own; the sub-members are the
  // ones that read it.
  EXPECT_EQ(member.MDOAlias, "");
  EXPECT_EQ(member.HasInnerAggregates, 1);
  EXPECT_EQ(member.SqlExpression, "SUM_ORDERS_QUANTITY_ + MAX_ORDERS_ID_");
  // True because of the parts: the addition has no aggregate function around it.
  EXPECT_TRUE(member.IsAggregated());
  const auto& first = static_cast<const TMDQueryMember&>(member.SubMembers.GetItem(0));
  const auto& second = static_cast<const TMDQueryMember&>(member.SubMembers.GetItem(1));
  // Sub-members lie one level below the member that needs them, are numbered from 0 within its
  // list, and point back to it.
  EXPECT_EQ(first.Depth, 1);
  EXPECT_EQ(second.Index, 1);
  EXPECT_EQ(second.ParentMember, &member);
}

// One row: the expression and the full message it must raise. fact decides which kind of member
// tries to read it, as the two kinds can fail differently.
struct ErrorCase {
  const char* label;
  bool fact;
  std::string text;
  std::string message;
};

class MemberErrors : public SampleQueryTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(MemberErrors, AreRaisedWithTheirMessages) {
  const ErrorCase& c = GetParam();
  // The member is made outside the lambda, so an error from adding it can't pass for the expected
  // one. The cast gives both arms of the choice one type.
  TMDQueryMember& member = c.fact ? static_cast<TMDQueryMember&>(query.AddFact()) : query.AddDim();
  // Messages are raised in the ANSI encoding, so the expected text, with its accented letters, has
  // to be converted before the comparison.
  EXPECT_EQ(ErrorOf([&] { member.SetExpression(c.text); }), Ansi(c.message));
}

// Blanks alone count as no expression. For sum(orders.nothing) the message quotes just the
// argument that could not be read, while for rank inside sum it names both functions.
INSTANTIATE_TEST_SUITE_P(
    Sample, MemberErrors,
    testing::Values(
        ErrorCase{"BlankDimension", false, "", "Expressão em branco"},
        ErrorCase{"BlankFact", true, "  ", "Expressão em branco"},
        ErrorCase{"DimLiteralOfAName", false, "literal(customers.name)",
                  "Literal() function must have a constant parameter"},
        ErrorCase{"FactLiteralOfAName", true, "literal(customers.name)",
                  "Literal() function must have a constant parameter"},
        ErrorCase{"RunningInsideAnAggregate", true, "sum(rank(sum(orders.quantity)))",
                  "Function rank() can not used inside the aggregated function sum()"},
        ErrorCase{"FactOfAnUnknownAttribute", true, "sum(orders.nothing)",
                  "Não foi possível decodificar expressão:orders.nothing. O objeto ou atributo "
                  "não existem."},
        ErrorCase{"DimOfAnObjectWithoutAttribute", false, "customers",
                  "Attribute customers not found in customers"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// An attribute whose field text references further attributes of its object.
TMDOAttribute& AddDerived(TMDUniverse& universe, const std::string& alias, const std::string& level,
                          const std::string& name, const std::string& field) {
  // Call this before the member that uses the attribute is made. The object must already exist
  // under that alias, and the returned attribute belongs to the universe.
  TMDO& mdo = universe.GetObjects().GetByAlias(alias);
  TMDOAttribute& attribute = mdo.GetAttributes().AddAttribute(level, name, true);
  attribute.SetFieldName(field);
  attribute.SetDataType(1);
  return attribute;
}

// Keeps the order of the list, so the result also shows in which order the references were turned
// into members.
std::vector<std::string> HiddenMembers(TMDQueryMemberList& list) {
  std::vector<std::string> texts;
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (list.GetMember(i).Visible == 0) texts.push_back(list.GetMember(i).Expression);
  }
  return texts;
}

// Each ${...} in the field text adds a dimension that is needed but not shown. A reference names
// just the attribute; the object and the level customers are put in front, so ${id} becomes
// customers.customers.id.
TEST_F(SampleQueryTest, DimensionFieldReferencesBecomeHiddenMembers) {
  AddDerived(universe, "customers", "customers", "label", "${id} || ' - ' || ${name}");
  TMDQueryMember& label = Dim("customers.label");
  EXPECT_EQ(label.AttributeName, "label");
  EXPECT_EQ(HiddenMembers(query.Dims()),
            (std::vector<std::string>{"customers.customers.id", "customers.customers.name"}));
  // Position 0 is the label itself; the members it needs follow it.
  auto& id = static_cast<TMDDimQueryMember&>(query.Dims().GetMember(1));
  EXPECT_EQ(id.Origin, 3);
  EXPECT_EQ(id.AttributeName, "customers.id");
  // A second member of the same attribute finds the hidden members there.
  query.KeepDuplicates = 1;
  Dim("customers.label");
  EXPECT_EQ(query.Dims().Count(), 4);
}

// Two references to quantity give one hidden member. It is the plain attribute: the max around
// orders.twice isn't passed on to it. The level is empty here, so the expression has just two
// parts.
TEST_F(SampleQueryTest, FactFieldReferencesBecomeHiddenMembers) {
  AddDerived(universe, "orders", "", "twice", "${quantity}${quantity}");
  TMDQueryMember& twice = Fact("max(orders.twice)");
  EXPECT_EQ(twice.AttributeName, "twice");
  EXPECT_EQ(HiddenMembers(query.Facts()), std::vector<std::string>{"orders.quantity"});
  EXPECT_EQ(query.Facts().GetMember(1).Name, "ORDERS_QUANTITY");
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// A query whose collection members read the query it makes of the text they give: the
// customers' names and cities.
class CollectionQuery : public TMDQueryDef {
 public:
  // The text is recorded but not parsed: whatever it says, the new query has the same two
  // dimensions. It works on this query's universe and session, and the caller becomes its owner.
  std::unique_ptr<TMDQueryDef> NewCollectionQuery(const std::string& text) override {
    texts.push_back(text);
    auto sub = std::make_unique<TMDQueryDef>();
    sub->SetUniverse(Universe());
    sub->SetSession(&GetSession());
    sub->AddDim().SetExpression("customers.name");
    sub->AddDim().SetExpression("customers.city");
    return sub;
  }
  std::vector<std::string> texts;
};

TEST_F(SampleQueryTest, CollectionReadsAQueryOfItsOwn) {
  CollectionQuery collections;
  collections.SetUniverse(&universe);
  // Members are added by hand here because the Fact helper works on the fixture's query, which
  // doesn't override the making of collection queries.
  TMDQueryMember& member = collections.AddFact();
  member.SetExpression("collection(customers.name, customers.city)");
  EXPECT_EQ(member.Aggregation, kAggCollection);
  EXPECT_EQ(member.DataType, 29);
  ASSERT_NE(member.SubQuery, nullptr);
  // Two because the override always adds two dimensions, not because the expression names two
  // attributes.
  EXPECT_EQ(member.SubQuery->GetMemberCount(), 2);
  EXPECT_EQ(member.GetCaption(), "Customers");
  // The setting reaches the inner query through its text, as a #nofilter() line before the select.
  collections.NoFilter = 1;
  collections.AddFact().SetExpression("collection(customers.name)");
  EXPECT_EQ(collections.texts,
            (std::vector<std::string>{"select customers.name, customers.city",
                                      "#nofilter()\r\nselect customers.name"}));
  // Without a processor to make it, a collection has no query.
  EXPECT_EQ(Fact("collection(customers.name)").SubQuery, nullptr);
}

TEST_F(SampleQueryTest, NameCheckRejectsUnknownNames) {
  // With the check on, an unknown name is reported before sub-members are made, in a message that
  // names just that attribute. This holds for dimensions and for facts.
  query.CheckNames = 1;
  EXPECT_EQ(ErrorOf([&] { Dim("customers.nothing || customers.name"); }),
            Ansi("O attributo \"customers.nothing\" não existe"));
  EXPECT_EQ(ErrorOf([&] { Fact("sum(orders.quantity) + sum(orders.nothing)"); }),
            Ansi("O attributo \"orders.nothing\" não existe"));
  // Unchecked, an object without that attribute fails where the compound member makes
  // its sub-member; a name of no object at all is a member that reads no object.
  query.CheckNames = 0;
  // The compound puts its own expression in front of the error that its sub-member raised, so the
  // two messages arrive joined by a colon.
  EXPECT_EQ(ErrorOf([&] { Dim("customers.nothing || customers.name"); }),
            "Erro materializando customers.nothing || customers.name:"
            "Attribute customers.nothing not found in customers");
  TMDQueryMember& compound = Dim("nothing.at.all || customers.name");
  ASSERT_EQ(compound.SubMembers.Count(), 2);
  const auto& unknown = static_cast<const TMDQueryMember&>(compound.SubMembers.GetItem(0));
  EXPECT_EQ(unknown.MDOAlias, "");
  // A name that matches no object is not an error here: it is treated like a constant and keeps an
  // empty alias.
  EXPECT_EQ(unknown.IsConstant, 1);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// A bare measure name is replaced by the measure's definition: quantity is analysed as
// sum(orders.quantity), and SourceExpression keeps what was written. The caption and display
// format come from the measure.
TEST_F(SampleQueryTest, MeasureByNameGivesItsCaptionAndFormat) {
  TMDQueryMember& member = Fact("quantity");
  EXPECT_EQ(member.SourceExpression, "quantity");
  EXPECT_EQ(member.Expression, "sum(orders.quantity)");
  EXPECT_EQ(member.Aggregation, kAggSum);
  EXPECT_EQ(member.MDOAlias, "orders");
  EXPECT_EQ(member.GetCaption(), "Quantity");
  EXPECT_EQ(member.DisplayFormat, "#,##0");
  EXPECT_EQ(member.DataType, 3);
}

}  // namespace
}  // namespace qel
