// The request cache on the real broker, in single-process mode over the sample: a
// repeated list is answered from the cache (a row another broker adds to the same database
// stays out of it), a write through this broker makes the next list fresh, and a restart
// starts from an empty cache. With worker processes, each call on a new worker, an answer
// cached by one worker serves a call that another worker runs, and a write through the
// broker in one worker makes the next list fresh in another. Two users of different row
// filters, calling the same list in turns, each get their own rows every time. Over the
// binary port, repeated hits carry the stored answer under each call's own header until a
// write through the broker makes the next call run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"
#include "platform/named_mutex.h"
#include "server/wire_client_fixture.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

void Replace(const BrokerFolder& folder, const std::string& from, const std::string& to) {
  const std::string file = folder.Path() + "/qelserver.ini";
  std::string settings = testing::ReadFile(file);
  const std::size_t at = settings.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  settings.replace(at, from.size(), to);
  testing::WriteFile(file, settings);
}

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

// A second broker over the cached one's database file, without a cache: its writes are
// behind the first broker's back. Answers the environment both run in.
std::vector<std::string> ShareTheDatabase(const SampleBroker& cached, const SampleBroker& other) {
  const std::string sources = "[DataSources]\nsample=\"" + cached.Folder().Path() +
                              "/data/sample.fdb\",DBTYPE=FIREBIRD\n";
  testing::WriteFile(other.Folder().Path() + "/qeldatasources.ini", sources);
  // One lock folder for both embedded engines, so that they share the file as one.
  const std::string lock = cached.Folder().Path() + "/engine-lock";
  fs::create_directories(lock);
  return {"FIREBIRD_LOCK=" + lock};
}

// The processes other than the master that logged a line beginning with the text, in
// order, once at least `count` did (the log is written behind the calls), or as many as
// did within the patience.
std::vector<int> WorkersLogging(ScriptBroker& broker, const std::string& text,
                                std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  std::vector<int> pids;
  for (;;) {
    pids.clear();
    for (const LogLine& line : broker.Folder().Log()) {
      if (line.text.rfind(text, 0) == 0 && line.pid != broker.Process().ProcessId())
        pids.push_back(line.pid);
    }
    if (pids.size() >= count || std::chrono::steady_clock::now() > deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits until the worker has been replaced after its call.
bool Recycled(const ScriptBroker& broker, int worker) {
  return broker.Folder().WaitForLine("WORKER_RELEASED PID:" + std::to_string(worker) +
                                     " REASON: CALL_COUNT_EXCEEDED");
}

TEST(RequestCache, ListsComeFromTheCacheUntilAWriteThroughTheBrokerOrARestart) {
  SampleBroker cached;
  ASSERT_TRUE(cached.Made());
  SetCacheEnabled(cached.Folder(), true);
  SampleBroker other;
  ASSERT_TRUE(other.Made());
  const std::vector<std::string> environment = ShareTheDatabase(cached, other);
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

// A method that writes is never answered from the cache and leaves no answer there,
// whichever road its write takes: the sample's tally adds through the data source's
// key/value store (a data command the first time, plain statements afterwards). Every
// answer is the total its own call made, one after another and eight at once, and the
// stored total is the last of them.
TEST(RequestCache, AMethodThatWritesIsNeverAnsweredFromTheCache) {
  SampleBroker cached;
  ASSERT_TRUE(cached.Made());
  SetCacheEnabled(cached.Folder(), true);
  cached.Start();
  ASSERT_TRUE(cached.Started()) << cached.Folder().Stderr();
  const auto tally = [&cached](int32_t amount) {
    const TypedOutcome outcome = cached.CallTyped(
        "sample.native.tally", {{"NAME", Variant(std::string("x"))}, {"AMOUNT", Variant(amount)}});
    if (!outcome.error.empty() || outcome.rows.size() != 1) return "error: " + outcome.error;
    return VarToText(outcome.rows[0].at("TOTAL"));
  };
  // The first call starts the counter (and, with workers, waits for the first of them).
  const std::string start = tally(0);
  ASSERT_EQ(start, "0");
  for (int call = 1; call <= 4; ++call) EXPECT_EQ(tally(1), std::to_string(call)) << "call " << call;

  std::vector<std::future<std::string>> calls;
  for (int c = 0; c < 8; ++c) calls.push_back(std::async(std::launch::async, [&] { return tally(1); }));
  std::set<std::string> answers;
  for (auto& call : calls) answers.insert(call.get());
  std::set<std::string> expected;
  for (int total = 5; total <= 12; ++total) expected.insert(std::to_string(total));
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(tally(0), "12");
}

// One customer by key, as a client that holds no contract sends it: the parameter with
// its definition.
RequestSpec CachedCustomerRequest(int32_t call_id) {
  FormShape form;
  form.fields = {{"ID", 'N', 4, 0}};
  form.rows = {{IntValue(2)}};
  RequestSpec request;
  request.call_id = call_id;
  request.method = "sample.customers.get";
  request.form = RecordsetForm(form);
  return request;
}

TEST(RequestCache, RepeatedHitsCarryTheStoredAnswerUnderTheirOwnHeaderUntilAWrite) {
  SampleBroker cached;
  ASSERT_TRUE(cached.Made());
  SetCacheEnabled(cached.Folder(), true);
  cached.Start();
  ASSERT_TRUE(cached.Started()) << cached.Folder().Stderr();
  WireClient client(cached.Port());
  const auto first = client.Call(CachedCustomerRequest(1), kPatienceMs);  // runs and stores
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->kind, 1) << first->text;
  ASSERT_TRUE(first->form.has_value());
  ASSERT_EQ(first->form->RowCount(), 1);
  const std::vector<std::string> stored = ResultFiles(cached.Folder());
  ASSERT_EQ(stored.size(), 1u);

  // The first hit reads the stored answer, the next ones send its reply as it was made.
  std::optional<ParsedForm> hit_form;
  for (int32_t id = 2; id <= 5; ++id) {
    const auto hit = client.Call(CachedCustomerRequest(id), kPatienceMs);
    ASSERT_TRUE(hit.has_value()) << id;
    ASSERT_EQ(hit->kind, 1) << hit->text;
    EXPECT_EQ(hit->CallId(), id);
    EXPECT_EQ(hit->MethodName(), "sample.customers.get");
    ASSERT_TRUE(hit->form.has_value());
    EXPECT_EQ(hit->form->data, first->form->data) << id;
    EXPECT_EQ(hit->form->directory, first->form->directory) << id;
    if (!hit_form) {
      hit_form = hit->form;
      continue;
    }
    EXPECT_EQ(hit->form->flags, hit_form->flags) << id;
    EXPECT_EQ(hit->form->tags, hit_form->tags) << id;
    EXPECT_EQ(hit->form->definitions, hit_form->definitions) << id;
  }
  EXPECT_EQ(ResultFiles(cached.Folder()), stored) << "a hit ran the method again";

  // A write to the customers makes the answer stale: the next call runs and stores anew,
  // and the one after it is a hit on the new answer.
  Add(cached, "Through the broker");
  const auto fresh = client.Call(CachedCustomerRequest(6), kPatienceMs);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_EQ(fresh->kind, 1) << fresh->text;
  EXPECT_EQ(fresh->CallId(), 6);
  const std::vector<std::string> renewed = ResultFiles(cached.Folder());
  EXPECT_NE(renewed, stored);
  const auto again = client.Call(CachedCustomerRequest(7), kPatienceMs);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->CallId(), 7);
  ASSERT_TRUE(again->form.has_value());
  EXPECT_EQ(again->form->data, first->form->data);
  EXPECT_EQ(ResultFiles(cached.Folder()), renewed);
}

// The sales user sees the customers of Porto only, the administrator every customer: the
// same list, called in turns, is cached for each and served to each from the cache (the
// third time from memory) without ever crossing over.
TEST(RequestCache, EachUserGetsTheAnswerCachedForThemOnly) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  SetCacheEnabled(sample.Folder(), true);
  std::string printed;
  ASSERT_EQ(sample.MakeUsers(printed), 0) << testing::ReadFile(sample.Folder().Path() + "/mkusers.err");
  const std::map<std::string, std::string> users = sample.Passwords();
  ASSERT_EQ(users.count("admin"), 1u) << printed;
  ASSERT_EQ(users.count("vendas"), 1u) << printed;
  sample.Start();
  ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();

  const std::map<std::string, std::vector<std::string>> cities = {
      {"vendas", {"Porto"}}, {"admin", {"Lisboa", "Porto", "Lisboa"}}};
  for (int round = 0; round < 3; ++round) {
    for (const char* user : {"admin", "vendas"}) {
      const CallOutcome outcome = sample.Call("sample.customers.list", {}, user, users.at(user));
      ASSERT_EQ(outcome.exit_code, 0) << user << ": " << outcome.error;
      std::vector<std::string> seen;
      for (const auto& row : outcome.rows) seen.push_back(row.at("CITY"));
      EXPECT_EQ(seen, cities.at(user)) << user << " in round " << round;
    }
  }
  EXPECT_FALSE(ResultFiles(sample.Folder()).empty()) << "nothing was kept";
}

// Every call runs on a worker of its own (each is recycled after one call), so each list
// below is looked up, and each add is written, in another process than the one before.
TEST(RequestCache, WorkersShareCachedAnswersAndSeeEachOthersWrites) {
  SampleBroker cached;
  ASSERT_TRUE(cached.Made());
  SetCacheEnabled(cached.Folder(), true);
  if (!SampleInWorkers()) {
    Replace(cached.Folder(), "multi_process_mode=1", "multi_process_mode=2");
  }
  Replace(cached.Folder(), "log_level=1", "log_level=5");
  Replace(cached.Folder(), "cache_enabled=1",
          "cache_enabled=1\nprocess_recycle_limit=0\nprocess_recycle_time_limit=30");
  SampleBroker other;
  ASSERT_TRUE(other.Made());
  const std::vector<std::string> environment = ShareTheDatabase(cached, other);
  cached.Start(environment);
  other.Start(environment);
  ASSERT_TRUE(cached.Started()) << cached.Folder().Stderr();
  ASSERT_TRUE(other.Started()) << other.Folder().Stderr();
  const std::string list = "sample.customers.list";

  const std::vector<std::string> first = ListNames(cached);
  ASSERT_FALSE(first.empty());
  const std::vector<int> saved = WorkersLogging(cached, "CACHE_SAVED " + list, 1);
  ASSERT_EQ(saved.size(), 1u) << "the list was not kept";
  ASSERT_TRUE(Recycled(cached, saved[0]));

  Add(other, "Behind the back");
  EXPECT_EQ(ListNames(cached), first);
  const std::vector<int> hits = WorkersLogging(cached, "CACHE_HIT " + list, 1);
  ASSERT_EQ(hits.size(), 1u) << "the list was not answered from the cache";
  EXPECT_NE(hits[0], saved[0]) << "the hit was not served by another worker";
  ASSERT_TRUE(Recycled(cached, hits[0]));

  Add(cached, "Through the broker");
  const std::vector<int> adds =
      WorkersLogging(cached, "REQUEST_START COMMAND:sample.customers.add", 1);
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_TRUE(Recycled(cached, adds[0]));
  const std::vector<std::string> fresh = ListNames(cached);
  EXPECT_TRUE(Has(fresh, "Behind the back"));
  EXPECT_TRUE(Has(fresh, "Through the broker"));
  EXPECT_EQ(fresh.size(), first.size() + 2);
  const std::vector<int> runs = WorkersLogging(cached, "CACHE_SAVED " + list, 2);
  ASSERT_EQ(runs.size(), 2u) << "the list after the add was not run again";
  EXPECT_NE(runs[1], adds[0]) << "the add and the fresh list ran in one process";
  EXPECT_EQ(WorkersLogging(cached, "CACHE_HIT " + list, 1).size(), 1u);
}

// A worker's exchange with the cache's coordinator fails once (the channel's lock is held
// past the worker's wait): that call runs without the cache, and the worker's next calls
// use it again.
TEST(RequestCache, AWorkerUsesTheCacheAgainAfterAFailedExchange) {
  constexpr char kUser[] = "cacheuser";
  constexpr char kPassword[] = "Cache-pw-71b3";
  SampleBroker cached;
  ASSERT_TRUE(cached.Made());
  ASSERT_EQ(PrepareSampleUsers(cached), "");
  SetCacheEnabled(cached.Folder(), true);
  if (!SampleInWorkers()) {
    Replace(cached.Folder(), "multi_process_mode=1", "multi_process_mode=2");
  }
  Replace(cached.Folder(), "log_level=1", "log_level=5");
  cached.Start();
  ASSERT_TRUE(cached.Started()) << cached.Folder().Stderr();
  WriteSampleUser(cached, "cache", kUser, kPassword);
  const std::string list = "sample.customers.list";
  auto list_names = [&] {
    const CallOutcome outcome = cached.Call(list, {}, kUser, kPassword);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    return outcome.rows.size();
  };

  const std::size_t rows = list_names();
  ASSERT_GT(rows, 0u);
  ASSERT_EQ(WorkersLogging(cached, "CACHE_SAVED " + list, 1).size(), 1u);
  EXPECT_EQ(list_names(), rows);
  ASSERT_EQ(WorkersLogging(cached, "CACHE_HIT " + list, 1).size(), 1u);
  {
    platform::NamedMutex channel_lock("qelRequestCacheMutex");
    ASSERT_TRUE(channel_lock.WaitFor(kPatienceMs));
    std::future<std::size_t> held = std::async(std::launch::async, list_names);
    const bool failed = !WorkersLogging(cached, "REQUEST_CACHE_ERROR", 1).empty();
    channel_lock.Release();
    EXPECT_EQ(held.get(), rows);
    ASSERT_TRUE(failed) << "no exchange failed while the channel was held";
  }
  const std::size_t hits = WorkersLogging(cached, "CACHE_HIT " + list, 1).size();
  EXPECT_EQ(list_names(), rows);
  EXPECT_EQ(WorkersLogging(cached, "CACHE_HIT " + list, hits + 1).size(), hits + 1)
      << "the worker's cache stayed off after one failed exchange";
}

}  // namespace
}  // namespace qel::test
