// Conditions at generation: how classes combine, the refused OR across measures and
// attributes, prompts (kinds, variable names, the operand each operator writes, the fixed
// date periods), operators and values, and that no value a caller gives can change the
// statement it is written into.
#include "multidim/query/query_conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/session.h"

namespace qel {
namespace {

using model_test::ErrorOf;
using model_test::TTestUniverse;

// ---- classes ----

struct ClassCase {
  // p goes in as the first argument of CombineConditionClasses and d as the second; the result is
  // compared with expected. Order is part of what is checked, so a pair that must give the same
  // answer both ways needs two rows.
  uint8_t p;
  uint8_t d;
  uint8_t expected;
};

class ClassCombination : public testing::TestWithParam<ClassCase> {};

TEST_P(ClassCombination, FollowsTheTable) {
  EXPECT_EQ(CombineConditionClasses(GetParam().p, GetParam().d), GetParam().expected);
}

// In these rows 0 and 1 give way to a higher class, 3 and 4 combine to 4 in either order, and 2
// together with 3, 4 or 5 becomes 5. Once 5 is reached, 0 and 1 do not lower it. For example, {2,
// 3, 5} and {3, 2, 5} check the same clash from both sides.
INSTANTIATE_TEST_SUITE_P(
    Classes, ClassCombination,
    testing::Values(ClassCase{0, 0, 0}, ClassCase{0, 3, 3}, ClassCase{1, 0, 1}, ClassCase{1, 2, 2},
                    ClassCase{1, 4, 4}, ClassCase{2, 1, 2}, ClassCase{2, 2, 2}, ClassCase{2, 3, 5},
                    ClassCase{2, 4, 5}, ClassCase{2, 5, 5}, ClassCase{3, 1, 3}, ClassCase{3, 2, 5},
                    ClassCase{3, 3, 3}, ClassCase{3, 4, 4}, ClassCase{3, 5, 5}, ClassCase{4, 1, 4},
                    ClassCase{4, 2, 5}, ClassCase{4, 3, 4}, ClassCase{4, 5, 5}, ClassCase{5, 0, 5},
                    ClassCase{5, 1, 5}),
    [](const auto& info) {
      // Google Test accepts just letters, digits and underscores here and needs a different name
      // for every row, so the pair itself is the name: {2, 3, 5} runs as P2D3. Listing a pair
      // twice would clash.
      return "P" + std::to_string(info.param.p) + "D" + std::to_string(info.param.d);
    });

// An empty list has no class. Member followed by having gives having, and adding a where condition
// to that gives mixed, so the class is recomputed from the whole list at each call.
TEST(ConditionClasses, ListCombinesItsConditionsInOrder) {
  TMDConditionList list;
  EXPECT_EQ(CombinedListClass(list), kCondUnclassified);
  list.AddCondition().Kind = kCondMember;
  list.AddCondition().Kind = kCondHaving;
  EXPECT_EQ(CombinedListClass(list), kCondHaving);
  list.AddCondition().Kind = kCondWhere;
  EXPECT_EQ(CombinedListClass(list), kCondMixed);
}

// Compared as a whole, including the CR LF between the two sentences, so any change of wording or
// line break in the processor's message must be made here too.
const std::string kOrMixingMessage =
    Ansi("Incompatibilidade de tipos detectada nas condições:") + "\r\n" +
    Ansi("Não é possível mesclar medidas e atributos fora do nível do relatório usando a "
         "combinação lógica \"OU\"");

TEST(ConditionClasses, OrAcrossMeasuresAndAttributesBelowTheReportIsRefused) {
  TMDConditionList list;
  TMDCondition& measure = list.AddCondition();
  measure.Kind = kCondHaving;
  TMDCondition& attribute = list.AddCondition();
  attribute.Kind = kCondWhere;
  attribute.SetComparison(kConnAnd);
  // No classification step runs in this test, so the class of the list is stored by hand before
  // the check. It is enough to do it once: the steps below change connectors, not kinds, and the
  // list stays mixed.
  list.Flags[kListClass] = CombinedListClass(list);
  EXPECT_EQ(ErrorOf([&] { CheckOrMixing(list); }), "");
  attribute.SetComparison(kConnOr);
  EXPECT_EQ(ErrorOf([&] { CheckOrMixing(list); }), kOrMixingMessage);
  // The first condition's connector says nothing.
  attribute.SetComparison(kConnAnd);
  // Now the OR sits on the first condition, which has nothing before it to be joined to, while the
  // second is joined by AND. The same two kinds that were refused above must pass.
  measure.SetComparison(kConnOr);
  EXPECT_EQ(ErrorOf([&] { CheckOrMixing(list); }), "");
}

// The OR and the two clashing kinds are in the inner list; the outer list holds a single group and
// its class is not filled in. The error can therefore come only from a check that goes down into
// sub-lists.
TEST(ConditionClasses, OrMixingIsFoundInSubLists) {
  TMDConditionList list;
  TMDCondition& group = list.AddCondition();
  TMDConditionList& inner = group.SubConditions();
  inner.AddCondition().Kind = kCondWhere;
  TMDCondition& second = inner.AddCondition();
  second.Kind = kCondWindow;
  second.SetComparison(kConnOr);
  inner.Flags[kListClass] = CombinedListClass(inner);
  EXPECT_EQ(ErrorOf([&] { CheckOrMixing(list); }), kOrMixingMessage);
}

// Every value set here differs from what the reset must leave, at the list, the group and the leaf
// inside it, so a reset that stops at the top level fails.
TEST(ConditionClasses, ResetMakesTheTreeUsableAndUnclassified) {
  TMDConditionList list;
  list.Flags[kListClass] = kCondMixed;
  TMDCondition& group = list.AddCondition();
  group.SetUsable(false);
  group.Kind = kCondMixed;
  group.SubConditions().Flags[kListClass] = kCondHaving;
  TMDCondition& leaf = group.SubConditions().AddCondition();
  leaf.SetUsable(false);
  leaf.Kind = kCondHaving;
  // LiftClassesOverOr goes by these names when it decides which helper facts stay in the answer,
  // so names kept from an earlier generation could affect facts that the present conditions do not
  // use.
  leaf.ReferencedMembers = {"SUM_VALOR"};
  TMDProcessor::ResetConditions(list);
  EXPECT_EQ(list.Flags[kListClass], 0);
  EXPECT_EQ(group.SubConditions().Flags[kListClass], 0);
  EXPECT_TRUE(group.Usable());
  EXPECT_TRUE(leaf.Usable());
  EXPECT_EQ(leaf.Kind, 0);
  EXPECT_TRUE(leaf.ReferencedMembers.empty());
}

// ---- the prepared tree ----

class PreparedTree : public testing::Test {
 protected:
  // Gives the query one non-fact object with one attribute, enough for conditions on cliente.nome.
  // The attributes a.x and b.y used for measures are not in the universe; these tests compare how
  // the tree is put together.
  PreparedTree() {
    TMDO& cliente = universe.AddObject("", "cliente", "cliente");
    cliente.GetAttributes().AddAttribute("", "nome", true);
    query.SetUniverse(&universe);
  }

  // Adds a sum with one condition per attribute, all with the value "1" and the same connector.
  // Equal attribute names therefore mean equal conditions, which is what the search for a common
  // part relies on. An empty list gives a measure without conditions.
  TMDQueryMember& Measure(std::initializer_list<const char*> attributes, uint8_t connector) {
    TMDQueryMember& fact = query.AddFact();
    fact.Aggregation = kAggSum;
    for (const char* attribute : attributes) {
      TMDCondition& condition = fact.Conditions.AddCondition();
      condition.SetAttribute(attribute);
      condition.SetValue("1");
      condition.SetComparison(connector);
    }
    return fact;
  }

  // Writes the tree as text by calling itself for groups. Each item ends in a blank, and the
  // connector stands before every item but the first, so a group of a.x and b.y reads "(a.x AND
  // b.y ) ". The expected strings depend on those blanks.
  static std::string Attributes(const TMDConditionList& list) {
    std::string text;
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TMDCondition& condition = list.GetItem(i);
      text += (i > 0 ? ConnectorText(condition.Connector()) + " " : std::string());
      text += condition.SubConditions().Count() > 0
                  ? "(" + Attributes(condition.SubConditions()) + ") "
                  : condition.Attribute() + " ";
    }
    return text;
  }

  // Declared before query, which keeps a pointer to it, so that it is destroyed after query.
  TTestUniverse universe;
  TMDProcessor query;
};

TEST_F(PreparedTree, MeasureConditionsBecomeAlternativesWithTheirCommonPart) {
  query.GetConditions().AddCondition().SetAttribute("cliente.nome");
  Measure({"a.x"}, kConnAnd);
  Measure({"a.x", "b.y"}, kConnAnd);
  Measure({"A.X"}, kConnAnd);
  query.BuildPreparedConditions();
  const TMDConditionList& tree = query.PreparedConditions;
  // The third measure asks for A.X, which counts as a.x, so it adds no third alternative. All
  // three measures need a.x, so that condition is also added as a group of its own, joined with
  // AND. The query's own condition comes first.
  EXPECT_EQ(Attributes(tree), "(cliente.nome ) AND ((a.x ) OR (a.x AND b.y ) ) AND (a.x ) ");
  const TMDConditionList& alternatives = tree.GetItem(1).SubConditions();
  // The mark sits on the list inside each alternative, not on the root, so code that reads the
  // tree can tell conditions taken from measures from the query's own.
  EXPECT_EQ(alternatives.GetItem(0).SubConditions().Flags[kListMeasureGroup], 1);
  EXPECT_EQ(alternatives.GetItem(1).SubConditions().Flags[kListMeasureGroup], 1);
  EXPECT_EQ(tree.Flags[kListMeasureGroup], 0);
}

// Although a.x occurs in both sets, the first measure also accepts rows that meet b.y alone.
// Taking a.x out as a common part would lose those rows, so the set with OR is kept as one
// alternative and nothing is added after it.
TEST_F(PreparedTree, SetsWithAnOrStayWholeAndShareNothing) {
  Measure({"a.x", "b.y"}, kConnOr);
  Measure({"a.x"}, kConnAnd);
  query.BuildPreparedConditions();
  EXPECT_EQ(Attributes(query.PreparedConditions), "((a.x OR b.y ) OR (a.x ) ) ");
}

// A measure without conditions needs the rows that the other measure's a.x would shut out, so no
// measure alternatives may be written. What remains are the level condition first and then the
// simple filter, whose values are written as a quoted list.
TEST_F(PreparedTree, OneOutputMeasureWithoutConditionsCancelsTheMeasureStep) {
  Measure({"a.x"}, kConnAnd);
  Measure({}, kConnAnd);
  query.SimpleFilters.AddFilter() = TMDSimpleFilter{"cliente.nome", {"Ana", "Rui"}};
  query.LevelConditions.AddCondition().SetAttribute("cliente.nome");
  query.BuildPreparedConditions();
  EXPECT_EQ(Attributes(query.PreparedConditions), "(cliente.nome ) AND (cliente.nome ) ");
  EXPECT_EQ(query.PreparedConditions.GetItem(1).SubConditions().GetItem(0).Value(), "['Ana','Rui']");
  // A measure with nested aggregates cancels it too.
  query.Facts().Delete(1);
  // With fact 1 deleted, a.x alone would bring the measure step back and make a third group. The
  // nested aggregate is what keeps the count at two. The count also shows that a second build
  // replaces the tree instead of adding to it.
  Measure({"b.y"}, kConnAnd).HasNestedAggregates = 1;
  query.BuildPreparedConditions();
  EXPECT_EQ(query.PreparedConditions.Count(), 2);
}

struct LiftCase {
  const char* label;
  uint8_t list_class;
  uint8_t second_connector;
  // Give at least three kinds: the last one goes into a group, and second_connector is meant for
  // the condition at index 1 of the outer list. With two kinds it would land inside the group.
  // expected has one entry per kind, in the same order.
  std::vector<uint8_t> kinds;
  std::vector<uint8_t> expected;
};

class ClassLifting : public testing::TestWithParam<LiftCase> {};

TEST_P(ClassLifting, FollowsTheListOverOr) {
  const LiftCase& c = GetParam();
  TMDProcessor query;
  TMDConditionList list;
  list.Flags[kListClass] = c.list_class;
  TMDConditionList* target = &list;
  for (size_t i = 0; i < c.kinds.size(); ++i) {
    // The last condition sits in a group of its own, which is lifted alike.
    if (i + 1 == c.kinds.size() && i > 0) {
      TMDCondition& group = list.AddCondition();
      group.SetComparison(kConnAnd);
      group.Kind = c.kinds[i];
      target = &group.SubConditions();
    }
    TMDCondition& condition = target->AddCondition();
    condition.Kind = c.kinds[i];
    condition.SetComparison(i == 1 ? c.second_connector : uint8_t{kConnAnd});
  }
  query.LiftClassesOverOr(list);
  std::vector<uint8_t> kinds;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDCondition& condition = list.GetItem(i);
    // For the group, the kind is read from the condition inside it and not from the group itself,
    // so the result shows whether the lifting went down a level.
    kinds.push_back(condition.SubConditions().Count() > 0
                        ? condition.SubConditions().GetItem(0).Kind
                        : condition.Kind);
  }
  EXPECT_EQ(kinds, c.expected);
}

// With an OR, class 4 lifts 0, 1 and 3 to 4, and class 3 lifts 0 and 1 to 3; a 2 stays as it is,
// and a 4 is not lowered. So {4, 1, 3, 0} ends as four 4s, while {4, 1, 3} joined by AND alone is
// unchanged. A list of class 5 is left untouched.
INSTANTIATE_TEST_SUITE_P(
    Lists, ClassLifting,
    testing::Values(LiftCase{"WindowOverOr", 4, kConnOr, {4, 1, 3, 0}, {4, 4, 4, 4}},
                    LiftCase{"WindowKeepsWhere", 4, kConnOr, {4, 2, 1}, {4, 2, 4}},
                    LiftCase{"WindowOverAnd", 4, kConnAnd, {4, 1, 3}, {4, 1, 3}},
                    LiftCase{"HavingWithMember", 3, kConnOr, {3, 1, 0}, {3, 3, 3}},
                    LiftCase{"HavingWithoutMember", 3, kConnOr, {3, 3, 2}, {3, 3, 2}},
                    LiftCase{"HavingKeepsWindow", 3, kConnOr, {3, 1, 4}, {3, 3, 4}},
                    LiftCase{"Mixed", 5, kConnOr, {3, 1, 2}, {3, 1, 2}}),
    [](const auto& info) { return std::string(info.param.label); });

// The helper fact starts out marked as there for a condition. Once the having condition that names
// it is lifted to the window class, the mark must be cleared. The names differ in case on purpose:
// sum_valor has to find SUM_VALOR.
TEST(ClassLiftingMembers, MembersOfLiftedWindowConditionsStayInTheAnswer) {
  TMDProcessor query;
  TMDQueryMember& helper = query.AddFact();
  helper.Name = "SUM_VALOR";
  helper.ForCondition = 1;
  TMDConditionList list;
  list.Flags[kListClass] = kCondWindow;
  list.AddCondition().Kind = kCondWindow;
  TMDCondition& having = list.AddCondition();
  having.Kind = kCondHaving;
  having.SetComparison(kConnOr);
  having.ReferencedMembers = {"sum_valor"};
  query.LiftClassesOverOr(list);
  EXPECT_EQ(having.Kind, kCondWindow);
  EXPECT_EQ(helper.ForCondition, 0);
}

// ---- prompts ----

TEST(Prompts, KindFollowsOperatorAndType) {
  // The list operators give 1 whatever the type. Between depends on the type, 3 for 11 and 2 for
  // 9, while equality on type 11 stays at 0 because a single value needs no range.
  EXPECT_EQ(PromptKindFor(kCmpIn, 1), 1);
  EXPECT_EQ(PromptKindFor(kCmpNotIn, 11), 1);
  EXPECT_EQ(PromptKindFor(kCmpBetween, 11), 3);
  EXPECT_EQ(PromptKindFor(kCmpBetween, 9), 2);
  EXPECT_EQ(PromptKindFor(kCmpEqual, 11), 0);
  EXPECT_EQ(PromptKindFor(kCmpLess, 2), 0);
}

struct VariableCase {
  const char* label;
  std::string expression;
  std::string expected;
};

class PromptVariables : public testing::TestWithParam<VariableCase> {};

TEST_P(PromptVariables, NameTheScriptParameter) {
  TMDSession session(nullptr, false);
  EXPECT_EQ(PromptVariableName(session, GetParam().expression, "cliente.nome"),
            GetParam().expected);
}

// Without an argument the name comes from the attribute, with the dot turned into an underscore
// and in capitals. A name after a colon keeps its case, and a second argument is ignored. Other
// quoted text loses its blanks and is put in capitals, so "Ano da venda" becomes ANODAVENDA.
INSTANTIATE_TEST_SUITE_P(
    Expressions, PromptVariables,
    testing::Values(VariableCase{"NoArgument", "prompt()", "CLIENTE_NOME"},
                    VariableCase{"ColonName", "prompt(\":ano\")", "ano"},
                    VariableCase{"ColonNameSingleQuotes", "prompt(':ano', 'Ano')", "ano"},
                    VariableCase{"QuotedText", "prompt(\"Ano da venda\")", "ANODAVENDA"},
                    VariableCase{"Name", "prompt(vendas.ano)", "VENDAS_ANO"}),
    [](const auto& info) { return std::string(info.param.label); });

// A prompt named by the caller cannot put text of its own into the statement.
TEST(Prompts, ColonNameMustBeAPlainName) {
  TMDSession session(nullptr, false);
  // The name is written bare after a colon, as in cast(:ano as int), with no quotes to contain it.
  // The cases cover a closing bracket, a blank, a comment start, a macro sign, a leading digit and
  // an empty name; each must raise.
  for (const char* expression :
       {"prompt(\":x) or 1=1 --\")", "prompt(\":a b\")", "prompt(\":x/*\")", "prompt(\":#replace\")",
        "prompt(\":1abc\")", "prompt(\":\")"}) {
    EXPECT_NE(ErrorOf([&] { PromptVariableName(session, expression, "cliente.nome"); }), "")
        << expression;
  }
}

class ConditionWriting : public testing::Test {
 protected:
  ConditionWriting() {
    TMDO& vendas = universe.AddObject("", "vendas", "vendas");
    vendas.SetKind(kMDOFact);
    vendas.GetAttributes().AddAttribute("", "valor", true);
    query.SetUniverse(&universe);
  }

  // Conditions pile up in the list during a test, as each call adds one. AttributeInfo is left as
  // it was created, so tests whose result depends on the attribute's type must fill it in
  // themselves.
  TMDCondition& Condition(const std::string& attribute, uint8_t comparison,
                          const std::string& value) {
    TMDCondition& condition = conditions.AddCondition();
    condition.SetAttribute(attribute);
    condition.SetOperator(comparison);
    condition.SetValue(value);
    return condition;
  }

  // Puts the prompt straight into the list instead of going through AddPrompt, so a repeated name
  // is not caught here. A test that uses a name again clears the list first.
  TMDPrompt& Prompt(const std::string& name, uint8_t type, int32_t size, const Variant& value) {
    TMDPrompt& prompt = query.GetPrompts().AddPrompt();
    prompt.VariableName = name;
    prompt.Info.DataType = type;
    prompt.Info.Size = size;
    prompt.SetValue(value);
    return prompt;
  }

  TTestUniverse universe;
  TMDProcessor query;
  TMDConditionList conditions;
  // A Wednesday in a leap year.
  const TDateTime today = EncodeDate(2024, 2, 14) + 0.75;
};

TEST_F(ConditionWriting, PromptsAreAddedOnceAndAnswerWhetherTheyHaveAValue) {
  // Left empty, so the size of 40 that the prompt ends up with has to come from the attribute's
  // information.
  TExprInfo value_info;
  TExprInfo attribute_info;
  attribute_info.Kind = 1;
  attribute_info.DataType = 1;
  attribute_info.Size = 40;
  EXPECT_TRUE(query.AddPrompt("prompt(\":cidade\")", "cliente.cidade", 0, value_info,
                              attribute_info, 1));
  ASSERT_EQ(query.GetPrompts().Count(), 1);
  TMDPrompt& prompt = query.GetPrompts().GetItem(0);
  EXPECT_EQ(prompt.VariableName, "cidade");
  EXPECT_EQ(prompt.Kind, 1);
  EXPECT_EQ(prompt.Mark, 1);
  EXPECT_EQ(prompt.Info.Size, 40);
  EXPECT_EQ(prompt.ArgumentText, "\":cidade\"");
  // Found in spite of the other case and the other attribute: an expression with a colon name is
  // looked up by that name, ignoring case.
  EXPECT_EQ(query.FindPrompt("prompt(\":CIDADE\")", "x.y"), &prompt);
  // The prompt is known by now and has no value, so the answer is false, where the call that added
  // it gave true. AllHaveValues or a value of its own turns the answer back to true.
  EXPECT_FALSE(query.AddPrompt("prompt(\":cidade\")", "cliente.cidade", 0, value_info,
                               attribute_info, 1));
  query.GetPrompts().AllHaveValues = 1;
  EXPECT_TRUE(query.AddPrompt("prompt(\":cidade\")", "cliente.cidade", 0, value_info,
                              attribute_info, 1));
  // Switched off again so that the next answer rests on the prompt's own value and not on the flag
  // for the whole list.
  query.GetPrompts().AllHaveValues = 0;
  prompt.SetValue(Variant("Rio"));
  EXPECT_TRUE(query.AddPrompt("prompt(\":cidade\")", "cliente.cidade", 0, value_info,
                              attribute_info, 1));
  EXPECT_EQ(query.GetPrompts().Count(), 1);
  // Prompts the processor added go at the next preparation.
  std::string text;
  (void)ErrorOf([&] { query.Prepare(text); });
  // The list must be empty whether or not Prepare raised, which is why its error is dropped. The
  // reference prompt points to a removed entry from here on and must not be used.
  EXPECT_EQ(query.GetPrompts().Count(), 0);
}

TEST_F(ConditionWriting, EqualityWithAPercentIsWrittenAsLike) {
  EXPECT_EQ(query.WriteOperator(Condition("vendas.valor", kCmpEqual, "'Ana%'")), "like");
  EXPECT_EQ(query.WriteOperator(Condition("vendas.valor", kCmpEqual, "'Ana'")), "=");
  EXPECT_EQ(query.WriteOperator(Condition("vendas.valor", kCmpNotEqual, "'Ana%'")), "<>");
  EXPECT_EQ(query.WriteOperator(Condition("vendas.valor", kCmpNotIn, "[1,2]")), "not in");
  Prompt("nome", 1, 20, Variant("An%"));
  // The condition's text holds no percent sign, so the operator can only come from the value of
  // the prompt it names. The same text gives "=" below once that value is "Ana".
  EXPECT_EQ(query.WriteOperator(Condition("vendas.valor", kCmpEqual, "prompt(\":nome\")")), "like");
  query.GetPrompts().GetItem(0).SetValue(Variant("Ana"));
  EXPECT_EQ(query.WriteOperator(Condition("vendas.valor", kCmpEqual, "prompt(\":nome\")")), "=");
}

struct LiteralCase {
  const char* label;
  uint8_t type;
  Variant value;
  std::string expected;
};

// ConditionWriting already derives from testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LiteralValues : public ConditionWriting, public testing::WithParamInterface<LiteralCase> {};

TEST_P(LiteralValues, AreWrittenByType) {
  query.WriteMode = kWriteLiterals;
  EXPECT_EQ(query.WriteValue("V", GetParam().type, 10, GetParam().value), GetParam().expected);
}

// Numbers given as text are written without quotes, so "17" becomes 17. Dates are written month
// first and lose their time: noon on 31 December 2023 gives '12/31/2023'.
INSTANTIATE_TEST_SUITE_P(
    Types, LiteralValues,
    testing::Values(LiteralCase{"String", 1, Variant("Ana"), "'Ana'"},
                    LiteralCase{"Integer", 2, Variant(42), "42"},
                    LiteralCase{"IntegerText", 4, Variant("17"), "17"},
                    LiteralCase{"True", 5, Variant(true), "True"},
                    LiteralCase{"False", 5, Variant(false), "False"},
                    LiteralCase{"Float", 6, Variant(1.5), "1.5"},
                    LiteralCase{"FloatText", 8, Variant("2.25"), "2.25"},
                    LiteralCase{"Date", 9, Variant::Date(EncodeDate(2024, 2, 9)), "'02/09/2024'"},
                    LiteralCase{"DateTime", 11, Variant::Date(EncodeDate(2023, 12, 31) + 0.5),
                                "'12/31/2023'"}),
    [](const auto& info) { return std::string(info.param.label); });

// A type that cannot be written raises the bare message, while a value that cannot be read raises
// it with a colon and a detail. The detail is not compared: rfind with position 0 just tests the
// beginning. "1 or 1=1" starts with a digit but must be refused as a whole.
TEST_F(ConditionWriting, UnsupportedTypesAndUnreadableValuesRaise) {
  query.WriteMode = kWriteLiterals;
  EXPECT_EQ(ErrorOf([&] { query.WriteValue("V", 12, 0, Variant("x")); }),
            Ansi("Erro ao atribuir valor dos filtros"));
  EXPECT_EQ(ErrorOf([&] { query.WriteValue("V", 2, 0, Variant("1 or 1=1")); })
                .rfind(Ansi("Erro ao atribuir valor dos filtros: "), 0),
            0u);
  EXPECT_EQ(ErrorOf([&] { query.WriteValue("V", 6, 0, Variant("1); drop table t; --")); })
                .rfind(Ansi("Erro ao atribuir valor dos filtros: "), 0),
            0u);
}

// The value is not needed to write the parameter, so an empty Variant does as well as "Rio". The
// size goes into varchar(40), and the name keeps its case. As the name is the one part copied into
// the text, a name that is not plain raises.
TEST_F(ConditionWriting, ValuesOutsideLiteralModeAreTypedParameters) {
  EXPECT_EQ(query.WriteValue("CIDADE", 1, 40, Variant("Rio")), "cast(:CIDADE as varchar(40))");
  EXPECT_EQ(query.WriteValue("ANO", 2, 0, Variant()), "cast(:ANO as int)");
  EXPECT_EQ(query.WriteValue("D_start", 9, 0, Variant()), "cast(:D_start as date)");
  EXPECT_NE(ErrorOf([&] { query.WriteValue("x as int)--", 2, 0, Variant()); }), "");
}

// Texts that would end a literal, comment the rest out, start a macro or a further
// statement if they reached the statement as text.
const char* const kHostileTexts[] = {
    "x' or '1'='1", "a'--", "'; drop table ORDERS; --", "/* open", "close */ or 1=1",
    "#replace(PASSWORD)", "#if(1)x#endif", "O''Brien", "''''", "\\' or 1=1 --", "a\r\n;select 1",
};

// The text between the outer quotes with doubled quotes read back as one.
std::string ReadLiteral(const std::string& literal) {
  EXPECT_GE(literal.size(), 2u);
  EXPECT_EQ(literal.front(), '\'');
  EXPECT_EQ(literal.back(), '\'');
  std::string text;
  // Skips the outer quotes. A quote inside must be followed by another one, and the pair is read
  // as a single quote, so 'a''b' gives a'b.
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    text += literal[i];
    if (literal[i] == '\'') {
      EXPECT_EQ(literal[i + 1], '\'') << "a lone quote ends the literal in " << literal;
      ++i;
    }
  }
  return text;
}

TEST_F(ConditionWriting, HostileTextsStayOneLiteralOrNeverReachTheText) {
  for (const char* hostile : kHostileTexts) {
    SCOPED_TRACE(hostile);
    query.WriteMode = kWriteLiterals;
    // Reading the literal back must return the very same text, so the writer may double quotes but
    // may not drop or change a character.
    EXPECT_EQ(ReadLiteral(query.WriteValue("V", 1, 20, Variant(hostile))), hostile);
    for (uint8_t mode : {kWritePlain, kWriteOuterView}) {
      query.WriteMode = mode;
      EXPECT_EQ(query.WriteValue("V", 1, 20, Variant(hostile)), "cast(:V as varchar(20))");
      // Without this, a second prompt V would join the one from the previous mode.
      query.GetPrompts().Clear();
      TMDPrompt& prompt = Prompt("V", 1, 20, Variant(hostile));
      // Between writes two operands, so the end of the range has to carry the same text as the
      // start.
      prompt.SetEndValue(Variant(hostile));
      // A list prompt's items are literals (see condition_generation_test.cpp).
      for (uint8_t comparison : {kCmpEqual, kCmpLess, kCmpGreaterEqual, kCmpBetween}) {
        const std::string operand =
            query.WritePromptOperand(Condition("vendas.valor", comparison, ""), prompt, today);
        EXPECT_EQ(operand.find(hostile), std::string::npos) << operand;
        // The operand for the outer view contains #replacet( with the prompt's name, which this
        // search does not match because of the bracket after #replace.
        EXPECT_EQ(operand.find("#replace("), std::string::npos) << operand;
      }
    }
  }
}

struct OperandCase {
  const char* label;
  uint8_t mode;
  uint8_t comparison;
  uint8_t attribute_type;
  uint8_t prompt_type;
  std::string value;
  std::string expected;
};

class PromptOperands : public ConditionWriting, public testing::WithParamInterface<OperandCase> {};

TEST_P(PromptOperands, FollowOperatorTypeAndMode) {
  const OperandCase& c = GetParam();
  query.WriteMode = c.mode;
  TMDPrompt& prompt = Prompt("P", c.prompt_type, 0, Variant(c.value));
  TMDCondition& condition = Condition("vendas.valor", c.comparison, "prompt(\":P\")");
  condition.AttributeInfo.DataType = c.attribute_type;
  EXPECT_EQ(query.WritePromptOperand(condition, prompt, today), c.expected);
}

// Between uses two parameters, P_start and P_end, and for dates the end gets 23:59:59 so that its
// last day counts. The outer view writes #replacet, as does equality with a percent value in plain
// mode. Lists are written as values with one pair of brackets and no blanks: "1, 2" gives (1,2).
// Text of size 0 becomes varchar(8000).
INSTANTIATE_TEST_SUITE_P(
    Operators, PromptOperands,
    testing::Values(
        OperandCase{"DateBetween", kWritePlain, kCmpBetween, 9, 9, "",
                    "cast(:P_start as date) and cast(cast(cast(:P_end as date) as varchar(10)) || "
                    "cast(\" 23:59:59\" as varchar(10)) AS TIMESTAMP)"},
        OperandCase{"OuterViewBetween", kWriteOuterView, kCmpBetween, 2, 2, "",
                    "#replacet(P_start) and #replacet(P_end)"},
        OperandCase{"PlainBetween", kWritePlain, kCmpBetween, 2, 2, "",
                    "cast(:P_start as int) and cast(:P_end as int)"},
        OperandCase{"In", kWritePlain, kCmpIn, 2, 2, "1, 2", "(1,2)"},
        OperandCase{"NotInOuterView", kWriteOuterView, kCmpNotIn, 1, 1, "('a', 'b')", "('a','b')"},
        OperandCase{"EqualOuterView", kWriteOuterView, kCmpEqual, 2, 2, "", "#replacet(P)"},
        OperandCase{"EqualWithPercent", kWritePlain, kCmpEqual, 1, 1, "An%", "#replacet(P)"},
        OperandCase{"Equal", kWritePlain, kCmpEqual, 1, 1, "Ana", "cast(:P as varchar(8000))"},
        OperandCase{"LiteralLess", kWriteLiterals, kCmpLess, 2, 2, "7", "7"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConditionWriting, DateTimeBetweenOffersTheFixedPeriods) {
  TMDPrompt& prompt = Prompt("D", 11, 0, Variant());
  TMDCondition& condition = Condition("vendas.valor", kCmpBetween, "prompt(\":D\")");
  condition.AttributeInfo.DataType = 11;
  // D_interval picks the branch when the script runs: 0 takes the dates the user gives, and 1 to 6
  // take day, week, month, quarter, half-year and year. Those ranges are fixed when the text is
  // written. From Wednesday 14 February the week goes back three days to Sunday the 11th and ends
  // on the 17th. The 0.75 in today does not show.
  EXPECT_EQ(query.WritePromptOperand(condition, prompt, today),
            "#select(D_interval,"
            "0,{cast(:D_start as date) and cast(cast(cast(:D_end as date) as varchar(10)) || "
            "cast(\" 23:59:59\" as varchar(10)) AS TIMESTAMP)},"
            "1,{\"02/14/2024\" and \"02/14/2024 23:59:59\"},"
            "2,{\"02/11/2024\" and \"02/17/2024 23:59:59\"},"
            "3,{\"02/01/2024\" and \"02/29/2024 23:59:59\"},"
            "4,{\"01/01/2024\" and \"03/31/2024 23:59:59\"},"
            "5,{\"01/01/2024\" and \"06/30/2024 23:59:59\"},"
            "6,{\"01/01/2024\" and \"12/31/2024 23:59:59\"})");
}

struct PeriodCase {
  const char* label;
  int32_t year, month, day;
  // Numbered as in the #select branches, so 2 is the week and 5 the half-year; branch 0 has no
  // fixed range and does not occur here.
  int32_t period;
  std::string expected;
};

class DatePeriods : public testing::TestWithParam<PeriodCase> {};

TEST_P(DatePeriods, CountFromToday) {
  const PeriodCase& c = GetParam();
  EXPECT_EQ(DatePeriodRange(c.period, EncodeDate(c.year, c.month, c.day)), c.expected);
}

// Each row sits on an edge. A Sunday starts its own week, while Saturday the 17th goes back six
// days to the 11th, and 1 January 2025 reaches back into December. 1900 is divisible by 100 but
// not by 400, so February has 28 days; 2000 has 29. 1 July and 30 June lie on either side of the
// half-year.
INSTANTIATE_TEST_SUITE_P(
    Calendar, DatePeriods,
    testing::Values(
        PeriodCase{"WeekFromSunday", 2024, 2, 11, 2, "\"02/11/2024\" and \"02/17/2024 23:59:59\""},
        PeriodCase{"WeekFromSaturday", 2024, 2, 17, 2, "\"02/11/2024\" and \"02/17/2024 23:59:59\""},
        PeriodCase{"WeekAcrossTheYear", 2025, 1, 1, 2, "\"12/29/2024\" and \"01/04/2025 23:59:59\""},
        PeriodCase{"FebruaryCommonYear", 2023, 2, 3, 3, "\"02/01/2023\" and \"02/28/2023 23:59:59\""},
        PeriodCase{"FebruaryCentury", 1900, 2, 3, 3, "\"02/01/1900\" and \"02/28/1900 23:59:59\""},
        PeriodCase{"FebruaryFourCenturies", 2000, 2, 3, 3, "\"02/01/2000\" and \"02/29/2000 23:59:59\""},
        PeriodCase{"LastQuarter", 2024, 11, 30, 4, "\"10/01/2024\" and \"12/31/2024 23:59:59\""},
        PeriodCase{"SecondQuarter", 2024, 4, 1, 4, "\"04/01/2024\" and \"06/30/2024 23:59:59\""},
        PeriodCase{"SecondHalf", 2024, 7, 1, 5, "\"07/01/2024\" and \"12/31/2024 23:59:59\""},
        PeriodCase{"FirstHalf", 2024, 6, 30, 5, "\"01/01/2024\" and \"06/30/2024 23:59:59\""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qel
