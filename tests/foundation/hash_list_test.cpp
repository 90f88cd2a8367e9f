/*
 * Checks the hash list, which maps string keys to untyped pointers, and the string map and key set
 * that go with it. A key's hash picks a bucket; the first item there is the bucket's root and
 * later ones chain behind it, and this structure decides the visiting order. Values leave by
 * Remove, by Clear, by a growing SetCapacity or with the list, and the ownership setting and
 * delete event act on them then. Case mode, duplicate policy and ownership are set on an empty
 * list before keys go in, except where a test changes the duplicate policy midway.
 */
#include "foundation/hash_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "foundation/hash_map.h"
#include "foundation/set_list.h"

namespace qel {
namespace {

// Makes a recognizable value out of a number. It points to nothing, so it may only go into lists
// that do not own their values.
void* Tag(intptr_t n) {
  return reinterpret_cast<void*>(n);
}

std::vector<std::string> VisitedKeys(THashList& list) {
  std::vector<std::string> keys;
  list.ForEach([&](THashList&, const std::string& key, bool&, void*) { keys.push_back(key); });
  return keys;
}

// Keys "k0", "k1", ... that fall in one bucket of the list, and one that falls elsewhere.
struct Collisions {
  std::vector<std::string> same;
  std::string other;
};

// The result fits only the bucket count and case mode the list has at the call; growing the list
// or changing its mode afterwards would scatter the keys. "k0" sets the target bucket, so it is
// the first of the colliding keys. The search gives up after 100000 keys and may then return fewer
// than wanted.
Collisions FindCollisions(const THashList& list, std::size_t wanted) {
  Collisions result;
  const int32_t target = list.BucketOf("k0");
  for (int i = 0; i < 100000 && (result.same.size() < wanted || result.other.empty()); ++i) {
    const std::string key = "k" + std::to_string(i);
    if (list.BucketOf(key) == target) {
      if (result.same.size() < wanted) result.same.push_back(key);
    } else if (result.other.empty()) {
      result.other = key;
    }
  }
  return result;
}

// Adds one to the test's counter when destroyed, so a test can tell how many objects have gone and
// when. The counter must outlive the object.
struct Counted {
  explicit Counted(int* destroyed) : destroyed(destroyed) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
};

TEST(HashList, BucketCountIsThePrimeAboveOnePointTwoTimesTheSize) {
  const struct {
    int32_t size;
    int32_t buckets;
  } cases[] = {{-5, 61}, {0, 61},    {10, 61},   {50, 61},
               {51, 61}, {100, 127}, {255, 307}, {1000, 1201}};
  // 100 gives 120 and the next prime 127; 255 gives 306 and then 307. 61 is the least a list gets:
  // 10 would give 12, yet the list has 61 buckets, and so do sizes of 0 and below.
  for (const auto& c : cases) {
    EXPECT_EQ(THashList(c.size).BucketCount(), c.buckets) << c.size;
  }
  // The bare calculation has no lower limit: 2 gives 2.4, rounded to 2, which is already prime.
  EXPECT_EQ(THashList::BucketCountFor(2), 2);
  EXPECT_EQ(THashList::BucketCountFor(20), 29);  // round(24) = 24, next prime 29
  EXPECT_EQ(THashList::BucketCountFor(25), 31);  // round(30) = 30
}

TEST(HashList, BucketFollowsTheHashOfEachMode) {
  // Worked out by hand: the case-insensitive hash of "a" is 0x10050 (65616 % 61 = 41);
  // "abc" hashes (case-sensitive) to 0xD2BE198A, negative as a signed number, whose
  // remainder by 61 is -23; "Key1" hashes without case to 0x9C9391A8, remainder -30.
  const struct {
    const char* key;
    bool case_insensitive;
    int32_t bucket;
  } cases[] = {
      {"A", false, 30},     {"a", false, 28},    {"A", true, 41},     {"a", true, 41},
      {"ab", false, 37},    {"AB", false, 42},   {"ab", true, 38},    {"AB", true, 38},
      {"abc", false, 23},   {"abc", true, 24},   {"Key1", false, 19}, {"Key1", true, 30},
      {"hello", false, 15}, {"hello", true, 18}, {"\xC9x", true, 30}, {"\xE9x", true, 45},
      {"", false, 0},       {"", true, 0},
  };
  for (const auto& c : cases) {
    THashList list(10);
    list.SetCaseInsensitive(c.case_insensitive);
    // The list has 61 buckets, and a negative remainder loses its sign: -23 becomes bucket 23 and
    // -30 bucket 30. The bytes C9 and E9 land in different buckets even without case, since only
    // ASCII letters fold.
    EXPECT_EQ(list.BucketOf(c.key), c.bucket) << c.key << " " << c.case_insensitive;
  }
}

TEST(HashList, CaseFlagDecidesWhetherKeysDifferingInCaseAreOne) {
  THashList sensitive(10);
  sensitive.Add("ab", Tag(1));
  sensitive.Add("AB", Tag(2));
  EXPECT_EQ(sensitive.Count(), 2);

  THashList insensitive(10);
  insensitive.SetCaseInsensitive(true);
  insensitive.Add("ab", Tag(1));
  EXPECT_THROW(insensitive.Add("AB", Tag(2)), Exception);
  void* value = nullptr;
  EXPECT_TRUE(insensitive.Find("aB", value));
  EXPECT_EQ(value, Tag(1));
  // Only ASCII letters fold: accented capitals stay other keys.
  insensitive.Add("\xC9", Tag(3));
  EXPECT_FALSE(insensitive.Contains("\xE9"));
  EXPECT_EQ(insensitive.Count(), 2);
}

TEST(HashList, KeysDifferingInTheLastCharacterAreApart) {
  for (const bool case_insensitive : {false, true}) {
    THashList list;
    list.SetCaseInsensitive(case_insensitive);
    list.Add("customer1", Tag(1));
    list.Add("customer2", Tag(2));
    void* value = nullptr;
    ASSERT_TRUE(list.Find("customer2", value));
    EXPECT_EQ(value, Tag(2));
    ASSERT_TRUE(list.Find("customer1", value));
    EXPECT_EQ(value, Tag(1));
    EXPECT_FALSE(list.Find("customer3", value));
    // A failed search clears the value, so the pointer from the search before cannot be taken for
    // a result.
    EXPECT_EQ(value, nullptr);
  }
}

TEST(HashList, DuplicatePolicies) {
  const struct {
    THashDuplicates policy;
    bool raises;
    void* held;
  } cases[] = {
      {THashDuplicates::kRaise, true, Tag(1)},
      {THashDuplicates::kKeep, false, Tag(1)},
      {THashDuplicates::kReplace, false, Tag(2)},
  };
  // Under each policy one item remains. The delete event stays silent even for kReplace, where the
  // old value drops out of the list, so an owner relying on the event does not hear of a replaced
  // value.
  for (const auto& c : cases) {
    THashList list;
    list.SetDuplicates(c.policy);
    int events = 0;
    list.SetOnDelete([&](THashList&, void*) { ++events; });
    list.Add("dup", Tag(1));
    if (c.raises) {
      try {
        list.Add("dup", Tag(2));
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Duplicated item: dup");
        EXPECT_EQ(e.ClassName(), "Exception");
      }
    } else {
      list.Add("dup", Tag(2));
    }
    void* value = nullptr;
    EXPECT_TRUE(list.Find("dup", value));
    EXPECT_EQ(value, c.held);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(events, 0);
  }
}

TEST(HashList, DuplicateMessageNamesTheKeyBeingAdded) {
  THashList list;
  list.SetCaseInsensitive(true);
  list.Add("Name", nullptr);
  try {
    list.Add("NAME", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // The message carries the new spelling, not the "Name" already in the list.
    EXPECT_STREQ(e.what(), "Duplicated item: NAME");
  }
}

TEST(HashList, VisitsBucketsInTheOrderTheyGotTheirFirstItem) {
  THashList list;
  const Collisions keys = FindCollisions(list, 3);
  ASSERT_EQ(keys.same.size(), 3u);
  ASSERT_FALSE(keys.other.empty());
  list.Add(keys.same[0], Tag(1));
  list.Add(keys.other, Tag(2));
  list.Add(keys.same[1], Tag(3));
  list.Add(keys.same[2], Tag(4));
  // The three colliding keys come out together although the other key was added between them:
  // buckets follow the order of their first item, and a chain is walked whole before the next
  // bucket.
  EXPECT_EQ(VisitedKeys(list),
            (std::vector<std::string>{keys.same[0], keys.same[1], keys.same[2], keys.other}));

  // Removing the root moves the chain up; the bucket keeps its place.
  EXPECT_TRUE(list.Remove(keys.same[0]));
  EXPECT_EQ(VisitedKeys(list), (std::vector<std::string>{keys.same[1], keys.same[2], keys.other}));
  void* value = nullptr;
  EXPECT_TRUE(list.Find(keys.same[2], value));
  EXPECT_EQ(value, Tag(4));

  // A bucket emptied and used again goes to the end.
  EXPECT_TRUE(list.Remove(keys.same[1]));
  EXPECT_TRUE(list.Remove(keys.same[2]));
  list.Add(keys.same[0], Tag(5));
  // Emptying the bucket lost it its place, so the other key, added second at first, now comes
  // first.
  EXPECT_EQ(VisitedKeys(list), (std::vector<std::string>{keys.other, keys.same[0]}));
  EXPECT_EQ(list.Count(), 2);
}

// A list made and cleared at every request: lookups and removals before the first
// addition find nothing, and a cleared list visits its new keys in their own order, as a
// fresh list would, with no trace of the keys before.
TEST(HashList, AnUnusedOrClearedListBehavesAsAFreshOne) {
  THashList list(1000);
  EXPECT_EQ(list.BucketCount(), 1201);
  EXPECT_FALSE(list.Contains("a"));
  EXPECT_FALSE(list.Remove("a"));
  // Starts as a non-null value, so that the null below must come from the failed search.
  void* value = Tag(9);
  EXPECT_FALSE(list.Find("a", value));
  EXPECT_EQ(value, nullptr);
  list.Clear();
  EXPECT_TRUE(VisitedKeys(list).empty());

  const Collisions keys = FindCollisions(list, 2);
  ASSERT_EQ(keys.same.size(), 2u);
  // Two rounds on one list: anything a Clear left behind in the buckets or in their order would
  // show in the next additions.
  for (int round = 0; round < 2; ++round) {
    list.Add(keys.same[0], Tag(1));
    list.Add(keys.other, Tag(2));
    list.Add(keys.same[1], Tag(3));
    EXPECT_EQ(VisitedKeys(list), (std::vector<std::string>{keys.same[0], keys.same[1], keys.other}));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(list.Contains(keys.same[1]));
    EXPECT_TRUE(VisitedKeys(list).empty());
    // The next round adds the keys the other way round: the order follows them.
    list.Add(keys.other, Tag(4));
    list.Add(keys.same[1], Tag(5));
    EXPECT_EQ(VisitedKeys(list), (std::vector<std::string>{keys.other, keys.same[1]}));
    EXPECT_TRUE(list.Find(keys.same[1], value));
    EXPECT_EQ(value, Tag(5));
    list.Clear();
  }
  EXPECT_EQ(list.BucketCount(), 1201);
}

TEST(HashList, RemovingFromTheMiddleOfAChainKeepsTheRest) {
  THashList list;
  const Collisions keys = FindCollisions(list, 3);
  // The three keys share a bucket, so the removal below takes out a link with neighbours on both
  // sides. Keys added with AddKey hold a null value.
  for (const std::string& key : keys.same) list.AddKey(key);
  EXPECT_TRUE(list.Remove(keys.same[1]));
  EXPECT_FALSE(list.Remove(keys.same[1]));
  EXPECT_FALSE(list.Remove("never added"));
  EXPECT_EQ(VisitedKeys(list), (std::vector<std::string>{keys.same[0], keys.same[2]}));
  EXPECT_EQ(list.Count(), 2);
}

TEST(HashList, ForEachStopsWhenAskedAndPassesItsData) {
  THashList list;
  for (int i = 0; i < 5; ++i) list.Add("key" + std::to_string(i), Tag(i + 1));
  int visited = 0;
  list.ForEach([&](THashList& sender, const std::string&, bool& continue_, void*) {
    EXPECT_EQ(&sender, &list);
    // The flag is read after each visit: the second call sets it to false, and the remaining three
    // of the five keys are not visited.
    continue_ = ++visited < 2;
  });
  EXPECT_EQ(visited, 2);

  intptr_t sum = 0;
  // The data pointer is handed through to the callback unchanged. It adds up the values 1 to 5,
  // which gives 15.
  list.ForEachWithData(&sum, [](THashList&, const std::string&, bool&, void* data, void* value) {
    *static_cast<intptr_t*>(data) += reinterpret_cast<intptr_t>(value);
  });
  EXPECT_EQ(sum, 15);
}

TEST(HashList, OnDeleteSeesEveryValueThatLeaves) {
  THashList list;
  const Collisions keys = FindCollisions(list, 2);
  std::vector<void*> deleted;
  list.SetOnDelete([&](THashList&, void* value) { deleted.push_back(value); });
  list.AddKey("lonely");  // nil root without chain: skipped by Clear
  list.Add(keys.same[0], nullptr);
  list.Add(keys.same[1], Tag(7));
  list.Add(keys.other, Tag(8));
  list.AddKey("gone");
  EXPECT_TRUE(list.Remove("gone"));  // Remove reports nil values too
  EXPECT_EQ(deleted, (std::vector<void*>{nullptr}));

  deleted.clear();
  list.Clear();
  // The null comes from the first colliding key, a root with a chain behind it; "lonely" has no
  // chain and is not reported. The values arrive in visiting order, bucket by bucket.
  EXPECT_EQ(deleted, (std::vector<void*>{nullptr, Tag(7), Tag(8)}));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.BucketCount(), 61);
  EXPECT_TRUE(VisitedKeys(list).empty());
  list.AddKey("again");
  EXPECT_EQ(list.Count(), 1);
}

TEST(HashList, DestructionReleasesWhatClearWould) {
  // The same values reach the delete event, and owned objects go, whether the list is
  // cleared or destroyed.
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "cleared");
    // Both records live outside the inner block, because the list's event and the counted objects
    // write to them until the list is gone.
    std::vector<void*> deleted;
    int destroyed = 0;
    {
      auto list = std::make_unique<THashList>();
      const Collisions keys = FindCollisions(*list, 2);
      list->SetOwnership(THashOwnership::kFreeObject);
      list->SetOnDelete([&](THashList&, void* value) { deleted.push_back(value); });
      list->AddKey("lonely");  // nil root without chain: skipped
      list->Add(keys.same[0], nullptr);
      list->AddObject(keys.same[1], std::make_unique<Counted>(&destroyed));
      list->AddObject(keys.other, std::make_unique<Counted>(&destroyed));
      if (destroy) {
        list.reset();
      } else {
        list->Clear();
      }
      // Checked while the block is still open, so the count comes from the reset or the Clear and
      // not from leaving the scope.
      EXPECT_EQ(destroyed, 2);
      ASSERT_EQ(deleted.size(), 3u);
      EXPECT_EQ(deleted[0], nullptr);
    }
  }
}

TEST(HashList, SetCapacityEmptiesAGrowingListOnly) {
  THashList list(10);
  int events = 0;
  list.SetOnDelete([&](THashList&, void*) { ++events; });
  list.AddKey("a");
  list.Add("b", Tag(1));
  // The request is compared with the present bucket count as it stands, before the factor of 1.2:
  // 61 is not above 61, so nothing changes, though a new list of that size would get 73 buckets.
  list.SetCapacity(61);
  list.SetCapacity(20);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.BucketCount(), 61);
  EXPECT_EQ(events, 0);

  list.SetCapacity(62);  // round(74.4) = 74, next prime 79
  EXPECT_EQ(list.BucketCount(), 79);
  EXPECT_EQ(list.Count(), 0);
  // Growing does not move items to the new buckets; they leave the list, and both values are
  // reported, the null of "a" included. Callers must set the capacity before they add keys.
  EXPECT_EQ(events, 2);
  EXPECT_FALSE(list.Contains("b"));
  list.AddKey("b");
  EXPECT_TRUE(list.Contains("b"));
}

TEST(HashList, OwnedObjectsAreDestroyedWhenTheyLeave) {
  int destroyed = 0;
  {
    THashList list;
    list.SetOwnership(THashOwnership::kFreeObject);
    list.AddObject("one", std::make_unique<Counted>(&destroyed));
    list.AddObject("two", std::make_unique<Counted>(&destroyed));
    list.AddObject("three", std::make_unique<Counted>(&destroyed));
    Counted* found = nullptr;
    // The pointer is only lent: the list still owns the object and destroys it at the Clear below,
    // after which it must not be used.
    EXPECT_TRUE(list.FindObject("two", found));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->destroyed, &destroyed);
    EXPECT_TRUE(list.Remove("one"));
    EXPECT_EQ(destroyed, 1);
    list.Clear();
    EXPECT_EQ(destroyed, 3);
    list.AddObject("four", std::make_unique<Counted>(&destroyed));
  }
  EXPECT_EQ(destroyed, 4);  // the list's destruction clears it
}

TEST(HashList, AnOwnedObjectNotKeptIsDestroyedAtOnce) {
  int destroyed = 0;
  THashList list;
  list.SetOwnership(THashOwnership::kFreeObject);
  list.SetDuplicates(THashDuplicates::kKeep);
  list.AddObject("same", std::make_unique<Counted>(&destroyed));
  // The keep policy holds on to the first object, so the second has no place in the list. The list
  // took ownership with the call and must destroy it, or it would leak.
  list.AddObject("same", std::make_unique<Counted>(&destroyed));
  EXPECT_EQ(destroyed, 1);
  list.SetDuplicates(THashDuplicates::kRaise);
  // The exception must not leak the object either: the count goes up although the add failed, and
  // the first object stays.
  EXPECT_THROW(list.AddObject("same", std::make_unique<Counted>(&destroyed)), Exception);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(list.Count(), 1);
}

TEST(HashList, ListsThatDoNotOwnLeaveValuesAlone) {
  int destroyed = 0;
  Counted kept(&destroyed);
  {
    THashList list;
    // The raw pointer form is for values owned elsewhere. This object is on the stack, so a list
    // that freed it would corrupt memory.
    list.AddObject("kept", &kept);
    // A unique_ptr hands over ownership, which a list that does not own its values cannot take, so
    // it raises instead of leaking the object later.
    EXPECT_THROW(list.AddObject("owned", std::make_unique<Counted>(&destroyed)), Exception);
    EXPECT_EQ(destroyed, 1);  // the refused object went back to its owner, which freed it
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(HashList, OwnedMemoryBlocksAreReleased) {
  // Leak checking under the sanitizers confirms the blocks go back.
  THashList list;
  // In this mode values are plain blocks, so they must come from malloc and not from new.
  list.SetOwnership(THashOwnership::kFreeMemory);
  list.Add("a", std::malloc(16));
  list.Add("b", std::malloc(32));
  list.AddKey("nil");
  EXPECT_TRUE(list.Remove("a"));
  // Growing empties the list, so block "b" is released here; "c" goes with the list itself, and
  // the null of "nil" needs no release.
  list.SetCapacity(1000);
  list.Add("c", std::malloc(8));
}

TEST(HashList, LoadFromTextAddsCommaTextKeys) {
  THashList list(10);
  // Outside quotes a space separates keys as a comma does, so "last" is a key of its own. Two
  // commas in a row give an empty key, a doubled quote inside quotes stands for one, and the
  // leading space adds nothing: six keys in all.
  list.LoadFromText(R"( alpha, "b c",delta,,"x""y" last)");
  EXPECT_EQ(VisitedKeys(list).size(), 6u);
  for (const char* key : {"alpha", "b c", "delta", "", "x\"y", "last"}) {
    EXPECT_TRUE(list.Contains(key)) << key;
  }
  void* value = Tag(1);
  EXPECT_TRUE(list.Find("delta", value));
  EXPECT_EQ(value, nullptr);

  THashList twice;
  try {
    // The third key repeats the first, and loading follows the list's duplicate policy, which
    // raises by default.
    twice.LoadFromText("a,b,a");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Duplicated item: a");
  }
}

TEST(HashList, LoadFromTextGrowsTheBucketsForItsKeys) {
  std::string text;
  // 200 keys, each with a comma after it, and "end" closing the last piece make 201.
  for (int i = 0; i < 200; ++i) text += "key" + std::to_string(i) + ",";
  text += "end";
  THashList list;
  list.LoadFromText(text);
  EXPECT_EQ(list.Count(), 201);
  EXPECT_EQ(list.BucketCount(), 241);  // round(241.2) = 241, a prime
}

TEST(HashMap, LoadFromTextSplitsEachPieceAtItsFirstEqualSign) {
  THashMap map;
  // Commas and spaces both split the text into pieces. Only the first equal sign of a piece
  // counts, so "b" gets "2=3". Quotes around a key stay part of it, unlike in the plain list's
  // loading, and a piece without an equal sign becomes a key with an empty value.
  map.LoadFromText("a=1,b=2=3,c,\"q\"=x y=z");
  const struct {
    const char* key;
    const char* value;
  } cases[] = {{"a", "1"}, {"b", "2=3"}, {"c", ""}, {"\"q\"", "x"}, {"y", "z"}};
  for (const auto& c : cases) {
    // Starts as "?" so that the empty value of "c" is seen to be written and not just left over.
    std::string value = "?";
    EXPECT_TRUE(map.TryGetValue(c.key, value)) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  EXPECT_EQ(map.Count(), 5);
}

TEST(HashMap, GetAndSetValues) {
  THashMap map(10);
  EXPECT_EQ(map.Ownership(), THashOwnership::kFreeObject);
  // An absent key and a key without a value both read as empty; TryGetValue tells them apart by
  // its result.
  EXPECT_EQ(map.GetValue("absent"), "");
  std::string value = "?";
  EXPECT_FALSE(map.TryGetValue("absent", value));
  EXPECT_EQ(value, "");
  map.SetValue("k", "v1");
  // A second SetValue replaces the first, where a plain list would raise for the repeated key.
  map.SetValue("k", "v2");
  EXPECT_EQ(map.GetValue("k"), "v2");
  EXPECT_EQ(map.Count(), 1);
  map.AddKey("bare");
  EXPECT_EQ(map.GetValue("bare"), "");
  map.SetValue("bare", "now");
  EXPECT_EQ(map.GetValue("bare"), "now");
  EXPECT_TRUE(map.Remove("k"));
  EXPECT_EQ(map.GetValue("k"), "");
}

TEST(SetList, AddingAKeyTwiceKeepsOne) {
  TSetList set(10);
  set.Add("x");
  // A set takes a repeated key without raising, unlike a list with the default policy. Its keys
  // carry no value, so a successful Find still gives null.
  set.Add("x");
  set.Add("y");
  EXPECT_EQ(set.Count(), 2);
  EXPECT_TRUE(set.Contains("x"));
  void* value = Tag(1);
  EXPECT_TRUE(set.Find("y", value));
  EXPECT_EQ(value, nullptr);
}

}  // namespace
}  // namespace qel
