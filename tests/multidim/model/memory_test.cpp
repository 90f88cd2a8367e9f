// A universe of 200 objects with 50 attributes each: objects load only when used, and
// every way of taking the model apart (object by object in any order, targets before or
// after their owners, the universe at once) frees everything without touching freed
// memory. The sanitizers of the test build do the checking.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "multidim/model/condition.h"
#include "multidim/model/model_fixture.h"

namespace qel {
namespace {

using model_test::Column;
using model_test::TTestLoader;
using model_test::TTestUniverse;

constexpr int kObjects = 200;
constexpr int kAttributes = 50;

std::string ObjectName(int i) { return "obj" + std::to_string(i); }

// Each object: one table, 50 attributes on its main level, and an outrigger to the next
// object joined on attribute a0.
void FillObject(TMDO& mdo, int i) {
  mdo.SetKind(i % 2 == 0 ? kMDOFact : kMDODimension);
  mdo.GetTables().AddTable().SetName("t" + std::to_string(i));
  TMDOLevel& level = mdo.GetLevels().AddLevel();
  level.Name = "l";
  level.KeyAttribute = "l.a0";
  level.SetMain(true);
  for (int a = 0; a < kAttributes; ++a) {
    TMDOAttribute& attribute = mdo.GetAttributes().AddAttribute("l", "a" + std::to_string(a), true);
    attribute.SetFieldName("c" + std::to_string(a));
    attribute.TableName = "t" + std::to_string(i);
  }
  const std::string next = ObjectName((i + 1) % kObjects);
  TOutrigger& outrigger = mdo.GetOutriggers().AddOutrigger();
  outrigger.SetText("o$" + next);
  TMDORelation& relation = outrigger.Relations().AddRelation();
  relation.Left().SideText = "l.a0";
  relation.Right().SideText = "o$" + next + ".l.a1";
  mdo.Conditions().AddCondition().SetAttribute(mdo.Alias() + ".l.a0");
}

enum class TOrder { kUniverseAtOnce, kForward, kReverse, kShuffled, kTargetsFirst };

struct TOrderCase {
  const char* label;
  TOrder order;
};

void PrintTo(const TOrderCase& c, std::ostream* os) { *os << c.label; }

class ModelMemoryTest : public testing::TestWithParam<TOrderCase> {
 protected:
  ModelMemoryTest() : universe(std::make_unique<TTestUniverse>()), loader(std::make_shared<TTestLoader>()) {
    universe->SetLoader(loader);
    TFieldsList columns;
    for (int a = 0; a < kAttributes; ++a) columns.push_back(Column("c" + std::to_string(a), 3));
    for (int i = 0; i < kObjects; ++i) {
      universe->tables["t" + std::to_string(i)] = columns;
      loader->objects[ObjectName(i) + ".mdo"] = [i](TMDO& mdo) { FillObject(mdo, i); };
      universe->AddObject(ObjectName(i) + ".mdo", "", "");
    }
  }

  std::unique_ptr<TTestUniverse> universe;
  std::shared_ptr<TTestLoader> loader;
};

TEST_P(ModelMemoryTest, LoadsLazilyAndFreesInAnyOrder) {
  TMDOList& objects = universe->GetObjects();
  ASSERT_EQ(objects.Count(), kObjects);
  EXPECT_TRUE(loader->loads.empty());
  for (const auto& mdo : objects) EXPECT_FALSE(mdo->IsLoaded());

  // Every fourth object is used: it and the objects its outrigger reaches load, no other.
  std::vector<TMDO*> targets;
  for (int i = 0; i < kObjects; i += 4) {
    TMDO& mdo = objects.GetByAlias(ObjectName(i));
    EXPECT_EQ(mdo.GetAttributes().Find("a49")->GetDataType(), 3);
    targets.push_back(&mdo.GetOutriggers().GetItem(0).GetTarget());
    targets.back()->GetAttributes();
  }
  EXPECT_EQ(objects.Count(), kObjects + kObjects / 4);
  const size_t loads = loader->loads.size();
  EXPECT_EQ(loads, static_cast<size_t>(kObjects / 2));  // each used object and one derived copy
  EXPECT_FALSE(objects.GetByAlias(ObjectName(1)).IsLoaded());
  EXPECT_EQ(universe->column_questions, kObjects / 4);
  EXPECT_EQ(universe->Relations().Count(), kObjects / 4);

  // Conditions that watch objects, and the objects' own notifiers, must all let go.
  TMDConditionList watching;
  for (TMDO* target : targets) watching.AddCondition().SetSource(target);

  std::vector<TMDO*> order;
  for (const auto& mdo : objects) order.push_back(mdo.get());
  switch (GetParam().order) {
    case TOrder::kUniverseAtOnce:
      order.clear();
      break;
    case TOrder::kForward:
      break;
    case TOrder::kReverse:
      std::reverse(order.begin(), order.end());
      break;
    case TOrder::kShuffled:
      std::shuffle(order.begin(), order.end(), std::mt19937(68));
      break;
    case TOrder::kTargetsFirst:
      order = targets;
      break;
  }
  for (TMDO* mdo : order) ASSERT_TRUE(objects.Remove(mdo));
  if (GetParam().order == TOrder::kTargetsFirst) {
    for (int i = 0; i < kObjects; i += 4) {
      EXPECT_EQ(objects.GetByAlias(ObjectName(i)).GetOutriggers().GetItem(0).PeekTarget(), nullptr);
    }
  }
  universe.reset();
  for (int32_t i = 0; i < watching.Count(); ++i) EXPECT_EQ(watching.GetItem(i).Source(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Model, ModelMemoryTest,
                         testing::Values(TOrderCase{"UniverseAtOnce", TOrder::kUniverseAtOnce},
                                         TOrderCase{"Forward", TOrder::kForward},
                                         TOrderCase{"Reverse", TOrder::kReverse},
                                         TOrderCase{"Shuffled", TOrder::kShuffled},
                                         TOrderCase{"TargetsFirst", TOrder::kTargetsFirst}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qel
