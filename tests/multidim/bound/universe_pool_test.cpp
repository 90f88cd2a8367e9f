// The pool of loaded universes over a folder of documents: a free universe is reused, a
// universe in use makes the next request load a second copy, and names that are no plain
// universe names or that do not load are refused and leave nothing pooled. The queries a
// universe keeps prepared answer the user they were kept for alone, and go with the
// universe when a document changes, even one overwritten in place with the same size.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/scratch_folder.h"
#include "multidim/bound/folder_universe.h"
#include "multidim/bound/prepared_queries.h"
#include "multidim/bound/universe_pool.h"
#include "multidim/storage/meta_generation.h"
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

// A copy loaded beside a busy one, or after a change of nothing, reads what the first
// copy's load asked from the pool's shared answers: neither the capability test (refused
// here, which sets the restriction on every copy alike) nor the documents are asked again.
// A written document makes the next load ask again.
TEST_F(UniversePoolTest, CopiesShareTheAnswersOfTheFirstLoadUntilADocumentChanges) {
  const std::string folder = folder_.Path().string() + "/";
  std::vector<FolderUniverse*> made;
  TqelUniversePool pool(
      [&] {
        auto universe = std::make_unique<FolderUniverse>(folder);
        made.push_back(universe.get());
        return universe;
      },
      folder);
  std::unique_ptr<TqelMDUniverse> first = pool.Acquire("pooled");
  std::unique_ptr<TqelMDUniverse> second = pool.Acquire("pooled");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->scripts, (std::vector<std::string>{"pooled: " + std::string(kAggregateSubqueryTest)}));
  EXPECT_TRUE(made[1]->scripts.empty());
  EXPECT_EQ(first->GetCapabilities().Restrictions & 1, 1);
  EXPECT_EQ(second->GetCapabilities().Restrictions & 1, 1);
  const int64_t asked = pool.Answers().Asked();
  EXPECT_GT(asked, 1);  // the test and the documents
  EXPECT_GT(pool.Answers().Kept(), 0);
  pool.Release(std::move(first));
  pool.Release(std::move(second));

  NoteMetaDocumentWritten(folder);
  std::unique_ptr<TqelMDUniverse> third = pool.Acquire("pooled");
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[2]->scripts.size(), 1u);
  EXPECT_GT(pool.Answers().Asked(), asked + 1);
  pool.Release(std::move(third));
}

// An entry is found by its user and its request together, never by another user's same
// request; beyond the capacity the least recently used entry goes.
TEST(PreparedQueriesTest, AnEntryAnswersItsOwnUserAloneAndTheLeastRecentlyUsedGoes) {
  TqelPreparedQueries store(2);
  TqelPreparedQuery* const ana = &store.Keep("ana", "GET customers", std::make_unique<TqelPreparedQuery>());
  EXPECT_EQ(store.Find("rui", "GET customers"), nullptr);
  EXPECT_EQ(store.Find("ana", "GET orders"), nullptr);
  EXPECT_EQ(store.Find("an", "aGET customers"), nullptr);
  EXPECT_EQ(store.Find("ana", "GET customers"), ana);
  TqelPreparedQuery* const rui = &store.Keep("rui", "GET customers", std::make_unique<TqelPreparedQuery>());
  EXPECT_NE(rui, ana);
  EXPECT_EQ(store.Find("rui", "GET customers"), rui);
  EXPECT_EQ(store.Find("ana", "GET customers"), ana);
  // rui's entry is now the least recently used: a third one makes it go.
  TqelPreparedQuery* const orders = &store.Keep("ana", "GET orders", std::make_unique<TqelPreparedQuery>());
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(store.Find("rui", "GET customers"), nullptr);
  EXPECT_EQ(store.Find("ana", "GET customers"), ana);
  EXPECT_EQ(store.Find("ana", "GET orders"), orders);
  // Keeping the same request again replaces its entry.
  TqelPreparedQuery* const again = &store.Keep("ana", "GET orders", std::make_unique<TqelPreparedQuery>());
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(store.Find("ana", "GET orders"), again);
  store.Clear();
  EXPECT_EQ(store.Find("ana", "GET customers"), nullptr);
}

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A pool watching the documents' folder: the universe (and the queries it keeps) is reused
// while nothing changed, and read again, with nothing kept, at the first request after a
// document was overwritten in place with the same size or written through the methods.
TEST_F(UniversePoolTest, KeptQueriesGoWithTheirUniverseWhenADocumentChanges) {
  TqelUniversePool pool(
      [this] {
        auto universe = std::make_unique<FolderUniverse>(folder_.Path().string() + "/");
        universe->answers[kAggregateSubqueryTest] = [] { return Rows({{"MIN", 'N', 4}}, {}); };
        return universe;
      },
      folder_.Path().string() + "/");
  folder_.WriteFile("kept.mdu", "<cube caption=\"a\"><objects/></cube>");
  const std::string document = folder_ / "kept.mdu";
  const ino_t inode = InodeOf(document);
  const struct {
    const char* label;
    std::function<void()> change;
  } changes[] = {
      {"OverwrittenInPlaceWithTheSameSize",
       [&] { folder_.WriteFile("kept.mdu", "<cube caption=\"b\"><objects/></cube>"); }},
      {"WrittenThroughTheMethods", [&] { NoteMetaDocumentWritten(folder_.Path().string() + "/"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.label);
    bool loaded = false;
    std::unique_ptr<TqelMDUniverse> universe = pool.Acquire("kept", nullptr, &loaded);
    universe->PreparedQueries.Keep("ana", "GET customers", std::make_unique<TqelPreparedQuery>());
    TqelMDUniverse* const kept = universe.get();
    pool.Release(std::move(universe));
    universe = pool.Acquire("kept", nullptr, &loaded);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(universe.get(), kept);
    EXPECT_NE(universe->PreparedQueries.Find("ana", "GET customers"), nullptr);
    EXPECT_EQ(universe->PreparedQueries.Find("rui", "GET customers"), nullptr);
    pool.Release(std::move(universe));

    change.change();
    universe = pool.Acquire("kept", nullptr, &loaded);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(universe->PreparedQueries.Count(), 0u);
    EXPECT_EQ(universe->PreparedQueries.Find("ana", "GET customers"), nullptr);
    pool.Release(std::move(universe));
  }
  EXPECT_EQ(InodeOf(document), inode);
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
