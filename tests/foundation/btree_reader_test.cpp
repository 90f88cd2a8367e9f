// Reading a tree without writing: a whole tree reads back in key order with no fault, a
// whole write-ahead log is read as opening would replay it, a torn one as opening would
// drop it, and damaged counts, keys and headers are told, all with the files left as
// they were.
#include "foundation/btree_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "foundation/btree.h"
#include "foundation/little_endian.h"
#include "foundation/scratch_folder.h"

namespace qel::test {
namespace {

// A tree of several levels: keys "k0000".."k1199" with their numbers.
std::string MakeTree(const ScratchFolder& folder) {
  const std::string name = folder / "t.idx";
  TBTree tree(name);
  // The mode is set before the first key, since only an empty tree can change it. Mode 3 replaces
  // the value of a key that is already there.
  tree.SetDuplicates(3);
  tree.BeginUpdate();
  // Keys go in from the greatest down, so the ascending order read back comes from the tree and
  // not from the order of adding. The four-digit padding makes byte order agree with number order.
  for (int i = 1199; i >= 0; --i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    tree.Add(key, i);
  }
  tree.EndUpdate();
  return name;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(BTreeReader, AWholeTreeReadsInKeyOrderWithoutFaults) {
  ScratchFolder folder;
  const std::string name = MakeTree(folder);
  const std::string before = ReadFileBytes(name);
  const TBTreeReading reading = ReadBTreeFile(name);
  EXPECT_TRUE(reading.opened);
  EXPECT_TRUE(reading.faults.empty()) << Joined(reading.faults);
  ASSERT_EQ(reading.entries.size(), 1200u);
  for (int i = 0; i < 1200; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    EXPECT_EQ(reading.entries[i].key, key);
    EXPECT_EQ(reading.entries[i].value, i);
  }
  EXPECT_EQ(ReadFileBytes(name), before);
  EXPECT_FALSE(std::filesystem::exists(folder / "t.wal"));
}

TEST(BTreeReader, AWholeLogIsReadWithTheTreeAndATornOneIsLeftOut) {
  ScratchFolder folder;
  const std::string name = folder / "t.idx";
  {
    TBTree tree(name);
    tree.SetDuplicates(3);
    tree.SetUseWAL(true);
    tree.Add("before", 1);
  }
  // The block above has closed the tree by now, so the file holds the finished first state.
  const std::string old_tree = ReadFileBytes(name);
  {
    TBTree tree(name);
    tree.SetUseWAL(true);
    tree.Add("after", 2);
  }
  const std::string new_tree = ReadFileBytes(name);
  // Two short entries still fit in the root, page 0, so the update changed just the header and
  // that page. The log is these two blocks of 4096 bytes and the 8-byte end mark, 8200 bytes in
  // all.
  const std::string log = new_tree.substr(0, 4096) + new_tree.substr(4096, 4096) + "WALSAVED";
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "torn");
    folder.WriteFile("t.idx", old_tree);
    // Cutting three bytes damages only the end mark; both page blocks stay complete, yet the log
    // has to count as torn.
    folder.WriteFile("t.wal", whole ? log : log.substr(0, log.size() - 3));
    const TBTreeReading reading = ReadBTreeFile(name);
    EXPECT_TRUE(reading.faults.empty()) << Joined(reading.faults);
    EXPECT_EQ(reading.entries.size(), whole ? 2u : 1u);
    ASSERT_EQ(reading.notes.size(), 1u);
    EXPECT_NE(reading.notes[0].find(whole ? "replays" : "drops"), std::string::npos) << reading.notes[0];
    EXPECT_EQ(ReadFileBytes(name), old_tree);
    // Opening through TBTree would empty the log, so its kept size shows that the reader only
    // looked at it.
    EXPECT_EQ(ReadFileBytes(folder / "t.wal").size(), whole ? log.size() : log.size() - 3);
  }
}

// The change is made to the bytes of a sound tree, and told is a part of the fault text that has
// to appear among the faults, which may include others.
struct Damage {
  const char* name;
  std::function<void(std::string& tree)> apply;
  const char* told;
};

// GoogleTest finds this by its name and uses it to show the parameter in messages.
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class BTreeReaderDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(BTreeReaderDamage, IsTold) {
  ScratchFolder folder;
  const std::string name = MakeTree(folder);
  std::string tree = ReadFileBytes(name);
  GetParam().apply(tree);
  folder.WriteFile("t.idx", tree);
  const TBTreeReading reading = ReadBTreeFile(name);
  EXPECT_NE(Joined(reading.faults).find(GetParam().told), std::string::npos) << Joined(reading.faults);
  EXPECT_EQ(ReadFileBytes(name), tree);
}

int32_t Root(const std::string& tree) { return LoadInt32(tree.data() + 16); }
// The header takes the first 4096 bytes, so page 0 starts at 4096 and page 2 at 12288. The cast
// comes before the multiplication to keep it out of 32-bit arithmetic.
size_t PageAt(int32_t number) { return 4096 + static_cast<size_t>(number) * 4096; }

// The names become parts of test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Trees, BTreeReaderDamage,
    ::testing::Values(
        Damage{"HeaderCount", [](std::string& tree) { StoreInt32(tree.data() + 20, 1201); },
               "the header counts 1201 entries, the pages hold 1200"},
        Damage{"ChildCount",
               [](std::string& tree) {
                 // In a page with children, offset 8 holds the number of the first child and
                 // offset 12 the count of entries below it. Items start at 20, each with a child
                 // number, a count, a two-byte key length and then the key, which puts the first
                 // key at 20 + 10.
                 const size_t root = PageAt(Root(tree));
                 StoreInt32(tree.data() + root + 12, LoadInt32(tree.data() + root + 12) + 1);
               },
               "entries below page"},
        Damage{"KeyOrder",
               [](std::string& tree) {
                 // The first key of the root, which parts two children, made the greatest.
                 tree[PageAt(Root(tree)) + 20 + 10] = 'z';
               },
               "comes before"},
        Damage{"PageReachedTwice",
               [](std::string& tree) {
                 const size_t root = PageAt(Root(tree));
                 // The first item now points to the same page as the first child, so a walk of the
                 // tree comes to that page by two ways.
                 StoreInt32(tree.data() + root + 20, LoadInt32(tree.data() + root + 8));
               },
               "reached twice"},
        Damage{"HeaderPages", [](std::string& tree) { StoreInt32(tree.data() + 12, 100000); },
               "the header names pages the file does not hold"},
        Damage{"NotATree", [](std::string& tree) { tree[0] = 'X'; }, "not a tree file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
