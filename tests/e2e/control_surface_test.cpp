// The broker's control surface from outside its process: the control program's messages
// on the event channel (status, pause and resume, stop), the system methods over the
// server controller (tasks and sessions listed and cancelled, the transaction log's query
// and blame, administrators only where they show other users' calls), and the tray's state
// in the log. One sample broker with its users serves each suite: with its calls in the
// master (in worker processes in a multi-process run), and, as the guard sees it, with
// calls (the logins' security methods too) in worker processes; the first suite's last
// test stops its broker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/sample_users.h"
#include "platform/shared_memory.h"
#include "server/control/control_channel.h"

namespace qel::test {
namespace {

// What the control program printed and its exit code.
struct ControlOutcome {
  int exit_code = -1;
  std::string output;
};

class ControlSurfaceBase : public ::testing::Test {
 protected:
  // The sample with the transaction log on, its calls run in worker processes or in the
  // master, with the methods open to callers without a login, and its users made as
  // ./run.sh makes them.
  static void Launch(bool workers, const std::string& open_methods) {
    sample_ = new SampleBroker(open_methods);
    std::string settings = testing::ReadFile(sample_->Folder().Path() + "/qelserver.ini");
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"multi_process_mode=1", workers ? "multi_process_mode=2" : "multi_process_mode=1"},
          {"transaction_log=0", "transaction_log=1"}}) {
      const size_t at = settings.find(from);
      if (at != std::string::npos) settings.replace(at, from.size(), to);
    }
    testing::WriteFile(sample_->Folder().Path() + "/qelserver.ini", settings);
    if (sample_->Made()) made_users_ = sample_->MakeUsers(printed_);
    passwords_ = sample_->Passwords();
    sample_->Start();
  }
  static void TearDownTestSuite() {
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
    passwords_.clear();
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(made_users_, 0) << printed_;
    ASSERT_EQ(passwords_.count("admin"), 1u);
    ASSERT_EQ(passwords_.count("vendas"), 1u);
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
  }

  // The running call of the sample's slow method in the task list that the caller reads;
  // empty when it did not show within the patience. error: the list's first error.
  template <typename ListCall>
  static std::map<std::string, std::string> SlowTask(ListCall list, std::string& error,
                                                     bool in_worker = false) {
    std::map<std::string, std::string> task;
    Eventually([&] {
      const CallOutcome tasks = list();
      if (error.empty()) error = tasks.error;
      for (const auto& row : tasks.rows) {
        // A call waiting for its worker to start is not in the worker yet.
        if (row.count("REQUESTDESC") && row.at("REQUESTDESC").find("sample.jsdemo.echo") != std::string::npos &&
            std::stol(row.at("ELLAPSEDTIME")) > 0 && (!in_worker || row.at("SHARED") == "False")) {
          task = row;
          return true;
        }
      }
      return false;
    });
    return task;
  }

  static ControlOutcome Control(const std::string& command) {
    const std::string line = std::string("'") + QEL_CONTROL_PROGRAM + "' -FOLDER '" +
                             sample_->Folder().Path() + "' -WAIT 10000 " + command + " 2>&1";
    ControlOutcome outcome;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) outcome.output.append(buffer, n);
    const int status = ::pclose(pipe);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!outcome.output.empty() && outcome.output.back() == '\n') outcome.output.pop_back();
    return outcome;
  }

  // "running=<r> clients=<c>" of the status message.
  static bool Status(int& running, int& clients) {
    const ControlOutcome status = Control("status");
    return status.exit_code == 0 &&
           std::sscanf(status.output.c_str(), "running=%d clients=%d", &running, &clients) == 2;
  }

  static CallOutcome AsAdmin(const std::string& method, const std::vector<std::string>& arguments = {}) {
    return sample_->Call(method, arguments, "admin", passwords_["admin"]);
  }
  static CallOutcome AsSales(const std::string& method, const std::vector<std::string>& arguments = {}) {
    return sample_->Call(method, arguments, "vendas", passwords_["vendas"]);
  }

  // Waits until the predicate holds, up to the fixture's patience.
  template <typename Predicate>
  static bool Eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A call of the sample's slow method (it answers after the delay) on a thread of its own.
  class SlowCall {
   public:
    explicit SlowCall(int delay_ms)
        : thread_([this, delay_ms] {
            outcome_ = sample_->Call("sample.jsdemo.echo", {"TEXT=slow", "DELAY_MS=" + std::to_string(delay_ms)});
            done_ = true;
          }) {}
    ~SlowCall() {
      if (thread_.joinable()) thread_.join();
    }
    bool Done() const { return done_.load(); }
    const CallOutcome& Wait() {
      if (thread_.joinable()) thread_.join();
      return outcome_;
    }

   private:
    CallOutcome outcome_;
    std::atomic<bool> done_{false};
    std::thread thread_;
  };

  // The error of "qelsystem.sessions.list" called from this process on the session
  // "ws-control-surface" with the ticket (empty when it ran).
  static std::string WithTicket(const std::string& ticket) {
    ClaimedTags claimed({{"client_wsid", "ws-control-surface"}, {"castelwyne_ticket", ticket}});
    TqelRecordset parameters(TStructureKind::kParameters);
    auto defs = std::make_unique<TQELSymbolDefs>();
    TQELSymbolDef& def = defs->AddSymbol("UNUSED");
    def.SetFormat('A');
    def.SetSize(1);
    parameters.SetFieldDefs(std::move(defs));
    parameters.SetName("qelsystem.sessions.list");
    parameters.AppendValues({Variant("x")});
    TqelClientRecordset call;
    try {
      call.SetStructure("127.0.0.1:" + std::to_string(sample_->Port()) + "@qelsystem.sessions.list");
    } catch (const std::exception&) {
      // No library describes the method: the answer brings its fields.
    }
    call.Execute(&parameters);
    return call.GetError() ? call.GetErrorMessage() : std::string();
  }

  // A sales user's login makes a session that an administrator lists and ends; the sales
  // user may do neither.
  static void CheckSessionsListedAndEndedByAnAdministrator() {
    const std::string ticket = LoginTicket(sample_->Port(), "ws-control-surface", "vendas", passwords_["vendas"]);
    ASSERT_EQ(ticket.rfind("error: ", 0), std::string::npos) << ticket;
    auto sessions_of = [&](const std::string& key) {
      std::vector<std::map<std::string, std::string>> found;
      for (const auto& row : AsAdmin("qelsystem.sessions.list").rows)
        if (row.count("SESSIONKEY") && row.at("SESSIONKEY") == key) found.push_back(row);
      return found;
    };
    const auto listed = sessions_of("ws-control-surface");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("USERNAME"), "vendas");
    EXPECT_EQ(listed[0].at("WSID"), "ws-control-surface");
    EXPECT_EQ(listed[0].at("ACTIVE").rfind("True", 0), 0u);  // the last column: the table may end in "|"

    EXPECT_EQ(AsSales("qelsystem.sessions.list").exit_code, 1);
    EXPECT_EQ(AsSales("qelsystem.sessions.cancel", {"SESSIONKEY=ws-control-surface"}).exit_code, 1);
    EXPECT_EQ(sessions_of("ws-control-surface").size(), 1u);

    // The session's own ticket still works: the call is refused for its rights, not its login.
    EXPECT_NE(WithTicket(ticket).find("somente administradores"), std::string::npos);

    const CallOutcome ended = AsAdmin("qelsystem.sessions.cancel", {"SESSIONKEY=ws-control-surface"});
    ASSERT_EQ(ended.exit_code, 0) << ended.error;
    EXPECT_TRUE(sessions_of("ws-control-surface").empty());
    // The ticket of the ended session opens nothing any more.
    EXPECT_NE(WithTicket(ticket).find("login"), std::string::npos);
  }

  static inline SampleBroker* sample_ = nullptr;
  static inline int made_users_ = -1;
  static inline std::string printed_;
  static inline std::map<std::string, std::string> passwords_;
};

// Calls run in the master (in workers when the whole run says so); logins give the
// administrator's and a sales user's rights.
class ControlSurfaceTest : public ControlSurfaceBase {
 protected:
  static void SetUpTestSuite() { Launch(SampleInWorkers(), {}); }
};

// As the guard watches a broker: calls run in worker processes, and the task methods are
// open to it without a login.
class GuardTaskWatchTest : public ControlSurfaceBase {
 protected:
  static void SetUpTestSuite() { Launch(true, "qelsystem.tasks.list,qelsystem.tasks.cancel"); }
};

TEST_F(ControlSurfaceTest, StatusAnswersTheRunningRequestsAndTheConnectedClients) {
  int running = -1, clients = -1;
  ASSERT_TRUE(Status(running, clients)) << Control("status").output;
  EXPECT_EQ(running, 0);
  SlowCall call(3000);
  EXPECT_TRUE(Eventually([&] { return Status(running, clients) && running >= 1 && clients >= 1; }))
      << "running=" << running << " clients=" << clients;
  EXPECT_EQ(call.Wait().exit_code, 0) << call.Wait().error;
  EXPECT_TRUE(Eventually([&] { return Status(running, clients) && running == 0; }));
}

TEST_F(ControlSurfaceTest, PauseHoldsACallUntilResumeAndTheTrayShowsIt) {
  ControlOutcome paused = Control("pause");
  ASSERT_EQ(paused.exit_code, 0) << paused.output;
  EXPECT_EQ(paused.output, "running");  // the state before the message
  EXPECT_EQ(Control("pause").output, "paused");

  std::atomic<bool> done{false};
  CallOutcome listed;
  std::thread call([&] {
    listed = sample_->Call("sample.customers.list");
    done = true;
  });
  int running = 0, clients = 0;
  EXPECT_TRUE(Eventually([&] { return Status(running, clients) && running >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the call ran while the broker was paused";

  const ControlOutcome resumed = Control("resume");
  EXPECT_EQ(resumed.output, "paused");
  call.join();
  EXPECT_EQ(listed.exit_code, 0) << listed.error;
  EXPECT_FALSE(listed.rows.empty());
  EXPECT_EQ(Control("resume").output, "running");

  const auto log = sample_->Folder().LogTexts();
  EXPECT_TRUE(InOrder(log, {"TRAY_ICON_SHOWN ICON:BROKER_PLAY HINT:QEL Broker", "TRAY_MENU_CHECK i1 ON",
                            "TRAY_ICON_CHANGED ICON:BROKER_PAUSE HINT:QEL Broker", "TRAY_MENU_CHECK i1 OFF",
                            "TRAY_ICON_CHANGED ICON:BROKER_PLAY HINT:QEL Broker"}));
}

TEST_F(ControlSurfaceTest, AdministratorsListAndCancelTheRunningCalls) {
  // Long enough to outlast the logins of the calls below on a loaded machine (each opens
  // a salted password key); the administrator's cancel ends it.
  SlowCall call(60000);
  std::string error;
  const bool in_worker = SampleInWorkers();
  const auto task = SlowTask([] { return AsAdmin("qelsystem.tasks.list"); }, error, in_worker);
  ASSERT_FALSE(task.empty()) << error;
  EXPECT_NE(task.at("REQUESTID"), "0");
  EXPECT_EQ(task.at("SYSTEMCMD"), "False");
  // In the master it shows the master's own figures; in a worker, the worker's.
  EXPECT_EQ(task.at("SHARED"), in_worker ? "False" : "True");
  EXPECT_GT(std::stod(task.at("MEM_USAGE")), 0.0);
  EXPECT_GE(std::stod(task.at("CPU_USAGE")), 0.0);
  EXPECT_EQ(task.at("CANCELLED"), "False");

  // Nobody but an administrator reads the list or cancels another's call.
  const CallOutcome refused = AsSales("qelsystem.tasks.list");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.error.find("PERMISSÃO NEGADA"), std::string::npos) << refused.error;
  EXPECT_EQ(sample_->Call("qelsystem.tasks.list").exit_code, 1);  // no login at all
  const CallOutcome not_theirs = AsSales("qelsystem.tasks.cancel", {"REQUESTID=" + task.at("REQUESTID")});
  EXPECT_EQ(not_theirs.exit_code, 0) << not_theirs.error;
  EXPECT_FALSE(call.Done());

  const CallOutcome cancelled = AsAdmin("qelsystem.tasks.cancel", {"REQUESTID=" + task.at("REQUESTID")});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.error;
  const CallOutcome& slow = call.Wait();
  EXPECT_EQ(slow.exit_code, 1);
  // The call stops at its cancel, in a worker too: the master tells the worker and answers
  // what the worker says of the call.
  EXPECT_NE(slow.error.find("A requisição foi cancelada"), std::string::npos) << slow.error;
}

TEST_F(ControlSurfaceTest, SessionsAreListedAndAnAdministratorEndsOne) {
  CheckSessionsListedAndEndedByAnAdministrator();
}

TEST_F(ControlSurfaceTest, TheTransactionLogAnswersTheSampleWritesToAdministratorsOnly) {
  // A sales user of the application "sample" places an order.
  std::string id;
  {
    ThreadLogin login;
    ASSERT_EQ(login.LogIn(sample_->Port(), "vendas", passwords_["vendas"], "sample"), "");
    const TypedOutcome placed = sample_->CallTyped(
        "sample.orders.place",
        {{"CUSTOMER_ID", Variant(int32_t{2})}, {"PRODUCT_ID", Variant(int32_t{2})}, {"QTY", Variant(int32_t{1})}});
    ASSERT_EQ(placed.error, "");
    ASSERT_EQ(placed.rows.size(), 1u);
    id = VarToText(placed.rows[0].at("ID"));
  }

  const CallOutcome query = AsAdmin("qelsystem.users.translogquery", {"METHOD=sample.orders.place"});
  ASSERT_EQ(query.exit_code, 0) << query.error;
  ASSERT_EQ(query.rows.size(), 1u);
  EXPECT_EQ(query.rows[0].at("USERNAME"), "vendas");
  EXPECT_EQ(query.rows[0].at("METHOD"), "sample.orders.place");
  EXPECT_EQ(AsAdmin("qelsystem.users.translogquery", {"METHOD=sample.customers.add"}).rows.size(), 0u);

  const CallOutcome blame = AsAdmin("qelsystem.users.translogblame", {"METHOD=sample.orders.place", "KEY=" + id});
  ASSERT_EQ(blame.exit_code, 0) << blame.error;
  ASSERT_EQ(blame.rows.size(), 1u);
  EXPECT_EQ(blame.rows[0].at("OPERATION"), "N");
  EXPECT_EQ(blame.rows[0].at("USERNAME"), "vendas");

  // It shows other users' parameters: a user outside the administrators' group is refused.
  const CallOutcome refused = AsSales("qelsystem.users.translogquery", {"METHOD=sample.orders.place"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.error.find("PERMISSÃO NEGADA"), std::string::npos) << refused.error;
  EXPECT_EQ(AsSales("qelsystem.users.translogblame", {"METHOD=sample.orders.place", "KEY=" + id}).exit_code, 1);

  // The log's files are the broker's alone.
  struct stat folder {};
  ASSERT_EQ(::stat((sample_->Folder().Path() + "/translog").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(sample_->Folder().Path() + "/translog")) {
    struct stat file {};
    ASSERT_EQ(::stat(entry.path().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0077, 0u) << entry.path();
  }
}

// Last: the broker is gone afterwards.
TEST_F(ControlSurfaceTest, StopEndsTheBrokerCleanly) {
  const ControlOutcome stopped = Control("stop");
  ASSERT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_EQ(ExitCodeOf(sample_->Process()), 0);
  const auto log = sample_->Folder().LogTexts();
  EXPECT_TRUE(InOrder(log, {"CONTROL_MESSAGE 20002", "TRAY_ICON_CHANGED ICON:BROKER_STOP HINT:QEL Broker",
                            "STOPPING_BROKER -1", "TRAY_ICON_HIDDEN", "BROKER_EXIT -1"}));
  EXPECT_EQ(Control("status").exit_code, 1);  // nobody answers any more
  // The control program made the channel's block anew to look; nobody else will.
  std::string folder = std::filesystem::canonical(sample_->Folder().Path()).string() + "/";
  platform::TSharedMemory::Remove("Global\\QEL_IPC_SHAREDDATA_1" + ControlChannelSuffixFor(folder));
}

TEST_F(GuardTaskWatchTest, TheTaskListShowsASlowCallInItsWorkerAndCancelFailsIt) {
  SlowCall call(20000);
  std::string error;
  const auto task = SlowTask([] { return sample_->Call("qelsystem.tasks.list"); }, error, true);
  ASSERT_FALSE(task.empty()) << error;
  EXPECT_NE(task.at("REQUESTID"), "0");
  EXPECT_EQ(task.at("SHARED"), "False");             // it runs in a worker
  EXPECT_GT(std::stod(task.at("MEM_USAGE")), 0.0);  // the worker's resident bytes
  EXPECT_GE(std::stod(task.at("CPU_USAGE")), 0.0);

  const CallOutcome cancelled = sample_->Call("qelsystem.tasks.cancel", {"REQUESTID=" + task.at("REQUESTID")});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.error;
  const CallOutcome& slow = call.Wait();
  EXPECT_EQ(slow.exit_code, 1);
  // The worker's own answer: the call stopped there, at its cancel.
  EXPECT_NE(slow.error.find("A requisição foi cancelada"), std::string::npos) << slow.error;
  // The transaction log stays closed to callers without a login.
  EXPECT_EQ(sample_->Call("qelsystem.users.translogquery").exit_code, 1);
}

// The logins are checked by the security methods, which run in a worker like every
// application method.
TEST_F(GuardTaskWatchTest, SessionsAreListedAndAnAdministratorEndsOne) {
  CheckSessionsListedAndEndedByAnAdministrator();
}

}  // namespace
}  // namespace qel::test
