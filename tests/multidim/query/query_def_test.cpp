// The query definition: the member class an expression's kind asks for, the questions
// over its fact members, and its place in a session.
#include "multidim/query/query_def.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "multidim/model/model_fixture.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_member.h"
#include "multidim/query/session.h"
#include "multidim/query/sql_name.h"

namespace qel {
namespace {

using model_test::ErrorOf;
using model_test::TTestUniverse;

// The universe is declared before the query, so the query is destroyed first, while the universe
// it points at still exists. Tests that need another order build their own objects.
class QueryDefTest : public testing::Test {
 protected:
  QueryDefTest() {
    TMDO& vendas = universe.AddObject("", "vendas", "vendas");
    vendas.SetKind(kMDOFact);
    vendas.GetAttributes().AddAttribute("", "valor", true);
    query.SetUniverse(&universe);
  }

  TTestUniverse universe;
  TMDQueryDef query;
};

// The label names the generated test, and fact says which of the two member lists the expression
// must end up in.
struct KindCase {
  const char* label;
  std::string text;
  bool fact;
};

class MemberClassByKind : public QueryDefTest, public testing::WithParamInterface<KindCase> {};

// Comparing addresses shows that the returned reference is the listed object itself and not a
// copy. Each case gets a new query, so the member must be at position 0, and the total of 1 rules
// out a second entry in the other list.
TEST_P(MemberClassByKind, FollowsTheExpressionKind) {
  TMDQueryMember& member = query.AddMemberFor(GetParam().text);
  EXPECT_EQ(member.IsFact(), GetParam().fact ? 1 : 0);
  EXPECT_EQ(&(GetParam().fact ? query.Facts() : query.Dims()).GetMember(0), &member);
  EXPECT_EQ(query.GetMemberCount(), 1);
}

// The kind of expression decides, not the kind of object: vendas is a fact object, yet plain
// vendas.valor and vendas.valor*2 make dimension members. An aggregate makes a fact member even
// inside arithmetic, as in sum(vendas.valor)*2.
INSTANTIATE_TEST_SUITE_P(
    Expressions, MemberClassByKind,
    testing::Values(KindCase{"Attribute", "vendas.valor", false},
                    KindCase{"Aggregate", "sum(vendas.valor)", true},
                    KindCase{"AggregateExpression", "sum(vendas.valor)*2", true},
                    KindCase{"AttributeExpression", "vendas.valor*2", false},
                    KindCase{"Collection", "collection(vendas.valor)", true},
                    KindCase{"Prompt", "prompt(\"ano\")", false},
                    KindCase{"Constant", "2+3", false}, KindCase{"ObjectAlias", "vendas", false},
                    KindCase{"RunningAggregate", "rank(sum(vendas.valor))", true}),
    [](const auto& info) { return std::string(info.param.label); });

// Built without the fixture, so no universe is set. The rfind call with position 0 is a prefix
// test: it gives 0 only if the message starts with N. The count shows that the failed call leaves
// no half-made member behind.
TEST(QueryDef, MemberForAnExpressionNeedsAUniverse) {
  TMDQueryDef query;
  EXPECT_EQ(ErrorOf([&] { query.AddMemberFor("vendas.valor"); }).rfind("N", 0), 0u);
  EXPECT_EQ(query.GetMemberCount(), 0);
}

// Three entries for the same level are added one by one. The marked one is passed over despite its
// Sign of 1, the unmarked one with the default Sign includes, and only the unmarked one with Sign
// 1 excludes. Level names match without regard to case, so ANO excludes ano but leaves mes alone.
TEST_F(QueryDefTest, LevelExcludedOnlyByAnUnmarkedMinusEntry) {
  TMDQueryMember& member = query.AddFact();
  EXPECT_TRUE(TMDQueryDef::LevelNotExcluded(member, "ano"));
  TMDMeasureLevel& marked = member.Levels.Add();
  marked.LevelName = "ano";
  marked.Marker = "<";
  marked.Sign = 1;
  TMDMeasureLevel& included = member.Levels.Add();
  included.LevelName = "ano";
  EXPECT_TRUE(TMDQueryDef::LevelNotExcluded(member, "ano"));
  TMDMeasureLevel& excluded = member.Levels.Add();
  excluded.LevelName = "ANO";
  excluded.Sign = 1;
  EXPECT_FALSE(TMDQueryDef::LevelNotExcluded(member, "ano"));
  EXPECT_TRUE(TMDQueryDef::LevelNotExcluded(member, "mes"));
}

// With no facts both questions answer false, not true as a check over an empty list would easily
// give. A dimension does not change that.
TEST_F(QueryDefTest, FactQuestionsNeedSomeFact) {
  EXPECT_FALSE(query.AllFactsTopLevel());
  EXPECT_FALSE(query.AllFactsTildeNotTop());
  query.AddDim();
  EXPECT_FALSE(query.AllFactsTopLevel());
  TMDQueryMember& first = query.AddFact();
  TMDQueryMember& second = query.AddFact();
  first.HasTildeLevel = 1;
  second.HasTildeLevel = 1;
  EXPECT_TRUE(query.AllFactsTildeNotTop());
  EXPECT_FALSE(query.AllFactsTopLevel());
  // One fact is now at the top and the other is not, so both questions fail: each needs its
  // condition to hold for both facts.
  first.Levels.Add().LevelName = "_top";
  EXPECT_FALSE(query.AllFactsTildeNotTop());
  EXPECT_FALSE(query.AllFactsTopLevel());
  second.Levels.Add().LevelName = "_top";
  EXPECT_TRUE(query.AllFactsTopLevel());
}

// No session was set here, so GetSession supplies one in which this query is the sole processor.
TEST_F(QueryDefTest, OwnSessionKeepsNamesAcrossRuns) {
  TMDSession& session = query.GetSession();
  EXPECT_FALSE(session.ClearNamesAtEnd());
  ASSERT_EQ(session.Processors().size(), 1u);
  EXPECT_EQ(session.Processors()[0], &query);
  EXPECT_EQ(TranslateToSqlName(session, "vendas.valor"), "VENDAS_VALOR");
}

// The two queries share one session, and the link crosses from one to the other. At the end level
// is destroyed before shared and leaves it, while the fixture's query outlives shared and has to
// be let go by it.
TEST_F(QueryDefTest, EndOfRunResetsTheMembersOfEveryProcessor) {
  TMDSession shared(&universe, true);
  TMDQueryDef level;
  level.SetUniverse(&universe);
  query.SetSession(&shared);
  level.SetSession(&shared);
  TMDQueryMember& member = query.AddDim();
  TMDQueryMember& other = level.AddDim();
  member.PlanText = "planned";
  member.SetLinkedMember(&other);
  other.PlanText = "planned";
  shared.BeginRun();
  shared.EndRun();
  EXPECT_EQ(member.PlanText, "");
  EXPECT_EQ(member.LinkedMember(), nullptr);
  EXPECT_EQ(other.PlanText, "");
}

// The query must not keep a pointer to the destroyed session. It raises instead, and does not fall
// back on a session of its own although its universe is still there.
TEST_F(QueryDefTest, SessionThatGoesFirstLetsItsProcessorsGo) {
  auto shared = std::make_unique<TMDSession>(&universe, true);
  query.SetSession(shared.get());
  shared.reset();
  EXPECT_EQ(ErrorOf([&] { query.GetSession(); }),
            "A query definition without a session cannot name its members");
}

// GetSession hands out the same session on each call, while NewSession passes ownership of a
// separate one to the caller.
TEST(UniverseSessions, OwnSessionClearsNamesFurtherOnesKeepThem) {
  TTestUniverse universe;
  TMDSession& own = universe.GetSession();
  EXPECT_EQ(&universe.GetSession(), &own);
  EXPECT_TRUE(own.ClearNamesAtEnd());
  EXPECT_EQ(own.Universe(), &universe);
  std::unique_ptr<TMDSession> further = universe.NewSession();
  EXPECT_FALSE(further->ClearNamesAtEnd());
  EXPECT_NE(further.get(), &own);
}

// The session belongs to the universe and goes with it, so the query has to drop both. Its own
// destructor then runs with neither left.
TEST(UniverseSessions, UniverseThatGoesSendsItsQueriesAway) {
  auto universe = std::make_unique<TTestUniverse>();
  TMDQueryDef query;
  query.SetUniverse(universe.get());
  query.SetSession(&universe->GetSession());
  universe.reset();
  EXPECT_EQ(ErrorOf([&] { query.GetSession(); }),
            "A query definition without a session cannot name its members");
}

// The inner block ends the query's life before the session's. A query still listed afterwards
// would be a dangling pointer among the processors.
TEST_F(QueryDefTest, QueryThatGoesFirstLeavesItsSession) {
  TMDSession shared(&universe, true);
  {
    TMDQueryDef level;
    level.SetSession(&shared);
    EXPECT_EQ(shared.Processors().size(), 1u);
  }
  EXPECT_TRUE(shared.Processors().empty());
}

}  // namespace
}  // namespace qel
