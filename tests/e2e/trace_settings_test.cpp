// Trace settings on the real broker with the sample application: a row of the data
// source's "qelsys_trace" for one user raises the trace of that user's requests only,
// into the user's own log; a second row for the same user and method leaves the first
// in force and is reported once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"

namespace qel::test {
namespace {

constexpr char kTraceRows[] = R"(
create table QELSYS_TRACE (
  USER_NAME varchar(60),
  METHOD_NAME varchar(120),
  TRACE_LEVEL integer,
  TRACE_LIMIT integer,
  TRACE_TYPE integer
);
commit;
insert into QELSYS_TRACE values ('ana', '*', 5, 0, 2);
insert into QELSYS_TRACE values ('ANA', '*', 1, 0, 0);
commit;
)";

constexpr char kAnaPassword[] = "ana-Trace-1";
constexpr char kBrunoPassword[] = "bruno-Trace-2";
constexpr char kCarlaPassword[] = "carla-Trace-3";

// Writes rows of the trace table through a library of its own beside the sample's.
// With the system's own contract of the refresh beside them, a script reaches that
// method by a nested call.
bool PlaceTraceProbe(const SampleBroker& sample, bool with_system_contract) {
  const std::string folder = sample.Folder().Path();
  fs::create_directories(folder + "/probe_source");
  // A refresh asked from inside a method: with workers, from the worker that runs it.
  testing::WriteFile(folder + "/probe_source/trace.refresh.script",
                     "@param DATA_SOURCE A60\n@field RESULT N\n"
                     "#CALL qelsystem.trace.refresh(DATA_SOURCE = :DATA_SOURCE)\n");
  testing::WriteFile(folder + "/probe_source/trace.add.script",
                     "@param USER_NAME A60\n@param METHOD_NAME A120\n@param TRACE_LEVEL N\n"
                     "@param TRACE_TYPE N\n"
                     "insert into QELSYS_TRACE (USER_NAME, METHOD_NAME, TRACE_LEVEL, TRACE_LIMIT, "
                     "TRACE_TYPE) values (:USER_NAME, :METHOD_NAME, :TRACE_LEVEL, 0, :TRACE_TYPE)\n");
  const std::string make = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder +
                           "/probe.qel' '" + folder + "/probe_source' >/dev/null";
  if (std::system(make.c_str()) != 0) return false;
  if (!with_system_contract) return true;
  fs::create_directories(folder + "/qelsystem_source");
  testing::WriteFile(folder + "/qelsystem_source/trace.refresh.script",
                     "@external\n@param DATA_SOURCE A60\n@field RESULT N\n");
  const std::string make_system = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder +
                                  "/qelsystem.qel' '" + folder + "/qelsystem_source' >/dev/null";
  return std::system(make_system.c_str()) == 0;
}

// With kWorkers the broker forwards every call to worker processes.
template <bool kWorkers>
class TracedSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker("probe.*,qelsystem.trace.refresh");
    if (!sample_->Made() || !PlaceTraceProbe(*sample_, kWorkers)) return;
    if (kWorkers) {
      const std::string file = sample_->Folder().Path() + "/qelserver.ini";
      std::string settings = testing::ReadFile(file);
      const size_t mode = settings.find("multi_process_mode=1");
      if (mode == std::string::npos) return;
      settings.replace(mode, 20, "multi_process_mode=2");
      testing::WriteFile(file, settings);
    }
    // The sample's database made again with the trace table and its rows.
    const std::string folder = sample_->Folder().Path();
    testing::WriteFile(folder + "/traced.sql", testing::ReadFile(QEL_SAMPLE_SCHEMA) + kTraceRows);
    fs::remove(folder + "/data/sample.fdb");
    made_ = sample_->MakeDatabase("data/sample.fdb", folder + "/traced.sql") &&
            PrepareSampleUsers(*sample_).empty();
    if (!made_) return;
    sample_->Start();
    if (!sample_->Started()) return;
    WriteTraceUsers({{"ana", kAnaPassword}, {"bruno", kBrunoPassword}, {"carla", kCarlaPassword}});
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_);
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
  }

  // The group "root\trace" and its users, written by the sample's administrator.
  static void WriteTraceUsers(const std::vector<std::pair<std::string, std::string>>& users) {
    SampleAdmin admin(*sample_);
    admin.StageGroup("trace");
    for (const auto& [name, password] : users) admin.StageUser(name, "root\\trace", password);
    admin.Apply();
  }

  // The trace files whose names begin with the prefix, as one text.
  static std::string TraceFilesText(const std::string& prefix) {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(sample_->Folder().Path() + "/trace", ignored)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0)
        text += testing::ReadFile(entry.path().string());
    }
    return text;
  }

  // Waits (bounded) until the user's own log shows a request's script, and answers it.
  // Carla calls, a row raising her trace is written, and she calls again: the settings
  // read before the row was written still hold for that second call.
  static void AddCarlasTraceRowBetweenTwoCalls() {
    const CallOutcome first = sample_->Call("sample.products.list", {}, "carla", kCarlaPassword);
    ASSERT_EQ(first.exit_code, 0) << first.error;
    const CallOutcome added = sample_->Call(
        "sample:probe.trace.add", {"USER_NAME=carla", "METHOD_NAME=*", "TRACE_LEVEL=5", "TRACE_TYPE=2"});
    ASSERT_EQ(added.exit_code, 0) << added.error;
    const CallOutcome before = sample_->Call("sample.products.list", {}, "carla", kCarlaPassword);
    ASSERT_EQ(before.exit_code, 0) << before.error;
  }

  static std::string WaitForTracedScript(const std::string& user) {
    std::string log;
    for (int wait = 0; wait < 300 && log.find("START_EXECUTION_SCRIPT") == std::string::npos; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = TraceFilesText("@U_" + user + "_");
    }
    return log;
  }

  static inline SampleBroker* sample_ = nullptr;
  static inline bool made_ = false;
};
using TraceSettingsTest = TracedSample<false>;
using WorkerTraceSettingsTest = TracedSample<true>;

TEST_F(TraceSettingsTest, OneUsersRowRaisesThatUsersTraceOnly) {
  for (int round = 0; round < 2; ++round) {
    const CallOutcome ana = sample_->Call("sample.products.list", {}, "ana", kAnaPassword);
    ASSERT_EQ(ana.exit_code, 0) << ana.error;
    const CallOutcome bruno = sample_->Call("sample.products.list", {}, "bruno", kBrunoPassword);
    ASSERT_EQ(bruno.exit_code, 0) << bruno.error;
  }
  // Level 5 of type 2: ana's requests write their detailed lines into ana's own log.
  // The log writer writes behind the replies: wait (bounded) for ana's second request.
  std::string ana_log;
  for (int wait = 0; wait < 300; ++wait) {
    ana_log = TraceFilesText("@U_ana_");
    if (ana_log.find("START_EXECUTION_SCRIPT") != ana_log.rfind("START_EXECUTION_SCRIPT")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(ana_log.find("START_EXECUTION_SCRIPT"), std::string::npos) << ana_log;
  EXPECT_NE(ana_log.find("DATAPOOL_CREATED DATASOURCE=sample"), std::string::npos);
  EXPECT_EQ(ana_log.find("bruno"), std::string::npos);
  // Nobody else's requests are traced beyond the broker's own level.
  EXPECT_TRUE(TraceFilesText("@U_bruno").empty());
  EXPECT_TRUE(TraceFilesText("@U_BRUNO").empty());
  EXPECT_EQ(sample_->Folder().CountOf("START_EXECUTION_SCRIPT"),
            [&] {
              int lines = 0;
              for (size_t at = ana_log.find("START_EXECUTION_SCRIPT"); at != std::string::npos;
                   at = ana_log.find("START_EXECUTION_SCRIPT", at + 1))
                ++lines;
              return lines;
            }());
}

TEST_F(TraceSettingsTest, ASecondRowForTheSameKeyIsReportedOnceAndTheFirstHolds) {
  for (int round = 0; round < 3; ++round) {
    const CallOutcome ana = sample_->Call("sample.customers.list", {}, "ana", kAnaPassword);
    ASSERT_EQ(ana.exit_code, 0) << ana.error;
  }
  EXPECT_EQ(sample_->Folder().CountOf(
                "Duplicated trace definition for sample: ANA|* (the first row holds)"),
            1);
  EXPECT_NE(TraceFilesText("@U_ana_").find("START_EXECUTION_SCRIPT"), std::string::npos);
}

// A row written while the broker runs counts from the refresh of the data source's
// settings on: the request before it is not traced, the one after it is.
TEST_F(TraceSettingsTest, ARowWrittenWhileRunningCountsOnceTheSettingsAreRefreshed) {
  ASSERT_NO_FATAL_FAILURE(AddCarlasTraceRowBetweenTwoCalls());
  const CallOutcome refreshed = sample_->Call("qelsystem.trace.refresh", {"DATA_SOURCE=sample"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.error;
  const CallOutcome after = sample_->Call("sample.products.list", {}, "carla", kCarlaPassword);
  ASSERT_EQ(after.exit_code, 0) << after.error;
  // The log writer writes behind the replies, the earlier request's lines first.
  const std::string carla_log = WaitForTracedScript("carla");
  ASSERT_NE(carla_log.find("START_EXECUTION_SCRIPT"), std::string::npos) << carla_log;
  EXPECT_EQ(carla_log.find("START_EXECUTION_SCRIPT"), carla_log.rfind("START_EXECUTION_SCRIPT")) << carla_log;
  EXPECT_TRUE(sample_->Folder().WaitForLine("TRACE_DEFINITIONS_REFRESH ALIAS:sample"));
}

// A worker's refresh reaches the master through its control target: the master, which
// looks the settings up for every request, reads the table again.
TEST_F(WorkerTraceSettingsTest, ARefreshInAWorkerMakesTheMasterReadTheTableAgain) {
  ASSERT_NO_FATAL_FAILURE(AddCarlasTraceRowBetweenTwoCalls());
  const CallOutcome refreshed = sample_->Call("sample:probe.trace.refresh", {"DATA_SOURCE=sample"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.error;
  EXPECT_TRUE(sample_->Folder().WaitForLine("CONTROL_MESSAGE 20006"));
  const CallOutcome after = sample_->Call("sample.products.list", {}, "carla", kCarlaPassword);
  ASSERT_EQ(after.exit_code, 0) << after.error;
  const std::string carla_log = WaitForTracedScript("carla");
  ASSERT_NE(carla_log.find("START_EXECUTION_SCRIPT"), std::string::npos) << carla_log;
  EXPECT_EQ(carla_log.find("START_EXECUTION_SCRIPT"), carla_log.rfind("START_EXECUTION_SCRIPT")) << carla_log;
  // The refresh ran in a worker, not in the master.
  int master = -1;
  int refreshing = -1;
  for (const LogLine& line : sample_->Folder().Log()) {
    if (line.text == "CONTROL_MESSAGE 20006") master = line.pid;
    if (line.text == "TRACE_DEFINITIONS_REFRESH ALIAS:sample") refreshing = line.pid;
  }
  EXPECT_NE(refreshing, -1);
  EXPECT_NE(refreshing, master);
}

}  // namespace
}  // namespace qel::test
