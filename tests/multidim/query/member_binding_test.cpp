// Member binding over the sample's universe (sample/mdmeta): the object and attribute a
// member is bound to for a query object, the SQL text it reads with (table aliases, keys
// read through relations, optional joins, orderings, prompts), the expansion of field
// references and the texts that read attributes that cannot be grouped.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_fixture.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sample_processor_fixture.h"

namespace qel {
namespace {

using model_test::ErrorOf;

// The fixture supplies the query and the universe. The helpers below let a test name query objects
// and table aliases by key, so the expected SQL is built from the aliases the statement really
// assigns and not from fixed ones.
class MemberBindingTest : public model_test::SampleProcessorTest {
 protected:
  // Creates the query object on first use, so the call has an effect even when its result is
  // dropped: it decides which objects BindMember can find.
  TMDQueryObj& Object(const std::string& alias) { return query.QueryObjects.GetOrAdd(alias); }
  // The query object of the fact, with the dimension reached from it.
  TMDQueryObj& Orders() {
    TMDQueryObj& orders = Object("orders");
    // Tests may call this more than once, so customers is added only while the list is empty;
    // otherwise each call would relate the dimension again.
    if (orders.Related().empty()) orders.AddRelated(universe.GetObjects().GetByAlias("customers"));
    return orders;
  }
  // The alias the statement gives the table of the object's key.
  std::string Alias(const std::string& key, const std::string& table) {
    // Joins the two parts into the form Tables uses, for example "customers$customers%CUSTOMERS".
    // The base must be named here because this two-argument method hides the one it inherits.
    return SampleProcessorTest::Alias(key + "%" + table);
  }
};

TEST_F(MemberBindingTest, DimensionAttributeReadsItsOwnTable) {
  TMDQueryMember& city = Dim("customers.city.city");
  // A first binding returns false; true means the member was bound already, so false is no sign of
  // failure.
  EXPECT_FALSE(query.BindMember(city, &Orders(), false, false));
  ASSERT_NE(city.BoundMDO(), nullptr);
  EXPECT_EQ(city.BoundMDO()->Alias(), "customers");
  ASSERT_NE(city.BoundAttribute(), nullptr);
  EXPECT_EQ(city.BoundAttribute()->Name, "city");
  EXPECT_EQ(city.SqlText, Alias("customers$customers", "CUSTOMERS") + ".CITY");
  EXPECT_EQ(city.SqlColumn, "CITY");
  EXPECT_EQ(city.IsPlainColumn, 1);
  EXPECT_EQ(city.KeyFromRelation, 0);
  EXPECT_EQ(city.OptionalJoin, 0);
  // Tables records the object key and table name, not the alias, and lists just the tables the
  // text really reads.
  EXPECT_EQ(city.Tables, std::vector<std::string>{"customers$customers%CUSTOMERS"});
}

TEST_F(MemberBindingTest, BindingABoundMemberAgainChangesNothing) {
  TMDQueryMember& city = Dim("customers.city.city");
  ASSERT_FALSE(query.BindMember(city, &Orders(), false, false));
  const std::string text = city.SqlText;
  // A marker no binding would produce: if the second call rebuilt the text, the marker would be
  // lost. That call also asks for a null read, which would give a different text if it were
  // honoured.
  city.SqlText = "kept";
  EXPECT_TRUE(query.BindMember(city, &Orders(), true, false));
  EXPECT_EQ(city.SqlText, "kept");
  // Unbind is what makes a member eligible again; the next call returns false and arrives at the
  // same text as the first.
  city.Unbind();
  EXPECT_FALSE(query.BindMember(city, &Orders(), false, false));
  EXPECT_EQ(city.SqlText, text);
}

// The relation already puts the customer's key in ORDERS.CUSTOMER_ID, so reading it there spares
// the join: CUSTOMERS is absent from Tables, and JoinMDO is the fact.
TEST_F(MemberBindingTest, KeyOfAJoinedDimensionIsReadFromTheFact) {
  TMDQueryMember& id = Dim("customers.customers.id");
  ASSERT_FALSE(query.BindMember(id, &Orders(), false, false));
  EXPECT_EQ(id.KeyFromRelation, 1);
  EXPECT_EQ(id.JoinedThroughRelation, 1);
  ASSERT_NE(id.JoinMDO(), nullptr);
  EXPECT_EQ(id.JoinMDO()->Alias(), "orders");
  EXPECT_EQ(id.SqlText, Alias("orders$orders", "ORDERS") + ".CUSTOMER_ID");
  EXPECT_EQ(id.Tables, std::vector<std::string>{"orders$orders%ORDERS"});
  EXPECT_EQ(id.IsPlainColumn, 1);
}

TEST_F(MemberBindingTest, OptionalIntegerKeyStandsInForNull) {
  // The relation has to be changed before the member is bound, since the binding takes the
  // optional join from it.
  SetCustomerRelations("N-0");
  TMDQueryMember& id = Dim("customers.customers.id");
  ASSERT_FALSE(query.BindMember(id, &Orders(), false, false));
  EXPECT_EQ(id.KeyFromRelation, 1);
  EXPECT_EQ(id.OptionalJoin, 1);
  EXPECT_EQ(id.IsPlainColumn, 0);
  // On an optional join the fact's key may be null, so a null CUSTOMER_ID reads as -2000000000.
  // The wrapping function is also why IsPlainColumn drops to 0 although the key still comes from
  // the relation.
  EXPECT_EQ(id.SqlText, "#null_to_n(" + Alias("orders$orders", "ORDERS") + ".CUSTOMER_ID,-2000000000)");
}

TEST_F(MemberBindingTest, WithoutQueryObjectTheMemberReadsItsOwnObject) {
  TMDQueryMember& id = Dim("customers.customers.id");
  // With no query object there is no fact whose relation could supply the key, so the same member
  // that reads ORDERS.CUSTOMER_ID through Orders() reads CUSTOMERS.ID here.
  ASSERT_FALSE(query.BindMember(id, nullptr, false, false));
  EXPECT_EQ(id.KeyFromRelation, 0);
  EXPECT_EQ(id.SqlText, Alias("customers$customers", "CUSTOMERS") + ".ID");
}

TEST_F(MemberBindingTest, AsNullReadsATypedNull) {
  TMDQueryMember& id = Dim("customers.customers.id");
  // The third argument asks for null in place of the column; the cast keeps the attribute's type,
  // int for this key.
  ASSERT_FALSE(query.BindMember(id, nullptr, true, false));
  EXPECT_EQ(id.SqlText, "cast(null as int)");
}

TEST_F(MemberBindingTest, AcrossObjectsAMissLeavesTheMemberUnbound) {
  // With this flag a member whose object is not found is left unbound without an error. The return
  // value is false here too, so callers must look at BoundMDO to tell a miss from a binding.
  query.QueryObjects.AcrossObjects = 1;
  Object("orders");
  TMDQueryMember& name = Dim("products.name");
  EXPECT_FALSE(query.BindMember(name, &Object("customers"), false, false));
  EXPECT_EQ(name.BoundMDO(), nullptr);
  EXPECT_TRUE(name.SqlText.empty());
}

// The same kind of miss with AcrossObjects left unset: it raises an error that names the missing
// object.
TEST_F(MemberBindingTest, AnObjectNoQueryObjectHoldsIsALogicalError) {
  TMDQueryMember& name = Dim("products.name");
  EXPECT_EQ(ErrorOf([&] { query.BindMember(name, &Object("orders"), false, false); }),
            "Logical error! Member object (dimension) products not found in binding process");
}

TEST_F(MemberBindingTest, OrderingPrefixesTheTextWithTheZeroPaddedOrdering) {
  TMDOAttribute& city = *universe.FindAttribute("customers.city.city", true);
  // "$" stands for the alias of the attribute's table. The ordering must be set before binding,
  // because the text is built then.
  city.Ordering = "$.CITY_RANK";
  TMDQueryMember& member = Dim("customers.city.city");
  ASSERT_FALSE(query.BindMember(member, &Object("customers"), false, false));
  const std::string alias = Alias("customers$customers", "CUSTOMERS");
  // Padding makes text order follow number order: rank 9 becomes 00000000009 and rank 10 becomes
  // 00000000010, while unpadded "10" would sort before "9". The fixed eleven characters also keep
  // the prefix from running into the city name.
  EXPECT_EQ(member.SqlText, "cast(#lpad(cast(" + alias + ".CITY_RANK as varchar),11,'0') as char(11)) || " + alias +
                                ".CITY");
  EXPECT_EQ(member.IsPlainColumn, 0);
  // Zero leaves the ordering out. The member has to be unbound first, or the second call would
  // keep the prefixed text.
  query.BindingOption = 0;
  member.Unbind();
  ASSERT_FALSE(query.BindMember(member, &Object("customers"), false, false));
  EXPECT_EQ(member.SqlText, alias + ".CITY");
}

// The calendar's month ordered by its attribute "month" is ordered by what that attribute
// reads, not by a column of that name, which the orders' table lacks.
TEST_F(MemberBindingTest, OrderingThatNamesAnAttributeOrdersByWhatItReads) {
  universe.FindAttribute("calendar.month.month", true)->Ordering = "month";
  TMDQueryMember& month = Dim("calendar.month.month");
  ASSERT_FALSE(query.BindMember(month, &Object("calendar"), false, false));
  const std::string month_text = "extract(month from " + Alias("calendar$calendar", "ORDERS") + ".CREATED)";
  EXPECT_EQ(month.SqlText,
            "cast(#lpad(cast(" + month_text + " as varchar),11,'0') as char(11)) || " + month_text);
  // A plain name no attribute has stays a column of the attribute's table.
  TMDOAttribute& city = *universe.FindAttribute("customers.city.city", true);
  // Without "$." the name is first looked up among the attributes; as none matches, the result
  // equals that of "$.CITY_RANK".
  city.Ordering = "CITY_RANK";
  TMDQueryMember& member = Dim("customers.city.city");
  ASSERT_FALSE(query.BindMember(member, &Object("customers"), false, false));
  const std::string alias = Alias("customers$customers", "CUSTOMERS");
  EXPECT_EQ(member.SqlText, "cast(#lpad(cast(" + alias + ".CITY_RANK as varchar),11,'0') as char(11)) || " +
                                alias + ".CITY");
}

// The ordering prefix orders the answer; a condition on the attribute compares what the
// attribute holds, selected or not.
TEST_F(MemberBindingTest, ConditionOnAnOrderedAttributeComparesItsValue) {
  universe.FindAttribute("customers.city.city", true)->Ordering = "$.ID";
  const std::string alias = Alias("customers$customers", "CUSTOMERS");
  // The first statement selects the city and the second just filters by it, so the condition is
  // checked both with and without a selected member that carries the prefix.
  for (const char* statement : {"select customers.city.city, sum(orders.quantity) where customers.city.city = 'Faro'",
                                "select products.name, sum(orders.quantity) where customers.city.city = 'Faro'"}) {
    query.SetQueryText(statement);
    std::string script;
    query.GetSQL(script);
    // The opening parenthesis is part of the search: with an ordering prefix it would be followed
    // by the cast and not by the column.
    EXPECT_NE(script.find("(" + alias + ".CITY = 'Faro')"), std::string::npos) << script;
  }
}

TEST_F(MemberBindingTest, FactMemberReadsItsColumnAndAggregatesInTheLevel) {
  TMDQueryMember& quantity = Fact("sum(orders.quantity)");
  ASSERT_FALSE(query.BindMember(quantity, &Object("orders"), false, false));
  const std::string column = Alias("orders$orders", "ORDERS") + ".QTY";
  EXPECT_EQ(quantity.SqlText, column);
  // SqlText holds the bare column, and GetMemberSQL adds the aggregate when its second argument is
  // true. Both forms turn null into zero.
  EXPECT_EQ(query.GetMemberSQL(quantity, true, false), "#null_to_z(sum(" + column + "))");
  EXPECT_EQ(query.GetMemberSQL(quantity, false, false), "#null_to_z(" + column + ")");
}

TEST_F(MemberBindingTest, ExpressionOverAggregatesReplacesEachByItsSql) {
  TMDQueryMember& ratio = Fact("sum(orders.quantity) / count(orders.id)");
  // Set before binding. Unlike the single sum above, whose SqlText stays a bare column, the
  // aggregates here are already written into SqlText, each with its own null handling.
  query.Derived = 1;
  ASSERT_FALSE(query.BindMember(ratio, &Object("orders"), false, false));
  const std::string alias = Alias("orders$orders", "ORDERS");
  EXPECT_EQ(ratio.SqlText, "#null_to_z(sum(" + alias + ".QTY)) / #null_to_z(count(" + alias + ".ID))");
}

TEST_F(MemberBindingTest, PromptReadsItsTypedParameterOrNullWithoutValue) {
  TMDQueryMember& year = Dim("prompt('Year', 0, 'Integer')");
  ASSERT_FALSE(query.BindMember(year, nullptr, false, false));
  // The lookup comes after the binding, which registers the prompt, and gives the variable name
  // the expected text needs.
  TMDPrompt* prompt = query.FindPrompt(year.Expression, "");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(year.SqlText, "cast(#replacet(:" + prompt->VariableName + ") as int)");
  // Registered once and still without a value: the member reads null of its type.
  year.Unbind();
  ASSERT_FALSE(query.BindMember(year, nullptr, false, false));
  EXPECT_EQ(year.SqlText, "cast(null as int)");
}

TEST_F(MemberBindingTest, LiteralReadsItsConstant) {
  TMDQueryMember& five = Dim("literal(5)");
  ASSERT_FALSE(query.BindMember(five, nullptr, false, false));
  EXPECT_EQ(five.SqlText, "5");
  TMDQueryMember& text = Dim("\"O'Brien #set(x)\"");
  ASSERT_FALSE(query.BindMember(text, nullptr, false, false));
  // The quote is doubled so that it doesn't end the SQL string, and #set(x) passes through as
  // plain text.
  EXPECT_EQ(text.SqlText, "'O''Brien #set(x)'");
}

TEST_F(MemberBindingTest, MeasureConditionsGuardTheText) {
  TMDQueryMember& quantity = Fact("sum(orders.quantity)");
  quantity.Conditions.AddCondition().SetAttribute("customers.city.city");
  quantity.Conditions.GetItem(0).SetValue("'Lisboa'");
  // As the generation does: the member's conditions make their members first.
  const std::string error = ErrorOf([&] {
    query.ClassifyMemberConditions();
    query.BindMember(quantity, &Orders(), false, false);
  });
  // ErrorOf gives an empty string when nothing was thrown, so a failure in either call shows its
  // message here.
  ASSERT_EQ(error, "");
  // rfind with position 0 tests for a prefix. Together with the six-character ending ",null)" it
  // shows that the measure is wrapped as a whole and reads null where its conditions don't hold.
  EXPECT_EQ(quantity.SqlText.rfind("#if(", 0), 0u);
  EXPECT_EQ(quantity.SqlText.substr(quantity.SqlText.size() - 6), ",null)");
  EXPECT_EQ(quantity.IsPlainColumn, 0);
}

// The label becomes part of the test's name, so it must be unique among the cases and made of
// letters, digits or underscores.
struct BindingReferenceCase {
  const char* label;
  std::string text;
  std::string error;
};

class UnreadableFieldReferences : public MemberBindingTest, public testing::WithParamInterface<BindingReferenceCase> {};

TEST_P(UnreadableFieldReferences, AreRefusedWhenTheyCannotBeRead) {
  TMDQueryMember& city = Dim("customers.city.city");
  // Bound outside ErrorOf, so the message compared below can come from the expansion alone.
  ASSERT_FALSE(query.BindMember(city, &Object("customers"), false, false));
  EXPECT_EQ(ErrorOf([&] { query.ExpandReferences(city, GetParam().text, &Object("customers"), "", false); }),
            GetParam().error);
}

// "${" ends right after its opening, the shortest unterminated text. In the last case customers
// does have a name attribute, but the query holds just the city member, so the reference fails
// with the same message as an unknown attribute.
INSTANTIATE_TEST_SUITE_P(
    Sample, UnreadableFieldReferences,
    testing::Values(BindingReferenceCase{"Unterminated", "upper(${name", "Unterminated ${Attribute} expression"},
                    BindingReferenceCase{"UnterminatedAtTheStart", "${", "Unterminated ${Attribute} expression"},
                    BindingReferenceCase{"UnknownAttribute", "${nothing}",
                                  "Attribute nothing used in field expression not found"},
                    BindingReferenceCase{"AttributeNoMemberReads", "${name}",
                                  "Attribute name used in field expression not found"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(MemberBindingTest, ReferenceIsReplacedByTheSqlOfItsMember) {
  TMDQueryMember& city = Dim("customers.city.city");
  // Never bound by the test itself: the reference needs a member to stand for it, and the check on
  // BoundMDO shows that the expansion binds that member on the way.
  TMDQueryMember& name = Dim("customers.customers.name");
  ASSERT_FALSE(query.BindMember(city, &Object("customers"), false, false));
  const std::string alias = Alias("customers$customers", "CUSTOMERS");
  EXPECT_EQ(query.ExpandReferences(city, "${customers.name} || ${customers.name}", &Object("customers"), "", false),
            alias + ".NAME || " + alias + ".NAME");
  EXPECT_NE(name.BoundMDO(), nullptr);
  // Through a view prefix the member's column of the view stands for it.
  EXPECT_EQ(query.ExpandReferences(city, "upper(${customers.name})", nullptr, "#viewname()", false),
            "upper(#viewname()." + name.Name + ")");
}

TEST_F(MemberBindingTest, UngroupableAttributesAreReadThroughTheirLevelKey) {
  TMDOAttribute& name = *universe.FindAttribute("customers.customers.name", true);
  TMDDimQueryMember& dim = query.AddDim();
  // A dimension groups by the key, so each group has one id and the name can be looked up
  // directly.
  EXPECT_EQ(dim.OutriggerFieldText(name), "(select first 1 NAME from CUSTOMERS where ID=${customers.id} order by ID)");
  TMDFactQueryMember& fact = query.AddFact();
  // A fact's group may span several keys. With ids 3 and 7 the smallest and largest differ and the
  // text reads "(multiplos)"; with id 3 alone they agree and the name of customer 3 is read.
  EXPECT_EQ(fact.OutriggerFieldText(name),
            "(select first 1 #if(${min(customers.id)}<>${max(customers.id)},\"(multiplos)\","
            "substring(NAME from 1 for 32000)) from CUSTOMERS where ID=${min(customers.id)})");
  // Without a level key there is nothing to read through: the field itself.
  TMDOAttribute& stock = *universe.FindAttribute("products.stock", true);
  EXPECT_EQ(dim.OutriggerFieldText(stock), "STOCK");
  EXPECT_EQ(fact.OutriggerFieldText(stock), "STOCK");
}

// A fact reads an ungroupable attribute once per group: the references to the smallest
// and largest key of the group become those aggregates of the key's member.
TEST_F(MemberBindingTest, FactFieldTextReadsTheGroupsSmallestAndLargestKey) {
  TMDOAttribute& name = *universe.FindAttribute("customers.customers.name", true);
  TMDQueryMember& city = Dim("customers.city.city");
  // This member must be in the query for the min and max references to resolve; the expansion then
  // wraps its text in the aggregate named in each reference.
  TMDQueryMember& id = Dim("customers.customers.id");
  ASSERT_FALSE(query.BindMember(city, &Object("customers"), false, false));
  const std::string text = query.AddFact().OutriggerFieldText(name);
  const std::string key = Alias("customers$customers", "CUSTOMERS") + ".ID";
  EXPECT_EQ(query.ExpandReferences(city, text, &Object("customers"), "", false),
            "(select first 1 #if(min(" + key + ")<>max(" + key + "),\"(multiplos)\","
            "substring(NAME from 1 for 32000)) from CUSTOMERS where ID=min(" + key + "))");
  // The aggregate stays outside the view's column, so the prefix goes inside the parentheses.
  EXPECT_EQ(query.ExpandReferences(city, "${min(customers.id)}", nullptr, "#viewname()", false),
            "min(#viewname()." + id.Name + ")");
}

TEST_F(MemberBindingTest, UngroupableFactAttributeAddsOneHiddenMemberForItsKey) {
  // The type is changed before the fact member is made, because making that member already adds
  // the hidden key member, before anything is bound.
  universe.FindAttribute("customers.customers.name", true)->SetDataType(16);
  TMDQueryMember& names = Fact("customers.customers.name");
  int32_t keys = 0;
  for (int32_t i = 0; i < query.GetMemberCount(); ++i) {
    TMDQueryMember& member = query.GetMember(i);
    // Compared by address, so every other member in the query has to be the hidden key; a second
    // one would raise the count above 1.
    if (&member == &names) continue;
    EXPECT_EQ(member.Expression, "customers.customers.id");
    EXPECT_EQ(member.Visible, 0);
    ++keys;
  }
  EXPECT_EQ(keys, 1);
  ASSERT_FALSE(query.BindMember(names, &Object("customers"), false, false));
  // The key member was not made by the test, so it is found by the SQL name derived from its
  // expression.
  TMDQueryMember* key = query.FindMemberBySQLName(TranslateToSqlName(query.GetSession(), "customers.customers.id"));
  ASSERT_NE(key, nullptr);
  const std::string key_text = query.GetMemberSQL(*key, false, false);
  EXPECT_NE(key_text.find(Alias("customers$customers", "CUSTOMERS") + ".ID"), std::string::npos) << key_text;
  // The subselect must use exactly the text the hidden member reads, wrapped in min, and no
  // reference may be left unexpanded.
  EXPECT_NE(names.SqlText.find("where ID=min(" + key_text + ")"), std::string::npos) << names.SqlText;
  EXPECT_EQ(names.SqlText.find("${"), std::string::npos) << names.SqlText;
}

// The function name comes back through the second argument, empty for a plain reference, and
// blanks around the function and the attribute are dropped.
TEST(FieldReferences, PlainAndAggregatedReferencesNameTheirAttribute) {
  std::string function;
  EXPECT_EQ(SplitFieldReference("customers.id", function), "customers.id");
  EXPECT_EQ(function, "");
  EXPECT_EQ(SplitFieldReference(" max( customers.id ) ", function), "customers.id");
  EXPECT_EQ(function, "max");
  // Names are collected in the order of the text, without their aggregates and with repeats kept:
  // id appears twice, once for min and once for max.
  EXPECT_EQ(CollectFieldReferences("${min(id)}<>${max(id)} or ${name}"),
            (std::vector<std::string>{"id", "id", "name"}));
}

}  // namespace
}  // namespace qel
