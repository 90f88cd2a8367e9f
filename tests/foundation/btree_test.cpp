// The disk B-tree on real files: its header and page layout, replace mode, key limits,
// many keys across splits and reopening, and the write-ahead log: a whole log repairs the
// tree on opening, a torn or malformed one is dropped, pages the file lacks are refused.
#include "foundation/btree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "foundation/little_endian.h"
#include "foundation/object_cache.h"
#include "foundation/scratch_folder.h"

namespace qel::test {
namespace {

int32_t HeaderInt(const std::string& bytes, size_t at) {
  return LoadInt32(bytes.data() + at);
}

std::string KeyOf(int i) {
  return "key-" + std::to_string(i * 7919 % 100003) + std::string(static_cast<size_t>(i % 50), 'x');
}

TEST(BTree, NewFileIsTheHeaderAndAnEmptyRootLeaf) {
  ScratchFolder folder;
  { TBTree tree(folder / "t.idx"); }
  const std::string bytes = ReadFileBytes(folder / "t.idx");
  ASSERT_EQ(bytes.size(), 8192u);
  EXPECT_EQ(bytes.substr(0, 8), "BTWoozle");
  EXPECT_EQ(HeaderInt(bytes, 8), 1);    // case-sensitive
  EXPECT_EQ(HeaderInt(bytes, 12), 1);   // pages
  EXPECT_EQ(HeaderInt(bytes, 16), 0);   // root
  EXPECT_EQ(HeaderInt(bytes, 20), 0);   // entries
  EXPECT_EQ(HeaderInt(bytes, 24), -1);  // free list
  EXPECT_EQ(HeaderInt(bytes, 4096 + 4), 0);
  EXPECT_EQ(HeaderInt(bytes, 4096 + 8), -1);
  EXPECT_FALSE(std::filesystem::exists(folder / "t.wal")) << "closing deletes the log";
}

TEST(BTree, ReplaceModeKeepsOneEntryWithTheLastValue) {
  ScratchFolder folder;
  TBTree tree(folder / "t.idx");
  tree.SetDuplicates(3);
  tree.SetUseWAL(true);
  EXPECT_TRUE(tree.Add("A|1", 10));
  EXPECT_FALSE(tree.Add("A|1", 20));
  EXPECT_TRUE(tree.Add("a|1", 30)) << "keys differing in case are different keys";
  int32_t value = 0;
  ASSERT_TRUE(tree.Find("A|1", value));
  EXPECT_EQ(value, 20);
  ASSERT_TRUE(tree.Find("a|1", value));
  EXPECT_EQ(value, 30);
  EXPECT_FALSE(tree.Find("A|2", value));
  EXPECT_EQ(tree.EntryCount(), 2);
  EXPECT_THROW(tree.SetDuplicates(0), EBTree) << "only an empty tree changes its mode";
}

TEST(BTree, DuplicateModesRefuseOrKeep) {
  ScratchFolder folder;
  TRawBTree tree(folder / "t.idx");
  tree.SetDuplicates(2);
  EXPECT_TRUE(tree.Add("one"));
  EXPECT_THROW(tree.Add("one"), EBTree);
  EXPECT_EQ(tree.EntryCount(), 1);
}

TEST(BTree, KeyLengthLimit) {
  ScratchFolder folder;
  TRawBTree tree(folder / "t.idx");
  EXPECT_TRUE(tree.Add(std::string(2028, 'k')));
  try {
    tree.Add(std::string(2029, 'k'));
    FAIL() << "a key of 2029 bytes was taken";
  } catch (const EBTree& error) {
    EXPECT_STREQ(error.what(), "Key Too Long");
  }
  std::string entry;
  EXPECT_TRUE(tree.Find(std::string(2028, 'k'), entry));
  TBTree values(folder / "v.idx");
  EXPECT_TRUE(values.Add(std::string(TBTree::kMaxKeyWithValue, 'v'), 1));
  EXPECT_THROW(values.Add(std::string(TBTree::kMaxKeyWithValue + 1, 'v'), 1), EBTree);
}

// Many keys of mixed lengths split pages on every level; every key is found before and
// after reopening, with the write-ahead log on and off.
TEST(BTree, ManyKeysSurviveSplitsAndReopening) {
  for (const bool wal : {true, false}) {
    ScratchFolder folder;
    constexpr int kKeys = 3000;
    {
      TBTree tree(folder / "t.idx");
      tree.SetDuplicates(3);
      tree.SetUseWAL(wal);
      // In commits of 100 keys, each of many pages.
      for (int i = 0; i < kKeys; ++i) {
        if (i % 100 == 0) tree.BeginUpdate();
        ASSERT_TRUE(tree.Add(KeyOf(i), i));
        if (i % 100 == 99 || i == kKeys - 1) tree.EndUpdate();
      }
      // Long keys force splits with few items per page.
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(tree.Add(std::string(1500, static_cast<char>('a' + i % 26)) + std::to_string(i), -i));
      EXPECT_GT(tree.PageCount(), 20);
      EXPECT_EQ(tree.EntryCount(), kKeys + 40);
    }
    TBTree tree(folder / "t.idx");
    EXPECT_EQ(tree.EntryCount(), kKeys + 40);
    for (int i = 0; i < kKeys; ++i) {
      int32_t value = -1;
      ASSERT_TRUE(tree.Find(KeyOf(i), value)) << KeyOf(i);
      EXPECT_EQ(value, i);
    }
    int32_t value = 0;
    EXPECT_TRUE(tree.Find(std::string(1500, 'c') + "2", value));
    EXPECT_EQ(value, -2);
    EXPECT_FALSE(tree.Find("absent", value));
  }
}

// A log as a crash after "WALSAVED" leaves it: the tree as it was before the update, the
// log holding the update. Opening applies it.
TEST(BTree, WholeLogIsReplayedOnOpening) {
  ScratchFolder folder;
  const std::string name = folder / "t.idx";
  {
    TBTree tree(name);
    tree.SetDuplicates(3);
    tree.SetUseWAL(true);
    tree.Add("before", 1);
  }
  const std::string old_tree = ReadFileBytes(name);
  {
    TBTree tree(name);
    tree.SetUseWAL(true);
    tree.Add("after", 2);
  }
  const std::string new_tree = ReadFileBytes(name);
  // The log of the second update: the new header and the changed root page.
  std::string log = new_tree.substr(0, 4096) + new_tree.substr(4096, 4096) + "WALSAVED";
  folder.WriteFile("t.idx", old_tree);
  folder.WriteFile("t.wal", log);
  TBTree tree(name);
  int32_t value = 0;
  EXPECT_TRUE(tree.Find("after", value));
  EXPECT_EQ(value, 2);
  EXPECT_EQ(tree.EntryCount(), 2);
  EXPECT_EQ(std::filesystem::file_size(folder / "t.wal"), 0u);
}

struct BadLog {
  const char* what;
  int cut;             // bytes cut off the end of a whole log
  int32_t page_number; // written into the page block (-2: left alone)
};

void PrintTo(const BadLog& c, std::ostream* os) { *os << c.what; }

class BTreeBadLog : public ::testing::TestWithParam<BadLog> {};

TEST_P(BTreeBadLog, IsDroppedAndTheTreeStaysAsItWas) {
  ScratchFolder folder;
  const std::string name = folder / "t.idx";
  {
    TBTree tree(name);
    tree.SetDuplicates(3);
    tree.Add("kept", 1);
  }
  const std::string tree_bytes = ReadFileBytes(name);
  std::string page = tree_bytes.substr(4096, 4096);
  if (GetParam().page_number != -2) StoreInt32(page.data() + 16, GetParam().page_number);
  std::string log = tree_bytes.substr(0, 4096) + page + "WALSAVED";
  log.resize(log.size() - static_cast<size_t>(GetParam().cut));
  folder.WriteFile("t.wal", log);
  TBTree tree(name);
  int32_t value = 0;
  EXPECT_TRUE(tree.Find("kept", value));
  EXPECT_EQ(ReadFileBytes(name), tree_bytes);
  EXPECT_EQ(std::filesystem::file_size(folder / "t.wal"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Logs, BTreeBadLog,
                         ::testing::Values(BadLog{"torn in a page block", 8 + 100, -2},
                                           BadLog{"without its end mark", 8, -2},
                                           BadLog{"page beyond the file", 0, 5000},
                                           BadLog{"negative page", 0, -7}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(BTree, PagesWithImpossibleCountsAreRefused) {
  ScratchFolder folder;
  const std::string name = folder / "t.idx";
  {
    TBTree tree(name);
    tree.Add("one", 1);
  }
  std::string bytes = ReadFileBytes(name);
  StoreInt32(bytes.data() + 4096 + 4, 5000);  // item count
  folder.WriteFile("t.idx", bytes);
  TBTree tree(name);
  int32_t value = 0;
  EXPECT_THROW(tree.Find("one", value), EBTree);
  StoreInt32(bytes.data() + 4096 + 4, 1);
  StoreInt32(bytes.data() + 4096 + 20 + 8, 4080);  // key length beyond the page
  folder.WriteFile("t.idx", bytes);
  TBTree again(name);
  EXPECT_THROW(again.Find("one", value), EBTree);
}

// --- object cache ---

struct Item : TCachedObject {
  explicit Item(int id, int* freed) : id(id), freed(freed) {}
  ~Item() override { ++*freed; }
  int id;
  int* freed;
  bool pinned = false;
};

class PinningCache : public TObjectCache {
 public:
  PinningCache() : TObjectCache(3, true) {}
  bool CanRemove(TCachedObject* object) override { return !static_cast<Item*>(object)->pinned; }
};

TEST(ObjectCache, EvictsTheLeastRecentlyUsedThatMayGo) {
  int freed = 0;
  PinningCache cache;
  std::vector<Item*> items;
  for (int i = 0; i < 3; ++i) {
    items.push_back(new Item(i, &freed));
    cache.Add(items.back());
  }
  items[0]->pinned = true;  // the oldest refuses
  cache.Add(new Item(3, &freed));
  EXPECT_EQ(freed, 1) << "item 1, the oldest that may go";
  EXPECT_EQ(cache.IndexOf(items[1]), -1);
  EXPECT_EQ(cache.Count(), 3);
  cache.MoveToFront(cache.IndexOf(items[0]));
  EXPECT_EQ(cache.Items(0), items[0]);
  const int32_t found = cache.FindIndex(
      [](TObjectCache&, TCachedObject* object, int32_t, const void* value, bool& go_on) {
        if (static_cast<Item*>(object)->id == *static_cast<const int*>(value)) go_on = false;
      },
      &items[2]->id);
  EXPECT_EQ(cache.Items(found), items[2]);
  cache.RemoveAll();
  EXPECT_EQ(cache.Count(), 1) << "the pinned item stays";
}

}  // namespace
}  // namespace qel::test
