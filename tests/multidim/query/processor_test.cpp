// The query processor's life: its member lists, names, compatibility, the start of a
// generation (what Prepare drops and keeps) and the cache of the generated text.
#include "multidim/query/processor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_member.h"
#include "multidim/query/session.h"

namespace qel {
namespace {

using model_test::ErrorOf;
using model_test::TTestUniverse;

// A small universe with one fact object, vendas, and one dimension object, cliente. The query
// isn't attached to it here, so a test that resolves names through the query must call SetUniverse
// first, and others can see how a query behaves without one.
class ProcessorTest : public testing::Test {
 protected:
  ProcessorTest() {
    TMDO& vendas = universe.AddObject("", "vendas", "vendas");
    vendas.SetKind(kMDOFact);
    vendas.GetAttributes().AddAttribute("", "valor", true);
    TMDO& cliente = universe.AddObject("", "cliente", "cliente");
    cliente.GetAttributes().AddAttribute("", "nome", true);
    cliente.GetAttributes().AddAttribute("", "cidade", true);
  }

  // Declared before the query so that it is destroyed after it, as the query may hold pointers to
  // its objects and attributes.
  TTestUniverse universe;
  TMDProcessor query;
};

// GetMember counts through dimensions and facts together in the order they were added, while Index
// counts within one kind. The second dimension is therefore member 2 of the query but has Index 1.
TEST_F(ProcessorTest, MembersKeepTheOrderOfCreation) {
  TMDQueryMember& first = query.AddDim();
  TMDQueryMember& fact = query.AddFact();
  TMDQueryMember& second = query.AddDim();
  ASSERT_EQ(query.GetMemberCount(), 3);
  EXPECT_EQ(&query.GetMember(0), &first);
  EXPECT_EQ(&query.GetMember(1), &fact);
  EXPECT_EQ(&query.GetMember(2), &second);
  EXPECT_EQ(query.GetMember(1).IsFact(), 1);
  EXPECT_EQ(first.Index, 0);
  EXPECT_EQ(second.Index, 1);
  EXPECT_EQ(query.GetDimCount(), 2);
  EXPECT_EQ(&query.GetFact(0), &fact);
  query.ClearMembers();
  EXPECT_EQ(query.GetMemberCount(), 0);
  EXPECT_EQ(query.GetDimCount(), 0);
  EXPECT_EQ(query.GetFactCount(), 0);
}

// Setting a different universe marks the query dirty and calls OnChange; setting the same one
// again does neither, so a generated text stays valid.
TEST_F(ProcessorTest, SameUniverseTwiceMarksDirtyOnce) {
  int changes = 0;
  query.OnChange = [&](TMDQueryDef& sender) {
    EXPECT_EQ(&sender, &query);
    ++changes;
  };
  query.SetUniverse(&universe);
  EXPECT_EQ(query.Dirty, 1);
  // Reset by hand, or the flag left by the first call would hide what the second one does.
  query.Dirty = 0;
  query.SetUniverse(&universe);
  EXPECT_EQ(query.Dirty, 0);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(query.GetSession().ClearNamesAtEnd());
}

// A condition reports its changes to the query that holds it. Without that, a text generated for
// the old conditions could be served again.
TEST_F(ProcessorTest, ConditionChangesForceTheNextGeneration) {
  EXPECT_EQ(query.ChangedFlag, 0);
  TMDCondition& condition = query.GetConditions().AddCondition();
  condition.SetAttribute("cliente.nome");
  EXPECT_EQ(query.ChangedFlag, 1);
  query.ChangedFlag = 0;
  // The change is made two levels down, which shows that nested conditions pass it up to the query
  // too.
  condition.SubConditions().AddCondition().SetValue("'x'");
  EXPECT_EQ(query.ChangedFlag, 1);
}

// The settings that decide a query's name, and the result expected when ":" is asked for in front
// of it.
struct QueryNameCase {
  const char* label;
  std::string name;
  std::string default_name;
  std::string name_prefix;
  int32_t depth;
  uint8_t unnamed;
  std::string expected;
};

class QueryNames : public testing::TestWithParam<QueryNameCase> {};

// The name wins over the default name, NamePrefix goes between the ":" and the name, and Unnamed
// gives an empty result even if a name is set. With neither name, depth 0 answers MAIN without the
// ":" and a deeper level answers nothing.
TEST_P(QueryNames, FollowNamePrefixAndDepth) {
  const QueryNameCase& c = GetParam();
  TMDProcessor query;
  query.Name = c.name;
  query.DefaultName = c.default_name;
  query.NamePrefix = c.name_prefix;
  query.LevelDepth = c.depth;
  query.Unnamed = c.unnamed;
  EXPECT_EQ(query.GetQueryName(":"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, QueryNames,
    testing::Values(QueryNameCase{"MainWithoutName", "", "", "", 0, 0, "MAIN"},
                    QueryNameCase{"LevelWithoutName", "", "", "", 1, 0, ""},
                    QueryNameCase{"NamedLevel", "query_1", "", "", 1, 0, ":query_1"},
                    QueryNameCase{"DefaultName", "", "lvl", "", 1, 0, ":lvl"},
                    QueryNameCase{"NameBeatsDefault", "query_2", "lvl", "", 0, 0, ":query_2"},
                    QueryNameCase{"NamePrefix", "query_3", "", "uq_", 1, 0, ":uq_query_3"},
                    QueryNameCase{"Unnamed", "query_4", "", "", 1, 1, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A plain query definition is not compatible with a processor, even when both are empty.
TEST(ProcessorCompatibility, FreshProcessorsAreCompatible) {
  TMDProcessor a;
  TMDProcessor b;
  EXPECT_TRUE(a.IsCompatible(b));
  TMDQueryDef plain;
  EXPECT_FALSE(plain.IsCompatible(a));
}

// When the two settings differ, the queries must read the same fact objects. With no facts they
// still match, one fact on vendas in just one of them breaks it, and the same fact in the other
// restores it.
TEST_F(ProcessorTest, SeparateObjectsDifferingNeedTheSameFactObjects) {
  TMDProcessor other;
  other.SeparateObjects = 0;
  EXPECT_TRUE(query.IsCompatible(other));
  query.AddFact().SetBoundMDO(universe.GetObject("vendas", true));
  EXPECT_FALSE(query.IsCompatible(other));
  other.AddFact().SetBoundMDO(universe.GetObject("vendas", true));
  EXPECT_TRUE(query.IsCompatible(other));
  // An object with conditions of its own must be read by both.
  TMDO& cliente = *universe.GetObject("cliente", true);
  cliente.Conditions().AddCondition().SetAttribute("cliente.cidade");
  // The dimension matters here because cliente now has a condition and just one of the queries
  // reads it.
  query.AddDim().SetBoundMDO(&cliente);
  EXPECT_FALSE(query.IsCompatible(other));
}

// Names are added to those already in the list. CLIENTE is dropped as a repeat of cliente whatever
// its case, the fact's object is left out, and so is the dimension without an alias.
TEST_F(ProcessorTest, ObjectNamesOfDimensionsEachOnce) {
  query.AddDim().MDOAlias = "cliente";
  query.AddDim().MDOAlias = "CLIENTE";
  query.AddFact().MDOAlias = "vendas";
  query.AddDim();
  std::vector<std::string> names{"produto"};
  query.CollectObjectNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"produto", "cliente"}));
}

// A member matches by its object and attribute names or by the attribute bound to it, and the
// first match in order wins. The aggregated fact comes first and fits both ways, but is passed
// over because its value is a count, not the attribute.
TEST_F(ProcessorTest, MemberForAttributeIsThePlainOneOnTheSameAttribute) {
  query.SetUniverse(&universe);
  EXPECT_EQ(query.FindMemberForAttribute("cliente.nome"), nullptr);
  TMDQueryMember& aggregated = query.AddFact();
  aggregated.MDOAlias = "cliente";
  aggregated.AttributeName = "nome";
  aggregated.SetBoundAttribute(universe.FindAttribute("cliente.nome", true));
  aggregated.Aggregation = 3;
  TMDQueryMember& other = query.AddDim();
  other.MDOAlias = "cliente";
  other.AttributeName = "cidade";
  TMDQueryMember& unresolved = query.AddDim();
  unresolved.MDOAlias = "cliente";
  unresolved.AttributeName = "nome";
  TMDQueryMember& bound = query.AddDim();
  bound.SetBoundAttribute(universe.FindAttribute("cliente.nome", true));
  EXPECT_EQ(query.FindMemberForAttribute("cliente.nome"), &unresolved);
  EXPECT_EQ(query.FindMemberForAttribute("cliente.cidade"), &other);
  EXPECT_EQ(query.FindMemberForAttribute("cliente.idade"), nullptr);
  // With the match by name gone, the search reaches the member that has just the bound attribute.
  // The removed reference must not be used after this.
  query.Dims().Remove(&unresolved);
  EXPECT_EQ(query.FindMemberForAttribute("cliente.nome"), &bound);
}

// The first check needs a query without a universe, so it must stay ahead of SetUniverse.
TEST_F(ProcessorTest, LookupsRaiseTheirMessages) {
  EXPECT_EQ(ErrorOf([&] { query.CheckUniverse(); }),
            Ansi("Não foi associado um universo à query multidimensional"));
  query.SetUniverse(&universe);
  EXPECT_EQ(ErrorOf([&] { query.GetMemberSQLName("cliente.nome"); }),
            "Member cliente.nome not found");
  TMDQueryMember& member = query.AddDim();
  member.Expression = "cliente.nome";
  member.Name = "CLIENTE_NOME";
  // Members are found by expression without regard to case.
  EXPECT_EQ(query.GetMemberSQLName("CLIENTE.NOME"), "CLIENTE_NOME");
  EXPECT_EQ(&query.FindAttribute("vendas.valor"), universe.FindAttribute("vendas.valor", true));
  EXPECT_EQ(ErrorOf([&] { query.FindAttribute("vendas.custo"); }),
            Ansi("O atributo vendas.custo não foi encontrado"));
}

// The setup mixes what the user asked for with leftovers of a generation: members made for
// conditions, a marked prompt, and conditions with their results still set. Prepare must tell them
// apart, or each run would add to the last.
TEST_F(ProcessorTest, PrepareDropsWhatTheLastGenerationAdded) {
  TMDQueryMember& kept = query.AddFact();
  kept.SetBoundMDO(universe.GetObject("vendas", true));
  query.AddFact().ForCondition = 1;
  TMDQueryMember& dim = query.AddDim();
  dim.ForCondition = 1;
  TMDPrompt& own = query.GetPrompts().AddPrompt();
  own.VariableName = "ANO";
  query.GetPrompts().AddPrompt().Mark = 1;
  TMDCondition& condition = query.GetConditions().AddCondition();
  condition.SetUsable(false);
  condition.Kind = 3;
  condition.ReferencedMembers.push_back("SUM_VALOR");
  TMDCondition& nested = condition.SubConditions().AddCondition();
  nested.SetUsable(false);
  nested.Kind = 2;

  std::string text = "untouched";
  query.Prepare(text);
  // No universe is set in this test, and the caller's text is left as it was.
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(query.Prepared, 1);
  ASSERT_EQ(query.GetFactCount(), 1);
  EXPECT_EQ(&query.GetFact(0), &kept);
  // The fact itself stays, but its object is unbound so that the next generation binds it again.
  EXPECT_EQ(kept.BoundMDO(), nullptr);
  // Unlike the fact, a dimension made for a condition stays.
  EXPECT_EQ(query.GetDimCount(), 1);
  ASSERT_EQ(query.GetPrompts().Count(), 1);
  EXPECT_EQ(query.GetPrompts().GetItem(0).VariableName, "ANO");
  EXPECT_TRUE(condition.Usable());
  EXPECT_EQ(condition.Kind, 0);
  EXPECT_TRUE(condition.ReferencedMembers.empty());
  // The reset goes down into nested conditions as well.
  EXPECT_TRUE(nested.Usable());
  EXPECT_EQ(nested.Kind, 0);
  query.Unprepare();
  EXPECT_EQ(query.Prepared, 0);
}

// A processor whose generation fails, as one over a broken universe does.
class FailingProcessor : public TMDProcessor {
 public:
  // Throwing here makes any call visible: a GetSQL that returns normally can't have generated.
  void Generate(std::string&) override { throw Exception("no script"); }
};

TEST_F(ProcessorTest, FailedGenerationKeepsTheCacheAndTheFlags) {
  FailingProcessor failing;
  failing.GeneratedText = "cached";
  std::string text;
  // Nothing has marked the query dirty yet, so the cached text is returned and Generate isn't
  // called.
  failing.GetSQL(text);
  EXPECT_EQ(text, "cached");
  // Marks the query dirty, so the next GetSQL has to generate.
  failing.SetUniverse(&universe);
  EXPECT_EQ(ErrorOf([&] { failing.GetSQL(text); }), "no script");
  EXPECT_EQ(failing.GeneratedText, "cached");
  // Still dirty after the failure, so a later call tries again and doesn't hand out the old text
  // as current.
  EXPECT_EQ(failing.Dirty, 1);
  // Prepare ends its preparation even when the generation fails.
  EXPECT_EQ(ErrorOf([&] { failing.Prepare(text); }), "no script");
  EXPECT_EQ(failing.Preparing, 0);
  EXPECT_EQ(failing.GetPrompts().AllHaveValues, 0);
  EXPECT_EQ(failing.Prepared, 1);
  // A serialize statement without a class has no script either.
  query.SetUniverse(&universe);
  query.Mode = kQuerySerialize;
  // Checks just that some error is raised; its wording isn't fixed here.
  EXPECT_NE(ErrorOf([&] { query.GetSQL(text); }), "");
}

// The text, members, prompts, prepared conditions and filter conditions go, but the query's own
// conditions stay: the one added before Clear is still counted after it.
TEST_F(ProcessorTest, ClearStartsOver) {
  query.QueryText = "select cliente.nome";
  query.AddDim();
  query.GetPrompts().AddPrompt();
  query.PreparedConditions.AddCondition();
  query.FilterConditions.AddCondition();
  query.GetConditions().AddCondition();
  query.Clear();
  EXPECT_EQ(query.QueryText, "");
  EXPECT_EQ(query.GetMemberCount(), 0);
  EXPECT_EQ(query.GetPrompts().Count(), 0);
  EXPECT_EQ(query.PreparedConditions.Count(), 0);
  EXPECT_EQ(query.FilterConditions.Count(), 0);
  EXPECT_EQ(query.GetConditions().Count(), 1);
}

// Three processors are registered with one session, and the query owns the other two. Resetting
// the query at the end of the run frees them, so the session's list shrinks while its processors
// are being reset, and EndRun must not go on to one that is gone.
TEST_F(ProcessorTest, EndOfRunSurvivesProcessorsFreedByAnotherReset) {
  TMDSession shared(&universe, true);
  query.SetSession(&shared);
  auto level = std::make_unique<TMDProcessor>();
  level->SetSession(&shared);
  level->AddDim().PlanText = "planned";
  auto branch = std::make_unique<TMDProcessor>();
  branch->SetSession(&shared);
  // From here the query owns the level, and below the union branch too; the local pointers are
  // empty.
  query.SubProcessors.push_back(std::move(level));
  query.NextUnionBranch = std::move(branch);
  shared.BeginRun();
  shared.EndRun();
  EXPECT_TRUE(query.SubProcessors.empty());
  EXPECT_EQ(query.NextUnionBranch, nullptr);
  // The freed processors must have left the session's list, or it would keep pointers to destroyed
  // objects.
  ASSERT_EQ(shared.Processors().size(), 1u);
  EXPECT_EQ(shared.Processors()[0], &query);
}

// The condition on vendas.valor is gone afterwards, so the text replaces and doesn't append. The
// in list gives operator 6, and the "or" is kept as connector 2 on the condition that follows it.
TEST_F(ProcessorTest, ConditionTextReplacesTheConditions) {
  query.SetUniverse(&universe);
  query.GetConditions().AddCondition().SetAttribute("vendas.valor");
  query.SetConditionText("cliente.nome = 'Ana' or cliente.cidade in ['Rio','Bage']");
  ASSERT_EQ(query.GetConditions().Count(), 2);
  EXPECT_EQ(query.GetConditions().GetItem(0).Attribute(), "cliente.nome");
  EXPECT_EQ(query.GetConditions().GetItem(1).Operator(), 6);
  EXPECT_EQ(query.GetConditions().GetItem(1).Connector(), 2);
}

// A query uses its own prompts unless PromptsOverride points to another list. The list is shared
// and not copied, which is why addresses are compared, so it must outlive the level that uses it.
TEST_F(ProcessorTest, ActivePromptsAreThoseOfTheCreatingQuery) {
  EXPECT_EQ(&query.GetActivePrompts(), &query.GetPrompts());
  TMDProcessor level;
  level.PromptsOverride = &query.GetPrompts();
  EXPECT_EQ(&level.GetActivePrompts(), &query.GetPrompts());
  level.AssignPrompts(query.GetPrompts());
  EXPECT_EQ(level.GetNoFilter(), false);
  level.SetNoFilter(true);
  // The setter takes a bool, and the field behind it holds 1.
  EXPECT_EQ(level.NoFilter, 1);
}

}  // namespace
}  // namespace qel
