// Query objects over a small universe built in code: the fact "vendas" in two variants
// (a monthly summary, smaller, and the detailed one) and the dimension "cliente".
#include "multidim/query/query_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multidim/model/model_fixture.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_def.h"

namespace qel {
namespace {

using model_test::ErrorOf;
using model_test::TTestUniverse;

// The universe comes first because the three references are bound to objects it creates, and the
// list comes after the query whose address it takes. A test that removes one of these objects must
// not use its reference afterwards.
class QueryObjectTest : public testing::Test {
 protected:
  QueryObjectTest()
      : detailed(universe.AddObject("", "vendas_dia", "vendas")),
        monthly(universe.AddObject("", "vendas_mes", "vendas")),
        cliente(universe.AddObject("", "cliente", "cliente")),
        objects(&query) {
    detailed.SetKind(kMDOFact);
    monthly.SetKind(kMDOFact);
    // Only the summary gets a size. The detailed variant keeps the default and has to sort behind
    // it, although it was added first.
    monthly.SetSize(100);
    for (TMDO* fact : {&detailed, &monthly}) {
      fact->GetAttributes().AddAttribute("", "valor", true);
      fact->GetAttributes().AddAttribute("", "cliente", true);
    }
    // Missing from the summary, so asking for desconto forces the choice of the larger variant.
    detailed.GetAttributes().AddAttribute("", "desconto", true);
    cliente.GetAttributes().AddAttribute("", "codigo", true);
    query.SetUniverse(&universe);
  }

  // The relation names the object's key and not its alias, so one variant of vendas can be joined
  // while the other is not.
  void Join(TMDO& fact, const std::string& attribute) {
    TMDORelation& relation = universe.Relations().AddRelation();
    relation.Left().MDOKey = fact.Key();
    relation.Left().AttributeName = attribute;
    relation.Right().MDOKey = cliente.Key();
    relation.Right().AttributeName = "codigo";
    universe.RegisterRelation(relation);
  }

  TTestUniverse universe;
  TMDO& detailed;
  TMDO& monthly;
  TMDO& cliente;
  TMDQueryDef query;
  TMDQueryObjList objects;
};

// Both variants share the alias and become candidates, with the first of them selected at once.
// Asking again in another case returns the same query object and adds none.
TEST_F(QueryObjectTest, CandidatesSmallestFirst) {
  TMDQueryObj& vendas = objects.GetOrAdd("Vendas");
  ASSERT_EQ(vendas.Candidates().size(), 2u);
  EXPECT_EQ(vendas.Candidates()[0], &monthly);
  EXPECT_EQ(vendas.CurrentMDO(), &monthly);
  EXPECT_EQ(&objects.GetOrAdd("vendas"), &vendas);
  EXPECT_EQ(objects.Count(), 1);
}

// The old candidates are dropped before the error is raised, but the selected object stays. After
// a failed SetName the two therefore no longer agree.
TEST_F(QueryObjectTest, UnknownAliasRaisesAndKeepsTheSelection) {
  TMDQueryObj& vendas = objects.GetOrAdd("vendas");
  EXPECT_EQ(ErrorOf([&] { vendas.SetName("compras"); }), "MD Object compras not found in universe");
  EXPECT_TRUE(vendas.Candidates().empty());
  EXPECT_EQ(vendas.CurrentMDO(), &monthly);
}

// A failed Next leaves the position on the last candidate, so the current object remains usable;
// First starts over.
TEST_F(QueryObjectTest, NextStopsAfterTheLastCandidate) {
  TMDQueryObj& vendas = objects.GetOrAdd("vendas");
  EXPECT_TRUE(vendas.Next());
  EXPECT_EQ(vendas.CurrentMDO(), &detailed);
  EXPECT_FALSE(vendas.Next());
  EXPECT_EQ(vendas.CurrentMDO(), &detailed);
  EXPECT_EQ(vendas.CurrentIndex(), 1);
  EXPECT_TRUE(vendas.First());
  EXPECT_EQ(vendas.CurrentMDO(), &monthly);
}

// The asterisk is not looked up as an attribute. Of the two candidates only the detailed one has
// both desconto and valor. Neither has margem, so that search fails and leaves the selection where
// First had put it.
TEST_F(QueryObjectTest, SelectForTakesTheFirstCandidateWithTheAttributes) {
  TMDQueryObj& vendas = objects.GetOrAdd("vendas");
  vendas.RequiredAttributes = {"*", "desconto", "valor"};
  EXPECT_TRUE(vendas.SelectFor(nullptr));
  EXPECT_EQ(vendas.CurrentMDO(), &detailed);
  vendas.RequiredAttributes = {"margem"};
  vendas.First();
  EXPECT_FALSE(vendas.SelectFor(nullptr));
  EXPECT_EQ(vendas.CurrentMDO(), &monthly);
}

// The summary is smaller but has no relation to cliente, so it is passed over. JoinAttributes
// holds the attribute on the fact's side, cliente, and not codigo on the other end.
TEST_F(QueryObjectTest, SelectForNeedsAJoinToTheRoot) {
  Join(detailed, "cliente");
  TMDQueryObj& vendas = objects.GetOrAdd("vendas");
  EXPECT_TRUE(vendas.SelectFor(&cliente));
  EXPECT_EQ(vendas.CurrentMDO(), &detailed);
  EXPECT_EQ(vendas.JoinAttributes, (std::vector<std::string>{"cliente"}));
}

// The detailed variant has no join at all, so with the summary's join unusable nothing can be
// selected. Clearing the flag makes the same relation count again.
TEST_F(QueryObjectTest, SelectForIgnoresJoinsOverVirtualAttributes) {
  Join(monthly, "cliente");
  monthly.GetAttributes().GetByName("cliente").Virtual = 1;
  TMDQueryObj& vendas = objects.GetOrAdd("vendas");
  EXPECT_FALSE(vendas.SelectFor(&cliente));
  monthly.GetAttributes().GetByName("cliente").Virtual = 0;
  EXPECT_TRUE(vendas.SelectFor(&cliente));
  EXPECT_EQ(vendas.CurrentMDO(), &monthly);
}

// The candidate is the root itself, so no relation is needed and there is no attribute to join
// over.
TEST_F(QueryObjectTest, SelectForTakesTheRootItselfWithoutAPath) {
  TMDQueryObj& clientes = objects.GetOrAdd("cliente");
  EXPECT_TRUE(clientes.SelectFor(&cliente));
  EXPECT_EQ(clientes.CurrentMDO(), &cliente);
  EXPECT_TRUE(clientes.JoinAttributes.empty());
}

// Aliases match without regard to case, and one that fits neither the current object nor a related
// one gives null. The list's own search reaches the related objects too.
TEST_F(QueryObjectTest, FindMDOLooksAtTheCurrentThenTheRelated) {
  TMDQueryObj& vendas = objects.GetOrAdd("vendas");
  vendas.AddRelated(cliente);
  EXPECT_EQ(vendas.FindMDO("VENDAS"), &monthly);
  EXPECT_EQ(vendas.FindMDO("cliente"), &cliente);
  EXPECT_EQ(vendas.FindMDO("produto"), nullptr);
  EXPECT_EQ(objects.FindMDO("cliente"), &cliente);
}

// After Next the position is 1 in monthly, detailed. When monthly goes, detailed moves up and the
// position must drop to 0 for the selection to stay the same object.
TEST_F(QueryObjectTest, MDOsThatGoLeaveTheCandidatesAndTheSelection) {
  TMDQueryObj& vendas = objects.GetOrAdd("vendas");
  vendas.AddRelated(cliente);
  vendas.Next();
  universe.GetObjects().Remove(&monthly);
  ASSERT_EQ(vendas.Candidates().size(), 1u);
  EXPECT_EQ(vendas.CurrentMDO(), &detailed);
  EXPECT_EQ(vendas.CurrentIndex(), 0);
  universe.GetObjects().Remove(&cliente);
  EXPECT_TRUE(vendas.Related().empty());
  EXPECT_EQ(vendas.FindMDO("cliente"), nullptr);
  // The failed call empties the candidates but keeps detailed selected. Its removal below must
  // still clear the selection, which shows that the selected object is watched even when it is no
  // longer a candidate.
  EXPECT_EQ(ErrorOf([&] { vendas.SetName("compras"); }), "MD Object compras not found in universe");
  universe.GetObjects().Remove(&detailed);
  EXPECT_EQ(vendas.CurrentMDO(), nullptr);
}

// The summary is candidate, selection and related object at once, yet holds only two notifiers
// more. Both must be gone with the query object, or the summary would later notify a destroyed
// one.
TEST_F(QueryObjectTest, QueryObjectThatGoesFirstStopsWatching) {
  const int32_t before = monthly.DestroyNotifierCount();
  TMDQueryObj& vendas = objects.GetOrAdd("vendas");
  vendas.AddRelated(monthly);
  EXPECT_EQ(monthly.DestroyNotifierCount(), before + 2);
  objects.Remove(&vendas);
  EXPECT_EQ(monthly.DestroyNotifierCount(), before);
}

TEST_F(QueryObjectTest, NamesTextJoinsTheAliases) {
  EXPECT_EQ(objects.NamesText(), "");
  objects.GetOrAdd("vendas");
  objects.GetOrAdd("cliente");
  EXPECT_EQ(objects.NamesText(), "vendas,cliente");
}

// A query object accepts only a list of its own kind as owner. The constructor raises, so no
// object comes into being.
TEST_F(QueryObjectTest, AnItemOfAnotherListIsRefused) {
  TMDCustomQueryList other(&query, true);
  EXPECT_EQ(ErrorOf([&] { TMDQueryObj object(&other, nullptr); }), "Invalid class typecast");
}

// Suppressed dimensions over three query objects: each entry is "-" (not suppressed),
// "u" (suppressed, flag clear) or "f" (suppressed, flag set).
struct SuppressCase {
  const char* label;
  std::vector<std::string> entries;
  bool all_suppress;
  bool suppresses;
};

class SuppressionTest : public QueryObjectTest, public testing::WithParamInterface<SuppressCase> {};

// The objects are added without a name, since only their suppressed dimensions matter here. The
// entries say cliente and the questions Cliente, so the match ignores case.
TEST_P(SuppressionTest, CountsFlaggedAndUnflaggedEntries) {
  for (const std::string& entry : GetParam().entries) {
    TMDQueryObj& object = objects.AddObject();
    if (entry != "-") object.SuppressedDims.Add("cliente", entry == "f" ? 1 : 0);
  }
  EXPECT_EQ(objects.AllSuppress("Cliente"), GetParam().all_suppress);
  EXPECT_EQ(objects.SuppressesDimension("Cliente"), GetParam().suppresses);
}

// AllSuppress needs an entry in each object and is false for an empty list. SuppressesDimension is
// also true for a single unflagged entry among three, yet false for two of three; a flagged entry
// beside an object without one is not enough.
INSTANTIATE_TEST_SUITE_P(
    Objects, SuppressionTest,
    testing::Values(SuppressCase{"EmptyList", {}, false, false},
                    SuppressCase{"NoneSuppress", {"-", "-"}, false, false},
                    SuppressCase{"OneUnflagged", {"u", "-", "-"}, false, true},
                    SuppressCase{"TwoUnflaggedOfThree", {"u", "u", "-"}, false, false},
                    SuppressCase{"AllUnflagged", {"u", "u", "u"}, true, true},
                    SuppressCase{"UnflaggedBesideFlagged", {"u", "u", "f"}, true, true},
                    SuppressCase{"AllFlagged", {"f", "f"}, true, true},
                    SuppressCase{"FlaggedBesideOthers", {"f", "-"}, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qel
