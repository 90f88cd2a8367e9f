// The guard program over the real broker: qelguard, placed in the sample broker's folder
// and started as an operator starts it ("qelguard guard <port>"), starts the broker,
// starts it again when its process is killed, cancels the broker tasks that break the
// rules of its qelguard.ini (logged in as the sample's guard user), and stops the broker
// in order when it is told to stop itself. A program that ends at once in the broker's
// place is started again with growing pauses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

template <typename Predicate>
bool Eventually(Predicate predicate, int limit_ms = kPatienceMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (Clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return predicate();
}

// The processes whose program is the file, with their parents.
std::map<pid_t, pid_t> ProcessesOf(const std::string& program) {
  std::map<pid_t, pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable).string() != program) continue;
    const std::string stat = testing::ReadFile(entry.path().string() + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != 'Z') found[static_cast<pid_t>(std::atol(name.c_str()))] = parent;
  }
  return found;
}

// Starts "<folder>/qelguard" with the arguments from the folder, its standard error to
// "guard_stderr.txt" there, the broker's listener on loopback.
std::unique_ptr<TProcess> StartGuard(const std::string& folder, const std::vector<std::string>& arguments) {
  const std::string script = "export QEL_LISTEN_ADDRESS=127.0.0.1; exec \"$0\" \"$@\" 2>>'" + folder +
                             "/guard_stderr.txt'";
  std::vector<std::string> shell{"-c", script, folder + "/qelguard"};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  auto process = std::make_unique<TProcess>();
  process->SetStopWait(kPatienceMs);
  process->Start("/bin/sh", shell, folder, true, false);
  return process;
}

// The sample broker's folder with the guard beside the broker and the sample's users (the
// guard's login among them), shared by the suite; each test starts its own guard.
class GuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    sample_->Link(QEL_GUARD_PROGRAM);
    if (sample_->Made()) made_users_ = sample_->MakeUsers(printed_);
    passwords_ = sample_->Passwords();
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
    passwords_.clear();
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(made_users_, 0) << printed_;
    ASSERT_EQ(passwords_.count("vendas"), 1u);
    ASSERT_EQ(passwords_.count("guard"), 1u);
    started_ = Clock::now();
    guard_ = StartGuard(Folder(), {"guard", std::to_string(sample_->ChoosePort())});
  }
  void TearDown() override {
    std::remove((Folder() + "/qelguard.ini").c_str());
    if (!guard_) return;
    ::kill(guard_->ProcessId(), SIGTERM);
    ExitCodeOf(*guard_);
    guard_.reset();
    // Nothing the guard started may outlive the test.
    for (const auto& [pid, parent] : ProcessesOf(Broker())) ::kill(pid, SIGKILL);
  }

  static std::string Folder() { return fs::path(sample_->Folder().Path()).string(); }
  static std::string Broker() { return fs::canonical(Folder() + "/qelbroker").string(); }

  // The broker the guard started (its child running the broker's program); 0 when none.
  pid_t Master() const {
    for (const auto& [pid, parent] : ProcessesOf(Broker()))
      if (parent == guard_->ProcessId()) return pid;
    return 0;
  }

  // A call of the sample as its sales user answers rows.
  static bool Serves() {
    const CallOutcome listed = sample_->Call("sample.customers.list", {}, "vendas", passwords_["vendas"]);
    return listed.exit_code == 0 && !listed.rows.empty();
  }

  // Lines of the folder's log (the guard's and the broker's) that begin with the text.
  static int GuardLines(const std::string& prefix) {
    int count = 0;
    for (const std::string& text : sample_->Folder().LogTexts()) count += text.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  // The guard's lines, for a failure's message.
  static std::string Trail() {
    std::string trail;
    for (const std::string& text : sample_->Folder().LogTexts())
      if (text.rfind("GUARD", 0) == 0 || text.rfind("TASK", 0) == 0 || text.rfind("BROKER_RE", 0) == 0)
        trail += "\n  " + text;
    return trail;
  }

  static inline SampleBroker* sample_ = nullptr;
  static inline int made_users_ = -1;
  static inline std::string printed_;
  static inline std::map<std::string, std::string> passwords_;
  Clock::time_point started_;
  std::unique_ptr<TProcess> guard_;
};

TEST_F(GuardTest, ABrokerKilledHardServesAgainSoonAfterTheGuardsNextTick) {
  ASSERT_TRUE(Eventually([&] { return Master() != 0; })) << testing::ReadFile(Folder() + "/guard_stderr.txt");
  ASSERT_TRUE(Eventually(Serves)) << sample_->Folder().Stderr();
  // What a start of the broker costs on this machine now (sanitizers, load).
  const int64_t first_start = MillisecondsSince(started_);
  const pid_t first = Master();
  const int ended_before = GuardLines("BROKER_ENDED EXIT_CODE:137");
  const int delayed_before = GuardLines("BROKER_RESTART_DELAYED");
  const int restarts_before = GuardLines("BROKER_RESTART END");

  const auto killed = Clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Master() != 0 && Master() != first; }));
  // The next watch tick comes within a second and starts a new broker at once. How long
  // that broker's own start takes depends on the machine (sanitizers, load): printed, not
  // judged.
  EXPECT_LT(MillisecondsSince(killed), 3000);
  ASSERT_TRUE(Eventually(Serves));
  std::printf("served again %lld ms after the kill; the first start took %lld ms\n",
              static_cast<long long>(MillisecondsSince(killed)), static_cast<long long>(first_start));
  EXPECT_TRUE(sample_->Folder().WaitForLine("BROKER_RESTART END", restarts_before + 1));
  EXPECT_EQ(GuardLines("BROKER_ENDED EXIT_CODE:137"), ended_before + 1);
  EXPECT_EQ(GuardLines("BROKER_RESTART_DELAYED"), delayed_before);
  EXPECT_EQ(guard_->ExitCode(), TProcess::kStillActive);
}

TEST_F(GuardTest, SigtermOfTheGuardStopsTheBrokerInOrder) {
  ASSERT_TRUE(Eventually([&] { return Master() != 0; }));
  ASSERT_TRUE(Eventually(Serves)) << sample_->Folder().Stderr();
  const int exits_before = GuardLines("BROKER_EXIT -1");
  const int stops_before = GuardLines("GUARD_STOPPED");
  const int loop_ends_before = GuardLines("SHUTDOWN END_MESSAGE_LOOP");
  const int failures_before = GuardLines("GUARD_STOP_MESSAGE_FAILED");

  ::kill(guard_->ProcessId(), SIGTERM);
  EXPECT_EQ(ExitCodeOf(*guard_), 0);
  guard_.reset();
  EXPECT_TRUE(Eventually([] { return ProcessesOf(Broker()).empty(); }, 5000));
  EXPECT_EQ(GuardLines("BROKER_EXIT -1"), exits_before + 1);
  EXPECT_EQ(GuardLines("SHUTDOWN END_MESSAGE_LOOP"), loop_ends_before + 1);
  EXPECT_EQ(GuardLines("GUARD_STOPPED"), stops_before + 1);
  EXPECT_EQ(GuardLines("GUARD_STOP_MESSAGE_FAILED"), failures_before);
  EXPECT_EQ(sample_->Folder().Stderr().find("BROKER_EXIT_FORCED"), std::string::npos);
}

struct RuleCase {
  const char* name;
  const char* rules;     // qelguard.ini
  int slow_ms;           // the slow echo's delay
  bool slow_cancelled;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class GuardRuleTest : public GuardTest, public ::testing::WithParamInterface<RuleCase> {};

// Two slow echoes run past the rule's time through at least one poll of the guard (every
// ten seconds), so that the list holds two of them; quick echoes of the same method,
// within the rule's time, run beside them.
TEST_P(GuardRuleTest, ATaskOverItsRulesTimeIsCancelledOnlyWhileTheListIsLongEnough) {
  const RuleCase& c = GetParam();
  testing::WriteFile(Folder() + "/qelguard.ini", c.rules);
  ASSERT_TRUE(Eventually(Serves)) << sample_->Folder().Stderr();
  const int cancels_before = GuardLines("GUARD_CANCEL_TASK ID:");

  CallOutcome slow[2];
  std::vector<std::thread> slow_calls;
  for (CallOutcome& outcome : slow)
    slow_calls.emplace_back([&outcome, &c] {
      outcome = sample_->Call("sample.jsdemo.echo", {"TEXT=slow", "DELAY_MS=" + std::to_string(c.slow_ms)},
                              "vendas", passwords_["vendas"]);
    });
  bool quick_ok = true;
  const auto until = Clock::now() + std::chrono::milliseconds(c.slow_ms);
  for (int i = 0; i < 20 && Clock::now() < until; ++i) {
    const CallOutcome quick =
        sample_->Call("sample.jsdemo.echo", {"TEXT=quick", "DELAY_MS=500"}, "vendas", passwords_["vendas"]);
    quick_ok = quick_ok && quick.exit_code == 0;
  }
  for (std::thread& call : slow_calls) call.join();
  EXPECT_TRUE(quick_ok);
  for (const CallOutcome& outcome : slow) {
    if (c.slow_cancelled) {
      EXPECT_EQ(outcome.exit_code, 1) << Trail();
      // "A requisição foi cancelada" in the master, "Requisição cancelada." from a worker.
      EXPECT_NE(outcome.error.find("cancelada"), std::string::npos) << outcome.error;
    } else {
      EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    }
  }
  EXPECT_EQ(GuardLines("GUARD_CANCEL_TASK ID:") > cancels_before, c.slow_cancelled) << Trail();
  EXPECT_GE(GuardLines("GUARD_LOGGED_IN USER:guard"), 1) << Trail();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, GuardRuleTest,
    ::testing::Values(RuleCase{"ListLongerThanTheQueueSize",
                               "[echo]\npattern=JSDEMO.ECHO\ntimeout=3000\nqueuesize=1\n", 25000, true},
                      RuleCase{"ListNotLongerThanTheQueueSize",
                               "[echo]\npattern=jsdemo.echo\ntimeout=3000\nqueuesize=50\n", 14000, false},
                      RuleCase{"OtherMethodsOnly",
                               "[orders]\npattern=sample.orders\ntimeout=1000\n", 14000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// In the broker's place a program that ends at once: the guard starts it again, with
// pauses that grow, and stops without a broker to stop.
TEST(GuardSpacingTest, AProgramThatEndsAtOnceIsStartedAgainWithGrowingPauses) {
  testing::TempFolder folder;
  const std::string dir = folder.Path();
  const std::string starts = dir + "starts.txt";
  testing::WriteFile(dir + "qelbroker", "#!/bin/sh\ndate +%s%N >> '" + starts + "'\nexit 3\n");
  ::chmod((dir + "qelbroker").c_str(), 0700);
  {
    std::error_code error;
    fs::create_hard_link(QEL_GUARD_PROGRAM, dir + "qelguard", error);
    if (error) fs::copy_file(QEL_GUARD_PROGRAM, dir + "qelguard");
  }
  auto guard = StartGuard(dir.substr(0, dir.size() - 1), {"guard", std::to_string(FreePort())});
  auto start_times = [&] {
    std::vector<int64_t> times;
    std::istringstream lines(testing::ReadFile(starts));
    for (std::string line; std::getline(lines, line);) times.push_back(std::atoll(line.c_str()) / 1000000);
    return times;
  };
  EXPECT_TRUE(Eventually([&] { return start_times().size() >= 5; }));
  ::kill(guard->ProcessId(), SIGTERM);
  EXPECT_EQ(ExitCodeOf(*guard), 0);
  const std::vector<int64_t> times = start_times();
  ASSERT_GE(times.size(), 5u);
  // The first end is taken again at once (within a tick), then 1, 2 and 4 seconds of pause.
  EXPECT_LT(times[1] - times[0], 1900);
  EXPECT_GE(times[2] - times[1], 1000);
  EXPECT_GE(times[3] - times[2], 2000);
  EXPECT_GE(times[4] - times[3], 4000);
  const std::string log = [&] {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir + "trace", error)) all += testing::ReadFile(entry.path());
    return all;
  }();
  EXPECT_NE(log.find("BROKER_RESTART_DELAYED 1000 ms"), std::string::npos);
  EXPECT_NE(log.find("BROKER_RESTART_DELAYED 2000 ms"), std::string::npos);
  EXPECT_NE(log.find("BROKER_ENDED EXIT_CODE:3"), std::string::npos);
}

}  // namespace
}  // namespace qel::test
