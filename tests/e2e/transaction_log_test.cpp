// The transaction log of the real broker: sample writes by a logged-in user of a named
// application land in the monthly files, which queries filter by method, user and date
// and blame traces one order through; a broker killed at random moments of 200 writes
// loses no acknowledged call and leaves every chain whole; and a part emptied behind the
// broker's back is set aside, the log going on in a new part.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/sample_users.h"
#include "foundation/ansi.h"
#include "foundation/little_endian.h"
#include "recordset/date_time.h"
#include "server/translog/transaction_log.h"
#include "server/translog/checker_run.h"
#include "server/translog/transaction_log_check.h"
#include "server/translog/transaction_log_files.h"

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

// As the shop's logged-in user: an order of 4 for customer 3, updated to customer 3 with
// 5 and then to customer 2 with 5, and a new customer; `also` runs under the same login.
// The order's id goes to `id` (empty after a failure).
void WriteOrderHistory(const LoggingSample& sample, std::string& id, const std::function<void()>& also = {}) {
  WriteSampleUser(sample, "loja", kUser, kPassword);
  ThreadLogin login;
  ASSERT_EQ(login.LogIn(sample.Port(), kUser, kPassword, "sample"), "");
  std::string error;
  const std::string placed = PlaceOrder(sample, 3, 4, error);
  ASSERT_FALSE(placed.empty()) << error;
  for (const auto& [customer, qty] : {std::pair{3, 5}, std::pair{2, 5}}) {
    const TypedOutcome changed = sample.CallTyped(
        "sample.orders.update", {{"ID", Variant(std::stoi(placed))}, {"CUSTOMER_ID", Variant(int32_t{customer})},
                                 {"PRODUCT_ID", Variant(int32_t{1})}, {"QTY", Variant(int32_t{qty})}});
    ASSERT_EQ(changed.error, "");
  }
  const TypedOutcome added =
      sample.CallTyped("sample.customers.add", {{"NAME", Variant("Translog")}, {"CITY", Variant("Braga")}});
  ASSERT_EQ(added.error, "");
  if (also) also();
  id = placed;
}

TEST(TransactionLogBroker, SampleWritesAreQueriedAndBlamed) {
  LoggingSample sample;
  ASSERT_TRUE(sample.Made());
  ASSERT_EQ(sample.UsersError(), "");
  sample.Start();
  ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();
  std::string id;
  WriteOrderHistory(sample, id, [&] { ASSERT_EQ(sample.CallTyped("sample.products.list", {}).error, ""); });
  ASSERT_FALSE(id.empty());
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

// Every file below the folder with its bytes.
std::map<std::string, std::string> FilesUnder(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFileBytes(entry.path().string());
  return files;
}

void Overwrite(const std::string& file, int64_t at, const std::string& bytes) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekp(at);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Int32Bytes(int32_t value) {
  std::string bytes(4, '\0');
  StoreInt32(bytes.data(), value);
  return bytes;
}

// The records of one part: their positions and what they hold.
struct PartRecords {
  std::vector<int64_t> positions;
  std::vector<TTransactionRec> records;
};

PartRecords ReadPart(const std::string& file) {
  const std::string bytes = ReadFileBytes(file);
  int32_t version = 0;
  int32_t first = 0;
  ReadTranslogFileHeader(bytes, version, first);
  PartRecords part;
  TTransactionRec record;
  for (int64_t at = first, next = 0; DecodeTransactionRecAt(bytes, at, version, record, next); at = next) {
    part.positions.push_back(at);
    part.records.push_back(record);
  }
  return part;
}

// A part whose record file was emptied while the broker was down, its data and index files
// keeping their records, is set aside whole at the broker's next write, which begins a new
// part under its name: the checker finds the log whole and blame follows the new chain.
TEST(TransactionLogBroker, AnEmptiedRecordFileIsSetAsideAndTheLogGoesOn) {
  LoggingSample sample;
  ASSERT_TRUE(sample.Made());
  ASSERT_EQ(sample.UsersError(), "");
  sample.Start();
  ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();
  std::string first;
  WriteOrderHistory(sample, first);
  ASSERT_FALSE(first.empty());
  sample.Stop();
  const std::filesystem::path logs = sample.Folder().Path() + "/translog";
  std::string part;
  for (const auto& entry : std::filesystem::directory_iterator(logs))
    if (entry.path().extension() == ".tlg") part = (logs / entry.path().stem()).string();
  ASSERT_FALSE(part.empty());
  std::filesystem::resize_file(part + ".tlg", 0);
  const std::string data = ReadFileBytes(part + ".dat");

  sample.Start();
  ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();
  std::string id;
  {
    ThreadLogin login;
    ASSERT_EQ(login.LogIn(sample.Port(), kUser, kPassword, "sample"), "");
    std::string error;
    id = PlaceOrder(sample, 3, 4, error);
    ASSERT_FALSE(id.empty()) << error;
    ASSERT_EQ(sample.CallTyped("sample.orders.update",
                               {{"ID", Variant(std::stoi(id))}, {"CUSTOMER_ID", Variant(int32_t{3})},
                                {"PRODUCT_ID", Variant(int32_t{1})}, {"QTY", Variant(int32_t{5})}})
                  .error,
              "");
  }
  sample.Stop();
  EXPECT_EQ(ReadFileBytes(part + ".damaged.dat"), data) << "the set-aside part keeps its records";
  EXPECT_EQ(ReadFileBytes(part + ".tlg").substr(0, 8), std::string("QELTL\0\2\0", 8));
  const std::string name = std::filesystem::path(part).filename().string();
  const auto texts = sample.Folder().LogTexts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [&](const std::string& text) {
                            return text.rfind("TRANSLOG_HEADER_DAMAGED ", 0) == 0 &&
                                   text.find(name + ".tlg: the record file is empty but its data or index "
                                                    "file is not; its files are kept as ") != std::string::npos &&
                                   text.find(name + ".damaged.*") != std::string::npos;
                          }),
            1);
  const CheckerRun checked = RunChecker(logs.string());
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  EXPECT_NE(checked.output.find("PARTS 1 RECORDS 2 "), std::string::npos) << checked.output;

  TqelTransactionLog log(sample.LogBase());
  const auto blame = log.Blame("sample.orders.place", id);
  std::vector<std::string> rows;
  for (blame->First(); !blame->GetEof(); blame->Next()) {
    rows.push_back(VarToText(blame->GetFieldValueByName("OPERATION")) + " " +
                   VarToText(blame->GetFieldValueByName("FIELDNAME")) + " " +
                   VarToText(blame->GetFieldValueByName("OLD_FIELDVALUE")) + ">" +
                   VarToText(blame->GetFieldValueByName("NEW_FIELDVALUE")));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"N  >", "C QTY 4>5"}));
  CloseLogFiles();
}

// The sample's broker stopped as Ctrl-C stops it leaves its log closed, and the checker
// reads that log without changing a byte of the folder: a whole log passes, and each of
// the damages below is told, with the folder as it was before the check.
TEST(TransactionLogBroker, TheCheckerChangesNothingAndTellsEachDamage) {
  LoggingSample sample;
  ASSERT_TRUE(sample.Made());
  ASSERT_EQ(sample.UsersError(), "");
  sample.Start();
  ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();
  std::string id;
  // A second customer: two records of one object whose method has no key field.
  WriteOrderHistory(sample, id, [&] {
    ASSERT_EQ(sample.CallTyped("sample.customers.add", {{"NAME", Variant("Translog 2")}, {"CITY", Variant("Braga")}})
                  .error,
              "");
  });
  ASSERT_FALSE(id.empty());
  sample.Stop();

  const std::filesystem::path logs = sample.Folder().Path() + "/translog";
  std::string part;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    EXPECT_NE(entry.path().extension(), ".wal") << "the index was not closed at the stop";
    if (entry.path().extension() == ".tlg") part = entry.path().stem().string();
  }
  ASSERT_FALSE(part.empty());
  const PartRecords records = ReadPart((logs / (part + ".tlg")).string());
  ASSERT_EQ(records.records.size(), 5u);
  ASSERT_EQ(records.records[3].method, "sample.customers.add");
  ASSERT_EQ(records.records[4].method, "sample.customers.add");
  const std::vector<int64_t>& at = records.positions;

  {
    const auto before = FilesUnder(logs.parent_path());
    const CheckerRun whole = RunChecker(logs.string());
    EXPECT_EQ(whole.exit_code, 0) << whole.output;
    EXPECT_NE(whole.output.find("PARTS 1 RECORDS 5 "), std::string::npos) << whole.output;
    EXPECT_EQ(FilesUnder(logs.parent_path()), before);
  }

  struct Damage {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> apply;
    std::string told;
  };
  const auto file = [&](const std::filesystem::path& folder, const char* extension) {
    return (folder / (part + extension)).string();
  };
  const std::string record_key = "SAMPLE.ORDERS|" + id;
  const std::vector<Damage> damages = {
      {"data file cut short",
       [&](const auto& folder) {
         std::filesystem::resize_file(file(folder, ".dat"), std::filesystem::file_size(file(folder, ".dat")) - 5);
       },
       "at " + std::to_string(at[4]) + ": the data block runs past the end"},
      {"data file with a flipped byte", [&](const auto& folder) { Overwrite(file(folder, ".dat"), 0, "\xFE"); },
       "at " + std::to_string(at[0]) + ": the data block does not read as recordsets"},
      {"data file missing", [&](const auto& folder) { std::filesystem::remove(file(folder, ".dat")); },
       "the data file " + file(logs, ".dat") + " is missing"},
      {"index missing", [&](const auto& folder) { std::filesystem::remove(file(folder, ".idx")); },
       "the index " + file(logs, ".idx") + " is missing"},
      {"index entry count", [&](const auto& folder) { Overwrite(file(folder, ".idx"), 20, Int32Bytes(99)); },
       "the header counts 99 entries"},
      {"index keys out of order",
       [&](const auto& folder) {
         const std::string index = ReadFileBytes(file(folder, ".idx"));
         const int32_t root = LoadInt32(index.data() + 16);
         Overwrite(file(folder, ".idx"), 4096 + int64_t{root} * 4096 + 20 + 10, "\xFF");
       },
       "comes before"},
      {"user chain skips a record", [&](const auto& folder) { Overwrite(file(folder, ".tlg"), at[3] + 8, Int32Bytes(static_cast<int32_t>(at[1]))); },
       "at " + std::to_string(at[2]) + ": the chain of ROOT\\LOJA|LOJISTA passes by this record"},
      {"record chain skips a record: the second update follows the order's creation",
       [&](const auto& folder) { Overwrite(file(folder, ".tlg"), at[2], Int32Bytes(static_cast<int32_t>(at[0]))); },
       "at " + std::to_string(at[2]) + ": record chain skips the record at " + std::to_string(at[1])},
      {"a record without a key chained to another record of its object",
       [&](const auto& folder) { Overwrite(file(folder, ".tlg"), at[4], Int32Bytes(static_cast<int32_t>(at[3]))); },
       "at " + std::to_string(at[4]) + ": record chain links a record without a key value to " + std::to_string(at[3])},
      {"record key names an unrelated record",
       [&](const auto& folder) {
         const std::string index = ReadFileBytes(file(folder, ".idx"));
         const size_t key = index.find(record_key);
         ASSERT_NE(key, std::string::npos);
         Overwrite(file(folder, ".idx"), static_cast<int64_t>(key + record_key.size()), Int32Bytes(static_cast<int32_t>(at[3])));
       },
       "the index's key " + record_key + " names a record of sample.customers.add"},
      {"data size one byte long",
       [&](const auto& folder) {
         Overwrite(file(folder, ".tlg"), at[1] + 28, Int32Bytes(records.records[1].data_size + 1));
       },
       "at " + std::to_string(at[1]) + ": the data block"},
      {"data size one byte short",
       [&](const auto& folder) {
         Overwrite(file(folder, ".tlg"), at[1] + 28, Int32Bytes(records.records[1].data_size - 1));
       },
       "at " + std::to_string(at[1]) + ": the data block"},
  };
  ScratchFolder scratch;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::filesystem::path copy = scratch.Path() / std::to_string(&damage - damages.data());
    std::filesystem::create_directories(copy);
    std::filesystem::copy(logs, copy / "translog");
    damage.apply(copy / "translog");
    const auto before = FilesUnder(copy);
    const CheckerRun damaged = RunChecker((copy / "translog").string());
    EXPECT_EQ(damaged.exit_code, 1) << damaged.output;
    std::string told = damage.told;
    for (size_t from = 0; (from = told.find(logs.string(), from)) != std::string::npos;)
      told.replace(from, logs.string().size(), (copy / "translog").string());
    EXPECT_NE(damaged.output.find(told), std::string::npos) << told << "\n" << damaged.output;
    EXPECT_EQ(FilesUnder(copy), before);
  }
}

}  // namespace
}  // namespace qel::test
