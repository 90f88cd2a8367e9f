// The broker in multi-process mode, end to end: requests run in worker processes that the
// master starts as its children; a worker killed in the middle of a call costs that call
// only; workers are replaced after their call limit and end with the master; and the
// admission limits of "qelServerMethodCfg.ini" bound a method's concurrent calls and keep
// a group serial across workers. The methods come from a small library made by qelmklib:
// one answers the id of the process that served it (the embedded database engine runs in
// that process), the others wait inside the database: a given time, or until the test opens
// a gate.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/process_table.h"
#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

// A row of WAITS takes the time it names to go in; the moments it began and ended stay
// with the transaction.
constexpr char kWorkerPoolSchema[] = R"(-- Waits that take a given time.
create table WAITS (MS integer);
commit;
create trigger WAITS_WAIT for WAITS before insert as declare until_at timestamp; begin rdb$set_context('USER_TRANSACTION', 'STARTED', cast(cast('NOW' as timestamp) as varchar(30))); until_at = dateadd(new.MS millisecond to cast('NOW' as timestamp)); while (cast('NOW' as timestamp) < until_at) do until_at = until_at; rdb$set_context('USER_TRANSACTION', 'ENDED', cast(cast('NOW' as timestamp) as varchar(30))); rdb$set_context('USER_TRANSACTION', 'WAITED', new.MS); end;
commit;
create sequence GATE_OPENED;
create table HOLDS (GATE integer);
commit;
create table GATE_OPENINGS (AT_ timestamp);
commit;
create table KEPT (NAME varchar(60));
commit;
create trigger GATE_OPEN for GATE_OPENINGS before insert as begin rdb$set_context('USER_TRANSACTION', 'OPENED', gen_id(GATE_OPENED, 1)); end;
commit;
create trigger HOLDS_HOLD for HOLDS before insert as declare until_at timestamp; begin until_at = dateadd(60000 millisecond to cast('NOW' as timestamp)); while (gen_id(GATE_OPENED, 0) < new.GATE and cast('NOW' as timestamp) < until_at) do until_at = until_at; rdb$set_context('USER_TRANSACTION', 'OPENED', gen_id(GATE_OPENED, 0)); end;
commit;
)";

constexpr char kWait[] = R"(@param MS N
@field WAITED N
@field STARTED A30
@field ENDED A30
insert into WAITS (MS) values (:MS);
select rdb$get_context('USER_TRANSACTION', 'WAITED') as WAITED, rdb$get_context('USER_TRANSACTION', 'STARTED') as STARTED, rdb$get_context('USER_TRANSACTION', 'ENDED') as ENDED from rdb$database
)";

// A row of HOLDS goes in once the gate was opened GATE times, or after a minute: a row of
// GATE_OPENINGS opens it once more, on a sequence, which every transaction sees at once.
constexpr char kHold[] = R"(@param GATE N
@field OPENED N
insert into HOLDS (GATE) values (:GATE);
select rdb$get_context('USER_TRANSACTION', 'OPENED') as OPENED from rdb$database
)";

// The embedded engine runs in the process that serves the call.
const std::vector<std::pair<std::string, std::string>> kWorkerPoolMethods = {
    {"process.id", R"(@field PID N
select MON$SERVER_PID as PID from MON$ATTACHMENTS where MON$ATTACHMENT_ID = current_connection
)"},
    {"slow.wait", kWait},
    {"limited.wait", kHold},
    {"gate.open", R"(@field OPENED N
insert into GATE_OPENINGS (AT_) values (cast('NOW' as timestamp));
select rdb$get_context('USER_TRANSACTION', 'OPENED') as OPENED from rdb$database
)"},
    {"serial_a.wait", kWait},
    {"serial_b.wait", kWait},
    // Commits its row, then holds until the gate was opened GATE times.
    {"kept.hold", R"(@param NAME A60
@param GATE N
@field OPENED N
insert into KEPT (NAME) values (:NAME);
commit;
insert into HOLDS (GATE) values (:GATE);
select rdb$get_context('USER_TRANSACTION', 'OPENED') as OPENED from rdb$database
)"},
    {"kept.count", R"(@param NAME A60
@field KEPT N
select count(*) as KEPT from KEPT where NAME = :NAME
)"},
};

constexpr char kLimits[] = R"([work.limited.wait]
concurrency=2
[work.serial_a.wait]
group=serial
[work.serial_b.wait]
group=serial
[serial]
concurrency=1
)";

constexpr char kWorkerGone[] = "Erro chamando o processo. Tente novamente.";
constexpr char kOutcomeUnknown[] = "The outcome of the call is unknown";

// A broker in multi-process mode over the library "work" and its database.
class WorkerBroker : public ScriptBroker {
 public:
  explicit WorkerBroker(const std::string& settings = {})
      : ScriptBroker("log_level=1\nmulti_process_mode=2\nanonymous_methods=work.*\n" + settings +
                     "\n[NSULIB]\nRangeStart=1000\nRangeEnd=2000000000\n") {
    const std::string folder = Folder().Path();
    testing::WriteFile(folder + "/work.sql", kWorkerPoolSchema);
    made_ = MakeDatabase("data/work.fdb", folder + "/work.sql");
    WriteDataSources({{"work", "data/work.fdb"}});
    fs::create_directories(folder + "/source");
    for (const auto& [name, text] : kWorkerPoolMethods)
      testing::WriteFile(folder + "/source/" + name + ".script", text);
    testing::WriteFile(folder + "/qelServerMethodCfg.ini", kLimits);
    // The gateway on a port of its own, open without a login to the call that holds.
    http_port_ = FreePort();
    WriteGatewaySettings(folder, {.port = http_port_,
                                  .authentication = "anonymousmethods=\"work.kept.hold\"",
                                  .sample_alias = false});
    const std::string make = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder +
                             "/work.qel' '" + folder + "/source' >/dev/null";
    made_ = made_ && std::system(make.c_str()) == 0;
  }

  bool Made() const { return made_; }
  int32_t HttpPort() const { return http_port_; }

  // The process that served a call of work.process.id (0 when the call failed).
  int ServingPid() const {
    const CallOutcome outcome = Call("work.process.id");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    return outcome.rows.size() == 1 ? std::atoi(outcome.rows[0].at("PID").c_str()) : 0;
  }

  // The workers the master logged as started, in order.
  std::vector<int> StartedWorkers() const {
    std::vector<int> pids;
    for (const std::string& text : Folder().LogTexts()) {
      if (text.rfind("WORKER_AQUIRED PID:", 0) == 0) pids.push_back(std::atoi(text.c_str() + 19));
    }
    return pids;
  }

  // Requests of the method whose start was logged so far.
  size_t StartsOf(const std::string& method) const {
    const std::string wanted = "REQUEST_START COMMAND:" + method;
    size_t count = 0;
    for (const std::string& text : Folder().LogTexts()) count += text.rfind(wanted, 0) == 0 ? 1 : 0;
    return count;
  }

  // The process that logged the start of the method's request number skip + 1, once one
  // did (0 when none did in time).
  int ProcessStarting(const std::string& method, size_t skip = 0) const {
    const std::string wanted = "REQUEST_START COMMAND:" + method;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t seen = 0;
      for (const LogLine& line : Folder().Log()) {
        if (line.text.rfind(wanted, 0) == 0 && seen++ == skip) return line.pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

 private:
  bool made_ = false;
  int32_t http_port_ = 0;
};

int ParentOf(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

bool EndsInTime(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The process has ended and its parent collected it: not even a zombie is left.
bool CollectedInTime(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (fs::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class WorkerPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new WorkerBroker();
    broker_->Start();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(broker_->Made());
    ASSERT_TRUE(broker_->Started()) << broker_->Folder().Stderr();
  }

  static std::future<CallOutcome> CallLater(const std::string& method, int ms) {
    return std::async(std::launch::async, [method, ms] {
      return broker_->Call(method, {"MS=" + std::to_string(ms)});
    });
  }

  static WorkerBroker* broker_;
};
WorkerBroker* WorkerPoolTest::broker_ = nullptr;

TEST_F(WorkerPoolTest, CallsRunInWorkersThatAreTheMastersLoggedChildren) {
  const int master = broker_->Process().ProcessId();
  const int served = broker_->ServingPid();
  ASSERT_GT(served, 0);
  EXPECT_NE(served, master);
  EXPECT_EQ(ParentOf(served), master);
  const std::vector<int> started = broker_->StartedWorkers();
  EXPECT_NE(std::find(started.begin(), started.end(), served), started.end());
  // An idle worker is handed out again rather than a new one started.
  EXPECT_EQ(broker_->ServingPid(), served);
}

TEST_F(WorkerPoolTest, KilledWorkerFailsItsCallOnlyAndTheNextCallGetsANewWorker) {
  const size_t earlier = broker_->StartsOf("work.slow.wait");
  std::future<CallOutcome> slow = CallLater("work.slow.wait", 60000);
  const int serving = broker_->ProcessStarting("work.slow.wait", earlier);
  ASSERT_GT(serving, 0);
  ASSERT_NE(serving, broker_->Process().ProcessId());
  ASSERT_EQ(::kill(serving, SIGKILL), 0) << serving << " " << std::strerror(errno);
  ASSERT_EQ(slow.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  const CallOutcome killed = slow.get();
  EXPECT_NE(killed.exit_code, 0);
  EXPECT_NE(killed.error.find(std::string("Remote Call Error:")), std::string::npos) << killed.error;
  // The worker had the call: what it did is not known here.
  EXPECT_NE(killed.error.find(kOutcomeUnknown), std::string::npos) << killed.error;
  EXPECT_EQ(killed.error.find(kWorkerGone), std::string::npos) << killed.error;

  const int next = broker_->ServingPid();
  EXPECT_GT(next, 0);
  EXPECT_NE(next, serving);
  EXPECT_TRUE(broker_->Started());
}

TEST_F(WorkerPoolTest, FifthOfFiveParallelCallsOverALimitOfTwoIsRefused) {
  // The calls hold until the gate opens, so none ends before all five were admitted or
  // refused, whatever order they arrive in: two run, two wait for a unit, and the one
  // counted fifth is refused at once.
  std::vector<std::future<CallOutcome>> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(std::async(std::launch::async, [] {
      return broker_->Call("work.limited.wait", {"GATE=1"});
    }));
  }
  struct OpenedGate {
    bool opened = false;
    void Open() {
      if (std::exchange(opened, true)) return;
      const CallOutcome outcome = broker_->Call("work.gate.open");
      EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    }
    ~OpenedGate() { Open(); }  // before the calls are waited for, whatever failed
  } gate;
  const auto ended = [&calls] {
    return std::any_of(calls.begin(), calls.end(), [](const std::future<CallOutcome>& call) {
      return call.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (!ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended()) << "no call was refused while the gate was shut";
  gate.Open();
  int refused = 0;
  int answered = 0;
  for (auto& call : calls) {
    const CallOutcome outcome = call.get();
    if (outcome.error.find("Too many concurrent calls to work.limited.wait") != std::string::npos) {
      ++refused;
    } else {
      EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
      ASSERT_EQ(outcome.rows.size(), 1u);
      EXPECT_EQ(outcome.rows[0].at("OPENED"), "1");
      ++answered;
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(answered, 4);
}

// The master's worker processes that still run.
// The request was in the worker's pipe when the worker died: the master cannot tell
// whether the worker read and ran it, so the answer does not invite a second try.
TEST_F(WorkerPoolTest, WorkerKilledWithTheRequestInItsPipeAnswersThatTheOutcomeIsUnknown) {
  const int master = broker_->Process().ProcessId();
  ASSERT_GT(broker_->ServingPid(), 0);
  const std::vector<int> workers = LivingChildrenOf(master);
  ASSERT_FALSE(workers.empty());
  // Stopped workers read nothing: the next request waits for its reply, and the worker
  // dies with the request unread in its pipe.
  const auto forwarded = [] {
    size_t count = 0;
    for (const std::string& text : broker_->Folder().LogTexts())
      count += text.rfind("REMOTE_CALL_START:", 0) == 0 ? 1 : 0;
    return count;
  };
  const size_t earlier = forwarded();
  for (const int pid : workers) ASSERT_EQ(::kill(pid, SIGSTOP), 0) << pid;
  std::future<CallOutcome> call = CallLater("work.slow.wait", 100);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (forwarded() == earlier && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const int pid : workers) ::kill(pid, SIGKILL);
  ASSERT_EQ(call.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  const CallOutcome outcome = call.get();
  EXPECT_NE(outcome.exit_code, 0);
  EXPECT_NE(outcome.error.find("Remote Call Error:"), std::string::npos) << outcome.error;
  EXPECT_NE(outcome.error.find(kOutcomeUnknown), std::string::npos) << outcome.error;

  const int next = broker_->ServingPid();
  EXPECT_GT(next, 0);
  EXPECT_EQ(std::find(workers.begin(), workers.end(), next), workers.end());
}

// A worker killed after the call's work was committed, before its answer: by the binary
// port and by HTTP the caller is told that the outcome is unknown, never to try again
// (which would add the row twice), and the committed row stays.
TEST_F(WorkerPoolTest, WorkerKilledAfterTheCommitAnswersThatTheOutcomeIsUnknownOnEveryRoad) {
  const std::string gateway = "http://127.0.0.1:" + std::to_string(broker_->HttpPort());
  const auto kept = [](const std::string& name) {
    const CallOutcome counted = broker_->Call("work.kept.count", {"NAME=" + name});
    return counted.rows.size() == 1 ? std::atoi(counted.rows[0].at("KEPT").c_str()) : -1;
  };
  for (const bool http : {false, true}) {
    const std::string name = http ? "committed over HTTP" : "committed over the binary port";
    SCOPED_TRACE(name);
    const size_t earlier = broker_->StartsOf("work.kept.hold");
    // The gate is never opened that often: the call holds until its worker dies.
    std::future<std::string> answer = std::async(std::launch::async, [&, http] {
      if (!http) return broker_->Call("work.kept.hold", {"NAME=" + name, "GATE=1000000"}).error;
      const HttpReply reply = RunCurl(broker_->Folder().Path() + "/kept-http", gateway + "/api/work/kept/hold",
                                      {"-H", "Content-Type: application/json", "--data",
                                       "{\"NAME\":\"" + name + "\",\"GATE\":1000000}"});
      return "HTTP " + std::to_string(reply.status) + ": " + reply.body;
    });
    const int serving = broker_->ProcessStarting("work.kept.hold", earlier);
    ASSERT_GT(serving, 0);
    ASSERT_NE(serving, broker_->Process().ProcessId());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (kept(name) != 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(kept(name), 1) << "the row was not committed";
    ASSERT_EQ(::kill(serving, SIGKILL), 0) << serving << " " << std::strerror(errno);
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
    const std::string error = answer.get();
    EXPECT_NE(error.find(kOutcomeUnknown), std::string::npos) << error;
    EXPECT_EQ(error.find("Tente novamente"), std::string::npos) << error;
    EXPECT_EQ(error.find("try again"), std::string::npos) << error;
    if (http) {
      EXPECT_EQ(error.rfind("HTTP 500: ", 0), 0u) << error;
    }
    EXPECT_EQ(kept(name), 1);
  }
}

// The lines of the "CALLS" logs: each worker appends its own to the same files.
std::vector<LogLine> CallsLines(const BrokerFolder& folder) {
  std::vector<LogLine> lines;
  std::error_code ignored;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(fs::path(folder.Path()) / "trace", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find("CALLS_") != std::string::npos) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    const std::string text = testing::ReadFile(file);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string line = text.substr(start, end - start);
      // "id-pid-tid date time text"
      std::size_t cut = line.find(' ');
      for (int i = 0; i < 2 && cut != std::string::npos; ++i) cut = line.find(' ', cut + 1);
      const std::size_t dash = line.find('-');
      lines.push_back(LogLine{dash == std::string::npos ? 0 : std::atoi(line.c_str() + dash + 1),
                              cut == std::string::npos ? line : line.substr(cut + 1)});
    }
  }
  return lines;
}

TEST_F(WorkerPoolTest, ParallelCallsOnSeveralWorkersEachLeaveOneWholeCallsLine) {
  const int master = broker_->Process().ProcessId();
  static constexpr char kLine[] = "REQUEST work.process.id ID ";
  const auto ours = [](const std::vector<LogLine>& lines) {
    std::vector<LogLine> found;
    for (const LogLine& line : lines)
      if (line.text.rfind(kLine, 0) == 0) found.push_back(line);
    return found;
  };
  const size_t earlier = ours(CallsLines(broker_->Folder())).size();
  constexpr int kClients = 4;
  constexpr int kCallsEach = 3;
  std::vector<std::future<std::vector<int>>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [] {
      std::vector<int> pids;
      for (int i = 0; i < kCallsEach; ++i) pids.push_back(broker_->ServingPid());
      return pids;
    }));
  }
  std::set<int> served;
  for (auto& client : clients)
    for (const int pid : client.get()) served.insert(pid);
  EXPECT_EQ(served.count(0), 0u);

  // The workers' log writers write the lines after the replies.
  const size_t wanted = earlier + kClients * kCallsEach;
  std::vector<LogLine> lines = ours(CallsLines(broker_->Folder()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (lines.size() < wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = ours(CallsLines(broker_->Folder()));
  }
  ASSERT_EQ(lines.size(), wanted);
  for (size_t i = earlier; i < lines.size(); ++i) {
    const LogLine& line = lines[i];
    // Written by the worker that served the call, whole: its id, the client, the time.
    EXPECT_NE(line.pid, master) << line.text;
    EXPECT_EQ(served.count(line.pid), 1u) << line.text;
    const std::string rest = line.text.substr(sizeof(kLine) - 1);
    const std::size_t by_ip = rest.find(" BY_IP ");
    ASSERT_NE(by_ip, std::string::npos) << line.text;
    EXPECT_EQ(rest.substr(0, by_ip).find_first_not_of("0123456789"), std::string::npos) << line.text;
    const std::size_t time = rest.rfind(" TIME:");
    ASSERT_NE(time, std::string::npos) << line.text;
    EXPECT_EQ(rest.find_first_not_of("0123456789", time + 6), std::string::npos) << line.text;
  }
}

// The pool's size, as the master logged it at its start (0 when it did not).
int ConcurrentWorkers(const WorkerBroker& broker) {
  static constexpr char kLine[] = "CONCURRENT_WORKERS:";
  for (const std::string& text : broker.Folder().LogTexts()) {
    if (text.rfind(kLine, 0) == 0) return std::atoi(text.c_str() + sizeof(kLine) - 1);
  }
  return 0;
}

TEST_F(WorkerPoolTest, CallsBeyondThePoolsSizeWaitForASlotAndAreAllAnswered) {
  const int size = ConcurrentWorkers(*broker_);
  ASSERT_GT(size, 0);
  // Three calls more than the pool has slots: they wait until slots are given back.
  std::vector<std::future<CallOutcome>> calls;
  for (int i = 0; i < size + 3; ++i) calls.push_back(CallLater("work.slow.wait", 300));
  for (auto& call : calls) {
    const CallOutcome outcome = call.get();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    ASSERT_EQ(outcome.rows.size(), 1u);
    EXPECT_EQ(outcome.rows[0].at("WAITED"), "300");
  }
  EXPECT_TRUE(broker_->Started());
}

// The moments a wait began and ended, as the database printed them.
struct Interval {
  std::string started;
  std::string ended;
};

Interval IntervalOf(const CallOutcome& outcome) {
  EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
  if (outcome.rows.size() != 1) return {};
  return {outcome.rows[0].at("STARTED"), outcome.rows[0].at("ENDED")};
}

// Timestamps of one format compare as texts.
bool Apart(const Interval& a, const Interval& b) {
  return a.ended <= b.started || b.ended <= a.started;
}

TEST_F(WorkerPoolTest, GroupOfOneStaysSerialAcrossWorkersAlsoAfterItsHolderWasKilled) {
  {
    std::future<CallOutcome> a = CallLater("work.serial_a.wait", 700);
    std::future<CallOutcome> b = CallLater("work.serial_b.wait", 700);
    const Interval first = IntervalOf(a.get());
    const Interval second = IntervalOf(b.get());
    EXPECT_TRUE(Apart(first, second)) << first.started << "-" << first.ended << " and "
                                      << second.started << "-" << second.ended;
  }
  // The holder's worker dies; the waiting member of the group runs once its turn came back.
  const size_t earlier = broker_->StartsOf("work.serial_a.wait");
  std::future<CallOutcome> holder = CallLater("work.serial_a.wait", 60000);
  const int serving = broker_->ProcessStarting("work.serial_a.wait", earlier);
  ASSERT_GT(serving, 0);
  ASSERT_NE(serving, broker_->Process().ProcessId());
  std::future<CallOutcome> waiting = CallLater("work.serial_b.wait", 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(::kill(serving, SIGKILL), 0);
  EXPECT_NE(holder.get().error.find(kOutcomeUnknown), std::string::npos);
  EXPECT_EQ(waiting.get().exit_code, 0);
  {
    std::future<CallOutcome> a = CallLater("work.serial_a.wait", 500);
    std::future<CallOutcome> b = CallLater("work.serial_b.wait", 500);
    const Interval first = IntervalOf(a.get());
    const Interval second = IntervalOf(b.get());
    EXPECT_TRUE(Apart(first, second));
  }
}

// Workers killed while idle, each with a write and its database locks behind it: the call
// that follows on the worker left is held up for no more than the engine's look for the
// dead holders of those locks, which finds them only once the master has collected them.
TEST_F(WorkerPoolTest, WorkersKilledWhileIdleHoldUpNoCallForLong) {
  const int master = broker_->Process().ProcessId();
  const auto live_workers = [master] {
    std::vector<int> live;
    for (const int pid : broker_->StartedWorkers())
      if (Running(pid) && ParentOf(pid) == master) live.push_back(pid);
    return live;
  };
  const auto write_in_parallel = [] {
    std::vector<std::future<CallOutcome>> writes;
    for (int i = 0; i < 3; ++i) writes.push_back(CallLater("work.slow.wait", 1500));
    for (auto& write : writes) EXPECT_EQ(write.get().exit_code, 0);
  };
  // A call takes a worker given back meanwhile rather than wait for a slow start: the pool
  // may need a few rounds to hold three; then three parallel writes run on three of them.
  for (int round = 0; round < 5 && live_workers().size() < 3; ++round) write_in_parallel();
  write_in_parallel();
  const std::vector<int> live = live_workers();
  ASSERT_GE(live.size(), 3u);
  // The oldest stays; the others die as they are, idle. A process takes a while to end
  // after SIGKILL (a sanitized one unmaps much memory): the call follows their end, so it
  // is not handed to a worker still dying.
  for (size_t i = 1; i < live.size(); ++i) ASSERT_EQ(::kill(live[i], SIGKILL), 0);
  for (size_t i = 1; i < live.size(); ++i) ASSERT_TRUE(EndsInTime(live[i])) << live[i];

  const auto start = std::chrono::steady_clock::now();
  std::future<CallOutcome> next =
      std::async(std::launch::async, [] { return broker_->Call("work.process.id"); });
  if (next.wait_for(std::chrono::milliseconds(kPatienceMs)) != std::future_status::ready) {
    // Held up for good: the worker left is killed so that the call ends.
    ::kill(live[0], SIGKILL);
    FAIL() << "the call on the worker left did not end";
  }
  const CallOutcome outcome = next.get();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
  ASSERT_EQ(outcome.rows.size(), 1u);
  EXPECT_EQ(std::atoi(outcome.rows[0].at("PID").c_str()), live[0]);
  // The engine's own look would come after ten seconds, and never while the dead ones
  // were left uncollected.
  EXPECT_LT(waited.count(), 8000);
  for (size_t i = 1; i < live.size(); ++i) EXPECT_TRUE(CollectedInTime(live[i])) << live[i];
}

// A worker is replaced once it served more calls than process_recycle_limit. The call
// rule counts only once the worker is older than a third of process_recycle_time_limit;
// the time rule ends a worker older than that limit plus up to five random minutes, so a
// limit far below the worker's start (a loaded machine takes seconds) would let the time
// rule end it at any call. With 30 s the time rule cannot come first, and the third call
// waits until the worker is older than 10 s.
TEST(WorkerRecycleTest, WorkerPastItsCallLimitIsReplacedByANewOne) {
  WorkerBroker broker("process_recycle_limit=2\nprocess_recycle_time_limit=30000\n");
  ASSERT_TRUE(broker.Made());
  broker.Start();
  ASSERT_TRUE(broker.Started()) << broker.Folder().Stderr();
  std::vector<int> served;
  served.push_back(broker.ServingPid());
  const auto first_answered = std::chrono::steady_clock::now();
  served.push_back(broker.ServingPid());
  std::this_thread::sleep_until(first_answered + std::chrono::milliseconds(10100));
  for (int i = 0; i < 2; ++i) served.push_back(broker.ServingPid());
  EXPECT_EQ(served[1], served[0]);
  EXPECT_EQ(served[2], served[0]);
  EXPECT_NE(served[3], served[0]);
  EXPECT_GT(served[3], 0);
  EXPECT_TRUE(broker.Folder().WaitForLine("WORKER_RELEASED PID:" + std::to_string(served[0]) +
                                          " REASON: CALL_COUNT_EXCEEDED"));
  EXPECT_TRUE(EndsInTime(served[0]));
}

TEST(WorkerShutdownTest, StoppedMasterLeavesNoWorkerBehind) {
  WorkerBroker broker;
  ASSERT_TRUE(broker.Made());
  broker.Start();
  ASSERT_TRUE(broker.Started()) << broker.Folder().Stderr();
  const int idle = broker.ServingPid();
  ASSERT_GT(idle, 0);
  // One more worker busy with a call when the stop comes.
  auto busy = std::async(std::launch::async,
                         [&broker] { return broker.Call("work.slow.wait", {"MS=60000"}); });
  const int serving = broker.ProcessStarting("work.slow.wait");
  ASSERT_GT(serving, 0);
  ::kill(broker.Process().ProcessId(), SIGTERM);
  EXPECT_EQ(ExitCodeOf(broker.Process()), 0) << broker.Folder().Stderr();
  EXPECT_EQ(busy.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  for (const int pid : broker.StartedWorkers()) EXPECT_TRUE(EndsInTime(pid)) << pid;
  EXPECT_TRUE(EndsInTime(serving));
}

// The scheduler's cycle ends the workers idle longer than a third of the recycling time
// limit (here 1.5 s of 4.5 s, the cycle shortened to half a second), with no job to run.
TEST(WorkerIdleTest, AWorkerIdlePastItsLimitIsEndedOnTheSchedulersCycle) {
  WorkerBroker broker("process_recycle_time_limit=4500\n");
  ASSERT_TRUE(broker.Made());
  broker.Start({"QEL_SCHEDULER_CYCLE_MS=500"});
  ASSERT_TRUE(broker.Started()) << broker.Folder().Stderr();
  const int idle = broker.ServingPid();
  ASSERT_GT(idle, 0);
  EXPECT_TRUE(CollectedInTime(idle)) << "the idle worker " << idle << " was never ended";
  // The next call gets a new worker.
  const int next = broker.ServingPid();
  EXPECT_GT(next, 0);
  EXPECT_NE(next, idle);
}

// A master killed outright (no shutdown of its own) takes its busy workers with it, well
// before their calls would end.
TEST(WorkerShutdownTest, AKilledMasterTakesItsBusyWorkerWithItAtOnce) {
  WorkerBroker broker;
  ASSERT_TRUE(broker.Made());
  broker.Start();
  ASSERT_TRUE(broker.Started()) << broker.Folder().Stderr();
  auto busy = std::async(std::launch::async,
                         [&broker] { return broker.Call("work.slow.wait", {"MS=120000"}); });
  const int serving = broker.ProcessStarting("work.slow.wait");
  ASSERT_GT(serving, 0);
  const auto killed = std::chrono::steady_clock::now();
  ::kill(broker.Process().ProcessId(), SIGKILL);
  ExitCodeOf(broker.Process());
  EXPECT_TRUE(EndsInTime(serving)) << "the worker outlived its master";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(kPatienceMs));
  EXPECT_EQ(busy.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
}

}  // namespace
}  // namespace qel::test
