// The relation search: relations found directly, through class-file outriggers, through
// shared dimensions, along the dotted path of a derived object and along chains of
// objects; alias substitution; the path text routines; and path materialization.
#include "multidim/model/relation_search.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/path_materialization.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"
#include "platform/debug_output.h"

namespace qel {
namespace {

using model_test::ErrorOf;
using model_test::Relate;
using model_test::TTestLoader;
using model_test::TTestUniverse;

// "left key.attribute=right key.attribute" for each relation.
std::vector<std::string> Joins(TMDORelationsList& list) {
  std::vector<std::string> joins;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDORelation& relation = list.GetItem(i);
    // The text is built from the key and attribute name of both sides, not from SideText, so a
    // comparison also checks which object a side was resolved to, for example "c2$cliente" instead
    // of "cliente$cliente".
    joins.push_back(relation.Left().MDOKey + "." + relation.Left().AttributeName + "=" +
                    relation.Right().MDOKey + "." + relation.Right().AttributeName);
  }
  return joins;
}

// Objects with their attributes; the first attribute of each sits on the main level.
class RelationSearchTest : public testing::Test {
 protected:
  TMDO& Object(const std::string& alias, uint8_t kind, const std::vector<std::string>& attributes) {
    TMDO& mdo = universe.AddObject("", alias, alias);
    mdo.SetKind(kind);
    // A new object already has a level with an empty name, and the result is used without a null
    // check. The attributes below go on that level, so making it the main one makes all of them
    // main-level attributes, which the chain search depends on.
    mdo.GetLevels().FindByName("")->SetMain(true);
    for (const std::string& name : attributes) mdo.GetAttributes().AddAttribute("", name, true);
    return mdo;
  }

  // An outrigger of owner's own file (no class) to target, declaring one join.
  TMDORelation& Declare(TMDO& owner, const std::string& target, const std::string& left,
                        const std::string& right) {
    // SourceClass is left unset and GetTarget is not called, so no derived object is made here;
    // the declaration waits until a search reads it.
    TOutrigger& outrigger = owner.GetOutriggers().AddOutrigger();
    outrigger.SetText(target);
    TMDORelation& declared = outrigger.Relations().AddRelation();
    declared.Left().SideText = left;
    declared.Right().SideText = right;
    // Returned so that a test can set more on the declared join, such as its cardinality.
    return declared;
  }

  std::vector<std::string> Find(const std::string& a, const std::string& b, uint8_t options = 0,
                                const TMDMeasureLevelList* exclude = nullptr) {
    TMDORelationsList out(&universe, false, nullptr);
    // The last two arguments are the aliases under which the objects are wanted, in reverse order:
    // first the one for b, then the one for a. Passing the plain names asks for no renaming.
    universe.FindRelations(a, b, exclude, options, nullptr, out, b, a);
    return Joins(out);
  }

  TTestUniverse universe;
};

// A direct hit puts the registered relation itself in the result, not a copy, so a change made
// through the result would change the universe's relation. The order of the two names doesn't
// matter.
TEST_F(RelationSearchTest, DirectRelationIsTheRegisteredOne) {
  Object("vendas", kMDOFact, {"id", "cliente_id"});
  Object("cliente", kMDODimension, {"codigo"});
  TMDORelation& registered = Relate(universe, "vendas$vendas.cliente_id", "cliente$cliente.codigo");
  TMDORelationsList out(&universe, false, nullptr);
  universe.FindRelations("cliente", "vendas", nullptr, 0, nullptr, out, "vendas", "cliente");
  ASSERT_EQ(out.Count(), 1);
  EXPECT_EQ(&out.GetItem(0), &registered);
  EXPECT_TRUE(universe.HasRelationBetween(universe.GetObjects().GetByAlias("vendas"),
                                          universe.GetObjects().GetByAlias("cliente")));
  // An object is not related to itself, and asking gives an empty result rather than an error. An
  // unknown alias does raise, and the message shows the key built from it, "nada$nada".
  EXPECT_EQ(Find("vendas", "vendas"), std::vector<std::string>{});
  EXPECT_EQ(ErrorOf([&] { Find("vendas", "nada"); }), "MDO nada$nada not found");
}

// ExtraFlag is what marks the relation for kSearchSkipSubQuery. Without the option the same
// relation is found, so the flag alone hides nothing.
TEST_F(RelationSearchTest, SubQueryRelationsAreSkippedOnRequest) {
  Object("vendas", kMDOFact, {"id", "cliente_id"});
  Object("cliente", kMDODimension, {"codigo"});
  Relate(universe, "vendas$vendas.cliente_id", "cliente$cliente.codigo").ExtraFlag = 1;
  EXPECT_EQ(Find("vendas", "cliente").size(), 1u);
  EXPECT_EQ(Find("vendas", "cliente", kSearchSkipSubQuery | kSearchNoOutriggers).size(), 0u);
}

// Facts a, b and c joined by their keys: a chain a - b - c.
TEST_F(RelationSearchTest, ChainOfFactKeysIsFollowedDeepestFirst) {
  Object("a", kMDOFact, {"id"});
  Object("b", kMDOFact, {"id"});
  Object("c", kMDOFact, {"id"});
  Relate(universe, "a$a.id", "b$b.id");
  Relate(universe, "b$b.id", "c$c.id");
  // The join nearest to the target comes first, because a step adds its own relation after the
  // rest of the chain has been found. Code that reads the result must not expect the joins in
  // walking order from a to c.
  EXPECT_EQ(Find("a", "c"), (std::vector<std::string>{"b$b.id=c$c.id", "a$a.id=b$b.id"}));
  // kSearchNoOutriggers turns off the walk along chains as well, which leaves direct relations; a
  // and c have none.
  EXPECT_EQ(Find("a", "c", kSearchNoOutriggers), std::vector<std::string>{});
  EXPECT_TRUE(universe.HasRelationBetween(universe.GetObjects().GetByAlias("c"),
                                          universe.GetObjects().GetByAlias("a")));
}

// The same chain as a - b - c, except that a is joined to b.a_id on the level "linhas". Passing
// through b would join rows of that level with b's main-level id, so the search stops there and
// finds nothing.
TEST_F(RelationSearchTest, ChainThroughAnAttributeOffTheMainLevelIsNoPath) {
  Object("a", kMDOFact, {"id"});
  TMDO& b = Object("b", kMDOFact, {"id"});
  Object("c", kMDOFact, {"id"});
  b.GetLevels().AddLevel().Name = "linhas";
  b.GetAttributes().AddAttribute("linhas", "a_id", true);
  Relate(universe, "a$a.id", "b$b.a_id");
  Relate(universe, "b$b.id", "c$c.id");
  EXPECT_EQ(Find("a", "c"), std::vector<std::string>{});
}

// The relations form the ring a - b - c - a, and z is related to nothing, so a search for z would
// go round forever if objects could be entered again.
TEST_F(RelationSearchTest, CyclesAreEnteredOnce) {
  for (const char* alias : {"a", "b", "c", "d"}) Object(alias, kMDOFact, {"id"});
  Relate(universe, "a$a.id", "b$b.id");
  Relate(universe, "b$b.id", "c$c.id");
  Relate(universe, "c$c.id", "a$a.id");
  Object("z", kMDOFact, {"id"});
  EXPECT_EQ(Find("a", "z"), std::vector<std::string>{});
  TMDRelationSearch search(universe);
  TMDORelationsList out(&universe, false, nullptr);
  std::vector<std::string> visited;
  EXPECT_FALSE(search.FindPath("a$a", "z$z", 0, 2, 0, visited, out));
  // The visited list is what ends the ring: c leads back to a, which is already in it. The target
  // z and the unrelated d are not entered.
  EXPECT_EQ(visited, (std::vector<std::string>{"a$a", "b$b", "c$c"}));
}

TEST_F(RelationSearchTest, ChainPastOneHundredObjectsIsRefused) {
  // The chain is made long enough that its end, f104, lies beyond f101, the object at which the
  // search gives up.
  const int count = 105;
  for (int i = 0; i < count; ++i) Object("f" + std::to_string(i), kMDOFact, {"id"});
  for (int i = 0; i + 1 < count; ++i) {
    Relate(universe, "f" + std::to_string(i) + "$f" + std::to_string(i) + ".id",
           "f" + std::to_string(i + 1) + "$f" + std::to_string(i + 1) + ".id");
  }
  TMDRelationSearch search(universe);
  TMDORelationsList out(&universe, false, nullptr);
  std::vector<std::string> visited;
  // FindPath is called directly because it lets the exception through. The message names the
  // object reached and the target, not the start.
  EXPECT_EQ(ErrorOf([&] { search.FindPath("f0$f0", "f104$f104", 0, 2, 0, visited, out); }),
            Ansi("Recursão entre tabelas detectada procurando por relações entre f101$f101 e "
                 "f104$f104 em MDOCore"));
  // The main entry swallows it: no relation.
  EXPECT_EQ(Find("f0", "f104"), std::vector<std::string>{});
  // The limit concerns the depth reached, not the size of the universe: the same chain answers for
  // f50, with one join for each of the 50 steps from f0.
  EXPECT_EQ(Find("f0", "f50").size(), 50u);
}

// A fact f related to the dimensions d1 and d2, a dimension d related to d1 through the
// same attribute of d1.
class SharedDimensionTest : public RelationSearchTest {
 protected:
  // At the start f has two relations and d has one, with d1 as the dimension in common. d2 is
  // linked to f alone, and d3 to nothing until a test relates it. The tests below add relations to
  // shift this balance.
  SharedDimensionTest() {
    Object("f", kMDOFact, {"id", "d1", "d2"});
    Object("d", kMDODimension, {"codigo", "d1", "d3"});
    Object("d1", kMDODimension, {"id"});
    Object("d2", kMDODimension, {"id"});
    Object("d3", kMDODimension, {"id"});
    Relate(universe, "f$f.d1", "d1$d1.id");
    Relate(universe, "f$f.d2", "d2$d2.id");
    Relate(universe, "d$d.d1", "d1$d1.id");
  }
};

// Both f.d1 and d.d1 are joined to d1.id, so they hold the same values and can be joined to each
// other without d1. The result is a new relation, marked by Derived and by the carried value; with
// the fact on the left its cardinality is "1-0".
TEST_F(SharedDimensionTest, FactAndDimensionMeetThroughTheDimensionTheyShare) {
  std::vector<std::string> traced;
  platform::DebugSink previous =
      platform::SetDebugSink([&](const std::string& text) { traced.push_back(text); });
  TMDORelationsList out(&universe, false, nullptr);
  universe.FindRelations("f", "d", nullptr, 0, nullptr, out, "d", "f");
  // The previous sink goes back before the assertions, because a failing ASSERT_EQ leaves the test
  // at once and would leave a sink installed that refers to the local vector traced.
  platform::SetDebugSink(previous);
  EXPECT_EQ(Joins(out), std::vector<std::string>{"f$f.d1=d$d.d1"});
  ASSERT_EQ(out.Count(), 1);
  EXPECT_EQ(out.GetItem(0).Derived, 1);
  EXPECT_EQ(out.GetItem(0).CarriedValue, kSharedDimensionValue);
  EXPECT_EQ(out.GetItem(0).Cardinality, "1-0");
  EXPECT_EQ(out.GetItem(0).CardinalityGiven, 1);
  // The derivation writes the shared attribute to the debug output, once for the single dimension
  // the two have in common.
  EXPECT_EQ(traced, std::vector<std::string>{"d1.id"});
}

TEST_F(SharedDimensionTest, DimensionOnTheLeftGivesZeroToOne) {
  // With more relations on d than on f, f is scanned first and its side goes right.
  Relate(universe, "d$d.codigo", "d2$d2.id");
  // Here d stands on the right side of the relation, which still counts as one of d's: it now has
  // three against the two of f.
  Relate(universe, "d3$d3.id", "d$d.codigo");
  universe.GetObjects().GetByAlias("d3").SetKind(kMDOFact);
  TMDRelationSearch search(universe);
  TMDORelationsList out(&universe, false, nullptr);
  search.DeriveSharedDimensionRelations(universe.GetObjects().GetByAlias("f"),
                                        universe.GetObjects().GetByAlias("d"), nullptr, false,
                                        out);
  // The joins follow the order of f's relations, d1 and then d2. Since d is on the left now, the
  // cardinality is the mirror of the earlier case: "0-1" instead of "1-0".
  EXPECT_EQ(Joins(out), (std::vector<std::string>{"d$d.d1=f$f.d1", "d$d.codigo=f$f.d2"}));
  EXPECT_EQ(out.GetItem(0).Cardinality, "0-1");
}

// f has d2 for itself and now d has d3 for itself. With a private dimension on both sides nothing
// is derived, although d1 is still shared; in the first test f alone had one, and that was
// allowed.
TEST_F(SharedDimensionTest, PrivateLinksOnBothSidesDeriveNothing) {
  Relate(universe, "d$d.d3", "d3$d3.id");
  EXPECT_EQ(Find("f", "d"), std::vector<std::string>{});
}

// The name is matched ignoring case, so "D1" excludes d1, the one dimension f and d share. Sign is
// what makes an entry exclude.
TEST_F(SharedDimensionTest, ExcludedObjectsAreNotShared) {
  TMDMeasureLevelList exclude;
  TMDMeasureLevel& level = exclude.Add();
  level.LevelName = "D1";
  level.Sign = 1;
  EXPECT_EQ(Find("f", "d", 0, &exclude), std::vector<std::string>{});
  // level refers to the entry inside the list, so this changes what the next search sees: with
  // Sign 0 the entry stays listed but no longer excludes d1.
  level.Sign = 0;
  EXPECT_EQ(Find("f", "d", 0, &exclude).size(), 1u);
}

// The general search refuses to join two facts through a dimension, even though both are linked to
// d1.id. The derivation allows it when called directly with its flag set to true.
TEST_F(SharedDimensionTest, TwoFactsDoNotMeetThroughADimension) {
  Object("g", kMDOFact, {"id", "d1"});
  Relate(universe, "g$g.d1", "d1$d1.id");
  EXPECT_EQ(Find("f", "g"), std::vector<std::string>{});
  // Asked for by object, they do.
  TMDRelationSearch search(universe);
  TMDORelationsList out(&universe, false, nullptr);
  search.DeriveSharedDimensionRelations(universe.GetObjects().GetByAlias("f"),
                                        universe.GetObjects().GetByAlias("g"), nullptr, true,
                                        out);
  // The object passed second, g, is on the left here, and the same holds for both calls in the
  // next test.
  EXPECT_EQ(Joins(out), std::vector<std::string>{"g$g.d1=f$f.d1"});
}

// f is joined to d1 by its main-level id and g by the code of the level "grupo", so their own
// columns can't be compared. The side of f is therefore carried through d1 to the attribute g
// uses, giving "f.d1.grupo.code".
TEST_F(SharedDimensionTest, ObjectsReachingADimensionAtDifferentLevels) {
  // g reaches d1 through the code of a level below the main one: f's side moves to d1.
  TMDO& d1 = universe.GetObjects().GetByAlias("d1");
  d1.GetLevels().AddLevel().Name = "grupo";
  d1.GetAttributes().AddAttribute("grupo", "code", true);
  Object("g", kMDOFact, {"id", "g_code"});
  Relate(universe, "g$g.g_code", "d1$d1.grupo.code");
  TMDRelationSearch search(universe);
  TMDORelationsList out(&universe, false, nullptr);
  search.DeriveSharedDimensionRelations(universe.GetObjects().GetByAlias("f"),
                                        universe.GetObjects().GetByAlias("g"), nullptr, true,
                                        out);
  EXPECT_EQ(Joins(out), std::vector<std::string>{"g$g.g_code=f.d1.grupo.code"});
  EXPECT_EQ(out.GetItem(0).Cardinality, "1-1");
  // Asked the other way round, the first attribute's level comes after the second's, and
  // the second is no level key: the left side (f's) moves all the same.
  out.Clear();
  search.DeriveSharedDimensionRelations(universe.GetObjects().GetByAlias("g"),
                                        universe.GetObjects().GetByAlias("f"), nullptr, true,
                                        out);
  EXPECT_EQ(Joins(out), std::vector<std::string>{"f.d1.grupo.code=g$g.g_code"});
}

// The outrigger comes from a class file, which SourceClass marks, and its target is a derived
// object with the key "pessoa.cidade$cidade", apart from the plain cidade.
TEST_F(RelationSearchTest, ClassOutriggerLeadsToTheOtherObject) {
  TMDO& pessoa = Object("pessoa", kMDODimension, {"codigo", "cidade_id"});
  Object("cidade", kMDODimension, {"codigo", "regiao_id"});
  Object("regiao", kMDODimension, {"codigo"});
  TOutrigger& outrigger = pessoa.GetOutriggers().AddOutrigger();
  outrigger.SetText("cidade$cidade");
  outrigger.SourceClass = "pessoa";
  TMDORelation& link = outrigger.Relations().AddRelation();
  link.Left().SideText = "cidade_id";
  link.Right().SideText = "cidade$cidade.codigo";
  // GetTarget makes the derived object, and it must run after the text and the relation are set.
  // The universe has no loader, so the derived object's attribute is added by hand; without it the
  // relation below would have no attribute to refer to.
  TMDO& reached = outrigger.GetTarget();
  reached.GetAttributes().AddAttribute("", "regiao_id", true);
  // The relation starts at the derived object and not at cidade, so the way from pessoa to regiao
  // has to pass through the outrigger.
  Relate(universe, "pessoa.cidade$cidade.regiao_id", "regiao$regiao.codigo");
  // As with chains, the join nearest the target comes first and the outrigger's own join last.
  EXPECT_EQ(Find("pessoa", "regiao"),
            (std::vector<std::string>{"pessoa.cidade$cidade.regiao_id=regiao$regiao.codigo",
                                      "pessoa$pessoa.cidade_id=pessoa.cidade$cidade.codigo"}));
}

// A fact vendas with a declared outrigger to the dimension cliente, and a dimension
// produto related to vendas.
class DottedAliasTest : public RelationSearchTest {
 protected:
  DottedAliasTest() {
    TMDO& vendas = Object("vendas", kMDOFact, {"id", "cliente_id", "produto_id"});
    Object("cliente", kMDODimension, {"codigo", "nome"});
    Object("produto", kMDODimension, {"codigo"});
    Relate(universe, "vendas$vendas.produto_id", "produto$produto.codigo");
    TOutrigger& outrigger = vendas.GetOutriggers().AddOutrigger();
    outrigger.SetText("cliente$cliente");
    TMDORelation& link = outrigger.Relations().AddRelation();
    link.Left().SideText = "cliente_id";
    link.Right().SideText = "cliente$cliente.codigo";
    // The target is made once the join is declared, and it receives the attribute "codigo" because
    // the right side of the join names it. The pointer is borrowed: the universe keeps the object.
    cliente_of_vendas = &outrigger.GetTarget();
    cliente_of_vendas->GetAttributes().AddAttribute("", "codigo", true);
  }

  TMDO* cliente_of_vendas = nullptr;
};

// "cliente" is asked for under the alias "vendas.cliente", and it has no relation to produto. The
// search takes the root of the alias, vendas, finds its relation to produto, and then adds the
// join that leads from vendas to the derived object.
TEST_F(DottedAliasTest, PathFromTheRootIsAddedToTheRootsRelations) {
  TMDORelationsList out(&universe, false, nullptr);
  universe.FindRelations("cliente", "produto", nullptr, 0, nullptr, out, "produto",
                         "vendas.cliente");
  EXPECT_EQ(Joins(out),
            (std::vector<std::string>{"vendas$vendas.produto_id=produto$produto.codigo",
                                      "vendas$vendas.cliente_id=vendas.cliente$cliente.codigo"}));
}

TEST_F(DottedAliasTest, PathAlongTheAliasOfADerivedObject) {
  TMDRelationSearch search(universe);
  TMDORelationsList out(&universe, false, nullptr);
  // The last two arguments are the alias whose path is followed and the alias it starts from. The
  // join's right side carries the derived key, "vendas.cliente$cliente", not the plain one.
  EXPECT_TRUE(search.FindRelationsByPath("vendas", "cliente", 0, out, "vendas.cliente", "vendas"));
  EXPECT_EQ(Joins(out), std::vector<std::string>{
                            "vendas$vendas.cliente_id=vendas.cliente$cliente.codigo"});
  // A step that leads to no object raises instead of returning an empty path.
  EXPECT_EQ(ErrorOf([&] { search.PathRelations("vendas.nada", "vendas", out); }),
            "MDO Alias vendas.nada not found");
}

TEST_F(RelationSearchTest, SubstitutedAliasesComeBackInTemporaryCopies) {
  Object("vendas", kMDOFact, {"id", "cliente_id"});
  Object("cliente", kMDODimension, {"codigo"});
  Relate(universe, "vendas$vendas.cliente_id", "cliente$cliente.codigo");
  // An entry reads "new alias=known alias": c2 stands for cliente, so the search runs on cliente
  // and the result has c2 in its key.
  const std::vector<std::string> aliases = {"c2=cliente"};
  TMDORelationsList out(&universe, false, nullptr);
  universe.FindRelations("cliente", "vendas", nullptr, 0, &aliases, out, "vendas", "c2");
  EXPECT_EQ(Joins(out), std::vector<std::string>{"vendas$vendas.cliente_id=c2$cliente.codigo"});
  EXPECT_EQ(out.GetItem(0).Temporary, 1);
  // The renamed relation is a second one in the universe's list, beside the registered relation,
  // which keeps its own keys. It stays there until RemoveQueryObjects takes it out, so the result
  // is checked before that call.
  EXPECT_EQ(universe.Relations().Count(), 2);
  universe.RemoveQueryObjects();
  EXPECT_EQ(universe.Relations().Count(), 1);
}

// Three relations show the three outcomes. The first has an empty OwnerKey, like the key passed to
// the call, and is moved; the second has another owner and is copied; the third repeats the first
// one's sides and is dropped.
TEST(CopyRelations, MovesItsOwnAndCopiesTheRest) {
  TMDUniverse universe;
  TMDORelationsList from(&universe, false, nullptr);
  TMDORelationsList to(&universe, false, nullptr);
  TMDORelation& mine = from.AddRelation();
  mine.Left().MDOKey = "a$a";
  TMDORelation& other = from.AddRelation();
  other.Left().MDOKey = "b$b";
  other.OwnerKey = "x$x";
  other.CarriedValue = -200;
  TMDORelation& twice = from.AddRelation();
  twice.Left().MDOKey = "a$a";
  int made = 0;
  // The callback runs for the copy and not for the moved relation, hence made is 1. Afterwards the
  // source list is empty, so the references other and twice must not be used again.
  CopyRelations(from, to, "", [&](TMDORelation& copy) {
    ++made;
    EXPECT_EQ(copy.Derived, 1);
  });
  EXPECT_EQ(from.Count(), 0);
  ASSERT_EQ(to.Count(), 2);
  // The address is compared, not the content, to prove that the relation was moved and that
  // references to it remain good.
  EXPECT_EQ(&to.GetItem(0), &mine);
  EXPECT_EQ(to.GetItem(1).Left().MDOKey, "b$b");
  // The copy loses the former owner's key but keeps the carried value.
  EXPECT_EQ(to.GetItem(1).OwnerKey, "");
  EXPECT_EQ(to.GetItem(1).CarriedValue, -200);
  EXPECT_EQ(made, 1);
}

// A path routine with an input and the text expected from it. The plain function pointer lets one
// test body serve routines of different signatures through the small wrappers below.
struct TTextCase {
  const char* name;
  std::string (*routine)(const std::string&);
  std::string input;
  std::string expected;
};

class PathTextTest : public testing::TestWithParam<TTextCase> {};

TEST_P(PathTextTest, Gives) { EXPECT_EQ(GetParam().routine(GetParam().input), GetParam().expected); }

// NextSegment gives the segment and moves the position past the dot, so both are packed into one
// text: "a.b.c" gives "a|2", where index 2 is the b. After the last segment the position is npos,
// shown as "end".
std::string NextOfStart(const std::string& text) {
  size_t position = 0;
  std::string first = NextSegment(text, position);
  return first + "|" + (position == std::string::npos ? "end" : std::to_string(position));
}
// The second argument is the answer for a text without a dot; "-" makes that case distinct from an
// empty segment.
std::string LastOrDash(const std::string& text) { return LastSegment(text, "-"); }
std::string Parent(const std::string& text) { return ParentPath(text); }
std::string Base(const std::string& text) { return BaseKey(text); }
std::string Root(const std::string& text) { return AliasRoot(text); }

// BaseKey takes the last segment before the dollar and uses it for both halves, so
// "vendas.cliente$pessoa" gives "cliente$cliente" and the part after the dollar is lost. A text
// without a dot has an empty parent and an empty root, not itself.
INSTANTIATE_TEST_SUITE_P(
    Routines, PathTextTest,
    testing::Values(TTextCase{"NextOfDotted", NextOfStart, "a.b.c", "a|2"},
                    TTextCase{"NextOfPlain", NextOfStart, "abc", "abc|end"},
                    TTextCase{"LastOfDotted", LastOrDash, "a.b.c", "c"},
                    TTextCase{"LastOfPlain", LastOrDash, "abc", "-"},
                    TTextCase{"ParentOfDotted", Parent, "a.b.c", "a.b"},
                    TTextCase{"ParentOfPlain", Parent, "abc", ""},
                    TTextCase{"BaseOfDerivedKey", Base, "vendas.cliente$pessoa", "cliente$cliente"},
                    TTextCase{"BaseOfPlainKey", Base, "vendas$vendas", "vendas$vendas"},
                    TTextCase{"RootOfDotted", Root, "vendas.cliente.cidade", "vendas"},
                    TTextCase{"RootOfPlain", Root, "vendas", ""}),
    [](const testing::TestParamInfo<TTextCase>& info) { return std::string(info.param.name); });

// Two objects with undotted aliases count as parent and child, and so does "vendas.cliente" under
// vendas, but not under produto.
TEST_F(DottedAliasTest, DirectChildren) {
  TMDO& vendas = universe.GetObjects().GetByAlias("vendas");
  TMDO& produto = universe.GetObjects().GetByAlias("produto");
  EXPECT_TRUE(IsDirectChild(produto, vendas));
  EXPECT_TRUE(IsDirectChild(*cliente_of_vendas, vendas));
  EXPECT_FALSE(IsDirectChild(*cliente_of_vendas, produto));
  // Marking the parent as a query object lifts the test on the alias: the same pair that was
  // refused a line earlier is now accepted.
  produto.IsQueryObject = 1;
  EXPECT_TRUE(IsDirectChild(*cliente_of_vendas, produto));
}

// Objects read through a loader, so that the derived copies of an object have its
// attributes: a fact vendas, the dimensions cliente and cidade.
class MaterializePathTest : public testing::Test {
 protected:
  // The fill functions run when an object is loaded. A derived object such as "vendas.cliente" is
  // filled by the function of cliente, which is how it gets attributes without a test adding them
  // by hand.
  MaterializePathTest() : loader(std::make_shared<TTestLoader>()) {
    universe.SetLoader(loader);
    loader->objects["vendas.mdo"] = [](TMDO& mdo) {
      mdo.SetKind(kMDOFact);
      mdo.GetAttributes().AddAttribute("", "cliente_id", true);
      mdo.GetAttributes().AddAttribute("", "valor", true);
    };
    loader->objects["cliente.mdo"] = [](TMDO& mdo) {
      mdo.SetKind(kMDODimension);
      mdo.GetAttributes().AddAttribute("", "codigo", true);
      mdo.GetAttributes().AddAttribute("", "nome", true);
      mdo.GetAttributes().AddAttribute("", "cidade_id", true);
    };
    loader->objects["cidade.mdo"] = [](TMDO& mdo) {
      mdo.SetKind(kMDODimension);
      mdo.GetAttributes().AddAttribute("", "codigo", true);
      mdo.GetAttributes().AddAttribute("", "nome", true);
    };
    for (const char* name : {"vendas", "cliente", "cidade"}) {
      universe.AddObject(std::string(name) + ".mdo", name, name);
    }
  }

  int32_t Objects() { return universe.GetObjects().Count(); }

  TTestUniverse universe;
  std::shared_ptr<TTestLoader> loader;
};

TEST_F(MaterializePathTest, DeclaredOutriggerMakesTheObjectOnce) {
  TOutrigger& outrigger = universe.GetObjects().GetByAlias("vendas").GetOutriggers().AddOutrigger();
  outrigger.SetText("cliente$cliente");
  TMDORelation& link = outrigger.Relations().AddRelation();
  link.Left().SideText = "cliente_id";
  link.Right().SideText = "cliente$cliente.codigo";
  // The last part of the path is an attribute, so one object is made, for "vendas.cliente", and
  // the count goes from three to four. Repeating the call finds that object and adds none.
  universe.MaterializePath("vendas.cliente.nome", false);
  EXPECT_EQ(Objects(), 4);
  TMDOAttribute* nome = universe.FindAttribute("vendas.cliente.nome", false);
  ASSERT_NE(nome, nullptr);
  EXPECT_EQ(nome->GetMDO().Key(), "vendas.cliente$cliente");
  universe.MaterializePath("vendas.cliente.nome", true);
  EXPECT_EQ(Objects(), 4);
}

// No outrigger is declared here. Each of the two steps finds a relation between the plain objects,
// turns it into an outrigger of the owner and makes that outrigger's target: first
// "vendas.cliente", then "vendas.cliente.cidade".
TEST_F(MaterializePathTest, RelationsBecomeOutriggersStepByStep) {
  Relate(universe, "vendas$vendas.cliente_id", "cliente$cliente.codigo");
  Relate(universe, "cliente$cliente.cidade_id", "cidade$cidade.codigo");
  TMDOAttribute* nome = universe.FindAttribute("vendas.cliente.cidade.nome", true);
  EXPECT_EQ(nome->GetMDO().Key(), "vendas.cliente.cidade$cidade");
  TOutrigger* made = universe.GetObjects().GetByAlias("vendas").GetOutriggers().Find("cliente");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->TargetAlias, "cliente");
  EXPECT_EQ(Joins(made->Relations()),
            std::vector<std::string>{"vendas$vendas.cliente_id=cliente$cliente.codigo"});
  // The side texts hold full keys of the plain objects, so the outrigger made from a relation
  // names its sides just as the relation did.
  EXPECT_EQ(made->Relations().GetItem(0).Left().SideText, "vendas$vendas.cliente_id");
  EXPECT_EQ(made->Relations().GetItem(0).Right().SideText, "cliente$cliente.codigo");
  // The derived objects are joined as their sources are.
  TMDORelationsList out(&universe, false, nullptr);
  // The search is asked by the plain names and given the derived aliases, and it answers with the
  // relation of the plain objects written in the derived keys.
  universe.FindRelations("cliente", "cidade", nullptr, 0, nullptr, out, "vendas.cliente.cidade",
                         "vendas.cliente");
  EXPECT_EQ(Joins(out), std::vector<std::string>{
                            "vendas.cliente$cliente.cidade_id=vendas.cliente.cidade$cidade.codigo"});
  const int32_t objects = Objects();
  // Another attribute on the same path needs no further object, so the count must not move.
  EXPECT_NE(universe.FindAttribute("vendas.cliente.cidade.codigo", false), nullptr);
  EXPECT_EQ(Objects(), objects);
}

TEST_F(MaterializePathTest, UnknownStepIsNoRelation) {
  // The message names the owner and the whole rest of the path, "x.nome", because the first part
  // of it is not a known step.
  EXPECT_EQ(ErrorOf([&] { universe.MaterializePath("vendas.x.nome", false); }),
            Ansi("Não existe relação entre vendas e x.nome"));
  // An object with no relation to the owner: the next step finds no owner.
  EXPECT_EQ(ErrorOf([&] { universe.FindAttribute("vendas.cidade.nome", false); }),
            "MDO Alias vendas.cidade not found");
  // Attributes and the whole object need nothing made.
  EXPECT_EQ(ErrorOf([&] { universe.GetObject("vendas", true); }), "");
  EXPECT_NE(universe.FindAttribute("vendas.valor", false), nullptr);
  // The failed paths have left nothing behind: the universe still holds the three objects of the
  // fixture.
  EXPECT_EQ(Objects(), 3);
}

// A relation only one of the two objects lists (the other came into the universe after
// it) is found from either side, whichever has fewer relations.
TEST_F(RelationSearchTest, RelationListedOnOneSideIsFoundFromEither) {
  Object("vendas", kMDOFact, {"id", "cliente_id", "loja_id", "produto_id"});
  Object("loja", kMDODimension, {"codigo"});
  Object("produto", kMDODimension, {"codigo"});
  Relate(universe, "vendas$vendas.loja_id", "loja$loja.codigo");
  Relate(universe, "vendas$vendas.produto_id", "produto$produto.codigo");
  // The relation is registered before cliente is added in the next line, and this order is the
  // point of the test: vendas lists the relation and cliente does not. The assertion on the count
  // guards that setup.
  Relate(universe, "vendas$vendas.cliente_id", "cliente$cliente.codigo");
  Object("cliente", kMDODimension, {"codigo"});
  ASSERT_EQ(universe.GetObjects().GetByAlias("cliente").GetRelations().Count(), 0);
  const std::vector<std::string> join{"vendas$vendas.cliente_id=cliente$cliente.codigo"};
  // cliente has no relations and vendas has three, so looking through the shorter list alone would
  // find nothing. The option keeps chains and outriggers out, so the answer has to come from the
  // direct relations.
  EXPECT_EQ(Find("cliente", "vendas", kSearchNoOutriggers), join);
  EXPECT_EQ(Find("vendas", "cliente", kSearchNoOutriggers), join);
  TMDRelationSearch search(universe);
  TMDORelationsList out(&universe, false, nullptr);
  TMDO& cliente = universe.GetObjects().GetByAlias("cliente");
  TMDO& vendas = universe.GetObjects().GetByAlias("vendas");
  EXPECT_TRUE(search.DirectRelations(cliente, vendas, out));
  EXPECT_EQ(Joins(out), join);
  EXPECT_TRUE(search.FindDirectRelations(cliente, vendas, out, true, kSearchNoOutriggers, nullptr));
  // Objects that share no relation still answer none, having looked at both lists.
  out.Clear();
  EXPECT_FALSE(search.DirectRelations(cliente, universe.GetObjects().GetByAlias("loja"), out));
}

// The join an outrigger declares in its object's file, to an object of the universe no
// universe relation joins it to: listed on both objects the first time a search asks.
TEST_F(RelationSearchTest, OutriggerDeclaredInTheFileJoinsItsTarget) {
  TMDO& vendas = Object("vendas", kMDOFact, {"id", "dia"});
  Object("calendario", kMDODimension, {"dia", "mes"});
  Object("loja", kMDODimension, {"codigo"});
  // The cardinality is set on the declaration, to be checked later on the relation made from it.
  Declare(vendas, "calendario$calendario", "vendas$vendas.dia", "calendario$calendario.dia")
      .Cardinality = "N-1";
  const std::vector<std::string> join{"vendas$vendas.dia=calendario$calendario.dia"};
  // This first search enters the declared join in the universe and on both objects. The second,
  // from the other side, finds it there, which is why the count below is one and not two.
  EXPECT_EQ(Find("calendario", "vendas"), join);
  EXPECT_EQ(Find("vendas", "calendario"), join);
  ASSERT_EQ(universe.Relations().Count(), 1);
  EXPECT_EQ(universe.GetObjects().GetByAlias("calendario").GetRelations().Count(), 1);
  EXPECT_EQ(universe.Relations().GetItem(0).Cardinality, "N-1");
  // It leads to its own target only.
  EXPECT_EQ(Find("vendas", "loja"), std::vector<std::string>{});
}

// The target exists but has no attribute "nada", so the join can't be resolved. The search answers
// nothing, raises no error and leaves the universe's list empty.
TEST_F(RelationSearchTest, OutriggerNamingAnUnknownAttributeJoinsNothing) {
  TMDO& vendas = Object("vendas", kMDOFact, {"id", "dia"});
  Object("calendario", kMDODimension, {"dia"});
  Declare(vendas, "calendario$calendario", "vendas$vendas.dia", "calendario$calendario.nada");
  EXPECT_EQ(Find("vendas", "calendario"), std::vector<std::string>{});
  EXPECT_EQ(universe.Relations().Count(), 0);
}

// The sample shop: the orders reach the calendar only through the outrigger their file
// declares; asked from either side, the search answers that join.
TEST(SampleRelationSearch, OrdersAndCalendarAreJoinedFromEitherSide) {
  // The cache of parsed files outlives a single universe, so it is cleared before the test, to
  // read the sample afresh, and again after it, to leave nothing for other tests.
  CacheClear();
  {
    TMDUniverse universe;
    UseMetaStorage(universe,
                   TMDOMetaStorageDirect::CreateOn(std::string(QEL_SAMPLE_MDMETA) + "/"));
    universe.LoadFromFile("sample.mdu");
    // The right side is an attribute of the level "dates" and not of the calendar's main level; as
    // a direct join it is still found.
    const std::vector<std::string> join{"orders$orders.id=calendar$calendar.dates.order"};
    // Both directions run on the same universe, so the second one also checks that the declared
    // join is not added twice.
    for (const auto& [a, b] : {std::pair{"calendar", "orders"}, std::pair{"orders", "calendar"}}) {
      TMDORelationsList out(&universe, false, nullptr);
      universe.FindRelations(a, b, nullptr, 0, nullptr, out, b, a);
      EXPECT_EQ(Joins(out), join) << a << " to " << b;
    }
    TMDOList& objects = universe.GetObjects();
    // A pair beside the calendar, to show that customers and orders count as related as well.
    EXPECT_TRUE(
        universe.HasRelationBetween(objects.GetByAlias("customers"), objects.GetByAlias("orders")));
  }
  CacheClear();
}

}  // namespace
}  // namespace qel
