// Join planning between the tables of one object built in code.
#include "multidim/model/join_planning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/model/model_fixture.h"

namespace qel {
namespace {

using model_test::TTestUniverse;

// Every test declares joins on one object and then asks either for the path between two tables or
// for the full plan for a set of tables. The results are compared in order, because the order of
// the joins is part of what is tested.
class JoinPlanningTest : public testing::Test {
 protected:
  JoinPlanningTest() : mdo(universe.AddObject("", "vendas", "vendas")) {}

  // Joins left.id to right.<left>_id, so Join("a", "b") relates a.id to b.a_id. The reference
  // returned lets a test compare relations by address.
  TRelation& Join(const std::string& left, const std::string& right, uint8_t forced = 0,
                  const std::string& transform = "", int32_t group = 0) {
    TRelation& relation = mdo.GetTableRelations().AddTableRelation();
    relation.GetLeft().TableName = left;
    relation.GetLeft().FieldName = "id";
    relation.GetRight().TableName = right;
    relation.GetRight().FieldName = left + "_id";
    relation.Forced = forced;
    relation.Transform = transform;
    relation.GroupId = group;
    return relation;
  }

  // The tables of each planned join, "left-right".
  std::vector<std::string> Plan(std::vector<std::string> needed, const std::vector<std::string>& transforms = {},
                                const std::vector<std::string>* base = nullptr) {
    TMDORelationsList out(&universe, false, &mdo);
    // PlanJoins takes tables out of the set it is given, so Plan works on its own copy.
    PlanJoins(mdo, needed, out, transforms, base);
    std::vector<std::string> joins;
    for (int32_t i = 0; i < out.Count(); ++i) {
      TMDORelation& relation = out.GetItem(i);
      EXPECT_EQ(relation.Derived, 1);
      joins.push_back(relation.GetLeft().TableName + "-" + relation.GetRight().TableName);
    }
    return joins;
  }

  // Has to be declared before mdo: members are initialized in this order, and the object is
  // created in the universe.
  TTestUniverse universe;
  TMDO& mdo;
};

TEST_F(JoinPlanningTest, ChainAddsTheDeeperJoinFirst) {
  TRelation& ab = Join("a", "b");
  TRelation& bc = Join("b", "c");
  std::vector<TRelation*> found;
  // Table names match without case, and the join nearest the target is added first.
  EXPECT_TRUE(FindTablePath(mdo, "A", "c", {}, found));
  EXPECT_EQ(found, (std::vector<TRelation*>{&bc, &ab}));
  found.clear();
  EXPECT_FALSE(FindTablePath(mdo, "a", "z", {}, found));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(Plan({"a", "c"}), (std::vector<std::string>{"b-c", "a-b"}));
}

// The joins from "a" lead back to it, and "e" is reached only from "d", so the search must end
// with no path instead of going round.
TEST_F(JoinPlanningTest, CyclesEndTheSearch) {
  Join("a", "b");
  Join("b", "c");
  Join("c", "a");
  Join("d", "e");
  std::vector<TRelation*> found;
  EXPECT_FALSE(FindTablePath(mdo, "a", "e", {}, found));
}

// A join without a transform is usable in any case, one with "t1" only when that is asked for, and
// "none" only when no transform is.
TEST_F(JoinPlanningTest, TransformsDecideWhichJoinsAreUsable) {
  Join("a", "b", 0, "t1");
  Join("a", "c", 0, "none");
  EXPECT_EQ(Plan({"a", "b"}, {"t1"}), (std::vector<std::string>{"a-b"}));
  EXPECT_TRUE(Plan({"a", "b"}, {}).empty());
  EXPECT_EQ(Plan({"a", "c"}, {}), (std::vector<std::string>{"a-c"}));
  EXPECT_TRUE(Plan({"a", "c"}, {"t1"}).empty());
  EXPECT_TRUE(TransformAllowed("", {"x"}));
  EXPECT_TRUE(TransformAllowed("NONE", {}));
}

// A join with Forced 1 is planned though nobody needs its tables, after those found for the needed
// ones. One with Forced 2 waits until both its tables are present, the second either needed or a
// base table.
TEST_F(JoinPlanningTest, ForcedAlwaysAndConnectJoins) {
  Join("x", "y", 1);
  Join("a", "b", 2);
  EXPECT_EQ(Plan({"a"}), (std::vector<std::string>{"x-y"}));
  EXPECT_EQ(Plan({"a", "b"}), (std::vector<std::string>{"a-b", "x-y"}));
  const std::vector<std::string> base{"b"};
  EXPECT_EQ(Plan({"a"}, {}, &base), (std::vector<std::string>{"a-b", "x-y"}));
}

// "b2" comes in only through group 7, which it shares with the needed "b". Group 0 binds nothing,
// so a-c stays out.
TEST_F(JoinPlanningTest, GroupMembersComeTogether) {
  Join("a", "b", 0, "", 7);
  Join("a", "b2", 0, "", 7);
  Join("a", "c");
  EXPECT_EQ(Plan({"a", "b"}), (std::vector<std::string>{"a-b", "a-b2"}));
}

TEST_F(JoinPlanningTest, BaseTablesLeaveTheNeededSet) {
  Join("a", "b");
  std::vector<std::string> needed{"a", "B"};
  const std::vector<std::string> base{"b"};
  TMDORelationsList out(&universe, false, &mdo);
  PlanJoins(mdo, needed, out, {}, &base);
  // "B" is dropped as it matches the base table "b", yet the join to it is still planned.
  EXPECT_EQ(needed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(out.Count(), 1);
}

TEST_F(JoinPlanningTest, TooLongChainRaises) {
  // The chain must be longer than the depth the search allows; it gives up at t101, which is the
  // table the message names.
  for (int i = 0; i < 105; ++i) Join("t" + std::to_string(i), "t" + std::to_string(i + 1));
  std::vector<TRelation*> found;
  EXPECT_EQ(model_test::ErrorOf([&] { FindTablePath(mdo, "t0", "t105", {}, found); }),
            Ansi("Recursão entre tabelas detectada procurando por relações entre ") + "t101 e t105 em MDOCore");
}

}  // namespace
}  // namespace qel
