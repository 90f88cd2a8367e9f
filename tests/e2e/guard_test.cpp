// The guard program over the real broker: qelguard, placed in the sample broker's folder
// and started as an operator starts it ("qelguard guard <port>"), starts the broker,
// starts it again when its process is killed, cancels the broker tasks that break the
// rules of its qelguard.ini (logged in as the sample's guard user), and stops the broker
// in order when it is told to stop itself (SIGTERM, SIGHUP). A program that ends at once in
// the broker's place, or a broker whose port is taken, is started again with growing
// pauses. A guard killed hard and started again leaves the control channel working; a
// second guard of the folder does not start; the guard's wrong password never locks the
// administrator out of loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    ASSERT_EQ(passwords_.count("admin"), 1u);
    port_ = sample_->ChoosePort();
    PrepareFolder();
    started_ = Clock::now();
    guard_ = StartGuard(Folder(), {"guard", std::to_string(port_)});
  }
  void TearDown() override {
    std::remove((Folder() + "/qelguard.ini").c_str());
    for (auto* guard : {&second_guard_, &guard_}) {
      if (!*guard) continue;
      ::kill((*guard)->ProcessId(), SIGTERM);
      ExitCodeOf(**guard);
      guard->reset();
    }
    // Nothing the guard started may outlive the test.
    for (const auto& [pid, parent] : ProcessesOf(Broker())) ::kill(pid, SIGKILL);
  }
  // What a test needs in the folder before its guard starts.
  virtual void PrepareFolder() {}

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
  int32_t port_ = 0;
  Clock::time_point started_;
  std::unique_ptr<TProcess> guard_;
  std::unique_ptr<TProcess> second_guard_;
};

// The session a process runs in.
pid_t SessionOf(pid_t pid) { return ::getsid(pid); }

// qelcontrol on the folder's broker, as an operator runs it.
struct ControlOutcome {
  int exit_code = -1;
  std::string output;
};

ControlOutcome Control(const std::string& folder, const std::string& command) {
  const std::string line = std::string("'") + QEL_CONTROL_PROGRAM + "' -FOLDER '" + folder + "' -WAIT 10000 " +
                           command + " 2>&1";
  ControlOutcome outcome;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) outcome.output.append(buffer, n);
  const int status = ::pclose(pipe);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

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

// The guard is killed hard (its broker lives on, then is ended by the next guard and is a
// zombie for a moment): the next guard's broker answers on the control channel, and the
// next guard's stop takes seconds, not the minute of an answer that never comes.
TEST_F(GuardTest, AGuardKilledHardAndStartedAgainLeavesTheControlChannelWorking) {
  ASSERT_TRUE(Eventually([&] { return Master() != 0; }));
  ASSERT_TRUE(Eventually(Serves)) << sample_->Folder().Stderr();
  const pid_t orphan = Master();
  ::kill(guard_->ProcessId(), SIGKILL);
  ExitCodeOf(*guard_);
  guard_ = StartGuard(Folder(), {"guard", std::to_string(port_)});
  ASSERT_TRUE(Eventually([&] { return Master() != 0 && Master() != orphan; }));
  EXPECT_EQ(ProcessesOf(Broker()).count(orphan), 0u);
  ASSERT_TRUE(Eventually(Serves)) << sample_->Folder().Stderr();
  ControlOutcome status;
  EXPECT_TRUE(Eventually([&] {
    status = Control(Folder(), "status");
    return status.exit_code == 0;
  })) << status.output;
  EXPECT_NE(status.output.find("running="), std::string::npos) << status.output;
  const int failures_before = GuardLines("GUARD_STOP_MESSAGE_FAILED");

  const auto stopping = Clock::now();
  ::kill(guard_->ProcessId(), SIGTERM);
  EXPECT_EQ(ExitCodeOf(*guard_), 0);
  guard_.reset();
  EXPECT_LT(MillisecondsSince(stopping), 20000);
  EXPECT_TRUE(Eventually([] { return ProcessesOf(Broker()).empty(); }, 5000));
  EXPECT_EQ(GuardLines("GUARD_STOP_MESSAGE_FAILED"), failures_before) << Trail();
}

// A closed terminal sends SIGHUP: the guard stops the broker in order. The broker runs in
// a session of its own, so that the terminal's signals reach the guard alone.
TEST_F(GuardTest, SighupOfTheGuardStopsTheBrokerInOrder) {
  ASSERT_TRUE(Eventually([&] { return Master() != 0; }));
  ASSERT_TRUE(Eventually(Serves)) << sample_->Folder().Stderr();
  EXPECT_NE(SessionOf(Master()), SessionOf(guard_->ProcessId()));
  const int exits_before = GuardLines("BROKER_EXIT -1");
  const int stops_before = GuardLines("GUARD_STOPPED");

  ::kill(guard_->ProcessId(), SIGHUP);
  EXPECT_EQ(ExitCodeOf(*guard_), 0);
  guard_.reset();
  EXPECT_TRUE(Eventually([] { return ProcessesOf(Broker()).empty(); }, 5000));
  EXPECT_EQ(GuardLines("BROKER_EXIT -1"), exits_before + 1);
  EXPECT_EQ(GuardLines("GUARD_STOPPED"), stops_before + 1);
}

// The service and a manual start in one folder: the second guard names the first and
// ends, and the first one's broker runs on untouched.
TEST_F(GuardTest, ASecondGuardOfTheFolderSaysWhoRunsAndEnds) {
  ASSERT_TRUE(Eventually([&] { return Master() != 0; }));
  ASSERT_TRUE(Eventually(Serves)) << sample_->Folder().Stderr();
  const pid_t broker = Master();
  const int refusals_before = GuardLines("GUARD_ALREADY_RUNNING");
  second_guard_ = StartGuard(Folder(), {"guard", std::to_string(port_)});
  EXPECT_EQ(ExitCodeOf(*second_guard_), 2);
  second_guard_.reset();
  const std::string said = testing::ReadFile(Folder() + "/guard_stderr.txt");
  EXPECT_NE(said.find("another guard (process " + std::to_string(guard_->ProcessId()) + ")"), std::string::npos)
      << said;
  EXPECT_EQ(GuardLines("GUARD_ALREADY_RUNNING PID:" + std::to_string(guard_->ProcessId())), refusals_before + 1);
  // Past the first guard's next watch tick: the same broker serves.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Master(), broker);
  EXPECT_TRUE(Serves());
}

// The guard's login file holds a wrong password (the guard user's password was changed):
// the guard's refused login is logged once and tried again ever later, and the
// administrator's right password from loopback, the guard's address too, is taken at every
// try, also right after a run of refusals of the guard's user from there.
class GuardWrongLoginTest : public GuardTest {
 protected:
  void PrepareFolder() override {
    login_file_ = Folder() + "/qelguard_login.ini";
    kept_login_ = testing::ReadFile(login_file_);
    testing::WriteFile(login_file_, "[LOGIN]\nuser=guard\npassword=not-the-password\n");
    ::chmod(login_file_.c_str(), 0600);
  }
  void TearDown() override {
    GuardTest::TearDown();
    testing::WriteFile(login_file_, kept_login_);
    ::chmod(login_file_.c_str(), 0600);
  }
  static bool AdminServed() {
    const CallOutcome listed = sample_->Call("sample.customers.list", {}, "admin", passwords_["admin"]);
    return listed.exit_code == 0 && !listed.rows.empty();
  }
  std::string login_file_;
  std::string kept_login_;
};

TEST_F(GuardWrongLoginTest, TheAdministratorLogsInFromLoopbackWhileTheGuardIsRefused) {
  const int refusals_before = GuardLines("GUARD_LOGIN_FAILED USER:guard");
  const int logins_before = GuardLines("GUARD_LOGGED_IN USER:guard");
  ASSERT_TRUE(Eventually([&] { return Master() != 0; }));
  ASSERT_TRUE(Eventually(AdminServed)) << sample_->Folder().Stderr();
  // The guard's first poll comes ten seconds after its start.
  ASSERT_TRUE(Eventually([&] { return GuardLines("GUARD_LOGIN_FAILED USER:guard") > refusals_before; }))
      << Trail();
  // The guard user's wrong password, again and again, from the same address.
  for (int i = 0; i < 6; ++i) {
    const CallOutcome refused = sample_->Call("sample.customers.list", {}, "guard", "not-the-password");
    EXPECT_NE(refused.exit_code, 0);
  }
  int served = 0;
  int tries = 0;
  // Through two more polls of the guard.
  const auto until = Clock::now() + std::chrono::milliseconds(22000);
  while (Clock::now() < until && tries < 40) {
    ++tries;
    served += AdminServed() ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(served, tries);
  EXPECT_EQ(GuardLines("GUARD_LOGIN_FAILED USER:guard"), refusals_before + 1) << Trail();
  EXPECT_EQ(GuardLines("GUARD_LOGGED_IN USER:guard"), logins_before) << Trail();
}

// The password in the login file is mended while the guard runs: the guard logs in with
// it at its next poll, without a restart, and so it does on the next broker it starts.
TEST_F(GuardWrongLoginTest, AMendedPasswordIsUsedWithoutARestart) {
  const int refusals_before = GuardLines("GUARD_LOGIN_FAILED USER:guard");
  const int logins_before = GuardLines("GUARD_LOGGED_IN USER:guard");
  ASSERT_TRUE(Eventually([&] { return Master() != 0; }));
  ASSERT_TRUE(Eventually([&] { return GuardLines("GUARD_LOGIN_FAILED USER:guard") > refusals_before; }))
      << Trail();
  testing::WriteFile(login_file_, "[LOGIN]\nuser=guard\npassword=" + passwords_["guard"] + "\n");
  ::chmod(login_file_.c_str(), 0600);
  // The next poll, within ten seconds, logs in with it.
  ASSERT_TRUE(Eventually([&] { return GuardLines("GUARD_LOGGED_IN USER:guard") > logins_before; })) << Trail();
  const pid_t first = Master();
  ASSERT_NE(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Master() != 0 && Master() != first; }));
  EXPECT_TRUE(Eventually([&] { return GuardLines("GUARD_LOGGED_IN USER:guard") > logins_before + 1; }, 60000))
      << Trail();
  EXPECT_EQ(GuardLines("GUARD_LOGIN_FAILED USER:guard"), refusals_before + 1) << Trail();
}

// Something else holds one of the broker's ports (its listener's, the HTTP gateway's
// plain or secure one): the broker ends with its error, and the guard starts it again with
// its growing pauses until the port is free; then it serves on every port.
struct PortCase {
  const char* name;
  int32_t offset;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class GuardPortTakenTest : public GuardTest, public ::testing::WithParamInterface<PortCase> {
 protected:
  void PrepareFolder() override { holder_ = std::make_unique<PortHolder>(port_ + GetParam().offset); }
  void TearDown() override {
    holder_.reset();
    GuardTest::TearDown();
  }
  std::unique_ptr<PortHolder> holder_;
};

TEST_P(GuardPortTakenTest, ABrokerWithoutItsPortEndsAndIsStartedAgainSpaced) {
  // How soon a broker that ends at once is started again is the spacing's (see
  // GuardSpacingTest); here the broker must end, with its error, again and again.
  const int ended_before = GuardLines("BROKER_ENDED EXIT_CODE:4");
  EXPECT_TRUE(Eventually([&] { return GuardLines("BROKER_ENDED EXIT_CODE:4") >= ended_before + 2; }, 90000))
      << Trail() << sample_->Folder().Stderr();
  EXPECT_NE(testing::ReadFile(Folder() + "/guard_stderr.txt").find("Address already in use"), std::string::npos);
  holder_.reset();
  EXPECT_TRUE(Eventually(Serves, 90000)) << Trail() << sample_->Folder().Stderr();
  // The port that was taken serves too.
  const pid_t broker = Master();
  EXPECT_TRUE(Eventually([&] { return !PortBindable(port_ + GetParam().offset); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Master(), broker) << Trail();
  EXPECT_EQ(guard_->ExitCode(), TProcess::kStillActive);
}

INSTANTIATE_TEST_SUITE_P(Ports, GuardPortTakenTest,
                         ::testing::Values(PortCase{"Listener", 0}, PortCase{"Http", 2}, PortCase{"Https", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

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
  ::chmod((Folder() + "/qelguard.ini").c_str(), 0600);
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
  // The folder's log_level (1) also details the guard's own connections.
  EXPECT_GE(GuardLines("OPENING_SOCKET_SUCCESS TO localhost"), 1);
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
