#include "foundation/hash_trie.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qel {
namespace {

// A trie whose hashes the test chooses, to place keys in chosen slots: byte n of the
// hash picks the slot at level n.
class PlacedTrie : public THashTrie<std::string, int> {
 public:
  void Place(const std::string& key, uint32_t hash) { hashes_[key] = hash; }

 protected:
  uint32_t HashOf(const std::string& key) const override {
    auto it = hashes_.find(key);
    return it == hashes_.end() ? 0xFFFFFFFFu : it->second;
  }
  bool CompareKeys(const std::string& a, const std::string& b) const override { return a == b; }

 private:
  std::map<std::string, uint32_t> hashes_;
};

std::string Name(const char* prefix, int i) {
  std::string name = prefix;
  name += std::to_string(i);
  return name;
}

std::vector<std::string> Keys(PlacedTrie& trie) {
  std::vector<std::string> keys;
  trie.Traverse([&](const std::string& key, int&, bool&) { keys.push_back(key); });
  return keys;
}

TEST(HashTrie, AddsFindsReplacesAndDeletes) {
  PlacedTrie trie;
  EXPECT_EQ(trie.NodeCount(), 0u);
  int value = 0;
  EXPECT_FALSE(trie.Find("a", value));
  trie.Delete("a");
  trie.Place("a", 0x01);
  trie.Place("b", 0x01);
  trie.Add("a", 1);
  trie.Add("b", 2);
  EXPECT_EQ(trie.Count(), 2u);
  EXPECT_EQ(trie.NodeCount(), 1u);
  ASSERT_TRUE(trie.Find("a", value));
  EXPECT_EQ(value, 1);
  trie.Add("a", 10);
  EXPECT_EQ(trie.Count(), 2u);
  EXPECT_EQ(*trie.FindValue("a"), 10);
  EXPECT_TRUE(trie.Replace("b", 20));
  EXPECT_EQ(*trie.FindValue("b"), 20);
  EXPECT_FALSE(trie.Replace("c", 30));
  EXPECT_EQ(trie.FindValue("c"), nullptr);
  trie.Delete("a");
  EXPECT_EQ(trie.Count(), 1u);
  EXPECT_EQ(trie.FindValue("a"), nullptr);
  EXPECT_EQ(*trie.FindValue("b"), 20);
  trie.Delete("a");
  EXPECT_EQ(trie.Count(), 1u);
}

// Keys 0..n-1 all in root slot 0x07, told apart by the second hash byte.
void FillSlot(PlacedTrie& trie, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string key = Name("k", i);
    trie.Place(key, 0x07u | (uint32_t(i) << 8));
    trie.Add(key, i);
  }
}

TEST(HashTrie, NinthKeyOfASlotMakesAChildNode) {
  PlacedTrie trie;
  FillSlot(trie, 8);
  EXPECT_EQ(trie.NodeCount(), 1u);
  FillSlot(trie, 9);
  EXPECT_EQ(trie.NodeCount(), 2u);
  EXPECT_EQ(trie.Count(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(*trie.FindValue(Name("k", i)), i);
}

TEST(HashTrie, DeletingTheLastKeyUnderAChildFreesIt) {
  PlacedTrie trie;
  FillSlot(trie, 9);
  trie.Place("other", 0x08);
  trie.Add("other", 100);
  for (int i = 0; i < 9; ++i) trie.Delete(Name("k", i));
  EXPECT_EQ(trie.NodeCount(), 1u);
  EXPECT_EQ(*trie.FindValue("other"), 100);
  // The emptied slot takes a chain again.
  FillSlot(trie, 3);
  EXPECT_EQ(trie.NodeCount(), 1u);
  EXPECT_EQ(trie.Count(), 4u);
}

// Keys whose 32-bit hashes are equal cannot be split apart: they go down to the last
// level and stay chained there, however many there are.
TEST(HashTrie, KeysWithEqualHashesStayFindable) {
  PlacedTrie trie;
  constexpr int kKeys = 200;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = Name("same", i);
    trie.Place(key, 0xA1B2C3D4u);
    trie.Add(key, i);
  }
  EXPECT_EQ(trie.Count(), size_t(kKeys));
  EXPECT_EQ(trie.NodeCount(), 4u);
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(*trie.FindValue(Name("same", i)), i);
  EXPECT_EQ(Keys(trie).size(), size_t(kKeys));
  for (int i = 0; i < kKeys; ++i) trie.Delete(Name("same", i));
  EXPECT_EQ(trie.Count(), 0u);
  EXPECT_EQ(trie.NodeCount(), 1u);
}

// Slots in index order, a child node completely before the next slot, chains newest
// first.
TEST(HashTrie, TraversesDepthFirstInSlotOrder) {
  PlacedTrie trie;
  trie.Place("slot2", 0x02);
  trie.Place("slot1-old", 0x01);
  trie.Place("slot1-new", 0x01);
  trie.Add("slot2", 0);
  trie.Add("slot1-old", 0);
  trie.Add("slot1-new", 0);
  for (int i = 8; i >= 0; --i) {  // slot 0, second bytes 8 down to 0
    const std::string key = Name("child", i);
    trie.Place(key, uint32_t(i) << 8);
    trie.Add(key, 0);
  }
  EXPECT_EQ(Keys(trie), (std::vector<std::string>{"child0", "child1", "child2", "child3", "child4",
                                                  "child5", "child6", "child7", "child8",
                                                  "slot1-new", "slot1-old", "slot2"}));
  std::vector<std::string> first;
  trie.Traverse([&](const std::string& key, int&, bool& done) {
    first.push_back(key);
    done = first.size() == 10;
  });
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(first.back(), "slot1-new");
}

TEST(HashTrie, TraverseCanChangeValues) {
  PlacedTrie trie;
  FillSlot(trie, 12);
  trie.Traverse([](const std::string&, int& value, bool&) { value *= 2; });
  for (int i = 0; i < 12; ++i) EXPECT_EQ(*trie.FindValue(Name("k", i)), 2 * i);
}

TEST(HashTrie, ClearEmptiesTheTrie) {
  PlacedTrie trie;
  FillSlot(trie, 20);
  trie.Clear();
  EXPECT_EQ(trie.Count(), 0u);
  EXPECT_EQ(trie.NodeCount(), 0u);
  EXPECT_EQ(trie.FindValue("k1"), nullptr);
  EXPECT_TRUE(Keys(trie).empty());
  FillSlot(trie, 2);
  EXPECT_EQ(trie.Count(), 2u);
}

// Owned values: a trie of unique_ptr frees what it holds when a key leaves or its value
// is replaced.
struct Tracked {
  explicit Tracked(int& alive) : alive_(alive) { ++alive_; }
  ~Tracked() { --alive_; }
  int& alive_;
};

class OwningTrie : public THashTrie<int, std::unique_ptr<Tracked>> {
 protected:
  uint32_t HashOf(const int& key) const override { return uint32_t(key) & 0x0F; }
  bool CompareKeys(const int& a, const int& b) const override { return a == b; }
};

TEST(HashTrie, OwnedValuesAreFreedWhenTheyLeave) {
  int alive = 0;
  {
    OwningTrie trie;
    for (int i = 0; i < 100; ++i) trie.Add(i, std::make_unique<Tracked>(alive));
    EXPECT_EQ(alive, 100);
    trie.Add(5, std::make_unique<Tracked>(alive));
    EXPECT_EQ(alive, 100);
    EXPECT_TRUE(trie.Replace(6, std::make_unique<Tracked>(alive)));
    EXPECT_EQ(alive, 100);
    trie.Delete(7);
    EXPECT_EQ(alive, 99);
    ASSERT_NE(trie.FindValue(8), nullptr);
    EXPECT_NE(trie.FindValue(8)->get(), nullptr);
    trie.Clear();
    EXPECT_EQ(alive, 0);
    for (int i = 0; i < 30; ++i) trie.Add(i, std::make_unique<Tracked>(alive));
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace qel
