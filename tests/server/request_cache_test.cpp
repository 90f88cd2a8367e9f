// The request cache: its index file (header bytes, versions, replaced and dropped records,
// compaction), result files found again with or without a validity check, and the
// coordinator that lets several processes share one cache over a shared-memory channel,
// and the reply forms a hit hands the binary port, made once per kept form.
#include "server/cache/request_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recordset/recordset_fixtures.h"
#include "server/cache/request_cache_coord.h"
#include "platform/temp_folder.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::MakeRecordset;

// A program folder of the test's own with its "cache" folder.
class RequestCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_ / "cache"); }
  void TearDown() override { TIPCSConnection::RemoveDomain(Domain()); }

  std::string IndexFile() const { return (folder_ / "cache" / "cache.idx").string(); }
  // Named once: a forked child keeps its parent's domain.
  const std::string& Domain() const { return domain_; }
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_ / "cache"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string domain_ = "TEST_RCACHE_" + std::to_string(::getpid());
  testing::TempFolder temp_;
  fs::path folder_{temp_.Path()};
};

// A result of the method with one row per value.
std::unique_ptr<TqelRecordset> Result(const std::string& method, const std::vector<int>& values) {
  auto result = MakeRecordset({{"ID", 'N', 8}, {"NAME", 'A', 20}}, method);
  result->SetName(method);
  for (int value : values) result->AppendValues({Variant(value), Variant("n" + std::to_string(value))});
  return result;
}

// Stores an answer of "lib.obj.m" under key "A", read at version "v1" of its data.
bool SaveVersionedAnswer(TRequestCache& cache) {
  auto result = Result("lib.obj.m", {1});
  result->Tags().SetTag("QELCACHE/DATA/1.0", "v1");
  return cache.Save("A", "", *result, 1);
}

std::vector<int> Ids(TqelRecordset& result) {
  std::vector<int> ids;
  for (result.First(); !result.GetEof(); result.Next()) ids.push_back(static_cast<int>(result.GetFieldValue(0).AsInt64()));
  return ids;
}

bool Lookup(TRequestCache& cache, const std::string& method, int32_t version,
            const std::string& checksum, std::vector<int>* ids = nullptr,
            const TRequestCache::TValidityCheck& check = {}) {
  auto result = Result(method, {});
  const bool found = cache.Lookup(method, version, checksum, check, result);
  if (found && ids != nullptr) *ids = Ids(*result);
  return found;
}

TEST_F(RequestCacheTest, NewIndexStartsWithItsHeader) {
  { TCacheIndex index(IndexFile()); }
  const std::string bytes = testing::ReadFile(IndexFile());
  EXPECT_EQ(bytes, std::string("\x05" "CHIDX" "\x01", 7) + std::string(8, '\0'));
}

TEST_F(RequestCacheTest, VersionsChooseWhatAStoredResultAnswers) {
  TRequestCache cache(IndexFile(), "");
  auto seven = Result("lib.obj.seven", {7});
  auto any = Result("lib.obj.any", {1, 2});
  ASSERT_TRUE(cache.Save("SUM", "", *seven, 7));
  ASSERT_TRUE(cache.Save("SUM", "", *any, -1));
  std::vector<int> ids;
  EXPECT_TRUE(Lookup(cache, "lib.obj.seven", 7, "SUM", &ids));
  EXPECT_EQ(ids, std::vector<int>{7});
  EXPECT_FALSE(Lookup(cache, "lib.obj.seven", 8, "SUM"));
  EXPECT_FALSE(Lookup(cache, "lib.obj.seven", 7, "OTHER"));
  for (int32_t version : {-1, 3, 12}) {
    EXPECT_TRUE(Lookup(cache, "lib.obj.any", version, "SUM", &ids)) << version;
    EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  }
}

TEST_F(RequestCacheTest, StoringAgainReplacesAndCompactionDropsTheOldFile) {
  TCacheIndex index(IndexFile());
  TCacheRecord record;
  record.method = "lib.obj.m";
  record.version = 1;
  record.checksum = "C";
  record.path = "cache/0%C.che";
  testing::WriteFile((folder_ / "cache" / "0%C.che").string(), "old");
  index.Store(record);
  record.path = "cache/1%C.che";
  testing::WriteFile((folder_ / "cache" / "1%C.che").string(), "new");
  index.Store(record);
  EXPECT_EQ(fs::file_size(IndexFile()), TCacheIndex::kHeaderSize + 2 * TCacheRecord::kSize);
  TCacheRecord found;
  found.method = "LIB.OBJ.M";  // names compare without case, keys with it
  found.version = 1;
  found.checksum = "C";
  EXPECT_FALSE(index.Find(found));
  found.method = "lib.obj.m";
  ASSERT_TRUE(index.Find(found));
  EXPECT_EQ(found.path, "cache/1%C.che");

  index.Compact();
  EXPECT_EQ(fs::file_size(IndexFile()), TCacheIndex::kHeaderSize + TCacheRecord::kSize);
  EXPECT_FALSE(fs::exists(folder_ / "cache" / "0%C.che"));
  EXPECT_TRUE(fs::exists(folder_ / "cache" / "1%C.che"));
  ASSERT_TRUE(index.Find(found));
  EXPECT_EQ(found.path, "cache/1%C.che");
}

TEST_F(RequestCacheTest, CompactionAfterAThousandNumbersKeepsEveryLiveKey) {
  TRequestCache cache(IndexFile(), "");
  auto result = Result("lib.obj.m", {1});
  for (int i = 0; i < 1002; ++i) ASSERT_TRUE(cache.Save("K" + std::to_string(i % 40), "", *result, 1));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(Lookup(cache, "lib.obj.m", 1, "K" + std::to_string(i))) << i;
  // Replaced results went with the compaction: about one file per key is left.
  EXPECT_LT(CacheFiles().size(), 100u);
}

TEST_F(RequestCacheTest, WhatDoesNotFitIsNotCached) {
  TRequestCache cache(IndexFile(), "");
  const std::string long_name = "lib.obj." + std::string(120, 'm');
  auto result = Result(long_name, {1});
  EXPECT_FALSE(cache.Save("SUM", "", *result, 1));
  EXPECT_FALSE(Lookup(cache, long_name, 1, "SUM"));
  auto other = Result("lib.obj.m", {1});
  EXPECT_FALSE(cache.Save(std::string(31, 'c'), "", *other, 1));
  EXPECT_FALSE(cache.Save("SUM", std::string(31, 't'), *other, 1));
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"cache.idx"});
}

TEST_F(RequestCacheTest, RefusedOrUnreadableResultsAreDroppedAsMisses) {
  TRequestCache cache(IndexFile(), "");
  auto result = Result("lib.obj.m", {1});
  result->Tags().SetTag("QELCACHE/DATA/1.0", "v1");
  ASSERT_TRUE(cache.Save("A", "", *result, 1));
  ASSERT_TRUE(cache.Save("B", "", *result, 1));
  std::string seen;
  auto refuse = [&](const TqelTagBag& tags) {
    seen = tags.GetTag("QELCACHE/DATA/1.0");
    return false;
  };
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "A", nullptr, refuse));
  EXPECT_EQ(seen, "v1");
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "A"));  // dropped

  for (const auto& name : CacheFiles())
    if (name.find("%B.che") != std::string::npos) fs::remove(folder_ / "cache" / name);
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "B"));
}

TEST_F(RequestCacheTest, InvalidatingATagDropsItsResults) {
  TRequestCache cache(IndexFile(), "");
  auto result = Result("lib.obj.m", {1});
  ASSERT_TRUE(cache.Save("A", "customers", *result, 1));
  ASSERT_TRUE(cache.Save("B", "orders", *result, 1));
  cache.InvalidateTag("CUSTOMERS");
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "A"));
  EXPECT_TRUE(Lookup(cache, "lib.obj.m", 1, "B"));
  EXPECT_EQ(CacheFiles().size(), 2u);  // the index and B's result
}

TEST_F(RequestCacheTest, CoordinatorStartsFromAnEmptyFolder) {
  for (const char* name : {"cache.idx", "7%X.che", "resource.idx"})
    testing::WriteFile((folder_ / "cache" / name).string(), "left over");
  fs::create_directories(folder_ / "cache" / "kept_folder");
  TRequestCacheCoord coordinator(IndexFile(), {"resource.idx"}, Domain());
  EXPECT_EQ(CacheFiles(), (std::vector<std::string>{"cache.idx", "kept_folder", "resource.idx"}));
  EXPECT_EQ(fs::file_size(IndexFile()), TCacheIndex::kHeaderSize);
}

// The master's coordinator serves a worker process: what one process stores the other
// finds, both ways.
TEST_F(RequestCacheTest, TwoProcessesShareOneCacheThroughTheCoordinator) {
  TRequestCacheCoord coordinator(IndexFile(), {}, Domain());
  coordinator.Start();
  const std::string channel = std::to_string(coordinator.ChannelNumber());
  TRequestCache master(IndexFile(), channel, Domain());
  auto stored = Result("lib.obj.list", {1, 2, 3});
  ASSERT_TRUE(master.Save("MASTER", "", *stored, 2));

  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      TRequestCache worker(IndexFile(), channel, Domain());
      std::vector<int> ids;
      if (!Lookup(worker, "lib.obj.list", 2, "MASTER", &ids) || ids != std::vector<int>{1, 2, 3})
        code = 2;
      auto own = Result("lib.obj.list", {9});
      if (code == 0 && !worker.Save("WORKER", "", *own, 2)) code = 3;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "worker: %s\n", error.what());
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<int> ids;
  EXPECT_TRUE(Lookup(master, "lib.obj.list", 2, "WORKER", &ids));
  EXPECT_EQ(ids, std::vector<int>{9});
  EXPECT_FALSE(master.Broken());
}

// A coordinator that is gone leaves its users with misses, not with waits.
TEST_F(RequestCacheTest, StoppedCoordinatorMeansMisses) {
  auto coordinator = std::make_unique<TRequestCacheCoord>(IndexFile(), std::vector<std::string>{},
                                                          Domain());
  coordinator->Start();
  TRequestCache cache(IndexFile(), std::to_string(coordinator->ChannelNumber()), Domain());
  auto stored = Result("lib.obj.list", {1});
  ASSERT_TRUE(cache.Save("A", "", *stored, 1));
  coordinator.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Lookup(cache, "lib.obj.list", 1, "A"));
  EXPECT_FALSE(cache.Save("B", "", *stored, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(TRequestCache::kAnswerWait));
  EXPECT_TRUE(cache.Broken());
  EXPECT_THROW(TRequestCache(IndexFile(), "seven", Domain()), EIPCSError);
}

// The master uses its coordinator's index directly: what it stores a worker's channel
// finds, and the other way round, and its own use costs the coordinator no message.
TEST_F(RequestCacheTest, TheMastersCacheUsesTheCoordinatorsIndexWithoutTheChannel) {
  TRequestCacheCoord coordinator(IndexFile(), {}, Domain());
  coordinator.Start();
  TRequestCache master(coordinator.Index());
  TRequestCache worker(IndexFile(), std::to_string(coordinator.ChannelNumber()), Domain());
  auto own = Result("lib.obj.list", {4, 5});
  ASSERT_TRUE(master.Save("MASTER", "", *own, 3));
  auto other = Result("lib.obj.list", {6});
  ASSERT_TRUE(worker.Save("WORKER", "", *other, 3));
  const int64_t served = coordinator.Served();
  std::vector<int> ids;
  EXPECT_TRUE(Lookup(master, "lib.obj.list", 3, "WORKER", &ids));
  EXPECT_EQ(ids, std::vector<int>{6});
  EXPECT_TRUE(Lookup(master, "lib.obj.list", 3, "MASTER", &ids));
  EXPECT_EQ(ids, (std::vector<int>{4, 5}));
  EXPECT_EQ(coordinator.Served(), served);
  EXPECT_TRUE(Lookup(worker, "lib.obj.list", 3, "MASTER", &ids));
  EXPECT_EQ(ids, (std::vector<int>{4, 5}));
  EXPECT_GT(coordinator.Served(), served);
}

// Removes the result files of a checksum, so that only a kept form can still answer.
void RemoveResultFiles(const fs::path& folder, const std::string& checksum) {
  for (const auto& entry : fs::directory_iterator(folder / "cache"))
    if (entry.path().filename().string().find("%" + checksum + ".che") != std::string::npos)
      fs::remove(entry.path());
}

TEST_F(RequestCacheTest, KeptAnswersServeOnlyWhileTheIndexNamesTheirFile) {
  TRequestCache cache(IndexFile(), "");
  ASSERT_TRUE(cache.Save("A", "", *Result("lib.obj.m", {1}), 1));
  ASSERT_TRUE(cache.Save("B", "", *Result("lib.obj.m", {2}), 1));
  EXPECT_EQ(cache.KeptCount(), 0u);  // kept once served, not when stored
  std::vector<int> ids;
  ASSERT_TRUE(Lookup(cache, "lib.obj.m", 1, "A", &ids));
  EXPECT_EQ(cache.KeptCount(), 1u);
  RemoveResultFiles(folder_, "A");
  EXPECT_TRUE(Lookup(cache, "lib.obj.m", 1, "A", &ids));
  EXPECT_EQ(ids, std::vector<int>{1});
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "C"));  // another key never gets A's answer
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 2, "A"));  // nor another version

  // Stored anew: the index names a new file, and the kept form of the old one is dropped.
  ASSERT_TRUE(cache.Save("A", "", *Result("lib.obj.m", {3, 4}), 1));
  EXPECT_TRUE(Lookup(cache, "lib.obj.m", 1, "A", &ids));
  EXPECT_EQ(ids, (std::vector<int>{3, 4}));

  // Dropped from the index (a tag, a refused check): the kept form answers no more.
  ASSERT_TRUE(cache.Save("T", "prices", *Result("lib.obj.m", {5}), 1));
  ASSERT_TRUE(Lookup(cache, "lib.obj.m", 1, "T"));
  cache.InvalidateTag("prices");
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "T"));
  RemoveResultFiles(folder_, "A");
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "A", nullptr, [](const TqelTagBag&) { return false; }));
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "A"));
}

TEST_F(RequestCacheTest, AFormWithItsOwnDefinitionsNeedsNoStructureFromTheCall) {
  TRequestCache cache(IndexFile(), "");
  ASSERT_TRUE(cache.Save("A", "", *Result("lib.obj.m", {1, 2}), 1));
  for (int round = 0; round < 2; ++round) {  // from the file, then from memory
    std::unique_ptr<TqelRecordset> result;
    int prepared = 0;
    ASSERT_TRUE(cache.Lookup("lib.obj.m", 1, "A", {}, result, [&] { ++prepared; })) << round;
    EXPECT_EQ(prepared, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetName(), "lib.obj.m");
    EXPECT_EQ(result->GetFieldDef(1).Name(), "NAME");
    EXPECT_EQ(Ids(*result), (std::vector<int>{1, 2}));
  }
}

TEST_F(RequestCacheTest, KeptAnswersAreCheckedAgainstTheirVersionsOnEveryHit) {
  TRequestCache cache(IndexFile(), "");
  ASSERT_TRUE(SaveVersionedAnswer(cache));
  std::string current = "v1";
  int checks = 0;
  auto check = [&](const TqelTagBag& tags) {
    ++checks;
    return tags.GetTag("QELCACHE/DATA/1.0") == current;
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Lookup(cache, "lib.obj.m", 1, "A", nullptr, check)) << i;
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(cache.KeptCount(), 1u);
  current = "v2";  // a write raised a version the answer was read at
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "A", nullptr, check));
  EXPECT_EQ(cache.KeptCount(), 0u);
  current = "v1";
  EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, "A", nullptr, check));
}

TEST_F(RequestCacheTest, KeptAnswersAreBoundedInBytesLeastRecentlyServedFirst) {
  TRequestCache cache(IndexFile(), "");
  EXPECT_EQ(cache.MemoryLimit(), TRequestCache::kDefaultMemoryLimit);
  const std::vector<std::string> keys = {"K0", "K1", "K2", "K3", "K4"};
  for (const auto& key : keys) ASSERT_TRUE(cache.Save(key, "", *Result("lib.obj.m", {7}), 1));
  ASSERT_TRUE(Lookup(cache, "lib.obj.m", 1, "K0"));
  const int64_t one = cache.KeptBytes();
  ASSERT_GT(one, 0);
  cache.SetMemoryLimit(2 * one);
  for (const auto& key : keys) ASSERT_TRUE(Lookup(cache, "lib.obj.m", 1, key)) << key;
  EXPECT_EQ(cache.KeptCount(), 2u);
  EXPECT_LE(cache.KeptBytes(), 2 * one);
  for (const auto& key : keys) RemoveResultFiles(folder_, key);
  // K3 and K4 were served last; the others were let go and their files are gone.
  for (const auto& key : {"K0", "K1", "K2"}) EXPECT_FALSE(Lookup(cache, "lib.obj.m", 1, key)) << key;
  for (const auto& key : {"K3", "K4"}) EXPECT_TRUE(Lookup(cache, "lib.obj.m", 1, key)) << key;

  cache.SetMemoryLimit(0);
  EXPECT_EQ(cache.KeptCount(), 0u);
  EXPECT_EQ(cache.KeptBytes(), 0);
  ASSERT_TRUE(cache.Save("L", "", *Result("lib.obj.m", {8}), 1));
  EXPECT_TRUE(Lookup(cache, "lib.obj.m", 1, "L"));
  EXPECT_EQ(cache.KeptCount(), 0u);  // nothing kept: each hit reads the file
  cache.SetMemoryLimit(one - 1);
  EXPECT_TRUE(Lookup(cache, "lib.obj.m", 1, "L"));
  EXPECT_EQ(cache.KeptCount(), 0u);  // a form larger than the whole limit is not kept
}

TEST_F(RequestCacheTest, AWorkersKeptAnswerFollowsTheCoordinatorsIndex) {
  TRequestCacheCoord coordinator(IndexFile(), {}, Domain());
  coordinator.Start();
  TRequestCache master(coordinator.Index());
  TRequestCache worker(IndexFile(), std::to_string(coordinator.ChannelNumber()), Domain());
  ASSERT_TRUE(master.Save("S", "", *Result("lib.obj.list", {1}), 3));
  std::vector<int> ids;
  ASSERT_TRUE(Lookup(worker, "lib.obj.list", 3, "S", &ids));
  EXPECT_EQ(worker.KeptCount(), 1u);
  ASSERT_TRUE(master.Save("S", "", *Result("lib.obj.list", {2, 3}), 3));
  EXPECT_TRUE(Lookup(worker, "lib.obj.list", 3, "S", &ids));
  EXPECT_EQ(ids, (std::vector<int>{2, 3}));
  master.Invalidate([] {
    TCacheRecord record;
    record.method = "lib.obj.list";
    record.checksum = "S";
    return record;
  }());
  EXPECT_FALSE(Lookup(worker, "lib.obj.list", 3, "S"));
}

// The size of the result file stored under the checksum.
int64_t StoredFileSize(const fs::path& folder, const std::string& checksum) {
  for (const auto& entry : fs::directory_iterator(folder / "cache"))
    if (entry.path().filename().string().find("%" + checksum + ".che") != std::string::npos)
      return static_cast<int64_t>(entry.file_size());
  return -1;
}

// How often the reply form of a hit was written from a result, by the tests' writer.
int g_request_cache_reply_saves = 0;

void SaveCacheTestReply(TqelRecordset& result, TStream& form) {
  ++g_request_cache_reply_saves;
  result.SaveToStream(form, recordset_flags::kDefinitions | recordset_flags::kFullDefinitions);
}

// The rows of a reply form, read back as a result.
std::vector<int> ReplyIds(const TStoredReply& reply) {
  TStoredFormStream form(reply.form);
  TqelRecordset read(TStructureKind::kResultFields);
  read.LoadFromStream(form, true);
  return Ids(read);
}

// A look-up that asks for a reply form; answers whether it hit, and what it gave.
struct CacheTestWished {
  bool found = false;
  std::unique_ptr<TqelRecordset> result;
  std::shared_ptr<const TStoredReply> reply;
};

CacheTestWished LookupWished(TRequestCache& cache, const std::string& checksum, uint64_t stamp,
                             const TRequestCache::TValidityCheck& check = {}) {
  CacheTestWished wished;
  TReplyWish wish;
  wish.stamp = stamp;
  wish.save = &SaveCacheTestReply;
  wished.found = cache.Lookup("lib.obj.m", 1, checksum, check, wished.result, {}, &wish);
  wished.reply = std::move(wish.reply);
  return wished;
}

TEST_F(RequestCacheTest, AHitsReplyFormIsWrittenOnceAndSentAgainWhileItsFormIsKept) {
  TRequestCache cache(IndexFile(), "");
  ASSERT_TRUE(cache.Save("A", "", *Result("lib.obj.m", {1, 2}), 1));
  g_request_cache_reply_saves = 0;

  // The first hit reads the file into a result and writes its reply form from it.
  CacheTestWished first = LookupWished(cache, "A", 4);
  ASSERT_TRUE(first.found);
  ASSERT_NE(first.result, nullptr);
  ASSERT_NE(first.reply, nullptr);
  EXPECT_EQ(g_request_cache_reply_saves, 1);
  TMemoryStream expected;
  SaveCacheTestReply(*first.result, expected);
  EXPECT_EQ(first.reply->form, expected.ToString());
  EXPECT_EQ(first.reply->storage_size, first.result->GetStorageSize());
  EXPECT_EQ(cache.KeptBytes(), StoredFileSize(folder_, "A") +
                                   static_cast<int64_t>(first.reply->form.size()));

  // The next hits of the same stamp get that form as it is, and no result.
  g_request_cache_reply_saves = 0;
  for (int i = 0; i < 3; ++i) {
    CacheTestWished again = LookupWished(cache, "A", 4);
    ASSERT_TRUE(again.found) << i;
    EXPECT_EQ(again.result, nullptr) << i;
    EXPECT_EQ(again.reply, first.reply) << i;
  }
  EXPECT_EQ(g_request_cache_reply_saves, 0);
  EXPECT_EQ(ReplyIds(*first.reply), (std::vector<int>{1, 2}));

  // Another stamp (a contract read anew) makes the form again, from a result.
  CacheTestWished other = LookupWished(cache, "A", 6);
  ASSERT_TRUE(other.found);
  EXPECT_NE(other.result, nullptr);
  EXPECT_EQ(g_request_cache_reply_saves, 1);
  EXPECT_EQ(other.reply->form, first.reply->form);
  EXPECT_EQ(LookupWished(cache, "A", 6).reply, other.reply);

  // A caller that gives a result of its own gets the result and no reply.
  auto given = Result("lib.obj.m", {});
  TReplyWish wish;
  wish.stamp = 6;
  wish.save = &SaveCacheTestReply;
  ASSERT_TRUE(cache.Lookup("lib.obj.m", 1, "A", {}, given, {}, &wish));
  EXPECT_EQ(wish.reply, nullptr);
  EXPECT_EQ(Ids(*given), (std::vector<int>{1, 2}));

  // Stored anew: the index names a new file, and the old reply goes with its form.
  ASSERT_TRUE(cache.Save("A", "", *Result("lib.obj.m", {3}), 1));
  CacheTestWished renewed = LookupWished(cache, "A", 6);
  ASSERT_TRUE(renewed.found);
  ASSERT_NE(renewed.reply, nullptr);
  EXPECT_EQ(ReplyIds(*renewed.reply), std::vector<int>{3});
  // Another key never gets A's reply.
  EXPECT_FALSE(LookupWished(cache, "B", 6).found);
}

TEST_F(RequestCacheTest, AKeptReplyIsCheckedAgainstItsVersionsOnEveryHit) {
  TRequestCache cache(IndexFile(), "");
  ASSERT_TRUE(SaveVersionedAnswer(cache));
  std::string current = "v1";
  int checks = 0;
  auto check = [&](const TqelTagBag& tags) {
    ++checks;
    return tags.GetTag("QELCACHE/DATA/1.0") == current;
  };
  for (int i = 0; i < 3; ++i) EXPECT_NE(LookupWished(cache, "A", 2, check).reply, nullptr) << i;
  EXPECT_EQ(checks, 3);
  current = "v2";  // a write raised a version the answer was read at
  const CacheTestWished stale = LookupWished(cache, "A", 2, check);
  EXPECT_FALSE(stale.found);
  EXPECT_EQ(stale.reply, nullptr);
  EXPECT_EQ(cache.KeptCount(), 0u);
  EXPECT_EQ(cache.KeptBytes(), 0);
  current = "v1";
  EXPECT_FALSE(LookupWished(cache, "A", 2, check).found);  // dropped from the index
}

TEST_F(RequestCacheTest, KeptRepliesCountInTheMemoryBound) {
  TRequestCache cache(IndexFile(), "");
  ASSERT_TRUE(cache.Save("A", "", *Result("lib.obj.m", {1}), 1));
  ASSERT_TRUE(cache.Save("B", "", *Result("lib.obj.m", {2}), 1));
  ASSERT_NE(LookupWished(cache, "A", 2).reply, nullptr);
  const int64_t one = cache.KeptBytes();  // A's form and its reply
  // Room for one form with its reply: B's reply pushes A out.
  cache.SetMemoryLimit(one + one / 4);
  ASSERT_NE(LookupWished(cache, "B", 2).reply, nullptr);
  EXPECT_EQ(cache.KeptCount(), 1u);
  EXPECT_LE(cache.KeptBytes(), one + one / 4);
  RemoveResultFiles(folder_, "A");
  RemoveResultFiles(folder_, "B");
  EXPECT_FALSE(LookupWished(cache, "A", 2).found);
  EXPECT_TRUE(LookupWished(cache, "B", 2).found);
}

}  // namespace
}  // namespace qel
