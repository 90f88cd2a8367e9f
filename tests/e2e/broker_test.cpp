// The broker program started for real: start-up and shutdown in order, one master per
// port, the worker and REGISTER paths, the messenger beside the program and the restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/broker_fixture.h"

namespace qel::test {
namespace {

const std::string kAnotherInstance = "qelBroker can not start. Another instance is already active";

const std::vector<std::string> kStartUp = {"STARTING_BROKER", "STARTING_TCP_LISTENER",
                                           "BROKER_STARTED"};

const std::vector<std::string> kShutdown = {
    "QUIT_MESSAGE_RECEIVED",
    "STOPPING_HTTP_SERVER -1",
    "STOPPING_BROKER -1",
    "SERVER_SHUTDOWN",
    "SERVER_SHUTDOWN_STOPPING_SCHEDULLER",
    "SERVER_SHUTDOWN_CANCELLING_RUNNING_TASKS",
    "SERVER_SHUTDOWN_STOPPING_SOCKET_LISTENER",
    "SERVER_SHUTDOWN_STOPPING_CACHE",
    "SERVER_SHUTDOWN_STOPPING_WORKER_PROCESSES",
    "SERVER_SHUTDOWN_STOPPING_EVENT_MANAGER",
    "SERVER_SHUTDOWN_STOPPING_CACHE_MANAGER",
    "SERVER_SHUTDOWN_CLEANING",
    "SERVER_SHUTDOWN_DEINIT",
    "SERVER_SHUTDOWN_END",
    "STOPPING_LOCATOR -1",
    "STOPPING_NSU -1",
    "BROKER_EXIT -1",
};

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, MasterStartsAndStopsInOrder) {
  BrokerFolder folder;
  const std::string port = std::to_string(FreePort());
  auto broker = folder.Start({"-PORT", port, "-NOMSG"});
  ASSERT_TRUE(folder.WaitForLine("BROKER_STARTED")) << folder.Stderr();
  EXPECT_TRUE(InOrder(folder.LogTexts(), kStartUp));
  EXPECT_TRUE(InOrder(folder.LogTexts(), {"STARTING_TCP_LISTENER", "START_LISTEN:" + port}));
  ASSERT_EQ(::kill(broker->ProcessId(), GetParam()), 0);
  EXPECT_EQ(ExitCodeOf(*broker), 0);
  const auto lines = folder.LogTexts();
  EXPECT_TRUE(InOrder(lines, kShutdown));
  EXPECT_EQ(lines.back(), "BROKER_EXIT -1");
  // The data pool and the HTTP gateway are built in.
  EXPECT_EQ(folder.CountOf("SERVICE_NOT_AVAILABLE DATA_POOL (running without data sources)"), 0);
  EXPECT_EQ(folder.CountOf("SERVICE_NOT_AVAILABLE HTTP_GATEWAY (running without HTTP)"), 0);
  EXPECT_TRUE(InOrder(lines, {"BROKER_STARTED", "STARTING_HTTP_SERVER", "STOPPING_HTTP_SERVER -1"}));
  EXPECT_EQ(folder.CountOf("SERVICE_NOT_AVAILABLE TCP_LISTENER"), 0);
  EXPECT_EQ(folder.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST(Broker, OneMasterPerPort) {
  BrokerFolder first_folder, second_folder, other_folder;
  const std::string port = std::to_string(FreePort());
  const std::string other_port = std::to_string(FreePort());
  auto first = first_folder.Start({"-PORT", port, "-NOMSG"});
  ASSERT_TRUE(first_folder.WaitForLine("BROKER_STARTED")) << first_folder.Stderr();

  auto second = second_folder.Start({"-PORT", port, "-NOMSG"}, {"QEL_INSTANCE_MUTEX_WAIT_MS=300"});
  auto other = other_folder.Start({"-PORT", other_port, "-NOMSG"});
  EXPECT_EQ(ExitCodeOf(*second), 1);
  EXPECT_EQ(second_folder.Stderr(), kAnotherInstance + "\n");
  EXPECT_TRUE(InOrder(second_folder.LogTexts(), {"STARTING_BROKER", kAnotherInstance}));
  EXPECT_EQ(second_folder.CountOf("BROKER_STARTED"), 0);
  EXPECT_EQ(second_folder.CountOf("BROKER_EXIT -1"), 0);
  ASSERT_TRUE(other_folder.WaitForLine("BROKER_STARTED")) << other_folder.Stderr();

  // Once the first master is gone, the port is free again.
  ASSERT_EQ(::kill(first->ProcessId(), SIGTERM), 0);
  EXPECT_EQ(ExitCodeOf(*first), 0);
  auto third = second_folder.Start({"-PORT", port, "-NOMSG"});
  ASSERT_TRUE(second_folder.WaitForLine("BROKER_STARTED")) << second_folder.Stderr();
  for (TProcess* broker : {third.get(), other.get()}) {
    ASSERT_EQ(::kill(broker->ProcessId(), SIGTERM), 0);
    EXPECT_EQ(ExitCodeOf(*broker), 0);
  }
}

// Something else holds a port the broker's settings ask for: the listener's, the HTTP
// gateway's plain port (+2) or its secure one (+3). The broker says which and why, and
// ends with its error code, in either process mode, rather than serve without that port;
// whoever started it (the guard) sees it end.
struct TakenPortCase {
  const char* name;
  int32_t offset;
  const char* failure;  // what the log's ERROR_STARTING_BROKER line names, before the port
  const char* mode;
};

void PrintTo(const TakenPortCase& c, std::ostream* os) { *os << c.name; }

class TakenPort : public ::testing::TestWithParam<TakenPortCase> {};

// Whether a connection to the port on loopback is taken (by anything listening there).
bool Connects(int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST_P(TakenPort, TheBrokerEndsWithItsErrorCode) {
  const TakenPortCase& c = GetParam();
  BrokerFolder folder;
  const int32_t port = FreePort();
  PortHolder holder(port + c.offset);
  auto broker = folder.Start({"-PORT", std::to_string(port), "-NOMSG", c.mode});
  // A broker that is to end for want of a gateway's port never opens its own: no client
  // reaches it meanwhile. (The listener's own case holds that port itself.)
  int reached = 0;
  if (c.offset != 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (broker->IsRunning() && std::chrono::steady_clock::now() < until) {
      reached += Connects(port) ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(ExitCodeOf(*broker), 4) << folder.Stderr();
  EXPECT_EQ(reached, 0) << "the binary port was open before the broker ended";
  EXPECT_NE(folder.Stderr().find("Address already in use"), std::string::npos) << folder.Stderr();
  // The failure names the port it could not have.
  const std::string named =
      std::string("ERROR_STARTING_BROKER:") + c.failure + std::to_string(port + c.offset) + "):";
  int failures = 0;
  for (const std::string& text : folder.LogTexts()) failures += text.rfind(named, 0) == 0 ? 1 : 0;
  EXPECT_EQ(failures, 1) << named;
  EXPECT_EQ(folder.CountOf("BROKER_STARTED"), 0);
  // What had started is stopped in order, and the last line says how the broker ended.
  const auto lines = folder.LogTexts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "BROKER_EXIT -1 EXIT_CODE:4");
}

INSTANTIATE_TEST_SUITE_P(
    Ports, TakenPort,
    ::testing::Values(TakenPortCase{"ListenerSingleProcess", 0, "TCP_STARTUP_FAIL (", "-SINGLEPROCESS"},
                      TakenPortCase{"ListenerMultiProcess", 0, "TCP_STARTUP_FAIL (", "-MULTIPROCESS"},
                      TakenPortCase{"HttpSingleProcess", 2, "HTTP_STARTUP_FAIL (", "-SINGLEPROCESS"},
                      TakenPortCase{"HttpMultiProcess", 2, "HTTP_STARTUP_FAIL (", "-MULTIPROCESS"},
                      TakenPortCase{"HttpsSingleProcess", 3, "HTTPS_STARTUP_FAIL (", "-SINGLEPROCESS"},
                      TakenPortCase{"HttpsMultiProcess", 3, "HTTPS_STARTUP_FAIL (", "-MULTIPROCESS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Broker, WorkerNeedsNoInstanceMutex) {
  BrokerFolder master_folder, worker_folder;
  const std::string port = std::to_string(FreePort());
  auto master = master_folder.Start({"-PORT", port, "-NOMSG"});
  ASSERT_TRUE(master_folder.WaitForLine("BROKER_STARTED")) << master_folder.Stderr();
  // No master offers the worker's pipe: the worker waits 30 s for it, finds nothing to
  // serve and shuts down.
  auto worker = worker_folder.Start({"-worker", "0", "-PORT", port, "-RCACHE", "0", "-EVMAN", "0"},
                                    {"QEL_INSTANCE_MUTEX_WAIT_MS=0"});
  ASSERT_EQ(worker->WaitFor(kPatienceMs + 30000), TProcess::WaitResult::kObject0);
  EXPECT_EQ(worker->ExitCode(), 0u);
  EXPECT_EQ(worker_folder.CountOf("ERROR_RUN_THREAD_IPC: !Exiting wait loop! no master pipe 0"), 1);
  const auto lines = worker_folder.LogTexts();
  EXPECT_TRUE(InOrder(lines, {"STARTING_BROKER", "STARTING_IPC_LISTENER", "STARTING_IPC_WORKER",
                              "STOPPING_HTTP_SERVER 0", "STOPPING_BROKER 0",
                              "SERVER_SHUTDOWN_STOPPING_WORKER_THREADS", "STOPPING_LOCATOR 0",
                              "STOPPING_NSU 0", "BROKER_EXIT 0"}));
  for (const char* master_only :
       {"STARTING_LOCATOR", "STARTING_TCP_LISTENER", "BROKER_STARTED", "QUIT_MESSAGE_RECEIVED"})
    EXPECT_EQ(worker_folder.CountOf(master_only), 0) << master_only;
  EXPECT_EQ(worker_folder.Stderr(), "");
  ASSERT_EQ(::kill(master->ProcessId(), SIGTERM), 0);
  EXPECT_EQ(ExitCodeOf(*master), 0);
}

// Reservations have no counterpart on this platform: they are logged, and the program ends.
TEST(Broker, RegisterOnlyLogsTheGatewaysReservationsAndEnds) {
  BrokerFolder folder;
  const int32_t port = FreePort();
  auto broker = folder.Start({"-PORT", std::to_string(port), "/register"});
  EXPECT_EQ(ExitCodeOf(*broker), 0);
  const auto lines = folder.LogTexts();
  EXPECT_EQ(folder.CountOf("SERVICE_NOT_AVAILABLE HTTP_GATEWAY (no URLs reserved)"), 0);
  EXPECT_TRUE(InOrder(lines, {"STARTING_BROKER", "HTTP_URL_RESERVATION http://*:" +
                                                     std::to_string(port + 2) +
                                                     "/api/ (nothing to reserve on this platform)"}));
  EXPECT_EQ(folder.CountOf("BROKER_STARTED"), 0);
  EXPECT_EQ(folder.CountOf("SERVER_STARTED"), 0);
}

TEST(Broker, VersionCountersBesideTheProgram) {
  BrokerFolder fresh("cache_enabled=1\n"), corrupt("cache_enabled=1\n");
  // A count of 5 with no entries after it.
  std::filesystem::create_directory(corrupt.Path() + "cache");
  const std::string bad{5, 0, 0, 0};
  testing::WriteFile(corrupt.Path() + "cache/resource.idx", bad);
  auto first = fresh.Start({"-PORT", std::to_string(FreePort()), "-NOMSG"});
  auto second = corrupt.Start({"-PORT", std::to_string(FreePort()), "-NOMSG"});
  ASSERT_TRUE(fresh.WaitForLine("BROKER_STARTED")) << fresh.Stderr();
  ASSERT_TRUE(corrupt.WaitForLine("BROKER_STARTED")) << corrupt.Stderr();
  for (TProcess* broker : {first.get(), second.get()}) {
    ASSERT_EQ(::kill(broker->ProcessId(), SIGTERM), 0);
    EXPECT_EQ(ExitCodeOf(*broker), 0);
  }
  EXPECT_EQ(testing::ReadFile(fresh.Path() + "cache/resource.idx"), std::string(4, '\0'));
  // The broker runs on without the request cache and leaves the file as it was.
  EXPECT_EQ(testing::ReadFile(corrupt.Path() + "cache/resource.idx"), bad);
  int errors = 0;
  for (const auto& text : corrupt.LogTexts())
    errors += text.rfind("RESOURCE_VERSIONER_ERROR ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(errors, 1);
  for (const auto& text : fresh.LogTexts())
    EXPECT_NE(text.rfind("RESOURCE_VERSIONER_ERROR", 0), 0u) << text;
}

// A stand-in messenger that writes its arguments beside itself.
void PlaceMessenger(const BrokerFolder& folder) {
  testing::WriteFile(folder.Path() + "qelMessenger",
                     "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/messenger.txt\"\n");
  ::chmod((folder.Path() + "qelMessenger").c_str(), 0700);
}

std::string WaitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = testing::ReadFile(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(Broker, StartsTheMessengerBesideItOnTheNextPort) {
  struct Case {
    std::vector<std::string> extra;
    bool tray_reported;
  };
  for (const Case& c : {Case{{}, true}, Case{{"guard"}, false}}) {
    BrokerFolder folder;
    PlaceMessenger(folder);
    const int32_t port = FreePort();
    std::vector<std::string> arguments = c.extra;
    arguments.insert(arguments.end(), {"-PORT", std::to_string(port)});
    auto broker = folder.Start(arguments);
    ASSERT_TRUE(folder.WaitForLine("BROKER_STARTED")) << folder.Stderr();
    EXPECT_EQ(WaitForFile(folder.Path() + "messenger.txt"),
              "-PORT " + std::to_string(port + 1) + "\n");
    // Started by the guard, the broker has no tray of its own but keeps the control target.
    EXPECT_EQ(folder.CountOf("TRAY_ICON_SHOWN ICON:BROKER_PLAY HINT:QEL Broker"), c.tray_reported ? 1 : 0);
    EXPECT_EQ(folder.CountOf("CONTROL_CHANNEL_REGISTERED TARVELL/QEL_SERVER/1.0"), 1);
    ASSERT_EQ(::kill(broker->ProcessId(), SIGTERM), 0);
    EXPECT_EQ(ExitCodeOf(*broker), 0);
  }
}

TEST(Broker, NoMessengerWithNomsgOrWhenAbsent) {
  BrokerFolder with_switch, without_program;
  PlaceMessenger(with_switch);
  auto first = with_switch.Start({"-PORT", std::to_string(FreePort()), "-NOMSG"});
  auto second = without_program.Start({"-PORT", std::to_string(FreePort())});
  ASSERT_TRUE(with_switch.WaitForLine("BROKER_STARTED")) << with_switch.Stderr();
  ASSERT_TRUE(without_program.WaitForLine("BROKER_STARTED")) << without_program.Stderr();
  EXPECT_EQ(without_program.CountOf("PROGRAM_NOT_FOUND qelMessenger"), 1);
  for (TProcess* broker : {first.get(), second.get()}) {
    ASSERT_EQ(::kill(broker->ProcessId(), SIGTERM), 0);
    EXPECT_EQ(ExitCodeOf(*broker), 0);
  }
  // The messenger would have been started before the listener.
  EXPECT_FALSE(std::filesystem::exists(with_switch.Path() + "messenger.txt"));
  for (const auto& text : with_switch.LogTexts())
    EXPECT_EQ(text.find("PROGRAM_"), std::string::npos);
}

// Waits for a process that is not this test's own child but was handed to it as the
// subreaper; answers its exit status or -1.
int WaitForAdopted(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

TEST(Broker, RestartsWithTheSameParametersAfterAFullShutdown) {
  // The restarted broker outlives its parent; as subreaper this test inherits it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  BrokerFolder folder;
  const std::string port = std::to_string(FreePort());
  auto broker = folder.Start({"-PORT", port, "-NOMSG"});
  ASSERT_TRUE(folder.WaitForLine("BROKER_STARTED")) << folder.Stderr();
  const int first_pid = broker->ProcessId();
  ASSERT_EQ(::kill(first_pid, SIGUSR1), 0);
  EXPECT_EQ(ExitCodeOf(*broker), 0);
  ASSERT_TRUE(folder.WaitForLine("BROKER_STARTED", 2)) << folder.Stderr();

  int second_pid = 0;
  for (const auto& line : folder.Log()) {
    if (line.text == "BROKER_STARTED" && line.pid != first_pid) second_pid = line.pid;
  }
  ASSERT_GT(second_pid, 0);
  const auto lines = folder.LogTexts();
  // The whole shutdown of the first process, then the second start-up on the same port.
  std::vector<std::string> wanted = kStartUp;
  wanted.insert(wanted.end(), kShutdown.begin() + 1, kShutdown.end());
  wanted.insert(wanted.end(), {"STARTING_BROKER", "START_LISTEN:" + port, "BROKER_STARTED"});
  EXPECT_TRUE(InOrder(lines, wanted));
  EXPECT_EQ(folder.CountOf("QUIT_MESSAGE_RECEIVED"), 0);

  ASSERT_EQ(::kill(second_pid, SIGTERM), 0);
  EXPECT_EQ(WaitForAdopted(second_pid), 0);
  EXPECT_EQ(folder.CountOf("BROKER_EXIT -1"), 2);
}

}  // namespace
}  // namespace qel::test
