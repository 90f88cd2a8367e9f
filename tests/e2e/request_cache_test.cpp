// The request cache on the real broker, in single-process mode over the sample: a
// repeated list is answered from the cache (a row another broker adds to the same database
// stays out of it), a write through this broker makes the next list fresh, and a restart
// starts from an empty cache.
//
// With worker processes, the same road should show an answer cached by one worker serving
// a call that another worker runs: start the broker with multi_process_mode=2 and repeat
// ListNames below; the cache is shared by its design (one coordinator, one folder), as
// tests/server/request_cache_test.cpp shows with two processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

void SetCacheEnabled(const BrokerFolder& folder, bool enabled) {
  const std::string file = folder.Path() + "/qelserver.ini";
  std::string settings = testing::ReadFile(file);
  const std::string off = "cache_enabled=0";
  const std::size_t at = settings.find(off);
  if (at != std::string::npos) settings.replace(at, off.size(), enabled ? "cache_enabled=1" : off);
  testing::WriteFile(file, settings);
}

std::vector<std::string> ListNames(const ScriptBroker& broker) {
  const CallOutcome outcome = broker.Call("sample.customers.list");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
  std::vector<std::string> names;
  for (const auto& row : outcome.rows) names.push_back(row.at("NAME"));
  return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void Add(const ScriptBroker& broker, const std::string& name) {
  const CallOutcome outcome = broker.Call("sample.customers.add", {"NAME=" + name, "CITY=Porto"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.error;
}

std::vector<std::string> ResultFiles(const BrokerFolder& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder.Path() + "/cache", error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".che") files.push_back(name);
  }
  return files;
}

TEST(RequestCache, ListsComeFromTheCacheUntilAWriteThroughTheBrokerOrARestart) {
  SampleBroker cached;
  ASSERT_TRUE(cached.Made());
  SetCacheEnabled(cached.Folder(), true);
  // A second broker over the same database file, without a cache: its writes are behind
  // the first broker's back.
  SampleBroker other;
  ASSERT_TRUE(other.Made());
  const std::string sources = "[DataSources]\nsample=\"" + cached.Folder().Path() +
                              "/data/sample.fdb\",DBTYPE=FIREBIRD\n";
  testing::WriteFile(other.Folder().Path() + "/qeldatasources.ini", sources);
  // One lock folder for both embedded engines, so that they share the file as one.
  const std::string lock = cached.Folder().Path() + "/engine-lock";
  fs::create_directories(lock);
  const std::vector<std::string> environment = {"FIREBIRD_LOCK=" + lock};
  cached.Start(environment);
  other.Start(environment);
  ASSERT_TRUE(cached.Started()) << cached.Folder().Stderr();
  ASSERT_TRUE(other.Started()) << other.Folder().Stderr();

  const std::vector<std::string> first = ListNames(cached);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(ResultFiles(cached.Folder()).empty()) << "the list was not kept";
  const std::string index = testing::ReadFile(cached.Folder().Path() + "/cache/cache.idx");
  EXPECT_EQ(index.substr(0, 7), std::string("\x05" "CHIDX" "\x01", 7));

  Add(other, "Behind the back");
  EXPECT_EQ(ListNames(other).size(), first.size() + 1);
  EXPECT_EQ(ListNames(cached), first);

  Add(cached, "Through the broker");
  const std::vector<std::string> fresh = ListNames(cached);
  EXPECT_TRUE(Has(fresh, "Behind the back"));
  EXPECT_TRUE(Has(fresh, "Through the broker"));
  EXPECT_EQ(fresh.size(), first.size() + 2);

  // Cached again, and stale again, until the restart.
  Add(other, "Before the restart");
  EXPECT_EQ(ListNames(cached), fresh);
  const std::vector<std::string> kept = ResultFiles(cached.Folder());
  cached.Stop();
  cached.Start(environment);
  ASSERT_TRUE(cached.Folder().WaitForLine("BROKER_STARTED", 2)) << cached.Folder().Stderr();
  for (const std::string& file : kept) EXPECT_FALSE(fs::exists(cached.Folder().Path() + "/cache/" + file));
  const std::vector<std::string> after = ListNames(cached);
  EXPECT_TRUE(Has(after, "Before the restart"));
  EXPECT_EQ(after.size(), first.size() + 3);
}

}  // namespace
}  // namespace qel::test
