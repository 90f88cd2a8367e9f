// Query members as the planner sees them: the kinds and flags derived from the
// aggregation, captions, the references of field texts, the pointers cleared when the
// objects they point at go, and the member lists of a query definition.
#include "multidim/query/query_member.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multidim/model/level.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_def.h"
#include "multidim/query/session.h"
#include "multidim/query/sql_name.h"

namespace qel {
namespace {

using model_test::ErrorOf;
using model_test::TTestUniverse;

// The position in the vector is the aggregation code, so code 5 must give kind 2 and code 7 kind
// 8. The vector holds sixteen kinds and is read without a bounds check: a new aggregation needs
// its kind added here at the same position.
TEST(QueryMember, AggregateKindOfEveryAggregation) {
  const std::vector<uint8_t> kinds = {0, 0, 1, 1, 0, 2, 3, 8, 4, 0, 0, 5, 7, 9, 6, 0};
  for (uint8_t code = 0; code < kAggregationCount; ++code) {
    EXPECT_EQ(AggregateKindOf(code), kinds[code]) << AggregationEntry(code).name;
  }
}

// The names are expected without the dollar sign and braces, in the order in which they stand in
// the text.
struct ReferenceCase {
  const char* label;
  std::string text;
  std::vector<std::string> names;
};

class FieldReferences : public testing::TestWithParam<ReferenceCase> {};

TEST_P(FieldReferences, AreCollectedInOrder) {
  EXPECT_EQ(CollectFieldReferences(GetParam().text), GetParam().names);
}

// A dollar sign opens a reference only when a brace follows, so $x is passed over and ${y} is
// still found. An empty pair of braces is kept as an empty name, and two references need nothing
// between them.
INSTANTIATE_TEST_SUITE_P(Texts, FieldReferences,
                         testing::Values(ReferenceCase{"None", "upper(nome)", {}},
                                         ReferenceCase{"AtTheStart",
                                                       "${codigo} || ' - ' || ${nome}",
                                                       {"codigo", "nome"}},
                                         ReferenceCase{"BackToBack", "${a}${b}", {"a", "b"}},
                                         ReferenceCase{"DollarWithoutBrace", "$x || ${y}", {"y"}},
                                         ReferenceCase{"Empty", "${}", {""}}),
                         [](const auto& info) { return std::string(info.param.label); });

// The first reference is complete and only the second lacks its brace. The whole call raises all
// the same, so a caller never gets a partial list.
TEST(QueryMember, UnterminatedReferenceRaises) {
  EXPECT_EQ(ErrorOf([] { CollectFieldReferences("${codigo} || ${nome"); }),
            "Unterminated ${Attribute} expression");
}

// A query definition over a universe with the fact "vendas" and the dimension
// "cliente", its session keeping names.
class QueryMemberTest : public testing::Test {
 protected:
  // Destruction runs backwards through the fields: the query leaves first, then the session, then
  // the universe both refer to. Reordering the fields would change which of them has to let go of
  // the others.
  QueryMemberTest() : session(&universe, false) {
    TMDO& vendas = universe.AddObject("", "vendas", "vendas");
    vendas.SetKind(kMDOFact);
    vendas.GetAttributes().AddAttribute("", "valor", true);
    query.SetUniverse(&universe);
    query.SetSession(&session);
  }

  TTestUniverse universe;
  TMDSession session;
  TMDQueryDef query;
};

// GetMember counts over both kinds in the order of adding, while Index counts within a member's
// own list. The second dimension is therefore at position 2 overall but has Index 1.
TEST_F(QueryMemberTest, MembersListedInTheOrderAdded) {
  TMDDimQueryMember& first = query.AddDim();
  TMDFactQueryMember& fact = query.AddFact();
  TMDDimQueryMember& second = query.AddDim();
  ASSERT_EQ(query.GetMemberCount(), 3);
  EXPECT_EQ(&query.GetMember(0), &first);
  EXPECT_EQ(&query.GetMember(1), &fact);
  EXPECT_EQ(&query.GetMember(2), &second);
  EXPECT_EQ(first.Index, 0);
  EXPECT_EQ(second.Index, 1);
  EXPECT_EQ(fact.IsFact(), 1);
  EXPECT_EQ(first.IsFact(), 0);
}

// Name is filled by hand, as the search by SQL name needs it. Both searches ignore case:
// cliente_nome finds CLIENTE_NOME, and Cliente.Nome finds cliente.nome.
TEST_F(QueryMemberTest, RemovedMemberLeavesAllLists) {
  TMDDimQueryMember& dim = query.AddDim();
  dim.Expression = "cliente.nome";
  dim.Name = TranslateToSqlName(session, dim.Expression);
  query.AddFact().Expression = "sum(vendas.valor)";
  EXPECT_EQ(query.FindMemberBySQLName("cliente_nome"), &dim);
  EXPECT_EQ(query.FindMemberByExpression("Cliente.Nome"), &dim);
  const int32_t changes = query.ChangeCount();
  // The reference dim must not be used after this, since removal ends the member's life. The
  // change count is only required to grow, not to grow by exactly one.
  query.Dims().Remove(&dim);
  EXPECT_GT(query.ChangeCount(), changes);
  EXPECT_EQ(query.GetMemberCount(), 1);
  EXPECT_EQ(query.FindMemberBySQLName("CLIENTE_NOME"), nullptr);
  EXPECT_EQ(query.GetMember(0).Expression, "sum(vendas.valor)");
}

// Append lists members that the query's own list keeps, so a sub-member can go while the compound
// member still refers to it. The compound member must then drop the entry and keep the others in
// place.
TEST_F(QueryMemberTest, SubMemberThatGoesLeavesTheCompoundMember) {
  TMDDimQueryMember& compound = query.AddDim();
  TMDDimQueryMember& nome = query.AddDim();
  TMDDimQueryMember& sobrenome = query.AddDim();
  compound.SubMembers.Append(nome);
  compound.SubMembers.Append(sobrenome);
  query.Dims().Remove(&nome);
  ASSERT_EQ(compound.SubMembers.Count(), 1);
  EXPECT_EQ(&compound.SubMembers.GetItem(0), &sobrenome);
  // Clearing takes back the notifier the list had placed on sobrenome without destroying the
  // member. The one left belongs to the query, and sobrenome is also the only member remaining
  // once the compound member is removed.
  compound.SubMembers.Clear();
  EXPECT_EQ(sobrenome.DestroyNotifierCount(), 1);  // the list of all members
  query.Dims().Remove(&compound);
  EXPECT_EQ(query.GetMemberCount(), 1);
}

// A set caption wins over the alias, and the alias over the display name.
TEST_F(QueryMemberTest, CaptionComesFromCaptionAliasOrDisplayName) {
  TMDQueryMember& member = query.AddDim();
  member.DisplayName = "Nome";
  EXPECT_EQ(member.GetCaption(), "Nome");
  member.Alias = "cliente";
  EXPECT_EQ(member.GetCaption(), "cliente");
  // Equal to the alias but for case, so it is stored as empty and GetCaption goes on answering
  // with the alias.
  member.SetCaption("CLIENTE");
  EXPECT_EQ(member.Caption, "");
  member.SetCaption("Cliente do pedido");
  EXPECT_EQ(member.GetCaption(), "Cliente do pedido");
}

// The four pointers refer to objects with separate lives. Removing the temporary object clears the
// join pointer alone and leaves the binding to vendas, and removing the other member clears the
// link.
TEST_F(QueryMemberTest, PointersClearWhenTheirObjectsGo) {
  TMDQueryMember& member = query.AddFact();
  TMDQueryMember& other = query.AddDim();
  TMDO& temporary = universe.AddObject("", "q1", "q1");
  TMDO& vendas = universe.GetObjects().GetByAlias("vendas");
  // Taken before binding, so that the last check can show that Unbind gives back each notifier the
  // binding placed on vendas.
  const int32_t before = vendas.DestroyNotifierCount();
  member.SetBoundMDO(&vendas);
  member.SetBoundAttribute(&vendas.GetAttributes().GetByName("valor"));
  member.SetJoinMDO(&temporary);
  member.SetLinkedMember(&other);
  EXPECT_EQ(member.IsFact(), 1);
  universe.GetObjects().Remove(&temporary);
  EXPECT_EQ(member.JoinMDO(), nullptr);
  EXPECT_EQ(member.BoundMDO(), &vendas);
  query.Dims().Remove(&other);
  EXPECT_EQ(member.LinkedMember(), nullptr);
  // Set by hand so that the reset is visible: Unbind clears this flag together with the object and
  // the attribute.
  member.KeyFromRelation = 1;
  member.Unbind();
  EXPECT_EQ(member.BoundMDO(), nullptr);
  EXPECT_EQ(member.BoundAttribute(), nullptr);
  EXPECT_EQ(member.KeyFromRelation, 0);
  EXPECT_EQ(vendas.DestroyNotifierCount(), before);
}

// Both pointers refer to the same object, and each registers its own notifier, hence two more than
// before. The member must take both back when it goes, or the object would later notify a
// destroyed member.
TEST_F(QueryMemberTest, MemberThatGoesFirstTakesItsNotifiersBack) {
  TMDO& vendas = universe.GetObjects().GetByAlias("vendas");
  const int32_t before = vendas.DestroyNotifierCount();
  TMDQueryMember& member = query.AddDim();
  member.SetBoundMDO(&vendas);
  member.SetJoinMDO(&vendas);
  EXPECT_EQ(vendas.DestroyNotifierCount(), before + 2);
  query.Dims().Remove(&member);
  EXPECT_EQ(vendas.DestroyNotifierCount(), before);
}

// A member without levels is not at the top. GetLevels answers with AltLevels once that list has
// an entry, so adding ano there hides the _top still standing in Levels, and the answer turns back
// to false.
TEST_F(QueryMemberTest, TopLevelIsOneLevelNamedTop) {
  TMDQueryMember& member = query.AddFact();
  EXPECT_FALSE(member.IsTopLevel());
  member.Levels.Add().LevelName = "_top";
  EXPECT_TRUE(member.IsTopLevel());
  member.AltLevels.Add().LevelName = "ano";
  EXPECT_EQ(&member.GetLevels(), &member.AltLevels);
  EXPECT_FALSE(member.IsTopLevel());
}

// The planner's questions over a member's flags.
struct FlagCase {
  const char* label;
  // The test derives AggregateKind from this code with AggregateKindOf, so a case cannot give the
  // two values that disagree.
  uint8_t aggregation;
  uint8_t running_kind;
  uint8_t for_condition;
  uint8_t internal;
  uint8_t outside_run;
  uint8_t is_constant;
  uint8_t is_compound;
  // From here on the fields are the expected answers; those above are written to the member.
  bool aggregated;
  bool grouping;
  bool output;
  uint8_t output_kind;
};

class MemberFlags : public QueryMemberTest, public testing::WithParamInterface<FlagCase> {};

// A fact member is used for each case, even for plain attributes, so the differences come from the
// flags and not from the member's class.
TEST_P(MemberFlags, AnswerThePlannersQuestions) {
  const FlagCase& c = GetParam();
  TMDQueryMember& member = query.AddFact();
  member.Aggregation = c.aggregation;
  member.AggregateKind = AggregateKindOf(c.aggregation);
  member.RunningKind = c.running_kind;
  member.ForCondition = c.for_condition;
  member.Internal = c.internal;
  member.OutsideRun = c.outside_run;
  member.IsConstant = c.is_constant;
  member.IsCompound = c.is_compound;
  EXPECT_EQ(member.IsAggregated(), c.aggregated);
  EXPECT_EQ(member.IsGroupingMember(), c.grouping);
  EXPECT_EQ(member.IsOutputMember(), c.output);
  EXPECT_EQ(member.GetOutputKind(), c.output_kind);
}

// A condition helper with a sum neither groups nor is output, but a constant or running one does
// both. Internal members stay out of the grouping. Internal aggregates such as max and list are
// still output, while an internal attribute is output only when OutsideRun is set. IsCompound
// leaves the three yes-or-no answers for an expression unchanged and turns its output kind from 0
// into 6.
INSTANTIATE_TEST_SUITE_P(
    Members, MemberFlags,
    testing::Values(
        FlagCase{"PlainAttribute", kAggNone, 0, 0, 0, 0, 0, 0, false, true, true, 0},
        FlagCase{"Sum", kAggSum, 0, 0, 0, 0, 0, 0, true, true, true, 1},
        FlagCase{"Average", kAggAvg, 0, 0, 0, 0, 0, 0, true, true, true, 8},
        FlagCase{"Expression", kAggExpression, 0, 0, 0, 0, 0, 0, false, false, false, 0},
        FlagCase{"CompoundExpression", kAggExpression, 0, 0, 0, 0, 0, 1, false, false, false, 6},
        FlagCase{"ConditionHelper", kAggSum, 0, 1, 0, 0, 0, 0, true, false, false, 1},
        FlagCase{"ConditionHelperConstant", kAggNone, 0, 1, 0, 0, 1, 0, false, true, true, 0},
        FlagCase{"RunningForCondition", kAggRank, 1, 1, 0, 0, 0, 0, true, true, true, 4},
        FlagCase{"InternalMax", kAggMax, 0, 0, 1, 0, 0, 0, true, false, true, 2},
        FlagCase{"InternalAttribute", kAggNone, 0, 0, 1, 0, 0, 0, false, false, false, 0},
        FlagCase{"InternalOutsideRun", kAggNone, 0, 0, 1, 1, 0, 0, false, false, true, 0},
        FlagCase{"InternalList", kAggList, 0, 0, 1, 0, 0, 0, true, false, true, 9}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(QueryMemberTest, ForcedPlainOutputAndNestedRunningMembers) {
  TMDQueryMember& member = query.AddFact();
  member.Aggregation = kAggSum;
  member.AggregateKind = AggregateKindOf(kAggSum);
  // Overrides the aggregation: the sum would otherwise give kind 1, as in the Sum case above.
  query.ForcePlainOutput = 1;
  EXPECT_EQ(member.GetOutputKind(), 0);
  query.ForcePlainOutput = 0;
  // The inner member is built with its list and its parent, then moved into that list, which owns
  // it from there on. This differs from Append, which lists a member kept elsewhere.
  auto inner = std::make_unique<TMDFactQueryMember>(&member.SubMembers, &member);
  inner->Aggregation = kAggRank;
  inner->AggregateKind = AggregateKindOf(kAggRank);
  member.SubMembers.Add(std::move(inner));
  member.HasNestedAggregates = 1;
  member.RunningKind = 4;
  // The outer member is still a sum, whose own kind is 1, so the 4 shows that its own kind no
  // longer decides.
  EXPECT_EQ(member.GetOutputKind(), 4);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The dimension "cliente" with the levels estado and cidade below it.
class MemberLevelsTest : public QueryMemberTest {
 protected:
  // The paths carry the hierarchy: estado.cidade begins with estado, which places cidade below it.
  // The first argument of AddAttribute puts uf on the upper level and nome on the lower one.
  MemberLevelsTest() {
    TMDO& cliente = universe.AddObject("", "cliente", "cliente");
    TMDOLevel& estado = cliente.GetLevels().AddLevel();
    estado.Name = "estado";
    estado.Path = "estado";
    TMDOLevel& cidade = cliente.GetLevels().AddLevel();
    cidade.Name = "cidade";
    cidade.Path = "estado.cidade";
    cliente.GetAttributes().AddAttribute("estado", "uf", true);
    cliente.GetAttributes().AddAttribute("cidade", "nome", true);
  }

  // Fills in the alias and the attribute name by hand and binds nothing. Each call adds one more
  // dimension to the query.
  TMDQueryMember& MemberOf(const std::string& attribute) {
    TMDQueryMember& member = query.AddDim();
    member.MDOAlias = "cliente";
    member.AttributeName = attribute;
    return member;
  }

  // The name includes the level, as in estado.uf.
  TMDOAttribute& Attribute(const std::string& name) {
    return universe.GetObjects().GetByAlias("cliente").GetAttributes().GetByName(name);
  }
};

// The member's level must be the attribute's own or lie above it. With paths estado and
// estado.cidade, uf is an ancestor of nome but not the reverse, and a level counts as its own
// ancestor. A member without an object answers false instead of raising.
TEST_F(MemberLevelsTest, AncestorLevelByLevelPath) {
  EXPECT_TRUE(MemberOf("estado.uf").IsAncestorLevel(Attribute("cidade.nome")));
  EXPECT_TRUE(MemberOf("estado.uf").IsAncestorLevel(Attribute("estado.uf")));
  EXPECT_FALSE(MemberOf("cidade.nome").IsAncestorLevel(Attribute("estado.uf")));
  EXPECT_FALSE(query.AddDim().IsAncestorLevel(Attribute("estado.uf")));
}

// None of the first three entries counts for estado.uf: _top names no object, the second has a
// marker although its name matches exactly, and the third has Sign 1. The fourth names the object
// without an attribute and so covers estado.uf. An object unknown to the universe, such as
// produto, gives false and no error.
TEST_F(MemberLevelsTest, LevelsReferToObjectThroughUnmarkedIncludeEntries) {
  TMDQueryMember& member = query.AddFact();
  auto add = [&](const std::string& name, const std::string& marker, uint8_t sign) {
    TMDMeasureLevel& level = member.Levels.Add();
    level.LevelName = name;
    level.Marker = marker;
    level.Sign = sign;
  };
  add("_top", "", 0);
  add("cliente.estado.uf", "<", 0);
  add("cliente.cidade.nome", "", 1);
  EXPECT_FALSE(member.LevelsReferToObject("cliente.estado.uf", nullptr));
  add("cliente", "", 0);
  EXPECT_TRUE(member.LevelsReferToObject("cliente.estado.uf", nullptr));
  EXPECT_FALSE(member.LevelsReferToObject("vendas.valor", nullptr));
  EXPECT_FALSE(member.LevelsReferToObject("produto.nome", nullptr));
}

// A processor whose named list "regiao" stands for the state of the customer.
class NamedListQuery : public TMDQueryDef {
 public:
  // Other entries come back as they are, so only regiao is replaced. The comparison is exact, case
  // included.
  std::vector<std::string> ExpandLevelNames(const std::string& entry) override {
    if (entry == "regiao") return {"_top", "cliente.estado.uf"};
    return {entry};
  }
};

// Without a processor regiao stays a plain name that matches no object. The processor turns it
// into _top and cliente.estado.uf, and the answer for cliente.cidade.nome becomes true although
// the list names an attribute of the level above. The member belongs to the fixture's query, so
// the expansion used is that of the processor passed in.
TEST_F(MemberLevelsTest, LevelsReferToObjectThroughTheProcessorsExpansion) {
  TMDQueryMember& member = query.AddFact();
  member.Levels.Add().LevelName = "regiao";
  EXPECT_FALSE(member.LevelsReferToObject("cliente.cidade.nome", nullptr));
  NamedListQuery processor;
  processor.SetUniverse(&universe);
  EXPECT_TRUE(member.LevelsReferToObject("cliente.cidade.nome", &processor));
}

}  // namespace
}  // namespace qel
