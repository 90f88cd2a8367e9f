/*
 * Checks a growable list: its capacity steps, its answers to bad arguments, removal, resizing and
 * sorting. Errors are compared by message text, and the list must be unchanged after a refused
 * call.
 */
#include "foundation/light_list.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::winutils {
namespace {

TEST(LightList, GrowsInTheSystemsSteps) {
  struct Step {
    int32_t from;
    int32_t to;
  };
  // The steps fit adding 4 up to capacity 8, 16 up to 64, and a quarter above that: 65 + 65 / 4
  // gives 81, and 100 + 25 gives 125.
  const Step steps[] = {{0, 4}, {4, 8}, {8, 12}, {9, 25}, {64, 80}, {65, 81}, {100, 125}};
  for (const Step& step : steps) {
    TList<int> list;
    list.SetCapacity(step.from);
    // Adds one item more than fits, so exactly the last Add makes the list grow.
    for (int i = 0; i <= step.from; ++i) list.Add(i);
    EXPECT_EQ(list.Capacity(), step.to) << "full at " << step.from;
    EXPECT_EQ(list.Count(), step.from + 1);
    EXPECT_EQ(list.Get(step.from), step.from);
  }
}

TEST(LightList, RemoveAnswersTheFormerIndexOrMinusOne) {
  TList<int> list;
  for (int v : {10, 20, 30}) list.Add(v);
  EXPECT_EQ(list.Remove(99), -1);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Remove(20), 1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Get(1), 30);
  EXPECT_EQ(list.IndexOf(10), 0);
  EXPECT_EQ(list.IndexOf(20), -1);
}

TEST(LightList, ReportsBadIndexesAndCapacities) {
  TList<int> list;
  list.Add(1);
  list.Add(2);
  const auto message = [](auto&& action) {
    try {
      action();
    } catch (const EListError& e) {
      return e.Message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { list.Get(2); }), "List index out of bounds");
  EXPECT_EQ(message([&] { list.Get(-1); }), "List index out of bounds");
  EXPECT_EQ(message([&] { list.Delete(5); }), "List index out of bounds");
  // Two items are stored, so a capacity of 1 would lose one.
  EXPECT_EQ(message([&] { list.SetCapacity(1); }), "List capacity exceed");
  EXPECT_EQ(message([&] { list.SetCapacity(0x8000000); }), "List capacity exceed");
  EXPECT_EQ(message([&] { list.SetCount(-1); }), "List capacity exceed");
  EXPECT_EQ(list.Count(), 2);
}

TEST(LightList, SetCountZeroesNewSlots) {
  TList<std::string> list;
  list.Add("a");
  list.Add("b");
  list.SetCount(1);
  // Slot 1 held "b" before the list shrank; growing again must not bring it back.
  list.SetCount(3);
  EXPECT_EQ(list.Get(0), "a");
  EXPECT_EQ(list.Get(1), "");
  EXPECT_EQ(list.Get(2), "");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
}

TEST(LightList, SortsWithACompareFunction) {
  TList<int> list;
  for (int v : {5, 3, 9, 1, 7}) list.Add(v);
  // A positive result puts b first, which sorts downwards: 9, 7, 5, 3, 1.
  list.Sort([](int a, int b) { return b - a; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list.Get(i), 9 - 2 * i);
}

}  // namespace
}  // namespace qel::winutils
