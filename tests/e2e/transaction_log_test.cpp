// The transaction log of the real broker: sample writes by a logged-in user of a named
// application land in the monthly files, which queries filter by method, user and date
// and blame traces one order through; and a broker killed at random moments of 200 writes
// loses no acknowledged call and leaves every chain whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/sample_users.h"
#include "foundation/ansi.h"
#include "recordset/date_time.h"
#include "server/translog/transaction_log.h"
#include "server/translog/transaction_log_check.h"

namespace qel::test {
namespace {

constexpr char kUser[] = "lojista";
constexpr char kPassword[] = "Shop-pw-5d2e";

// The sample as run.sh serves it, with the transaction log on.
class LoggingSample : public SampleBroker {
 public:
  LoggingSample() {
    const std::string settings = Folder().Path() + "/qelserver.ini";
    std::string text = testing::ReadFile(settings);
    const std::string off = "transaction_log=0";
    text.replace(text.find(off), off.size(), "transaction_log=1");
    testing::WriteFile(settings, text);
    if (Made()) users_error_ = PrepareSampleUsers(*this);
  }
  // Empty when qelmkusers made the sample's users.
  const std::string& UsersError() const { return users_error_; }
  std::string LogBase() const { return Folder().Path() + "/translog/translog.tlg"; }

 private:
  std::string users_error_;
};

std::string PlaceOrder(const ScriptBroker& broker, int32_t customer, int32_t qty, std::string& error) {
  const TypedOutcome placed = broker.CallTyped(
      "sample.orders.place",
      {{"CUSTOMER_ID", Variant(customer)}, {"PRODUCT_ID", Variant(int32_t{1})}, {"QTY", Variant(qty)}});
  error = placed.error;
  if (!error.empty() || placed.rows.size() != 1) return {};
  return VarToText(placed.rows[0].at("ID"));
}

void CloseLogFiles() {
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();
}

TEST(TransactionLogBroker, SampleWritesAreQueriedAndBlamed) {
  LoggingSample sample;
  ASSERT_TRUE(sample.Made());
  ASSERT_EQ(sample.UsersError(), "");
  sample.Start();
  ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();
  WriteSampleUser(sample, "loja", kUser, kPassword);
  std::string id;
  {
    ThreadLogin login;
    ASSERT_EQ(login.LogIn(sample.Port(), kUser, kPassword, "sample"), "");
    std::string error;
    id = PlaceOrder(sample, 3, 4, error);
    ASSERT_FALSE(id.empty()) << error;
    for (const auto& [customer, qty] : {std::pair{3, 5}, std::pair{2, 5}}) {
      const TypedOutcome changed = sample.CallTyped(
          "sample.orders.update", {{"ID", Variant(std::stoi(id))}, {"CUSTOMER_ID", Variant(int32_t{customer})},
                                   {"PRODUCT_ID", Variant(int32_t{1})}, {"QTY", Variant(int32_t{qty})}});
      ASSERT_EQ(changed.error, "");
    }
    const TypedOutcome added =
        sample.CallTyped("sample.customers.add", {{"NAME", Variant("Translog")}, {"CITY", Variant("Braga")}});
    ASSERT_EQ(added.error, "");
    ASSERT_EQ(sample.CallTyped("sample.products.list", {}).error, "");
  }
  // Without a login the caller is nobody in particular, and nothing is recorded.
  std::string error;
  ASSERT_FALSE(PlaceOrder(sample, 1, 1, error).empty()) << error;
  sample.Stop();

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sample.Folder().Path() + "/translog")) {
    if (entry.path().extension() != ".tlg") continue;
    ++files;
    EXPECT_EQ(ReadFileBytes(entry.path().string()).substr(0, 8), std::string("QELTL\0\2\0", 8));
  }
  EXPECT_EQ(files, 1);

  TqelTransactionLog log(sample.LogBase());
  const auto count = [&](const std::string& user, const std::string& method, TDateTime from, TDateTime to) {
    return log.Query(user, method, from, to, "", false)->GetRecordCount();
  };
  const TDateTime today = std::floor(Now());
  EXPECT_EQ(count("", "", 0, 0), 4) << "place, two updates, a new customer; the read is left out";
  EXPECT_EQ(count("", "sample.orders.update", 0, 0), 2);
  EXPECT_EQ(count("", "SAMPLE.CUSTOMERS.ADD", 0, 0), 1);
  EXPECT_EQ(count("", "sample.products.list", 0, 0), 0);
  EXPECT_EQ(count(kUser, "", 0, 0), 4);
  EXPECT_EQ(count("vendas", "", 0, 0), 0);
  EXPECT_EQ(count("", "", today, today), 4);
  EXPECT_EQ(count("", "", today + 1, today + 40), 0);
  EXPECT_EQ(log.Query("", "", 0, 0, "QTY = 5", false)->GetRecordCount(), 2);

  const auto blame = log.Blame("sample.orders.place", id);
  std::vector<std::string> rows;
  for (blame->First(); !blame->GetEof(); blame->Next()) {
    rows.push_back(VarToText(blame->GetFieldValueByName("OPERATION")) + " " +
                   VarToText(blame->GetFieldValueByName("FIELDNAME")) + " " +
                   VarToText(blame->GetFieldValueByName("OLD_FIELDVALUE")) + ">" +
                   VarToText(blame->GetFieldValueByName("NEW_FIELDVALUE")) + " " +
                   VarToText(blame->GetFieldValueByName("USERNAME")));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"N  > lojista", "C QTY 4>5 lojista", "C CUSTOMER_ID 3>2 lojista"}));
  const TTranslogCheck check = CheckTransactionLog(log);
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  CloseLogFiles();
}

// Killed at random moments while 200 orders are placed one after another, restarted each
// time: every order the broker answered is in the log on its chain, the index's write-ahead
// log was replayed or dropped, and the chain walk finds nothing broken.
TEST(TransactionLogBroker, KilledBrokersLoseNoAcknowledgedCall) {
  LoggingSample sample;
  ASSERT_TRUE(sample.Made());
  ASSERT_EQ(sample.UsersError(), "");
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::string> acknowledged;
  int started = 0;
  int kills = 0;
  bool user_written = false;
  constexpr int kKills = 3;
  for (int round = 0; round < 10 && acknowledged.size() < 200; ++round) {
    sample.Start();
    ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", ++started)) << sample.Folder().Stderr();
    if (!user_written) {
      WriteSampleUser(sample, "loja", kUser, kPassword);
      // Enough stock for every order (a call of no one in particular: not recorded).
      ASSERT_EQ(sample.CallTyped("sample.products.restock", {{"PRODUCT_ID", Variant(int32_t{1})},
                                                             {"QTY", Variant(int32_t{1000})}}).error, "");
      user_written = true;
    }
    ThreadLogin login;
    ASSERT_EQ(login.LogIn(sample.Port(), kUser, kPassword, "sample"), "");
    const pid_t pid = sample.Process().ProcessId();
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    bool killed = false;
    int answered = 0;
    // Three kills at random moments; the writes left after them run to the end. A kill
    // comes after a random number of answers and a random part of a call more, so that it
    // lands among the calls however fast the machine runs them.
    const int kill_after = std::uniform_int_distribution<int>(5, 60)(random);
    const auto into_call = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random));
    const bool kill_this_round = kills < kKills;
    std::thread killer([&] {
      std::unique_lock guard(lock);
      if (!kill_this_round ||
          !wake.wait_for(guard, std::chrono::seconds(120), [&] { return done || answered >= kill_after; }) ||
          done) {
        return;
      }
      guard.unlock();
      std::this_thread::sleep_for(into_call);
      ::kill(pid, SIGKILL);
      killed = true;
    });
    for (int calls = 0; calls < 200 && acknowledged.size() < 200; ++calls) {
      std::string error;
      const std::string id = PlaceOrder(sample, 1 + calls % 3, 1, error);
      if (id.empty()) break;
      acknowledged.push_back(id);
      {
        std::lock_guard guard(lock);
        ++answered;
      }
      wake.notify_all();
    }
    {
      std::lock_guard guard(lock);
      done = true;
    }
    wake.notify_all();
    killer.join();
    if (killed) {
      ++kills;
      ExitCodeOf(sample.Process());
    } else {
      sample.Stop();
    }
  }
  ASSERT_GE(acknowledged.size(), 200u);
  EXPECT_GE(kills, 1);
  // One more start and write: the broker opens the index again, replaying what was left.
  sample.Start();
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", ++started));
  {
    ThreadLogin login;
    ASSERT_EQ(login.LogIn(sample.Port(), kUser, kPassword, "sample"), "");
    std::string error;
    const std::string id = PlaceOrder(sample, 2, 1, error);
    ASSERT_FALSE(id.empty()) << error;
    acknowledged.push_back(id);
  }
  sample.Stop();

  TqelTransactionLog log(sample.LogBase());
  const TTranslogCheck check = CheckTransactionLog(log);
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  EXPECT_GE(check.records, static_cast<int64_t>(acknowledged.size()));
  for (const std::string& id : acknowledged) {
    const auto blame = log.Blame("sample.orders.place", id);
    ASSERT_EQ(blame->GetRecordCount(), 1) << "order " << id;
    EXPECT_EQ(VarToText(blame->GetFieldValueByName("OPERATION")), "N");
  }
  for (const auto& entry : std::filesystem::directory_iterator(sample.Folder().Path() + "/translog")) {
    if (entry.path().extension() == ".wal") {
      EXPECT_EQ(entry.file_size(), 0u) << entry.path();
    }
  }
  CloseLogFiles();
}

}  // namespace
}  // namespace qel::test
