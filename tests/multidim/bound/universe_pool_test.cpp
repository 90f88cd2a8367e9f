// The pool of loaded universes over a folder of documents: a free universe is reused, a
// universe in use makes the next request load a second copy, and names that are no plain
// universe names or that do not load are refused and leave nothing pooled.
#include <gtest/gtest.h>

#include "foundation/scratch_folder.h"
#include "multidim/bound/folder_universe.h"
#include "multidim/bound/universe_pool.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::test {
namespace {

class UniversePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Valid());
    folder_.WriteFile("pooled.mdu", "<cube><objects/></cube>");
    folder_.WriteFile("broken.mdu", "<cube><objects></cube>");
  }
  void TearDown() override { CacheClear(); }

  ScratchFolder folder_;
  TqelUniversePool pool_{[this] {
    auto universe = std::make_unique<FolderUniverse>(folder_.Path().string() + "/");
    universe->answers[kAggregateSubqueryTest] = [] { return Rows({{"MIN", 'N', 4}}, {}); };
    return universe;
  }};
};

TEST_F(UniversePoolTest, FreeUniverseIsReusedAndABusyOneCopied) {
  bool loaded = false;
  std::unique_ptr<TqelMDUniverse> first = pool_.Acquire("pooled", nullptr, &loaded);
  EXPECT_EQ(first->FileName(), "pooled.mdu");
  EXPECT_TRUE(loaded);
  std::unique_ptr<TqelMDUniverse> second = pool_.Acquire("pooled");
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(pool_.Loads(), 2);
  EXPECT_EQ(pool_.Reuses(), 0);
  TqelMDUniverse* const kept = first.get();
  pool_.Release(std::move(first));
  pool_.Release(std::move(second));
  pool_.Release(nullptr);
  EXPECT_EQ(pool_.Free(), 2);

  {
    const TqelPooledUniverse held(pool_, "POOLED");
    EXPECT_EQ(&*held, kept);
    EXPECT_EQ(pool_.Free(), 1);
  }
  EXPECT_EQ(pool_.Free(), 2);
  EXPECT_EQ(pool_.Loads(), 2);
  EXPECT_EQ(pool_.Reuses(), 1);
  std::unique_ptr<TqelMDUniverse> again = pool_.Acquire("pooled", nullptr, &loaded);
  EXPECT_FALSE(loaded);
  pool_.Release(std::move(again));
}

struct RefusedName {
  const char* label;
  std::string name;
};

void PrintTo(const RefusedName& refused, std::ostream* os) { *os << refused.label; }

class UniversePoolRefusal : public UniversePoolTest,
                            public ::testing::WithParamInterface<RefusedName> {};

TEST_P(UniversePoolRefusal, NothingLoadsAndNothingIsPooled) {
  EXPECT_THROW(pool_.Acquire(GetParam().name), EMDUniverseNotFound);
  EXPECT_EQ(pool_.Loads(), 0);
  EXPECT_EQ(pool_.Free(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Names, UniversePoolRefusal,
    ::testing::Values(RefusedName{"Unknown", "missing"}, RefusedName{"Empty", ""},
                      RefusedName{"ParentFolder", ".."}, RefusedName{"Escapes", "../pooled"},
                      RefusedName{"Separator", "sub/pooled"}, RefusedName{"Backslash", "sub\\pooled"},
                      RefusedName{"Absolute", "/tmp/pooled"}, RefusedName{"Dotted", "pooled.mdu"},
                      RefusedName{"Malformed", "broken"}),
    [](const ::testing::TestParamInfo<RefusedName>& info) { return info.param.label; });

}  // namespace
}  // namespace qel::test
