// The sample broker killed at each point of a commit that logs changes (after the pending
// file, after the marker, after the database commit, after publishing a day file), then
// started again: the day files hold every committed change once and nothing of what did
// not commit, checked against the database; also after a connection's markers were lost
// with it and came back.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process_table.h"
#include "e2e/sample_fixture.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

// Every line of one of the sample's change files, across the day folders.
std::string ChangeLines(const std::string& folder, const std::string& table) {
  std::string lines;
  std::error_code ignored;
  for (const auto& day : fs::directory_iterator(folder + "/logs", ignored)) {
    if (!day.is_directory() || day.path().filename().string().rfind('_', 0) == 0) continue;
    const fs::path file = day.path() / ("sample." + table + ".log");
    if (fs::exists(file)) lines += testing::ReadFile(file.string());
  }
  return lines;
}

int Lines(const std::string& text) {
  int count = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 1))
    ++count;
  return count;
}

// A single process died with the call. In multi-process mode the worker that ran it died:
// the master and its other workers go down the same way, and the next broker starts only
// once none of them holds the database any more.
void CrashWhatIsLeft(TProcess& broker) {
  const pid_t master = broker.ProcessId();
  std::vector<pid_t> workers;
  for (const ProcessEntry& process : ProcessTable())
    if (process.parent == master) workers.push_back(process.pid);
  if (broker.WaitFor(2000) != TProcess::WaitResult::kObject0) ::kill(master, SIGKILL);
  ExitCodeOf(broker);
  for (const pid_t worker : workers) ::kill(worker, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto living = [&] {
    for (const ProcessEntry& process : ProcessTable())
      for (const pid_t worker : workers)
        if (process.pid == worker && process.state != 'Z') return true;
    return false;
  };
  while (living() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::size_t OrdersOf(const ScriptBroker& broker) {
  const TypedOutcome listed =
      broker.CallTyped("sample.orders.list", {{"CUSTOMER_ID", Variant(int32_t{3})}});
  EXPECT_EQ(listed.error, "");
  return listed.rows.size();
}

TEST(ChangeLogCrash, DayFilesHoldEveryCommittedChangeOnce) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  // Changes are logged for replication where counters serve several databases; the
  // sample's settings end in that section.
  const std::string settings = sample.Folder().Path() + "/qelserver.ini";
  testing::WriteFile(settings, testing::ReadFile(settings) + "\nRangeMax=2\n");
  const std::vector<std::string> points = {"pending", "marker", "commit", "publish"};
  int started = 0;
  std::size_t orders_before = 0;
  for (const std::string& point : points) {
    sample.Start({"QEL_CHANGELOG_CRASH_POINT=" + point});
    ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", ++started))
        << sample.Folder().Stderr();
    if (started == 1) orders_before = OrdersOf(sample);  // reads log nothing
    // The stock update of an order is logged by its key.
    const TypedOutcome placed = sample.CallTyped(
        "sample.orders.place", {{"CUSTOMER_ID", Variant(int32_t{3})},
                                {"PRODUCT_ID", Variant(int32_t{2})},
                                {"QTY", Variant(int32_t{1})}});
    EXPECT_NE(placed.error, "") << "the broker answered although it was to die at " << point;
    CrashWhatIsLeft(sample.Process());
  }

  // The next start: the first connection to the data source settles what was left.
  sample.Start();
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", ++started));
  const std::size_t committed = OrdersOf(sample) - orders_before;
  // The crashes after the database commit left committed orders; those before did not.
  EXPECT_EQ(committed, 2u);
  const std::string products = ChangeLines(sample.Folder().Path(), "PRODUCTS");
  std::string tree;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(sample.Folder().Path() + "/logs", ignored))
    tree += "\n  " + entry.path().string();
  for (const std::string& text : sample.Folder().LogTexts())
    if (text.find("CHANGELOG") != std::string::npos) tree += "\n  " + text;
  EXPECT_EQ(Lines(products), static_cast<int>(committed)) << products << tree;
  const std::string orders = ChangeLines(sample.Folder().Path(), "ORDERS");
  if (!orders.empty()) {
    EXPECT_EQ(Lines(orders), static_cast<int>(committed)) << orders;
  }
  sample.Stop();
}

// A connection whose markers could not be set up when it was made (the connection was lost
// under the set-up; here a type of the marker table's name stands in the way) takes them up
// again once the table is there and the connection has been opened anew: the broker killed
// after the database committed its next write loses nothing of it. On PostgreSQL.
TEST(ChangeLogCrash, MarkersComeBackWithTheConnection) {
  SampleBroker sample({}, kPostgresBackEnd);
  ASSERT_TRUE(sample.Made()) << PgServer::Error();
  const std::string settings = sample.Folder().Path() + "/qelserver.ini";
  testing::WriteFile(settings, testing::ReadFile(settings) + "\nRangeMax=2\n");
  const std::string blocked = sample.RunOutside("create type qelsys_changelog as (marker integer);");
  ASSERT_EQ(blocked.find("ERROR"), std::string::npos) << blocked;
  sample.Start({"QEL_CHANGELOG_CRASH_POINT=commit"});
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED")) << sample.Folder().Stderr();
  const std::size_t orders_before = OrdersOf(sample);  // reads log nothing
  const auto texts = sample.Folder().LogTexts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return text.rfind("CHANGELOG_MARKERS_UNAVAILABLE: ", 0) == 0;
  }));

  const std::string freed = sample.RunOutside(
      "drop type qelsys_changelog;\n"
      "create table qelsys_changelog (marker varchar(100) not null primary key);\n"
      "select count(pg_terminate_backend(pid)) from pg_stat_activity\n"
      "  where datname = current_database() and pid <> pg_backend_pid();");
  ASSERT_EQ(freed.find("ERROR"), std::string::npos) << freed;
  const TypedOutcome placed = sample.CallTyped(
      "sample.orders.place", {{"CUSTOMER_ID", Variant(int32_t{3})},
                              {"PRODUCT_ID", Variant(int32_t{2})},
                              {"QTY", Variant(int32_t{1})}});
  EXPECT_NE(placed.error, "") << "the broker answered although it was to die after the commit";
  CrashWhatIsLeft(sample.Process());

  sample.Start();
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", 2));
  EXPECT_EQ(OrdersOf(sample) - orders_before, 1u);
  std::string found;
  for (const std::string& text : sample.Folder().LogTexts())
    if (text.find("CHANGELOG") != std::string::npos) found += "\n  " + text;
  EXPECT_EQ(Lines(ChangeLines(sample.Folder().Path(), "PRODUCTS")), 1) << found;
  sample.Stop();
}

}  // namespace
}  // namespace qel::test
