/*
 * Drives a TqelServer through settings, start, requests, sessions and shutdown, and checks it by
 * its accessors, the log lines and the calls the recording data pool notes. Settings are written
 * before the server is made, because it takes them while it is constructed. Shutdown runs in the
 * destructor, so tests of shutdown output close the server's block before they read the log or the
 * calls. Commands are listed by address, and each test takes its own off the list before they go
 * out of scope. Blocking behaviour is shown with a second thread: a short wait must time out, then
 * a long one must succeed.
 */
#include "server/server.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contract/library_method.h"
#include "contract/library_writer.h"
#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "foundation/log_context.h"
#include "platform/command_line.h"
#include "platform/debug_output.h"
#include "platform/message_loop.h"
#include "platform/program.h"
#include "server/workers/admission_limits.h"
#include "server/server_errors.h"
#include "server/server_fixture.h"
#include "server/port/socket_listener.h"
#include "server/tag_fixtures.h"
#include "wire/bandwidth_control.h"
#include "wire/ip_event.h"
#include "wire/package.h"

namespace qel {
namespace {

// Gives the count the server is expected to log: the processors in the caller's affinity mask, or
// the hardware figure when the mask cannot be read.
unsigned AllowedProcessors() {
  cpu_set_t allowed;
  return ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
             ? static_cast<unsigned>(CPU_COUNT(&allowed))
             : std::thread::hardware_concurrency();
}

// Upper bound for waits that should succeed. They return as soon as the event comes, so its length
// costs time only when a test fails.
constexpr auto kPatience = std::chrono::seconds(10);

// A running command whose answers the test sets through its fields. The server is given its
// address, so it must stay alive until it is removed from the list.
struct FakeCommand final : TRunningCommand {
  int32_t id = 0;
  std::string client = "10.0.0.1";
  uint32_t start = 0;
  std::string description;
  std::string method = "lib.obj.method";
  bool system = false;
  bool fail_cancel = false;
  int cancelled = 0;

  int32_t RequestId() const override { return id; }
  std::string ClientAddress() const override { return client; }
  uint32_t StartTick() const override { return start; }
  std::string Description() const override { return description; }
  std::string MethodName() const override { return method; }
  bool IsSystemMethod() const override { return system; }
  void Cancel() override {
    // Throws before the count rises, so cancelled holds only the cancels that went through.
    if (fail_cancel) throw std::runtime_error("cannot cancel");
    ++cancelled;
  }
};

// Keeps the process's command line for the test and puts it back afterwards.
class ScopedCommandLine {
 public:
  explicit ScopedCommandLine(std::vector<std::string> arguments)
      : saved_(platform::CommandLine::Arguments()) {
    // The old arguments are already in saved_ here, because members are initialized before the
    // constructor's body runs.
    platform::CommandLine::Set(std::move(arguments));
  }
  ~ScopedCommandLine() { platform::CommandLine::Set(saved_); }

 private:
  std::vector<std::string> saved_;
};

// Matches whole lines only; a line with further text after the wanted one does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines in this order (others may lie between them).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const auto& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    // Stepping past the match means a line wanted twice must occur twice: in A, B, A the order B,
    // A is found, but B, B is not.
    ++at;
  }
  return true;
}

using ServerTest = test::ServerFixture;

TEST(ServerFigures, ConcurrentWorkers) {
  struct Case {
    uint16_t max_workers;
    unsigned processors;
    uint16_t expected;
  };
  // The result is the largest of max_workers, 3 per processor and 5: (5, 2) gives 6, (2, 1) gives
  // 5, (30, 2) gives 30 and (5, 8) gives 24. The last case holds the top of the 16-bit range
  // without wrapping.
  for (const Case c : {Case{5, 2, 6}, Case{2, 1, 5}, Case{30, 2, 30}, Case{0, 0, 5}, Case{5, 8, 24},
                       Case{0xFFFF, 1, 0xFFFF}})
    EXPECT_EQ(TqelServer::ConcurrentWorkersFor(c.max_workers, c.processors), c.expected)
        << c.max_workers << " workers, " << c.processors << " processors";
}

// The cases fit 15 percent of the workers with a floor of 2: 100 gives 15, 30 gives 4.5 and so 4,
// 10 gives 1.5 and so 2, and 0 still gives 2.
TEST(ServerFigures, SchedulerThreads) {
  struct Case {
    uint16_t workers;
    int32_t expected;
  };
  // Halves round to even.
  for (const Case c :
       {Case{20, 3}, Case{6, 2}, Case{5, 2}, Case{10, 2}, Case{30, 4}, Case{100, 15}, Case{0, 2}})
    EXPECT_EQ(TqelServer::SchedulerThreadsFor(c.workers), c.expected) << c.workers;
}

TEST_F(ServerTest, OnlyOneServerAtATime) {
  {
    TqelServer server;
    EXPECT_EQ(TqelServer::ServerCount(), 1);
    try {
      TqelServer second;
      FAIL() << "a second server was made";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), "TqelServer is a sigleton. Can not start more than once.");
      EXPECT_EQ(error.ClassName(), "Exception");
    }
    // The refused constructor must leave the count as it was, or the first server's end would not
    // bring it back to 0.
    EXPECT_EQ(TqelServer::ServerCount(), 1);
  }
  EXPECT_EQ(TqelServer::ServerCount(), 0);
  // Once the first server is gone another may be made in the same process.
  TqelServer again;
  EXPECT_EQ(TqelServer::ServerCount(), 1);
}

TEST_F(ServerTest, TakesItsSettings) {
  UseSettings(
      "max_tasks=7\nmulti_process_mode=1\nprocess_recycle_limit=50\n"
      "process_recycle_time_limit=60000\nprocess_recycle_mem_limit=1000\nPriority=3\n"
      "task_governor_interval=1234\ndebug_mem=1\ncache_enabled=1\nmax_workers=300\n"
      "max_bandwidth=512\n");
  TqelServer server;
  EXPECT_EQ(server.MaxTasks(), 7);
  EXPECT_EQ(server.TaskSemaphore()->Maximum(), 7);
  EXPECT_EQ(server.MultiProcessMode(), 1);
  // The process mode starts out as the multi_process_mode setting; SetProcessMode can change it
  // before Start.
  EXPECT_EQ(server.ProcessMode(), 1);
  EXPECT_EQ(server.RecycleLimits().call_limit, 50);
  EXPECT_EQ(server.RecycleLimits().time_limit_ms, 60000);
  EXPECT_EQ(server.RecycleLimits().memory_limit, 1000);
  EXPECT_EQ(server.Priority(), 3);
  EXPECT_EQ(server.TaskGovernorInterval(), 1234u);
  EXPECT_TRUE(server.DebugMemory());
  // 300 stays the largest of the three figures on up to 100 processors, so the check does not hang
  // on the machine.
  EXPECT_EQ(server.ConcurrentWorkers(), 300);
  EXPECT_EQ(GetMaxBandwidth(), 512);
  EXPECT_EQ(PackageBufferSize(), 65536);
  // The request cache stays on only with version counters to keep its results current.
  EXPECT_EQ(server.CacheEnabled(), server.ResourceVersioner() != nullptr);
  EXPECT_EQ(server.RequestStatistics().RequestCount(), 0);
  EXPECT_EQ(server.WorkerNumber(), TqelServer::kMasterWorkerNumber);
  EXPECT_FALSE(server.IsWorker());
}

TEST_F(ServerTest, NoTaskUnitsStillLeavesOne) {
  UseSettings("max_tasks=0\n");
  TqelServer server;
  // With a maximum of 0 no request could ever take a unit, so the server raises it to 1.
  EXPECT_EQ(server.TaskSemaphore()->Maximum(), 1);
}

// A request may still hold a task unit, or wait for one, when the server shuts down: the
// waiter ends at once and the holder gives its unit back without touching the server.
TEST_F(ServerTest, TaskUnitsHeldOrAwaitedAtShutdownEndSafely) {
  // With a single unit, taken by held, the second request is certain to wait.
  UseSettings("max_tasks=1\n");
  // Held by pointer so that the test can destroy the server while the other thread still waits
  // inside TakeTaskUnit.
  auto server = std::make_unique<TqelServer>();
  auto held = TakeTaskUnit(*server, "held.method", {}, 1000);
  ASSERT_NE(held, nullptr);
  std::promise<void> waiting;
  std::atomic<bool> told{false};
  auto waiter = std::async(std::launch::async, [&] {
    try {
      TakeTaskUnit(*server, "waiting.method", [&] {
        // The callback may run more than once during the wait, and a second set_value would throw,
        // so the exchange lets only the first run through.
        if (!told.exchange(true)) waiting.set_value();
        return false;
      });
      return std::string("admitted");
    } catch (const EqelAdmissionError& refused) {
      return std::string(refused.what());
    }
  });
  // Shutdown must not begin before the waiter is really waiting; otherwise its call could reach a
  // server that is already gone.
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto stop = std::chrono::steady_clock::now();
  server.reset();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The waiter ends with a refusal, not with the unit. The expected text has accented letters, so
  // it passes through Ansi before the bytes are compared.
  EXPECT_EQ(waiter.get(), Ansi("Requisição cancelada."));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(20));
  held.reset();
}

TEST_F(ServerTest, LogsItsLifeInOrder) {
  // The started and shutdown lines are written only from log level 1 on.
  UseSettings("log_level=1\nmax_workers=2\n");
  {
    TqelServer server;
    server.Start();
    EXPECT_TRUE(server.SocketListener().Active());
  }
  // Read after the block, since the shutdown lines come from the server's destructor.
  const auto lines = LogLines();
  EXPECT_TRUE(InOrder(
      lines, {"SERVER_STARTED", "START_LISTEN:0", "SERVER_SHUTDOWN",
              "SERVER_SHUTDOWN_STOPPING_SCHEDULLER", "SERVER_SHUTDOWN_CANCELLING_RUNNING_TASKS",
              "SERVER_SHUTDOWN_STOPPING_SOCKET_LISTENER", "SERVER_SHUTDOWN_STOPPING_CACHE",
              "SERVER_SHUTDOWN_STOPPING_WORKER_PROCESSES", "SERVER_SHUTDOWN_STOPPING_EVENT_MANAGER",
              "SERVER_SHUTDOWN_STOPPING_CACHE_MANAGER", "SERVER_SHUTDOWN_CLEANING",
              "SERVER_SHUTDOWN_DEINIT", "SERVER_SHUTDOWN_END"}));
  const unsigned processors = AllowedProcessors();
  EXPECT_TRUE(Contains(lines, "CORE_COUNT:" + std::to_string(processors)));
  EXPECT_TRUE(Contains(lines, "CONCURRENT_WORKERS:" +
                                  std::to_string(TqelServer::ConcurrentWorkersFor(2, processors))));
  EXPECT_FALSE(Contains(lines, "SERVICE_NOT_AVAILABLE TCP_LISTENER"));
  // A master stops its socket listener but has no worker threads to stop; WorkerStart checks the
  // reverse.
  EXPECT_FALSE(Contains(lines, "SERVER_SHUTDOWN_STOPPING_WORKER_THREADS"));
}

// A broker pinned to one core sizes its workers for that core, not for the machine.
TEST_F(ServerTest, ProcessorsCountedAreThoseTheProcessMayRunOn) {
  // The mask is saved so that it can be put back; otherwise the tests that follow in this process
  // would stay on one core.
  cpu_set_t kept;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(kept), &kept), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &kept)) {
      // Takes the first processor the process may use. A fixed choice of 0 would fail where the
      // process is not allowed on it.
      CPU_SET(cpu, &one);
      break;
    }
  UseSettings("max_workers=2\n");
  // The server counts processors while it is constructed, so the narrow mask needs to hold only
  // for its short life.
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  { TqelServer server; }
  ::sched_setaffinity(0, sizeof(kept), &kept);
  const auto lines = LogLines();
  EXPECT_TRUE(Contains(lines, "CORE_COUNT:1"));
  // With max_workers 2 and one processor the candidates are 2, 3 and 5, so the log must show 5.
  EXPECT_TRUE(Contains(lines, "CONCURRENT_WORKERS:" +
                                  std::to_string(TqelServer::ConcurrentWorkersFor(2, 1))));
  // max_workers is a floor: the log says what the number was made of.
  EXPECT_TRUE(Contains(lines, "CONCURRENT_WORKERS_FROM max_workers=2 processors=1 "
                              "(the largest of max_workers, 3 per processor and 5)"));
}

TEST_F(ServerTest, LevelOneLinesNeedLogLevelOne) {
  UseSettings("log_level=0\n");
  { TqelServer server; }
  const auto lines = LogLines();
  // The processor count is logged even at level 0, which also proves that the log works and the
  // missing lines below are truly left out.
  EXPECT_TRUE(Contains(lines, "CORE_COUNT:" + std::to_string(AllowedProcessors())));
  EXPECT_FALSE(Contains(lines, "SERVER_STARTED"));
  EXPECT_FALSE(Contains(lines, "SERVER_SHUTDOWN"));
}

TEST_F(ServerTest, MasterStartBuildsTheWorkerArguments) {
  struct Case {
    std::vector<std::string> command_line;
    uint8_t process_mode;
    std::string arguments;
    bool modules_initialized;
  };
  // Mode 2 starts without initializing modules in the master, and mode 1 initializes them. -NOINIT
  // turns that off in mode 1 and is handed on to the workers at the end of their arguments.
  const Case cases[] = {
      {{"qelbroker"}, 2, "-PORT 0 -RCACHE 0 -EVMAN 0", false},
      {{"qelbroker"}, 1, "-PORT 0 -RCACHE 0 -EVMAN 0", true},
      {{"qelbroker", "-NOINIT"}, 1, "-PORT 0 -RCACHE 0 -EVMAN 0 -NOINIT", false},
  };
  UseSettings("log_level=1\n");
  for (const Case& c : cases) {
    ScopedCommandLine command_line(c.command_line);
    // The cases share one log folder, so the lines already there are counted and later cut off;
    // otherwise the first case's output could decide the next one's result.
    const auto before = LogLines().size();
    {
      TqelServer server;
      // Set before Start, which decides by the mode whether modules are initialized.
      server.SetProcessMode(c.process_mode);
      server.Start();
      EXPECT_EQ(server.WorkerArguments(), c.arguments);
      // No interval is set in this test, so this is the default for a master.
      EXPECT_EQ(server.TaskGovernorInterval(), 30000u);
    }
    auto lines = LogLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(Contains(lines, "INITING_MODULES"), c.modules_initialized) << c.arguments;
  }
  // The folder lies beside the program, not in the test's temporary folder, and is there once a
  // master has started.
  EXPECT_TRUE(std::filesystem::is_directory(platform::ProgramFolder() + "cache"));
}

TEST_F(ServerTest, WorkerStart) {
  struct Case {
    std::vector<std::string> command_line;
    bool modules_initialized;
  };
  // The switch is accepted with a dash or a slash and in either case: /noinit here works like
  // -NOINIT in the master's test.
  const Case cases[] = {{{"qelbroker", "-worker", "0"}, true},
                        {{"qelbroker", "-worker", "0", "/noinit"}, false}};
  UseSettings("log_level=1\nmax_bandwidth=64\n");
  for (const Case& c : cases) {
    ScopedCommandLine command_line(c.command_line);
    const auto before = LogLines().size();
    // The data pool's record goes on from case to case, so it is emptied before the calls of this
    // one are compared.
    ClearCalls();
    {
      TqelServer server;
      // Must come before Start, which chooses the worker's path by this number. Worker 0 is a real
      // worker; the master has a number of its own.
      server.SetWorkerNumber(0);
      EXPECT_TRUE(server.IsWorker());
      server.Start();
      EXPECT_EQ(server.TaskGovernorInterval(), TqelServer::kWorkerTaskGovernorInterval);
      // The settings ask for 64, but a worker runs with the limit set to 0.
      EXPECT_EQ(GetMaxBandwidth(), 0);
      EXPECT_EQ(server.WorkerArguments(), "");
    }
    auto lines = LogLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_TRUE(InOrder(lines, {"STARTING_IPC_LISTENER", "STARTING_IPC_WORKER",
                                "SERVER_SHUTDOWN_STOPPING_WORKER_THREADS"}));
    EXPECT_EQ(Contains(lines, "INITING_MODULES"), c.modules_initialized);
    EXPECT_FALSE(Contains(lines, "SERVER_SHUTDOWN_STOPPING_SOCKET_LISTENER"));
    // The evolve watcher listens from the server's making to its shutdown.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"AddEvolveListener",
                                                 "SetCleanupOnFirstConnection(false)",
                                                 "RemoveEvolveListener", "CloseChangeLogFiles"}));
  }
}

TEST_F(ServerTest, MasterStartTellsTheDataPoolToCleanUp) {
  {
    TqelServer server;
    server.Start();
  }
  // A master passes true here and a worker false, so only the master asks the data pool to clean
  // up on its first connection.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"AddEvolveListener", "SetCleanupOnFirstConnection(true)",
                                               "RemoveEvolveListener", "CloseChangeLogFiles"}));
}

TEST_F(ServerTest, PauseHoldsNewRequestsAndResumeReleasesThem) {
  TqelServer server;
  EXPECT_FALSE(server.Paused());
  EXPECT_TRUE(server.WaitOperational(0));
  // Making the server has already recorded AddEvolveListener; clearing leaves only the calls made
  // by the pause.
  ClearCalls();
  server.SetPaused(true);
  EXPECT_TRUE(server.Paused());
  EXPECT_FALSE(server.WaitOperational(20));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ReopenChangeLogFiles", "FlushDataPools(true)"}));
  // The thread may reach its wait before or after the resume. Both orders must give true, so the
  // test needs no delay here.
  auto waiting = std::async(std::launch::async, [&] { return server.WaitOperational(10000); });
  server.SetPaused(false);
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(server.Paused());
}

TEST_F(ServerTest, PauseWaitsUntilOnlyOneRequestRuns) {
  TqelServer server;
  // Three requests run, one of them a system request. The pause waits for a count of 1: it still
  // blocks at 3 and at 2, and goes through once the second EndRequest brings the count down.
  server.BeginRequest(false);
  server.BeginRequest(true);
  server.BeginRequest(false);
  EXPECT_EQ(server.RunningCount(), 3);
  EXPECT_EQ(server.SystemRunningCount(), 1);
  auto pausing = std::async(std::launch::async, [&] { server.SetPaused(true); });
  EXPECT_EQ(pausing.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);
  // The paused state shows only after the wait is over, not from the moment the pause is asked
  // for.
  EXPECT_FALSE(server.Paused());
  server.EndRequest(true);
  EXPECT_EQ(pausing.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);
  server.EndRequest(false);
  // The request that asked for the pause may itself still run.
  ASSERT_EQ(pausing.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(server.Paused());
  EXPECT_EQ(server.RunningCount(), 1);
  EXPECT_EQ(server.SystemRunningCount(), 0);
}

TEST_F(ServerTest, TaskListText) {
  TqelServer server;
  EXPECT_EQ(server.TaskListText(), "No tasks running");
  FakeCommand first;
  first.id = 12;
  first.start = platform::GetTickCount();
  first.description = "sales report";
  FakeCommand second;
  second.id = 13;
  second.client = "127.0.0.1";
  second.start = platform::GetTickCount();
  second.system = true;
  server.AddRunningCommand(&first);
  server.AddRunningCommand(&second);
  const std::string text = server.TaskListText();
  // The elapsed milliseconds differ from run to run; everything around them is fixed.
  const std::size_t first_end = text.find("\r\n");
  ASSERT_NE(first_end, std::string::npos);
  const std::string line1 = text.substr(0, first_end);
  // The rest of the text, with the line end that closes the last entry.
  const std::string line2 = text.substr(first_end + 2);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line1.rfind("id:12 client:10.0.0.1, ellapsed time:", 0), 0u) << line1;
  EXPECT_NE(line1.find(", trans.:sales report"), std::string::npos) << line1;
  EXPECT_EQ(line2.rfind("id:13 client:127.0.0.1, ellapsed time:", 0), 0u) << line2;
  // The last 20 characters are 18 visible ones and the line end. The command has no description,
  // so the system mark follows the colon directly.
  EXPECT_EQ(line2.substr(line2.size() - 20), ", trans.: (system)\r\n") << line2;
  server.RemoveRunningCommand(&first);
  server.RemoveRunningCommand(&second);
  EXPECT_EQ(server.TaskListText(), "No tasks running");
}

TEST_F(ServerTest, CancelTask) {
  TqelServer server;
  FakeCommand a, b, c;
  a.id = 1;
  b.id = 2;
  // Shares its id with b, so that one CancelTask(2) must reach both.
  c.id = 2;
  for (FakeCommand* command : {&a, &b, &c}) server.AddRunningCommand(command);
  // An unknown id cancels nothing, and the result is 0 just as when commands were cancelled, so it
  // does not tell whether a match was found.
  EXPECT_EQ(server.CancelTask(99), 0);
  EXPECT_EQ(a.cancelled + b.cancelled + c.cancelled, 0);
  EXPECT_EQ(server.CancelTask(2), 0);
  EXPECT_EQ(a.cancelled, 0);
  EXPECT_EQ(b.cancelled, 1);
  EXPECT_EQ(c.cancelled, 1);
  // The id -1 stands for every listed command: a rises to 1 and b, already cancelled once, to 2.
  EXPECT_EQ(server.CancelTask(-1), 0);
  EXPECT_EQ(a.cancelled, 1);
  EXPECT_EQ(b.cancelled, 2);
  for (FakeCommand* command : {&a, &b, &c}) server.RemoveRunningCommand(command);
}

// A command whose cancel takes its time holds up neither the commands that start or end
// meanwhile nor the task list; the one being cancelled leaves the list only afterwards.
TEST_F(ServerTest, ASlowCancelHoldsUpNoOtherCommand) {
  struct SlowCancel final : TRunningCommand {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    int32_t RequestId() const override { return 1; }
    std::string ClientAddress() const override { return {}; }
    uint32_t StartTick() const override { return 0; }
    std::string Description() const override { return "slow"; }
    std::string MethodName() const override { return "lib.obj.slow"; }
    bool IsSystemMethod() const override { return false; }
    void Cancel() override {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      // The wait gives up the mutex, so Release can take it. Its time limit lets the test end even
      // if Release is never reached.
      changed.wait_for(lock, kPatience, [this] { return released; });
    }
    void Release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  };
  TqelServer server;
  SlowCancel slow;
  server.AddRunningCommand(&slow);
  std::thread canceller([&] { server.CancelTask(-1); });
  {
    std::unique_lock lock(slow.mutex);
    // Goes on only when the canceller is inside Cancel; otherwise the other commands could finish
    // before there was anything to hold them up.
    ASSERT_TRUE(slow.changed.wait_for(lock, kPatience, [&] { return slow.entered; }));
  }
  std::atomic<bool> others_done{false};
  std::string listed;
  std::thread others([&] {
    FakeCommand other;
    server.AddRunningCommand(&other);
    listed = server.TaskListText();
    server.RemoveRunningCommand(&other);
    others_done.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  // Waits at most 5 seconds, less than the 10 after which the cancel ends by itself, so success
  // here means the others finished during the cancel.
  while (!others_done.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Taken before Release, because after it the others could finish even if the cancel had held
  // them up.
  const bool done_during_cancel = others_done.load();
  std::atomic<bool> slow_removed{false};
  // Removal has to wait for the running cancel: its caller may destroy the command straight
  // afterwards, while Cancel would still be using it.
  std::thread remover([&] {
    server.RemoveRunningCommand(&slow);
    slow_removed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(slow_removed.load());  // still in its cancel
  slow.Release();
  canceller.join();
  others.join();
  remover.join();
  EXPECT_TRUE(done_during_cancel);
  // The command being cancelled was still listed for the other thread.
  EXPECT_NE(listed.find("trans.:slow"), std::string::npos);
  EXPECT_EQ(server.TaskListText(), "No tasks running");
}

TEST_F(ServerTest, AFailedCancelIsReportedAndRaised) {
  std::vector<std::string> debug;
  // The sink writes into the local debug vector, so the previous one must be back in place before
  // this test returns.
  const auto previous =
      platform::SetDebugSink([&](const std::string& text) { debug.push_back(text); });
  {
    TqelServer server;
    FakeCommand failing;
    failing.fail_cancel = true;
    server.AddRunningCommand(&failing);
    EXPECT_THROW(server.CancelTask(-1), std::runtime_error);
    // A failed cancel leaves the command on the list, so the test still has to take it off.
    server.RemoveRunningCommand(&failing);
  }
  platform::SetDebugSink(previous);
  EXPECT_TRUE(Contains(debug, "Error cancelling task"));
  // These texts come from the shutdown at the end of the block, which is why the sink is restored
  // only after it.
  EXPECT_TRUE(InOrder(debug, {"Shutting down", "Deleting WorkerProcessCache"}));
}

TEST_F(ServerTest, ActiveTaskCountComparesWithoutCase) {
  TqelServer server;
  FakeCommand a, b, c;
  a.method = "Sales.Report.Run";
  b.method = "sales.report.run";
  c.method = "sales.report.other";
  // The same command is listed twice and each entry counts: a, b and a again make 3, while c has
  // another method.
  for (FakeCommand* command : {&a, &b, &c, &a}) server.AddRunningCommand(command);
  EXPECT_EQ(server.ActiveTaskCount("SALES.REPORT.RUN"), 3);
  EXPECT_EQ(server.ActiveTaskCount("none"), 0);
  server.RemoveRunningCommand(&a);  // one entry at a time
  EXPECT_EQ(server.ActiveTaskCount("sales.report.run"), 2);
  for (FakeCommand* command : {&a, &b, &c}) server.RemoveRunningCommand(command);
}

TEST_F(ServerTest, ConnectedClients) {
  TqelServer server;
  // Only the addresses matter; the server counts clients by pointer and needs no real connection
  // here.
  int one = 0, two = 0;
  server.AddConnectedClient(&one);
  server.AddConnectedClient(&two);
  server.AddConnectedClient(&one);
  EXPECT_EQ(server.ClientCount(), 3);
  server.RemoveConnectedClient(&one);
  EXPECT_EQ(server.ClientCount(), 2);
  server.RemoveConnectedClient(&two);
  // The second removal finds no entry and changes nothing. Of the three entries one, two, one, a
  // single entry for one is left.
  server.RemoveConnectedClient(&two);
  EXPECT_EQ(server.ClientCount(), 1);
}

TEST_F(ServerTest, RecyclesWorkersByItsSettings) {
  UseSettings(
      "process_recycle_limit=10\nprocess_recycle_time_limit=600000\n"
      "process_recycle_mem_limit=0\n");
  TqelServer server;
  std::string reason = " RELEASE";
  // A memory limit of 0 recycles every worker.
  EXPECT_TRUE(server.MustRecycleWorker(TWorkerUsage{0, platform::GetTickCount(), 1}, reason));
  // The cause is appended to the text passed in, which keeps its start.
  EXPECT_EQ(reason, " RELEASE MEMORY_EXCEEDED");
}

// The initializer every test library offers, run in-process; it fails for the "gamma" one.
std::vector<std::string>& InitializedModules() {
  // Shared by the whole process, because the registered initializer is a plain function and cannot
  // carry a test's own list. The test clears it before use.
  static std::vector<std::string> names;
  return names;
}

void ModuleInitialize(IqelInput* input, IqelOutput*, IqelDataPool*) {
  const std::string method = dynamic_cast<LogContext*>(input)->GetFullMethodName();
  // Noted before the throw, so the failing library still counts as having been run.
  InitializedModules().push_back(method);
  if (method.find("gamma.") != std::string::npos) throw Exception("not ready");
}

TEST_F(ServerTest, InitModulesRunsTheInitializerOfEachLibraryThatOffersOne) {
  // Libraries beside the program, named after this process so that they are ours alone.
  const std::string tag = std::to_string(::getpid());
  const std::string alpha = "qelinit" + tag + "alpha", beta = "qelinit" + tag + "beta",
                    gamma = "qelinit" + tag + "gamma";
  struct Written {
    std::vector<std::string> files;
    // The destructor removes the files even if the test stops early, so that no later run finds
    // these libraries beside the program.
    ~Written() {
      for (const std::string& file : files) std::remove(file.c_str());
    }
  } written;
  const auto write = [&](const std::string& file, bool with_initializer) {
    TQELLibraryWriter writer;
    // Every library gets this method, so beta is a valid library that merely lacks the
    // initializer.
    writer.AddInterface("other", "method").header.contract_type = 20;  // needs no descriptor
    if (with_initializer) writer.AddInterface("module", "initialize").header.contract_type = 20;
    writer.SaveToFile(platform::ProgramFolder() + file);
    written.files.push_back(platform::ProgramFolder() + file);
  };
  // Written first and with an upper-case extension: it must still be found, and still run after
  // alpha.
  write(gamma + ".QEL", true);
  write(beta + ".qel", false);
  write(alpha + ".qel", true);
  RegisterLibraryMethod("module.initialize", ModuleInitialize);
  InitializedModules().clear();
  RegisterDataPoolServices(nullptr);  // the initializers run over the empty data pool

  {
    TqelServer server;
    SetGlobalLogLevel(1);
    server.InitModules();
    EXPECT_FALSE(server.InitializingModules());
  }
  SetGlobalLogLevel(0);
  std::vector<std::string> ours;
  // Other libraries beside the program may run the same initializer, so only names with this
  // process's tag are compared.
  for (const std::string& name : InitializedModules())
    if (name.find(tag) != std::string::npos) ours.push_back(name);
  // The order follows the names, not the order of writing, and beta is absent because it offers no
  // initializer.
  EXPECT_EQ(ours, (std::vector<std::string>{alpha + ".module.initialize",
                                            gamma + ".module.initialize"}));
  const std::vector<std::string> lines = LogLines();
  const auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(has("INITIALIZING " + alpha + ".qel"));
  EXPECT_TRUE(has("INITIALIZING " + gamma + ".QEL"));
  EXPECT_FALSE(has("INITIALIZING " + beta + ".qel"));
  // An initializer's exception does not leave InitModules; it becomes a log line with the
  // library's file name and the exception's text.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind("ERROR_INITIALIZING " + gamma + ".QEL MSG:", 0) == 0 &&
           line.find("not ready") != std::string::npos;
  }));
}

TEST_F(ServerTest, RequestShutdownQuitsTheThreadThatMadeTheServer) {
  platform::MessageLoop loop;
  TqelServer server;
  // Called from another thread on purpose: the quit message must reach the thread that made the
  // server, not the caller.
  std::thread([&] { server.RequestShutdown(); }).join();  // nobody listens for the agent
  platform::TMsg msg;
  ASSERT_TRUE(loop.Wait(10000));
  // Get returns false for the quit message but still fills msg, which the next check reads.
  EXPECT_FALSE(loop.Get(msg));
  EXPECT_EQ(msg.message, platform::WM_QUIT);
}

TEST_F(ServerTest, RequestShutdownTellsTheReplicationAgent) {
  std::atomic<int32_t> heard{0};
  TIPEvent agent;
  agent.SetOnMessage([&](TIPEvent&, int32_t id, int32_t&, int32_t&, int32_t&) { heard = id; });
  // The agent is found by this name, so it must be registered before the shutdown is requested.
  agent.Register("TARVELL/RPL_AGENT/1.0");
  platform::MessageLoop loop;
  TqelServer server;
  std::thread([&] { server.RequestShutdown(); }).join();
  // The agent has been told by the time RequestShutdown returns, so no further wait is needed
  // after the join.
  EXPECT_EQ(heard.load(), 20004);
  platform::TMsg msg;
  ASSERT_TRUE(loop.Wait(10000));
  EXPECT_FALSE(loop.Get(msg));
}

TEST_F(ServerTest, SessionsGoThroughTheSessionManager) {
  TqelServer server;
  std::string message;
  // Starts at 9 so that the 0 expected below proves the call wrote it.
  uint8_t level = 9;
  auto tags = testing::MakeTags({{"client_wsid", "PC1"}, {"client_username", "ana"}});
  TqelSession* session = server.AcquireSession("PC1|5", tags.Get(), false, message, level);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(message, "");
  EXPECT_EQ(server.FindSession("pc1|5"), session);  // keys compare without case
  // AcquireSession and FindSession each add a reference, so each needs its own release;
  // ReleaseSession below brings the 2 down to 1.
  EXPECT_EQ(session->RefCount(), 2);
  EXPECT_EQ(server.FindSession("PC2"), nullptr);
  EXPECT_EQ(server.CountUserSessions("ANA"), 1);

  server.ReleaseSession("PC1|5");
  EXPECT_EQ(session->RefCount(), 1);
  server.ReleaseSession("unknown");  // nothing listed: nothing happens
  auto snapshot = server.SessionSnapshot();
  ASSERT_EQ(snapshot->Count(), 1);
  EXPECT_EQ(snapshot->GetItem(0).key, "PC1|5");
  EXPECT_EQ(snapshot->GetItem(0).user_name, "ana");

  // A killed session ends at its last release.
  server.KillSession("PC1|5");
  // Gives back the last reference, which ends the killed session; the pointer must not be used
  // after this.
  server.ReleaseSessionRef(session);
  EXPECT_EQ(server.FindSession("PC1|5"), nullptr);
  EXPECT_EQ(server.SessionManager().Count(), 0);
}

TEST_F(ServerTest, ARefusedSessionEndsAtItsRelease) {
  TqelServer server;
  std::string message;
  uint8_t level = 0;
  TqelSession* session = server.AcquireSession("PC9", nullptr, false, message, level);
  ASSERT_NE(session, nullptr);
  server.RefuseSession(session);
  // Refusing marks the session dead but does not end it: the caller's reference keeps the pointer
  // usable until the release.
  EXPECT_FALSE(session->Alive());
  server.ReleaseSessionRef(session);
  EXPECT_EQ(server.FindSession("PC9"), nullptr);
}

TEST_F(ServerTest, DispatchLockIsReentrant) {
  TqelServer server;
  server.LockDispatch();
  // The same thread may lock again without blocking, but each lock needs its own unlock before
  // another thread gets in.
  server.LockDispatch();
  auto other = std::async(std::launch::async, [&] {
    server.LockDispatch();
    server.UnlockDispatch();
  });
  // The timeout shows that the other thread is kept out while this one holds the lock twice.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  server.UnlockDispatch();
  server.UnlockDispatch();
  EXPECT_EQ(other.wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace qel
