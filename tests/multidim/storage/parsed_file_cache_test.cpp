// The parsed-file cache with real documents: files in a folder read through the folder
// storage and parsed by the XML model, from many threads at once.
#include "multidim/storage/parsed_file_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/scratch_folder.h"
#include "multidim/storage/meta_document.h"
#include "multidim/storage/meta_storage_direct.h"

namespace qel::test {
namespace {

using Document = std::shared_ptr<TxpObjModelEx>;

class ParsedFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Valid());
    CacheClear();
  }
  void TearDown() override { CacheClear(); }

  void WriteDocument(const std::string& name, const std::string& root) const {
    folder_.WriteFile(name, "<?xml version=\"1.0\"?><" + root + " caption=\"" + name +
                                "\"><tables/></" + root + ">");
  }

  // The document under "xml." + name, parsed from the folder when the cache has none;
  // parses counts every parse.
  Document Load(const std::string& name) {
    return CacheGetOrBuild<TxpObjModelEx>("xml." + name, [&] {
      ++parses_;
      const ComPtr<IMDOMetaStorage> storage =
          TMDOMetaStorageDirect::CreateOn(folder_.Path().string());
      const std::unique_ptr<TStream> stream = storage->Open(name, nullptr);
      std::string bytes(static_cast<std::size_t>(stream->Size()), '\0');
      stream->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      auto document = std::make_shared<TxpObjModelEx>();
      ParseMetaDocument(bytes, *document);
      return document;
    });
  }

  ScratchFolder folder_;
  std::atomic<int> parses_{0};
};

TEST_F(ParsedFileCacheTest, SixteenThreadsParseOneDocumentOnce) {
  WriteDocument("orders.mdo", "fact");
  constexpr int kThreads = 16;
  std::vector<Document> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[i] = Load("orders.mdo");
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(parses_.load(), 1);
  for (const Document& document : seen) {
    ASSERT_TRUE(document);
    EXPECT_EQ(document.get(), seen.front().get());
  }
  EXPECT_STREQ(seen.front()->DocumentElement().name(), "fact");
  EXPECT_EQ(CacheEntryCount(), 1);
}

// Each document is parsed once, and the build of one does not wait for another's: the
// first build holds on until the second has run, which it could not if builds took turns.
TEST_F(ParsedFileCacheTest, DifferentDocumentsBuildInParallel) {
  constexpr int kDocuments = 4;
  constexpr int kThreadsPerDocument = 4;
  for (int d = 0; d < kDocuments; ++d)
    WriteDocument("doc" + std::to_string(d) + ".mdo", "dimension");
  std::mutex lock;
  std::condition_variable changed;
  int building = 0;
  bool all_met = false;
  std::atomic<int> builds{0};
  const auto build_meeting_the_others = [&](const std::string& name) {
    return CacheGetOrBuild<TxpObjModelEx>("xml." + name, [&] {
      ++builds;
      std::unique_lock<std::mutex> guard(lock);
      if (++building == kDocuments) all_met = true;
      changed.notify_all();
      changed.wait_for(guard, std::chrono::seconds(20), [&] { return all_met; });
      auto document = std::make_shared<TxpObjModelEx>();
      ParseMetaDocument(ReadFileBytes(folder_ / name), *document);
      return document;
    });
  };
  std::vector<std::thread> threads;
  for (int d = 0; d < kDocuments; ++d) {
    for (int t = 0; t < kThreadsPerDocument; ++t) {
      threads.emplace_back(
          [&, d] { build_meeting_the_others("doc" + std::to_string(d) + ".mdo"); });
    }
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(all_met) << "the builds of different documents took turns";
  EXPECT_EQ(builds.load(), kDocuments);
  EXPECT_EQ(CacheEntryCount(), kDocuments);
}

TEST_F(ParsedFileCacheTest, KeysThatDifferInCaseAreTwoEntries) {
  WriteDocument("Vendas.mdo", "fact");
  WriteDocument("vendas.mdo", "dimension");
  const Document upper = Load("Vendas.mdo");
  const Document lower = Load("vendas.mdo");
  EXPECT_EQ(parses_.load(), 2);
  EXPECT_NE(upper.get(), lower.get());
  EXPECT_EQ(CacheEntryCount(), 2);
}

// A missing or malformed document leaves no entry, so the cache holds only names that
// exist and a later load, once the document is there, parses it.
TEST_F(ParsedFileCacheTest, FailedBuildLeavesNoEntry) {
  EXPECT_THROW(Load("missing.mdo"), EFOpenError);
  folder_.WriteFile("broken.mdo", "<fact><tables></fact>");
  EXPECT_THROW(Load("broken.mdo"), EXMLError);
  EXPECT_EQ(CacheEntryCount(), 0);
  WriteDocument("missing.mdo", "fact");
  EXPECT_TRUE(Load("missing.mdo"));
  EXPECT_EQ(CacheEntryCount(), 1);
}

TEST_F(ParsedFileCacheTest, NothingPutBackByTheLastHolderRemovesTheEntry) {
  EXPECT_FALSE(CacheGet("dbschema.fields.ORDERS"));
  TCachedObject nothing;
  CachePut("dbschema.fields.ORDERS", nothing);
  EXPECT_EQ(CacheEntryCount(), 0);
  EXPECT_FALSE(CacheGet("dbschema.fields.ORDERS"));
  EXPECT_EQ(CacheEntryCount(), 1);
  CachePut("dbschema.fields.ORDERS", nothing);
}

// The other holder finds the entry still there, empty, and may store what it builds.
TEST_F(ParsedFileCacheTest, NothingPutBackWhileAnotherHoldsKeepsTheEntry) {
  const std::string key = "xml.shared.mdo";
  ASSERT_FALSE(CacheGet(key));
  std::thread second([&] {
    TCacheHold hold(key);
    EXPECT_FALSE(hold.Object());
    hold.Keep(std::make_shared<int>(7));
  });
  // The second thread counts as a holder once it waits for the entry lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CacheHolders(key) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const int holders = CacheHolders(key);
  TCachedObject nothing;
  CachePut(key, nothing);
  second.join();
  EXPECT_EQ(holders, 2);
  EXPECT_EQ(CacheEntryCount(), 1);
  TCacheHold again(key);
  ASSERT_TRUE(again.Object());
  EXPECT_EQ(*again.As<int>(), 7);
}

// A document that changed: an entry nobody holds goes at once; one held keeps its object
// for its holder, the next holder finds it empty and builds again.
TEST_F(ParsedFileCacheTest, ForgottenEntriesAreBuiltAgain) {
  WriteDocument("a.mdo", "dimension");
  WriteDocument("b.mdo", "dimension");
  ASSERT_TRUE(Load("a.mdo"));
  TCachedObject columns = std::make_shared<int>(1);
  CachePut("dbschema.fields.ORDERS", columns);
  ASSERT_FALSE(CacheGet("xml.b.mdo"));  // held while it builds
  TCachedObject built = std::make_shared<TxpObjModelEx>();
  CacheForget([](const std::string& key) { return key.rfind("xml.", 0) == 0; });
  EXPECT_EQ(CacheEntryCount(), 2);  // the held "xml.b.mdo" and the columns
  CachePut("xml.b.mdo", built);
  EXPECT_EQ(CacheEntryCount(), 1);  // its last holder took the forgotten entry away
  EXPECT_EQ(parses_, 1);
  ASSERT_TRUE(Load("a.mdo"));
  ASSERT_TRUE(Load("b.mdo"));
  EXPECT_EQ(parses_, 3);
  TCacheHold kept("dbschema.fields.ORDERS");
  EXPECT_TRUE(kept.Object());
}

// Forgotten while another thread waits for the entry: the waiter builds again.
TEST_F(ParsedFileCacheTest, AWaiterOfAForgottenEntryBuildsAgain) {
  const std::string key = "xml.waited.mdo";
  TCachedObject first = std::make_shared<int>(1);
  CachePut(key, first);
  ASSERT_TRUE(CacheGet(key));
  std::shared_ptr<int> seen;
  std::thread waiter([&] {
    TCacheHold hold(key);
    if (hold.Object()) seen = hold.As<int>();
    else hold.Keep(std::make_shared<int>(2));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CacheHolders(key) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  CacheForget([&](const std::string& k) { return k == key; });
  TCachedObject old = std::make_shared<int>(1);
  CachePut(key, old);
  waiter.join();
  EXPECT_FALSE(seen);
  TCacheHold again(key);
  ASSERT_TRUE(again.Object());
  EXPECT_EQ(*again.As<int>(), 2);
}

TEST_F(ParsedFileCacheTest, KeptObjectClearsTheCallersReference) {
  EXPECT_FALSE(CacheGet("uext.sample.mdu"));
  TCachedObject built =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{"sample!x.mdu"});
  std::weak_ptr<void> watch = built;
  CachePut("uext.sample.mdu", built);
  EXPECT_FALSE(built);
  EXPECT_FALSE(watch.expired());
}

TEST_F(ParsedFileCacheTest, PutWithoutGetStoresTheObject) {
  TCachedObject object = std::make_shared<int>(3);
  CachePut("mext.orders.mdo", object);
  EXPECT_FALSE(object);
  TCacheHold hold("mext.orders.mdo");
  ASSERT_TRUE(hold.Object());
  EXPECT_EQ(*hold.As<int>(), 3);
}

}  // namespace
}  // namespace qel::test
