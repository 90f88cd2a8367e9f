// Conditions, prompts and simple filters, and conditions as text and back.
#include "multidim/model/condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/operator_tables.h"

namespace qel {
namespace {

using model_test::ErrorOf;

TEST(Conditions, SettersClearWhatWasWorkedOutAndReportChanges) {
  TMDConditionList list;
  int changes = 0;
  // Adding a condition does not call this handler: the count is still 1 after AddCondition and the
  // first setter.
  list.SetOnItemChange([&](TMDConditionList&) { ++changes; });
  TMDCondition& condition = list.AddCondition();
  condition.SetAttribute("a.x");
  EXPECT_EQ(changes, 1);
  // Stand for results worked out earlier. Setting the same attribute again must keep them and
  // report nothing; a different attribute must clear both.
  condition.ResolvedAttribute = "T.X";
  condition.AttributeInfo.Kind = 3;
  condition.SetAttribute("a.x");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(condition.ResolvedAttribute, "T.X");
  EXPECT_EQ(condition.AttributeInfo.Kind, 3);
  condition.SetAttribute("a.y");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(condition.ResolvedAttribute, "");
  EXPECT_FALSE(condition.AttributeInfo.Resolved());
  condition.ResolvedValue = "1";
  condition.SetValue("2");
  EXPECT_EQ(condition.ResolvedValue, "");
  condition.SetOperator(kCmpIn);
  condition.SetComparison(kConnAnd);
  condition.SetMarker(4);
  // Value, operator, comparison and marker add four to the earlier two.
  EXPECT_EQ(changes, 6);
  // Usable is not part of what a condition says, so changing it is not reported.
  condition.SetUsable(false);
  EXPECT_EQ(changes, 6);
  EXPECT_FALSE(condition.Usable());
}

TEST(Conditions, ChangeDeepInAGroupReachesTheTopList) {
  TMDConditionList list;
  int changes = 0;
  list.SetOnItemChange([&](TMDConditionList&) { ++changes; });
  TMDCondition& group = list.AddCondition();
  // Two levels below the top list. The handler is set on the top list only, so the change has to
  // travel up through both groups, and it is counted once.
  TMDCondition& inner = group.SubConditions().AddCondition().SubConditions().AddCondition();
  inner.SetValue("5");
  EXPECT_EQ(changes, 1);
}

TEST(Conditions, EqualityIgnoresConnectorOfOneButNotOfLists) {
  TMDConditionList a;
  TMDConditionList b;
  for (TMDConditionList* list : {&a, &b}) {
    list->AddCondition().SetAttribute("x");
    list->AddCondition().SetAttribute("y");
  }
  // The connector of the first condition joins it to nothing, so neither comparison looks at it.
  a.GetItem(0).SetComparison(kConnAnd);
  EXPECT_TRUE(a.GetItem(0).Equals(b.GetItem(0)));
  EXPECT_TRUE(a.Equals(b));
  // From the second condition on, the connector changes the meaning of the list, so the lists
  // differ although the two conditions still compare equal.
  a.GetItem(1).SetComparison(kConnOr);
  EXPECT_TRUE(a.GetItem(1).Equals(b.GetItem(1)));
  EXPECT_FALSE(a.Equals(b));
  // Now b has three conditions against two; the comparison must notice this from either side.
  b.AddCondition();
  EXPECT_FALSE(a.Equals(b));
  EXPECT_FALSE(b.Equals(a));
  // Attribute names compare without case, so "Y" still matches "y". The differing connector does
  // not matter either, as IndexOf compares single conditions.
  b.GetItem(1).SetAttribute("Y");
  EXPECT_EQ(b.IndexOf(a.GetItem(1)), 1);
  // The marker does take part in equality, so the condition is no longer found.
  a.GetItem(1).SetMarker(1);
  EXPECT_EQ(b.IndexOf(a.GetItem(1)), -1);
}

TEST(Conditions, AssignCopiesTheWholeTree) {
  TMDConditionList source;
  source.Flags[0] = 7;
  TMDCondition& group = source.AddCondition();
  group.SetComparison(kConnOr);
  TMDCondition& inner = group.SubConditions().AddCondition();
  inner.SetAttribute("a");
  inner.SetValue("[1,2]");
  inner.SetOperator(kCmpIn);
  // Working data such as these members and texts is copied along with the condition's own
  // attribute, operator and value.
  inner.ReferencedMembers = {"M1"};
  inner.WorkTexts[2] = "w";
  TMDConditionList copy;
  // Gives the copy a condition of its own, to show that Assign replaces the content instead of
  // adding to it.
  copy.AddCondition();
  copy.Assign(&source);
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.Flags[0], 7);
  EXPECT_EQ(copy.GetItem(0).Connector(), kConnOr);
  const TMDCondition& copied = copy.GetItem(0).SubConditions().GetItem(0);
  EXPECT_EQ(copied.Value(), "[1,2]");
  EXPECT_EQ(copied.Operator(), kCmpIn);
  EXPECT_EQ(copied.ReferencedMembers, std::vector<std::string>{"M1"});
  EXPECT_EQ(copied.WorkTexts[2], "w");
  EXPECT_TRUE(copy.Equals(source));
  // A null source is accepted and empties the list.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 0);
}

TEST(Conditions, SourceIsForgottenWhenItGoes) {
  auto source = std::make_unique<TNotifyingObject>();
  TMDConditionList list;
  TMDCondition& condition = list.AddCondition();
  // The condition does not own its source; it only asks to be told when the source is destroyed.
  condition.SetSource(source.get());
  TMDCondition& copy = list.AddCondition();
  // The copy must register with the source itself, or its pointer would be left dangling by the
  // reset below.
  copy.Assign(condition);
  EXPECT_EQ(copy.Source(), source.get());
  source.reset();
  EXPECT_EQ(condition.Source(), nullptr);
  EXPECT_EQ(copy.Source(), nullptr);
  // A condition that goes first takes its notifier back.
  auto other = std::make_unique<TNotifyingObject>();
  list.GetItem(0).SetSource(other.get());
  list.Clear();
  // Were a notifier left behind, the source would later call into a condition that no longer
  // exists.
  EXPECT_EQ(other->DestroyNotifierCount(), 0);
}

TEST(Prompts, ValueFlagFollowsTheValues) {
  TMDPrompt prompt;
  // The result tells whether the prompt now has a value: null and empty variants do not count. An
  // end value alone is enough, as SetEndValue returns true after the value was emptied.
  EXPECT_FALSE(prompt.SetValue(Variant::Null()));
  EXPECT_TRUE(prompt.SetValue(Variant(1)));
  EXPECT_TRUE(prompt.HasValue);
  EXPECT_FALSE(prompt.SetValue(Variant()));
  EXPECT_TRUE(prompt.SetEndValue(Variant(5)));
  TMDPromptList prompts;
  TMDPrompt& marked = prompts.AddPrompt();
  marked.Mark = 1;
  marked.VariableName = "P1";
  marked.Expression = "prompt(\"a\")";
  prompts.AddPrompt().VariableName = "P2";
  TMDPromptList copy;
  // Assign takes the variable name and the mark but leaves the copy's Expression empty.
  copy.Assign(prompts);
  EXPECT_EQ(copy.GetItem(0).VariableName, "P1");
  EXPECT_EQ(copy.GetItem(0).Mark, 1);
  EXPECT_EQ(copy.GetItem(0).Expression, "");
  prompts.RemoveMarked();
  ASSERT_EQ(prompts.Count(), 1);
  EXPECT_EQ(prompts.GetItem(0).VariableName, "P2");
  // One prompt is left after the marked one was removed, so index 1 is out of range.
  EXPECT_EQ(ErrorOf([&] { prompts.GetItem(1); }), "List index out of bounds (1)");
}

TEST(ConditionText, ListsWriteWithConnectorsAndGroups) {
  TMDConditionList list;
  TMDCondition& first = list.AddCondition();
  first.SetAttribute("a.x");
  // No operator is set here, and the text shows "=", the default.
  first.SetValue("1");
  TMDCondition& group = list.AddCondition();
  group.SetComparison(kConnOr);
  TMDCondition& g1 = group.SubConditions().AddCondition();
  g1.SetAttribute("b");
  g1.SetOperator(kCmpIn);
  g1.SetValue("[1,2]");
  TMDCondition& g2 = group.SubConditions().AddCondition();
  g2.SetComparison(kConnAnd);
  g2.SetAttribute("c");
  g2.SetOperator(kCmpGreater);
  g2.SetValue("0");
  EXPECT_EQ(ConditionText(g1), "(b in [1,2])");
  // Each comparison has its own parentheses, and a list of several gets one more pair around it.
  // The group's "OR" comes from the group condition, the "AND" from its second member; a first
  // member writes no connector.
  EXPECT_EQ(ConditionListText(list), "((a.x = 1) OR ((b in [1,2]) AND (c > 0)))");
  EXPECT_EQ(ConditionListText(group.SubConditions().GetItem(0).SubConditions()), "");
}

TEST(ConditionText, SameListsComparesConnectorsAndNesting) {
  TMDConditionList empty;
  TMDConditionList a;
  TMDConditionList b;
  // A missing list and an empty one count as the same.
  EXPECT_TRUE(SameConditionLists(nullptr, &empty));
  EXPECT_TRUE(SameConditionLists(nullptr, nullptr));
  a.AddCondition().SetAttribute("x");
  EXPECT_FALSE(SameConditionLists(&a, nullptr));
  b.AddCondition().SetAttribute("X");
  EXPECT_TRUE(SameConditionLists(&a, &b));
  // Stricter than the lists' own Equals: here even the first condition's connector must match.
  b.GetItem(0).SetComparison(kConnAnd);
  EXPECT_FALSE(SameConditionLists(&a, &b));
  b.GetItem(0).SetComparison(kConnNone);
  // The added sub-condition is blank, but the nesting alone makes the lists differ.
  b.GetItem(0).SubConditions().AddCondition();
  EXPECT_FALSE(SameConditionLists(&a, &b));
}

// A text to read, the prefix for names that have none, and the text expected when the list is
// written again.
struct TParseCase {
  const char* label;
  const char* text;
  const char* qualifier;
  // The written list of what was read.
  const char* written;
};

void PrintTo(const TParseCase& c, std::ostream* os) { *os << c.label; }

class ParseConditionTextTest : public testing::TestWithParam<TParseCase> {};

TEST_P(ParseConditionTextTest, ReadsAndWritesBack) {
  TMDConditionList list;
  // The list's text is compared, not its structure, so grouping shows up only through the
  // parentheses.
  ParseConditionText(list, GetParam().text, GetParam().qualifier);
  EXPECT_EQ(ConditionListText(list), GetParam().written);
}

// Connectors have no precedence: "a or b and c and d" is read from left to right, and when the
// connector changes, what came before becomes a group, giving ((a OR b) AND c AND d). The
// qualifier goes on bare names on both sides, so "y < z" becomes "k.y < k.z", while "a.x" keeps
// its own prefix.
INSTANTIATE_TEST_SUITE_P(
    Model, ParseConditionTextTest,
    testing::Values(
        TParseCase{"Empty", "", "", ""},
        TParseCase{"OneComparison", "a.x = 1", "", "(a.x = 1)"},
        TParseCase{"PromptValue", "a.x = :ano", "k", "(a.x = prompt(\"ano\"))"},
        TParseCase{"QualifiesBareNames", "x > 1 and y < z", "k",
                   "((k.x > 1) AND (k.y < k.z))"},
        TParseCase{"NestedGroup", "a = 1 or (b = 2 and c in [1,2])", "",
                   "((a = 1) OR ((b = 2) AND (c in [1,2])))"},
        TParseCase{"MixedConnectorsKeepTheirOrder", "a = 1 or b = 2 and c = 3 and d = 4", "",
                   "(((a = 1) OR (b = 2)) AND (c = 3) AND (d = 4))"},
        TParseCase{"NotIn", "a not in ['x','y']", "", "(a not in ['x','y'])"},
        TParseCase{"BetweenKeepsBothBounds", "a between 1 and 5 and b = 2", "",
                   "((a between 1 and 5) AND (b = 2))"},
        TParseCase{"IsNull", "a is not null", "", "(a is not null)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ConditionText, ParsedConditionsCarryCodes) {
  TMDConditionList list;
  ParseConditionText(list, "a.x >= 2 or b <> 'z'", "");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItem(0).Connector(), kConnNone);
  EXPECT_EQ(list.GetItem(0).Operator(), kCmpGreaterEqual);
  EXPECT_EQ(list.GetItem(1).Connector(), kConnOr);
  EXPECT_EQ(list.GetItem(1).Operator(), kCmpNotEqual);
  // The value keeps its quotes, which tells the text 'z' from a name.
  EXPECT_EQ(list.GetItem(1).Value(), "'z'");
  // A comparison without a right side must raise an error; the wording is left open.
  EXPECT_NE(ErrorOf([] {
              TMDConditionList bad;
              ParseConditionText(bad, "a = ", "");
            }),
            "");
}

}  // namespace
}  // namespace qel
