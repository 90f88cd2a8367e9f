// The scheduler on the real broker with the sample application: a job with an interval
// runs once per interval, also when two brokers share the database; a queue row that a
// broker took and stopped renewing is taken again, one with a live heartbeat is not; a
// queue job hands its items to its method, reports them and leaves no state file behind.
// The brokers' minute and cycle are shortened through their environment, so that the
// tests wait seconds, not minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kMinuteMs = 1500;

constexpr char kJobTables[] = R"(
create table JOB_RUNS (
  RUN_ID integer not null primary key,
  JOB varchar(60) not null,
  RAN_AT timestamp not null
);
create table APP_QUEUE (
  ID integer not null primary key,
  QUEUE_NAME varchar(60) not null,
  OBJ varchar(60) not null,
  DONE char(1) not null
);
commit;
insert into APP_QUEUE values (101, 'MAIL', 'letter-1', 'F');
insert into APP_QUEUE values (102, 'MAIL', 'letter-2', 'F');
commit;
)";

const std::vector<std::pair<std::string, std::string>> kSchedulerProbeMethods = {
    {"jobs.tick", "@param JOB A60\n@field RUN_ID +\n"
                  "insert into JOB_RUNS (JOB, RAN_AT) values (:JOB, #NOW()) #RETURN(RUN_ID)\n"},
    {"jobs.count", "@param JOB A60\n@field RUNS N\n"
                   "select count(*) as RUNS from JOB_RUNS where JOB = :JOB\n"},
    {"queue.rows", "@param NAME A120\n@field ROWS_FOUND N\n"
                   "select count(*) as ROWS_FOUND from QELSYS_QUEUE where NAME = :NAME\n"},
    {"queue.abandon",
     "@param NAME A120\n@param MINUTES N\n@field QELSYS_QUEUE +\n"
     "insert into QELSYS_QUEUE (NAME, SUSPENDED, DESCRIPTION, DATE_PROCESSING) values "
     "(:NAME, 'T', '', dateadd(0 - :MINUTES minute to current_timestamp)) #RETURN(QELSYS_QUEUE)\n"},
    // The answers go as the rows of the nested recordset RESPONSE of the result's row.
    {"mail.handle", "@param REQUEST A\n@field RESPONSE R\n"
                    "select count(*) as ITEMS, #ROWSET((select:RESPONSE OBJ as QELSYS_OBJECT, "
                    "'sent' as MSG, 0 as STATUS from APP_QUEUE where QUEUE_NAME = 'MAIL' and DONE = 'F')) "
                    "from APP_QUEUE where 1 = 0\n"},
    {"mail.pending", "@field PENDING N\n"
                     "select count(*) as PENDING from APP_QUEUE where DONE = 'F'\n"},
};

// The application's side of queue jobs.
const std::vector<std::pair<std::string, std::string>> kQueueMethods = {
    // The items go as the rows of the nested recordset QUEUE of the answer's row.
    {"queue.list", "@param QUEUE_NAME A60\n@param QUEUE_COUNT N\n@field QUEUE R\n"
                   "select count(*) as ITEMS, #ROWSET((select:QUEUE ID as QELSYS_QUEUE, "
                   "OBJ as QELSYS_OBJECT from APP_QUEUE where QUEUE_NAME = :QUEUE_NAME and DONE = 'F')) "
                   "from APP_QUEUE where 1 = 0\n"},
    {"queue.request", "@field QELSYS_QUEUE N\n@field QELSYS_OBJECT A60\n"
                      "select ID as QELSYS_QUEUE, OBJ as QELSYS_OBJECT from APP_QUEUE where 1 = 0\n"},
    {"queue.internal_result",
     "@field QELSYS_QUEUE N\n@field MSG A250\n@field STATUS N\n@field DATE_PROCESSING H\n"
     "select ID as QELSYS_QUEUE from APP_QUEUE where 1 = 0\n"},
    {"queue.processresponse", "@param REQUEST A\n@field DONE N\n"
                              "update APP_QUEUE set DONE = 'T' where QUEUE_NAME = 'MAIL'\n"},
};

bool MakeLibrary(const std::string& folder, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& methods) {
  const std::string source = folder + "/" + name + "_source";
  fs::create_directories(source);
  for (const auto& [method, text] : methods) testing::WriteFile(source + "/" + method + ".script", text);
  const std::string make = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder + "/" + name +
                           ".qel' '" + source + "' >/dev/null";
  return std::system(make.c_str()) == 0;
}

// A sample broker over a database with the job tables, the probe and queue libraries and
// the given jobs.
std::unique_ptr<SampleBroker> MakeScheduledBroker(const std::string& jobs) {
  auto broker = std::make_unique<SampleBroker>("probe.*");
  if (!broker->Made()) return nullptr;
  const std::string folder = broker->Folder().Path();
  testing::WriteFile(folder + "/jobs.sql", testing::ReadFile(QEL_SAMPLE_SCHEMA) + kJobTables);
  fs::remove(folder + "/data/sample.fdb");
  if (!broker->MakeDatabase("data/sample.fdb", folder + "/jobs.sql")) return nullptr;
  if (!MakeLibrary(folder, "probe", kSchedulerProbeMethods)) return nullptr;
  if (!MakeLibrary(folder, "qelsystem", kQueueMethods)) return nullptr;
  testing::WriteFile(folder + "/scheduler.ini", jobs);
  return broker;
}

std::vector<std::string> FastClock(const std::vector<std::string>& more = {}) {
  std::vector<std::string> environment{"QEL_SCHEDULER_CYCLE_MS=250",
                                       "QEL_SCHEDULER_MINUTE_MS=" + std::to_string(kMinuteMs),
                                       "QEL_SCHEDULER_IDLE_MS=100"};
  environment.insert(environment.end(), more.begin(), more.end());
  return environment;
}

int Number(const SampleBroker& broker, const std::string& method,
           const std::vector<std::string>& arguments, const char* field) {
  const CallOutcome outcome = broker.Call("sample:" + method, arguments);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
  if (outcome.rows.size() != 1) return -1;
  return std::stoi(outcome.rows[0].at(field));
}

int Runs(const SampleBroker& broker, const std::string& job) {
  return Number(broker, "probe.jobs.count", {"JOB=" + job}, "RUNS");
}

// Waits (bounded) until the condition holds.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

TEST(SchedulerTest, AnIntervalJobRunsOncePerIntervalAlsoWithTwoBrokersOnOneDatabase) {
  const std::string jobs = "[tick]\ntransaction=sample:probe.jobs.tick\ninterval=1\nparam.JOB=tick\n";
  std::unique_ptr<SampleBroker> first = MakeScheduledBroker(jobs);
  std::unique_ptr<SampleBroker> second = MakeScheduledBroker(jobs);
  ASSERT_TRUE(first && second);
  const std::string sources = "[DataSources]\nsample=\"" + first->Folder().Path() +
                              "/data/sample.fdb\",DBTYPE=FIREBIRD\n";
  testing::WriteFile(second->Folder().Path() + "/qeldatasources.ini", sources);
  const std::string lock = first->Folder().Path() + "/engine-lock";
  fs::create_directories(lock);
  const auto started = std::chrono::steady_clock::now();
  first->Start(FastClock({"FIREBIRD_LOCK=" + lock}));
  second->Start(FastClock({"FIREBIRD_LOCK=" + lock}));
  ASSERT_TRUE(first->Started()) << first->Folder().Stderr();
  ASSERT_TRUE(second->Started()) << second->Folder().Stderr();
  // The first run comes at once; then one per (shortened) minute.
  ASSERT_TRUE(Eventually([&] { return Runs(*first, "tick") >= 3; }));
  const int runs = Runs(*first, "tick");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(runs, elapsed / kMinuteMs + 1) << "after " << elapsed << " ms";
  // Both brokers' coordinators took part: each queued the job in its turn at least once
  // over the runs, or one queued them all; never both in one minute.
  const int queued = first->Folder().CountOf("SCHEDULE_QUEUED NAME:tick") +
                     second->Folder().CountOf("SCHEDULE_QUEUED NAME:tick");
  EXPECT_LE(queued, elapsed / kMinuteMs + 1);
  // The file of the broker that queued a run remembers it (either may have queued them all).
  const auto remembers = [](const SampleBroker& broker) {
    return testing::ReadFile(broker.Folder().Path() + "/scheduler.ini").find("lastrun=") !=
           std::string::npos;
  };
  EXPECT_TRUE(remembers(*first) || remembers(*second));
}

TEST(SchedulerTest, ARowAbandonedPastTheTimeIsTakenAgainAndALiveOneIsNot) {
  // Both jobs ran just now by their files, and their interval is far: only their rows
  // can make them run.
  const std::string jobs =
      "[once]\ntransaction=sample:probe.jobs.tick\ninterval=100000\nlastrun=2999-01-01 00:00:00\n"
      "param.JOB=once\n"
      "[live]\ntransaction=sample:probe.jobs.tick\ninterval=100000\nlastrun=2999-01-01 00:00:00\n"
      "param.JOB=live\n";
  std::unique_ptr<SampleBroker> broker = MakeScheduledBroker(jobs);
  ASSERT_TRUE(broker);
  // The real abandon time (5 minutes): a row 6 minutes without heartbeat is past it.
  broker->Start(FastClock());
  ASSERT_TRUE(broker->Started()) << broker->Folder().Stderr();
  ASSERT_GT(Number(*broker, "probe.queue.abandon", {"NAME=SCHEDULER_ONCE", "MINUTES=6"}, "QELSYS_QUEUE"), 0);
  ASSERT_GT(Number(*broker, "probe.queue.abandon", {"NAME=SCHEDULER_LIVE", "MINUTES=0"}, "QELSYS_QUEUE"), 0);
  ASSERT_TRUE(Eventually([&] {
    return Number(*broker, "probe.queue.rows", {"NAME=SCHEDULER_ONCE"}, "ROWS_FOUND") == 0;
  }));
  EXPECT_EQ(Runs(*broker, "once"), 1);
  // Several cycles later the live row is still another broker's.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Runs(*broker, "live"), 0);
  EXPECT_EQ(Number(*broker, "probe.queue.rows", {"NAME=SCHEDULER_LIVE"}, "ROWS_FOUND"), 1);
}

TEST(SchedulerTest, AQueueJobReportsItsItemsAndCleansItsStateFiles) {
  const std::string jobs =
      "[mail]\ntransaction=sample:probe.mail.handle\ninterval=100000\nqueuename=mail\n";
  std::unique_ptr<SampleBroker> broker = MakeScheduledBroker(jobs);
  ASSERT_TRUE(broker);
  broker->Start(FastClock());
  ASSERT_TRUE(broker->Started()) << broker->Folder().Stderr();
  // The application's side marked the items done when the job reported them.
  ASSERT_TRUE(Eventually([&] { return Number(*broker, "probe.mail.pending", {}, "PENDING") == 0; }))
      << broker->Folder().Stderr();
  ASSERT_TRUE(Eventually([&] {
    return Number(*broker, "probe.queue.rows", {"NAME=SCHEDULER_MAIL"}, "ROWS_FOUND") == 0;
  }));
  const std::string log_folder = broker->Folder().Path() + "/queuelog";
  ASSERT_TRUE(fs::is_directory(log_folder));
  EXPECT_TRUE(fs::is_empty(log_folder));
  EXPECT_GE(broker->Folder().CountOf("SCHEDULED_TASK_END Name=mail"), 1);
  // The items and the answers were read from their nested recordsets.
  for (const std::string& line : broker->Folder().LogTexts())
    EXPECT_EQ(line.rfind("ERROR PROCESSING", 0), std::string::npos) << line;
}

// The queue's statements, the last runs in the key-value store and the job itself on the
// PostgreSQL back end (through ODBC): the same texts serve both dialects.
TEST(SchedulerTest, TheQueueRunsOnPostgres) {
  SampleBroker broker({}, kPostgresBackEnd);
  ASSERT_TRUE(broker.Made());
  testing::WriteFile(broker.Folder().Path() + "/scheduler.ini",
                     "[pg]\ntransaction=sample.products.list\ninterval=1\n");
  broker.Start(FastClock());
  ASSERT_TRUE(broker.Started()) << broker.Folder().Stderr();
  EXPECT_TRUE(broker.Folder().WaitForLine("SCHEDULED_TASK_END Name=pg", 2));
  for (const std::string& line : broker.Folder().LogTexts()) {
    EXPECT_EQ(line.find("SERVER_SCHEDULLER_CRITICAL_ERROR"), std::string::npos) << line;
    EXPECT_EQ(line.find("SCHEDULER_START_ERROR"), std::string::npos) << line;
    EXPECT_EQ(line.find("SCHEDULED_TASK_ERROR"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qel::test
