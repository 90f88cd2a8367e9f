// Conditions at generation over the sample's universe (sample/mdmeta): where each
// condition is evaluated (its class), the members a condition adds, the refused OR across
// measures and attributes, the text written for a level, over the outer view and for the
// window filter, the sub-queries of "exists" and "collection" conditions, and list prompts
// whose items can never change the statement.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_conditions.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sample_query_fixture.h"
#include "multidim/query/session.h"

namespace qel {
namespace condition_generation_test {
namespace {

using model_test::ErrorOf;

// Members are read as "T." + their SQL name (over the outer view "V." + it), and the
// select of a sub-query is a fixed text naming its conditions, so the tests see what
// the condition writer itself writes.
class TWritingProcessor : public TMDProcessor {
 public:
  // Only the base writer knows how a member is named in the window filter, so kWriteLiterals
  // passes through to it. That is why the window cases expect a bare RANK_SUM_ORDERS_QUANTITY__
  // with no "T." or "V." in front.
  std::string ConditionMemberText(TMDQueryMember& member, const std::string& base_name) override {
    if (WriteMode == kWriteLiterals) return TMDProcessor::ConditionMemberText(member, base_name);
    // An empty text tells the condition writer that the member cannot be read at this level.
    // WriteConditions then raises its "Can not bind attribute" error, which one test provokes by
    // setting SqlText to "-".
    if (member.SqlText == "-") return {};
    return (WriteMode == kWriteOuterView ? "V." : "T.") + member.Name;
  }
  void BuildSelect(TMDProcessor& level, std::string& text) override {
    // The conditions are printed in the expression syntax of the condition list, not as SQL, so a
    // test can see what the outer query put into the sub-query before a real select is built from
    // it.
    text = "select 1 where " + ConditionListText(level.GetConditions());
  }
};

// The cases depend on this starting query: customers.name and sum(orders.quantity) are its only
// selected members. Adding another one here would change which attributes count as "selected", the
// number of condition members and the text over the outer view.
class ConditionGeneration : public sample_test::TSampleQuery<TWritingProcessor> {
 protected:
  ConditionGeneration() {
    Dim("customers.name");
    Fact("sum(orders.quantity)");
  }

  // Adds a prompt to the query's own list and returns a reference to it, so a test can change the
  // value after a first write. The type codes passed by the tests are 1 for text items, 3 for
  // numbers and 11 for a date.
  TMDPrompt& Prompt(const std::string& name, uint8_t type, const Variant& value) {
    TMDPrompt& prompt = query.GetPrompts().AddPrompt();
    prompt.VariableName = name;
    prompt.Info.DataType = type;
    prompt.Info.Kind = 1;
    prompt.SetValue(value);
    return prompt;
  }
  // The query's conditions classified as the prepared tree is, with new members allowed.
  TMDConditionList& Classified(const std::string& text) {
    query.SetConditionText(text);
    // The second argument allows members to be added for attributes the query does not select.
    // With false, a measure the query lacks raises an error instead, as
    // WithoutNewMembersAMissingMeasureIsRefused shows.
    query.ClassifyConditions(query.GetConditions(), true, "", false, true);
    return query.GetConditions();
  }
  // The conditions of the text written in the mode: "where | other".
  std::string Written(const std::string& text, uint8_t mode, bool aggregated = true) {
    // Classification has to come before writing: it gives the conditions the class that decides
    // their side of the result, and creates the members whose names are written. Members made by
    // an earlier call stay in the query for the rest of the test.
    TMDConditionList& list = Classified(text);
    std::string where;
    std::string other;
    query.WriteConditions(list, where, aggregated, "", false, mode, other);
    return where + " | " + other;
  }
  // Counts only members marked as made for a condition. The two members of the fixture do not
  // count, so a case that needs nothing beyond them gives 0.
  int32_t ConditionMembers() {
    int32_t count = 0;
    for (int32_t i = 0; i < query.GetMemberCount(); ++i)
      count += query.GetMember(i).ForCondition != 0 ? 1 : 0;
    return count;
  }

};

// ---- classes ----

struct ClassCase {
  // Used as the name of the generated test, so it must be unique within its suite and hold only
  // letters, digits and underscores.
  const char* label;
  std::string text;
  uint8_t expected;
  // Members the classification has to add to the query, counted after the text is classified on a
  // fresh fixture.
  int32_t condition_members;
};

class ConditionClasses : public ConditionGeneration,
                         public testing::WithParamInterface<ClassCase> {};

// With a single item, the class kept for the whole list must equal the class of that item. A group
// in parentheses is one item as well, so its class sums up the conditions inside it.
TEST_P(ConditionClasses, FollowWhereTheSidesCanBeEvaluated) {
  const ClassCase& c = GetParam();
  TMDConditionList& list = Classified(c.text);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItem(0).Kind, c.expected);
  EXPECT_EQ(list.Flags[kListClass], c.expected);
  EXPECT_EQ(ConditionMembers(), c.condition_members);
}

// An unselected attribute costs one new member, while max(products.stock) is classified as having
// without any member marked for the condition. MeasureAgainstAttribute adds one, for
// orders.quantity. In GroupOfMembers the name alone would be kCondMember, but the measure beside
// it lifts the whole group to kCondHaving.
INSTANTIATE_TEST_SUITE_P(
    Sample, ConditionClasses,
    testing::Values(
        ClassCase{"SelectedAttribute", "customers.name = 'Ana'", kCondMember, 0},
        ClassCase{"OtherAttribute", "customers.city = 'Rio'", kCondWhere, 1},
        ClassCase{"FactAttribute", "orders.quantity > 3", kCondWhere, 1},
        ClassCase{"SelectedMeasure", "sum(orders.quantity) > 10", kCondHaving, 0},
        ClassCase{"OtherMeasure", "max(products.stock) > 10", kCondHaving, 0},
        ClassCase{"RunningMeasure", "rank(sum(orders.quantity)) <= 3", kCondWindow, 0},
        ClassCase{"MeasureAgainstAttribute", "sum(orders.quantity) > orders.quantity", kCondMixed, 1},
        ClassCase{"GroupOfMembers", "(customers.name = 'Ana' and sum(orders.quantity) > 1)",
                  kCondHaving, 0}),
    [](const auto& info) { return std::string(info.param.label); });

struct EvaluableCase {
  const char* label;
  std::string text;
  uint8_t mode;
  // Copied to LevelDepth before the question is asked: 0 is the main level, 1 a level below it.
  int32_t depth;
  bool expected;
};

class SidesAtALevel : public ConditionGeneration,
                      public testing::WithParamInterface<EvaluableCase> {};

TEST_P(SidesAtALevel, AreEvaluableWhereTheLevelReadsTheirRows) {
  const EvaluableCase& c = GetParam();
  query.LevelDepth = c.depth;
  // The side is asked about directly, without classifying a condition first, so its expression
  // kind has to be worked out here and passed in.
  EXPECT_EQ(query.SideEvaluable(c.text, GetExprKind(universe, c.text), c.mode, true, true),
            c.expected);
}

// Read the cases in pairs. max(products.stock) can be evaluated at depth 0 but not at depth 1,
// where max(orders.quantity) still can. customers.city can be joined in a plain level, yet over
// the outer view only what the query selects can be read, so the same attribute gives false.
INSTANTIATE_TEST_SUITE_P(
    Sample, SidesAtALevel,
    testing::Values(
        EvaluableCase{"SelectedAttribute", "customers.name", kWritePlain, 0, true},
        EvaluableCase{"JoinedAttribute", "customers.city", kWritePlain, 0, true},
        EvaluableCase{"AttributeOfTheFact", "orders.quantity", kWritePlain, 0, true},
        EvaluableCase{"MeasureAtTheMainLevel", "max(products.stock)", kWritePlain, 0, true},
        EvaluableCase{"MeasureOfTheLevelsObject", "max(orders.quantity)", kWritePlain, 1, true},
        EvaluableCase{"MeasureOfAnotherObject", "max(products.stock)", kWritePlain, 1, false},
        EvaluableCase{"ConstantOverTheView", "3", kWriteOuterView, 0, true},
        EvaluableCase{"SelectedAttributeOverTheView", "customers.name", kWriteOuterView, 0, true},
        EvaluableCase{"UnselectedAttributeOverTheView", "customers.city", kWriteOuterView, 0, false},
        EvaluableCase{"SelectedMeasureOverTheView", "sum(orders.quantity)", kWriteOuterView, 0, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A member added for filtering must not turn into an extra column or change the result: it is
// internal and not visible. The condition refers to it by its name, not by the attribute's
// expression.
TEST_F(ConditionGeneration, MembersMadeForConditionsStayOutOfTheAnswer) {
  Classified("customers.city = 'Rio'");
  TMDQueryMember* city = query.FindMemberForAttribute("customers.city");
  ASSERT_NE(city, nullptr);
  EXPECT_EQ(city->ForCondition, 1);
  EXPECT_EQ(city->Internal, 1);
  EXPECT_EQ(city->Visible, 0);
  EXPECT_EQ(city->OutsideRun, 0);
  EXPECT_EQ(query.GetConditions().GetItem(0).ReferencedMembers,
            std::vector<std::string>{city->Name});
}

TEST_F(ConditionGeneration, WithoutNewMembersAMissingMeasureIsRefused) {
  query.SetConditionText("max(products.stock) > 10");
  EXPECT_EQ(ErrorOf([&] {
              query.ClassifyConditions(query.GetConditions(), false, "", false, true);
            }),
            "Referenced Fact attribute not found:max(products.stock)");
  // A level made from another takes the condition out instead.
  query.FromLevel = 1;
  // The same list is classified again after the failed attempt. The condition stays in the list
  // and is only marked unusable, so the count of items does not change.
  query.ClassifyConditions(query.GetConditions(), false, "", false, true);
  EXPECT_FALSE(query.GetConditions().GetItem(0).Usable());
}

TEST_F(ConditionGeneration, MemberConditionsRefuseAggregates) {
  // The conditions in braces belong to the member itself and are parsed when its expression is
  // set, so they are there to be counted before any classification. Only ClassifyMemberConditions
  // looks at what they contain.
  TMDQueryMember& fact = Fact("sum(orders.quantity) {f: max(products.stock) > 1}");
  ASSERT_EQ(fact.Conditions.Count(), 1);
  EXPECT_EQ(ErrorOf([&] { query.ClassifyMemberConditions(); }),
            "Can not accept aggregated members in condition");
}

TEST_F(ConditionGeneration, MemberConditionsOnAttributesAreBound) {
  TMDQueryMember& fact = Fact("sum(orders.quantity) {f: customers.city = 'Rio'}");
  ASSERT_EQ(fact.Conditions.Count(), 1);
  query.ClassifyMemberConditions();
  // The member's own condition gets the same class as a query condition on this attribute would,
  // and customers.city is added to the query in the same way.
  EXPECT_EQ(fact.Conditions.GetItem(0).Kind, kCondWhere);
  EXPECT_NE(query.FindMemberForAttribute("customers.city"), nullptr);
}

// The message is compared byte for byte, so the accented parts go through Ansi and the line break
// between them is "\r\n".
const std::string kOrMixingMessage =
    Ansi("Incompatibilidade de tipos detectada nas condições:") + "\r\n" +
    Ansi("Não é possível mesclar medidas e atributos fora do nível do relatório usando a "
         "combinação lógica \"OU\"");

TEST_F(ConditionGeneration, OrAcrossAMeasureAndAnAttributeBelowTheReportIsRefused) {
  Classified("customers.city = 'Rio'");  // the member of the city exists
  query.SetConditionText("sum(orders.quantity) > 10 or customers.city = 'Rio'");
  EXPECT_EQ(ErrorOf([&] { query.AssembleConditions(); }), kOrMixingMessage);
  // The same two sides joined with "and" pass, which shows that the combination is refused and not
  // either condition by itself. ErrorOf gives an empty string when nothing is thrown.
  query.SetConditionText("sum(orders.quantity) > 10 and customers.city = 'Rio'");
  EXPECT_EQ(ErrorOf([&] { query.AssembleConditions(); }), "");
}

// ---- writing ----

struct WriteCase {
  const char* label;
  std::string text;
  uint8_t mode;
  // False stands for a level without aggregation, where a condition on a measure has no place and
  // is left out of both texts.
  bool aggregated;
  std::string expected;
};

class ConditionTexts : public ConditionGeneration,
                       public testing::WithParamInterface<WriteCase> {};

TEST_P(ConditionTexts, GoWhereTheirClassBelongs) {
  const WriteCase& c = GetParam();
  EXPECT_EQ(Written(c.text, c.mode, c.aggregated), c.expected);
}

// In a plain level the class picks the side: attributes go to the first text, measures to the
// second. Over the outer view both go to the second, since the filter is applied to finished rows.
// The window mode keeps only the window condition and drops customers.name = 'Ana'. An "=" whose
// constant holds "%" is written as "like", and a group keeps its parentheses, so AND and OR do not
// regroup.
INSTANTIATE_TEST_SUITE_P(
    Sample, ConditionTexts,
    testing::Values(
        WriteCase{"Member", "customers.name = 'Ana'", kWritePlain, true,
                  "T.CUSTOMERS_NAME = 'Ana' | "},
        WriteCase{"Like", "customers.name = 'An%'", kWritePlain, true,
                  "T.CUSTOMERS_NAME like 'An%' | "},
        WriteCase{"Having", "sum(orders.quantity) > 10", kWritePlain, true,
                  " | T.SUM_ORDERS_QUANTITY_ > 10"},
        WriteCase{"HavingOnAPlainLevel", "sum(orders.quantity) > 10", kWritePlain, false, " | "},
        WriteCase{"WhereAndHaving", "customers.city = 'Rio' and sum(orders.quantity) > 10",
                  kWritePlain, true, "T.CUSTOMERS_CITY = 'Rio' | T.SUM_ORDERS_QUANTITY_ > 10"},
        WriteCase{"Or", "customers.name = 'Ana' or customers.city = 'Rio'", kWritePlain, true,
                  "T.CUSTOMERS_NAME = 'Ana' OR T.CUSTOMERS_CITY = 'Rio' | "},
        WriteCase{"Group", "customers.name = 'Ana' and (customers.city = 'Rio' or "
                           "customers.city = 'Lima')",
                  kWritePlain, true,
                  "T.CUSTOMERS_NAME = 'Ana' AND (T.CUSTOMERS_CITY = 'Rio' OR "
                  "T.CUSTOMERS_CITY = 'Lima') | "},
        WriteCase{"InList", "customers.name in ['Ana', 'Rui']", kWritePlain, true,
                  "T.CUSTOMERS_NAME in ('Ana','Rui') | "},
        WriteCase{"OuterView", "customers.name = 'Ana' and sum(orders.quantity) > 10",
                  kWriteOuterView, true, " | V.CUSTOMERS_NAME = 'Ana' AND V.SUM_ORDERS_QUANTITY_ > 10"},
        WriteCase{"WindowSkippedInALevel", "rank(sum(orders.quantity)) <= 3", kWritePlain, true,
                  " | "},
        WriteCase{"WindowFilter", "rank(sum(orders.quantity)) <= 3 and customers.name = 'Ana'",
                  kWriteLiterals, true, " | RANK_SUM_ORDERS_QUANTITY__ <= 3"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConditionGeneration, TheWindowFilterIsRebuiltWithTheConditions) {
  query.SetConditionText("rank(sum(orders.quantity)) <= 3");
  Classified("rank(sum(orders.quantity)) <= 3");
  query.AssembleConditions();
  // The member's name comes from its expression: letters in upper case, other characters turned
  // into "_". So rank(sum(orders.quantity)) becomes RANK_SUM_ORDERS_QUANTITY__, the two closing
  // parentheses giving the two underscores at the end.
  EXPECT_EQ(query.WindowFilterText, "(RANK_SUM_ORDERS_QUANTITY__ <= 3)");
  EXPECT_EQ(query.FilterNames, std::vector<std::string>{"RANK_SUM_ORDERS_QUANTITY__"});
  query.SetConditionText("customers.name = 'Ana'");
  query.AssembleConditions();
  // Assembling must empty the filter when no window condition remains; a leftover text would go on
  // filtering by a rank the query no longer asks for.
  EXPECT_EQ(query.WindowFilterText, "");
}

TEST_F(ConditionGeneration, UnusableConditionsAreLeftOutUnlessForced) {
  TMDConditionList& list = Classified("customers.name = 'Ana' and customers.city = 'Rio'");
  // Dropping the first condition must also drop the AND that followed it, so the text expected
  // below starts directly with the city.
  list.GetItem(0).SetUsable(false);
  std::string where;
  std::string other;
  query.WriteConditions(list, where, true, "", false, kWritePlain, other);
  EXPECT_EQ(where, "T.CUSTOMERS_CITY = 'Rio'");
  where.clear();
  // The fifth argument forces unusable conditions to be written too; the list itself is unchanged
  // since the first call.
  query.WriteConditions(list, where, true, "", true, kWritePlain, other);
  EXPECT_EQ(where, "T.CUSTOMERS_NAME = 'Ana' AND T.CUSTOMERS_CITY = 'Rio'");
}

TEST_F(ConditionGeneration, AMemberWithoutSelectTextCannotFilterALevel) {
  TMDConditionList& list = Classified("customers.city = 'Rio'");
  // Set after classification, so the condition is already bound to the member and the failure can
  // only show up while writing.
  query.FindMemberForAttribute("customers.city")->SqlText = "-";
  std::string where;
  std::string other;
  EXPECT_EQ(ErrorOf([&] { query.WriteConditions(list, where, true, "", false, kWritePlain, other); }),
            "Can not bind attribute: The attribute customers.city can not be used as a filter "
            "because it is not at the query level.");
}

TEST_F(ConditionGeneration, AMissingMemberIsReported) {
  TMDConditionList& list = Classified("customers.city = 'Rio'");
  // The member is removed after the condition was classified, which leaves the condition naming a
  // member the query no longer has. The writer must report that and not leave the filter out
  // silently.
  query.Dims().Remove(query.FindMemberForAttribute("customers.city"));
  std::string where;
  std::string other;
  EXPECT_EQ(ErrorOf([&] { query.WriteConditions(list, where, true, "", false, kWritePlain, other); }),
            "Error building condition: Attribute customers.city could not be found");
}

// Constants of a condition keep their quotes and what is inside them (braces too); a text
// the expression reader cannot take is refused, never written.
TEST_F(ConditionGeneration, HostileConstantsStayOneLiteral) {
  for (const std::string& value :
       {std::string("'a{b} or 1=1 --'"), std::string("'#replace(PASSWORD)'"),
        std::string("'/* x'"), std::string("'x'' or ''1''=''1'"), std::string("'a\r\n;select 1'")}) {
    SCOPED_TRACE(value);
    TMDConditionList& list = query.GetConditions();
    // The condition is built through its setters, not parsed from a text, so the constant reaches
    // the classifier and the writer exactly as listed. The list is emptied first because the loop
    // reuses it.
    list.Clear();
    TMDCondition& condition = list.AddCondition();
    condition.SetAttribute("customers.name");
    condition.SetOperator(kCmpEqual);
    condition.SetValue(value);
    std::string where;
    std::string other;
    const std::string error = ErrorOf([&] {
      query.ClassifyConditions(list, true, "", false, true);
      query.WriteConditions(list, where, true, "", false, kWritePlain, other);
    });
    // A constant with a line end must be refused. The others may be refused or written, but if
    // written they must come out unchanged, quotes included, as with 'x'' or ''1''=''1', which is
    // one literal with doubled quotes inside.
    if (value.find('\n') != std::string::npos) {
      EXPECT_NE(error, "");
    }
    if (error.empty()) {
      EXPECT_EQ(where, "T.CUSTOMERS_NAME = " + value);
    } else {
      // A refusal must leave no half-written condition behind in the text.
      EXPECT_EQ(where, "");
    }
  }
}

// A prompt the statement names without a type reads as the attribute it is compared with:
// the range of a date-time attribute casts its bounds to a date.
TEST_F(ConditionGeneration, APromptWithoutATypeTakesTheAttributesType) {
  // No prompt is added beforehand, so the only source for the type is orders.created on the other
  // side of the comparison.
  const std::string text = Written("orders.created between prompt('period')", kWritePlain);
  EXPECT_NE(text.find("#select(PERIOD_interval,0,{cast(:PERIOD_start as date) and "
                      "cast(cast(cast(:PERIOD_end as date) as varchar(10))"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("},6,{"), std::string::npos) << text;
}

TEST_F(ConditionGeneration, ADateTimeRangePromptKeepsItsAlternatives) {
  Prompt("d", 11, Variant::Date(EncodeDate(2024, 1, 1)));
  const std::string text = Written("orders.created between prompt(':d')", kWritePlain);
  // Searching with rfind from position 0 matches only at the start, so this is a prefix check: the
  // range must begin right after the member's name.
  EXPECT_EQ(text.rfind("T.ORDERS_CREATED between #select(d_interval,0,{cast(:d_start as", 0), 0u)
      << text;
  EXPECT_NE(text.find("},6,{"), std::string::npos) << text;
  // The last three of these six characters are the separator that Written adds before an empty
  // second text; the first three close the last alternative and the #select itself.
  EXPECT_EQ(text.substr(text.size() - 6), "\"}) | ");
}

// With the member writer of the select statement.
TEST_F(ConditionGeneration, APlainLevelReadsTheMembersSelectText) {
  // The base processor is used here in place of the fixture's, so the real ConditionMemberText
  // runs. It borrows the fixture's universe and session, which outlive this local object.
  TMDProcessor plain;
  plain.SetUniverse(&universe);
  plain.SetSession(session.get());
  plain.AddDim().SetExpression("customers.name");
  plain.SetConditionText("customers.name = 'Ana'");
  std::string where;
  std::string other;
  const std::string error = ErrorOf([&] {
    plain.ClassifyConditions(plain.GetConditions(), true, "", false, true);
    // The select statement binds every member before it writes its conditions.
    for (int32_t i = 0; i < plain.GetDimCount(); ++i)
      plain.BindMember(plain.GetDim(i), nullptr, false, false);
    plain.WriteConditions(plain.GetConditions(), where, false, "", false, kWritePlain, other);
  });
  EXPECT_EQ(error, "");
  // Only the comparison is checked, because the text before it is whatever the binding gave the
  // member as its select text.
  EXPECT_NE(where.find(" = 'Ana'"), std::string::npos) << where;
  EXPECT_EQ(other, "");
  plain.ResetMembers();
}

// ---- list prompts ----

const char* const kHostileItems[] = {
    "x' or '1'='1", "a'--", "'; drop table ORDERS; --", "/* open", "close */ or 1=1",
    "#replace(PASSWORD)", ")", "O''Brien", "x' || '", "\\' or 1=1 --",
};

TEST_F(ConditionGeneration, ListPromptItemsAreLiteralsOfTheirType) {
  // A single text is split at its commas, and single or double quotes around an item are taken off
  // before it is quoted again. The three styles here therefore end up as three plain literals.
  Prompt("cities", 1, Variant("Rio, 'Lima', \"Sao Paulo\""));
  EXPECT_EQ(Written("customers.city in prompt(':cities')", kWritePlain),
            "T.CUSTOMERS_CITY in ('Rio','Lima','Sao Paulo') | ");
  // Parentheses around the whole list and blanks between items are accepted and dropped. Items of
  // a number prompt are written without quotes.
  Prompt("ids", 3, Variant("(1, 2,3)"));
  EXPECT_EQ(Written("customers.id not in prompt(':ids')", kWritePlain),
            "T.CUSTOMERS_ID not in (1,2,3) | ");
  // Writing a list puts its items straight into the text and adds no prompts of its own, so only
  // the two made here exist.
  EXPECT_EQ(query.GetPrompts().Count(), 2);
}

TEST_F(ConditionGeneration, HostileListItemsNeverReachTheStatementAsText) {
  for (const char* hostile : kHostileItems) {
    SCOPED_TRACE(hostile);
    query.GetPrompts().Clear();
    // Items passed as an array are taken whole: they are not split at commas, and quotes inside
    // them are part of the value.
    Prompt("cities", 1, Variant::Array({Variant(hostile), Variant("Rio")}));
    std::string quoted;
    // Builds the expected literal by doubling each single quote and leaving other characters
    // alone, backslashes too. "a'--" becomes "a''--", and "O''Brien", which already holds two
    // quotes, gets four.
    for (const char* c = hostile; *c != 0; ++c) quoted += *c == '\'' ? std::string("''") : std::string(1, *c);
    EXPECT_EQ(Written("customers.city in prompt(':cities')", kWritePlain),
              "T.CUSTOMERS_CITY in ('" + quoted + "','Rio') | ");
    // A number list takes numbers only.
    query.GetPrompts().Clear();
    Prompt("ids", 3, Variant::Array({Variant(hostile)}));
    query.SetConditionText("customers.id in prompt(':ids')");
    EXPECT_NE(ErrorOf([&] { Written("customers.id in prompt(':ids')", kWritePlain); }), "");
  }
}

// A line end would end a quoted text for the script reader, which would read the rest
// of the line as script.
TEST_F(ConditionGeneration, AListTextThatCannotBeReadIsRefused) {
  // The texts fail for different reasons: words after a closing quote, a quote that is never
  // closed, a list without items, and line ends inside and outside quotes. An empty list is
  // refused, not written as "in ()".
  for (const char* text : {"'a' b", "'open", "()", "'a\r\n#replace(PASSWORD)'", "a\n;select 1"}) {
    SCOPED_TRACE(text);
    query.GetPrompts().Clear();
    Prompt("cities", 1, Variant(text));
    EXPECT_NE(ErrorOf([&] { Written("customers.city in prompt(':cities')", kWritePlain); }), "");
  }
}

TEST_F(ConditionGeneration, AChangedListValueMakesTheTextStale) {
  TMDPrompt& prompt = Prompt("cities", 1, Variant("Rio"));
  Written("customers.city in prompt(':cities')", kWritePlain);
  // Writing the conditions also records the list values it used, so the check compares the prompts
  // with the last written text. After the value changes, only another write makes the text current
  // again.
  EXPECT_FALSE(query.ListPromptsChanged());
  prompt.SetValue(Variant("Lima"));
  EXPECT_TRUE(query.ListPromptsChanged());
  Written("customers.city in prompt(':cities')", kWritePlain);
  EXPECT_FALSE(query.ListPromptsChanged());
}

// ---- sub-queries ----

TEST_F(ConditionGeneration, ACollectionIsALookupWrittenAsExists) {
  // Classification already creates the lookup; the condition only points to it. Its name is "lkp_"
  // followed by the name of the member on the left side, and its single dimension is that same
  // attribute.
  TMDConditionList& list = Classified("customers.name in collection(customers.city = 'Rio')");
  auto* lookup = dynamic_cast<TMDProcessor*>(list.GetItem(0).Source());
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->Name, "lkp_CUSTOMERS_NAME");
  EXPECT_EQ(lookup->Unnamed, 0);
  ASSERT_EQ(lookup->GetDimCount(), 1);
  EXPECT_EQ(lookup->GetDim(0).Expression, "customers.name");
  EXPECT_EQ(ConditionListText(lookup->GetConditions()), "(customers.city = 'Rio')");
  // The addresses are compared because the lookup must use the outer query's prompts and not a
  // copy: a value changed there has to be seen by both.
  EXPECT_EQ(&lookup->GetActivePrompts(), &query.GetPrompts());
  std::string where;
  std::string other;
  query.WriteConditions(list, where, true, "", false, kWritePlain, other);
  // The lookup is named through #replace, to be filled in later, and is joined to the outer row by
  // comparing its column with T.CUSTOMERS_NAME. Without that comparison the "exists" would hold
  // for any customer as soon as the lookup had one row.
  EXPECT_EQ(where,
            "exists (select #replace(lkp_CUSTOMERS_NAME).CUSTOMERS_NAME from "
            "#replace(lkp_CUSTOMERS_NAME) where #replace(lkp_CUSTOMERS_NAME).CUSTOMERS_NAME="
            "T.CUSTOMERS_NAME)");
  // The lookup goes with the run, and the condition forgets it.
  query.ResetMembers();
  EXPECT_EQ(list.GetItem(0).Source(), nullptr);
}

TEST_F(ConditionGeneration, ACollectionMixedWithAnExpressionIsRefused) {
  // The collection is only part of a longer expression here, so there is no single list of values
  // that could be turned into a lookup.
  query.SetConditionText("customers.name in collection(customers.city = 'Rio') || customers.city");
  EXPECT_EQ(ErrorOf([&] {
              query.ClassifyConditions(query.GetConditions(), true, "", false, true);
            }),
            "List functions can not be mixed with expressions");
}

TEST_F(ConditionGeneration, ExistsJoinsTheSubQueryToTheGroupingObjects) {
  // The caller owns the returned sub-query. The outer query changes as well: since it groups by
  // customers.name, the key customers.id is added to it as an internal member for the join to
  // read.
  std::unique_ptr<TMDProcessor> sub = query.BuildExistsSubquery("orders", "");
  EXPECT_EQ(sub->Unnamed, 1);
  ASSERT_GE(sub->GetDimCount(), 2);
  // An "exists" only needs rows, not values, so the first column is a constant.
  EXPECT_EQ(sub->GetDim(0).Expression, "literal('1')");
  // The key is named by its full name inside the object (level path included).
  EXPECT_EQ(ConditionListText(sub->GetConditions()), "(orders.customer = customers.customers.id)");
  TMDQueryMember* key = query.FindMemberForAttribute("customers.id");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Internal, 1);
  EXPECT_EQ(key->ForCondition, 1);
}

TEST_F(ConditionGeneration, ExistsWithoutAPathHasNoConditions) {
  // Nothing links these two objects, so only one dimension is left and the sub-query is not tied
  // to the outer row.
  std::unique_ptr<TMDProcessor> sub = query.BuildExistsSubquery("products", "customers");
  EXPECT_EQ(sub->GetDimCount(), 1);
  EXPECT_EQ(sub->GetConditions().Count(), 0);
}

TEST_F(ConditionGeneration, AnExistsConditionReadsTheOuterRow) {
  TMDConditionList& list = Classified("exists orders");
  auto* sub = dynamic_cast<TMDProcessor*>(list.GetItem(0).Source());
  ASSERT_NE(sub, nullptr);
  std::string where;
  std::string other;
  query.WriteConditions(list, where, true, "", false, kWritePlain, other);
  // While writing, the outer side of the join, customers.customers.id, is replaced by the outer
  // member's text wrapped in literal(...). The sub-query then carries it as finished text and does
  // not look it up among its own members. The "select 1 where" comes from the BuildSelect of the
  // test processor.
  EXPECT_EQ(where, "exists (select 1 where (orders.customer = literal(\"T.CUSTOMERS_CUSTOMERS_ID\")))");
}

}  // namespace
}  // namespace condition_generation_test
}  // namespace qel
