// JavaScript methods that misbehave, on the real broker with the sample application and a
// probe library of its own: work a call leaves behind reaches neither the next caller's
// answer nor its data; an answer with a field the method does not declare fails at once;
// a call that never answers, throws outside its promises or loops for ever is ended
// within the call limit and the next call is served; the node children of the whole
// broker stay within javascript_processes, while a method that calls methods of its own
// never waits for the places its callers hold; and no error tells a caller where the
// server keeps its files.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process_table.h"
#include "e2e/sample_fixture.h"
#include "recordset/requested_structure.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Long enough for a nested call to start node children of its own on a loaded machine.
constexpr int kCallLimitS = 8;
constexpr int kProcesses = 2;

// The probe's methods: the contracts (qelmklib sources) and the module beside the broker.
const std::map<std::string, std::string> kProbeMethods = {
    {"calls.leftover", "@external\n@param TAG A20\n@field TAG A20\n"},
    {"calls.slow", "@external\n@param TAG A20\n@param DELAY_MS N\n@field TAG A20\n@field PID N\n"},
    {"calls.undeclared", "@external\n@field TAG A20\n"},
    {"calls.forever", "@external\n@field TAG A20\n"},
    {"calls.thrown", "@external\n@field TAG A20\n"},
    {"calls.busy", "@external\n@field TAG A20\n"},
    {"calls.nested", "@external\n@param DEPTH N\n@field TAG A40\n"},
    {"broken.load", "@external\n@field TAG A20\n"},
};

constexpr char kProbeModule[] = R"(
'use strict';
// Answers at once and leaves work behind that tries to write and to query later.
exports.leftover = async function (args, qel) {
  const tag = args[0].TAG;
  setTimeout(() => {
    try { qel.output([{ TAG: 'LEAK-' + tag }]); } catch (e) { console.log('leftover refused: ' + e.message); }
    qel.query('select count(*) as N from CUSTOMERS').then(
        () => console.log('leftover query ran'), (e) => console.log('leftover query refused: ' + e.message));
  }, 300);
  return [{ TAG: tag }];
};
exports.slow = async function (args) {
  await new Promise((resolve) => setTimeout(resolve, Number(args[0].DELAY_MS) || 0));
  return [{ TAG: args[0].TAG, PID: process.pid }];
};
exports.undeclared = async () => [{ TAG: 'x', EXTRA: 1 }];
exports.forever = () => new Promise(() => {});
exports.thrown = async function () {
  setTimeout(() => { throw new Error('thrown later'); }, 50);
  await new Promise(() => {});
};
exports.busy = function () { for (;;) {} };
// Calls itself through a query until the depth is spent, each level waiting for the next.
exports.nested = async function (args, qel) {
  const depth = Number(args[0].DEPTH);
  if (depth <= 0) return [{ TAG: 'inner' }];
  const inner = await (await qel.query('#CALL jsprobe.calls.nested(DEPTH = :DEPTH)', { DEPTH: depth - 1 })).all();
  return [{ TAG: depth + '/' + (inner.length ? inner[0].TAG : 'none') }];
};
)";

class JavaScriptBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker("jsprobe.*");
    // The probe's calls run on the sample's database (workers are kept per data source).
    sample_->WriteDataSources({{"sample", "data/sample.fdb"}, {"jsprobe", "data/sample.fdb"}});
    const std::string folder = sample_->Folder().Path();
    const std::string file = folder + "/qelserver.ini";
    std::string settings = testing::ReadFile(file);
    const size_t line = settings.find("anonymous_methods=");
    settings.insert(settings.find('\n', line) + 1, "javascript_processes=" + std::to_string(kProcesses) +
                                                       "\njavascript_call_limit=" + std::to_string(kCallLimitS) + "\n");
    testing::WriteFile(file, settings);
    fs::create_directories(folder + "/jsprobe_source");
    for (const auto& [name, text] : kProbeMethods) testing::WriteFile(folder + "/jsprobe_source/" + name + ".script", text);
    const std::string make = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder + "/jsprobe.qel' '" + folder +
                             "/jsprobe_source' >/dev/null";
    made_ = std::system(make.c_str()) == 0;
    testing::WriteFile(folder + "/jsprobe.calls.js", kProbeModule);
    testing::WriteFile(folder + "/jsprobe.broken.js", "exports.load = () => [;\n");
    if (sample_->Made() && made_) sample_->Start();
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_TRUE(made_);
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
  }

  // The call, given at most the patience (a call that hangs fails the test, not the suite).
  static CallOutcome Call(const std::string& method, const std::vector<std::string>& arguments = {}) {
    auto call = std::async(std::launch::async, [&] { return sample_->Call(method, arguments); });
    if (call.wait_for(std::chrono::milliseconds(kPatienceMs * 2)) != std::future_status::ready) {
      ADD_FAILURE() << method << " did not answer";
      call.wait();  // qelcall ends with the broker's answer or the broker
    }
    return call.get();
  }

  static SampleBroker* sample_;
  static bool made_;
};

SampleBroker* JavaScriptBridgeTest::sample_ = nullptr;
bool JavaScriptBridgeTest::made_ = false;

TEST_F(JavaScriptBridgeTest, WorkACallLeavesBehindReachesNoLaterCall) {
  for (int round = 0; round < 3; ++round) {
    const std::string tag = "a" + std::to_string(round);
    const CallOutcome first = Call("jsprobe.calls.leftover", {"TAG=" + tag});
    ASSERT_EQ(first.exit_code, 0) << first.error;
    ASSERT_EQ(first.rows.size(), 1u);
    // Runs while the first call's timer fires.
    const CallOutcome second = Call("jsprobe.calls.slow", {"TAG=b", "DELAY_MS=700"});
    ASSERT_EQ(second.exit_code, 0) << second.error;
    ASSERT_EQ(second.rows.size(), 1u) << "rows of an earlier call in this answer";
    EXPECT_EQ(second.rows[0].at("TAG"), "b");
  }
  EXPECT_EQ(sample_->Folder().Stderr().find("leftover query ran"), std::string::npos);
}

TEST_F(JavaScriptBridgeTest, MisbehavingCallsFailClearlyAndTheNextCallIsServed) {
  struct Case {
    const char* method;
    const char* error;
  };
  const Case cases[] = {
      {"jsprobe.calls.undeclared", "EXTRA"},
      {"jsprobe.calls.forever", "ran past its limit"},
      {"jsprobe.calls.thrown", "thrown later"},
      {"jsprobe.calls.busy", "ran past its limit"},
  };
  for (const Case& c : cases) {
    // Each answers within the patience (Call), the endless ones through the call limit.
    const CallOutcome failed = Call(c.method);
    EXPECT_NE(failed.exit_code, 0) << c.method;
    EXPECT_NE(failed.error.find(c.error), std::string::npos) << c.method << ": " << failed.error;
    const CallOutcome next = Call("jsprobe.calls.slow", {"TAG=next", "DELAY_MS=0"});
    ASSERT_EQ(next.exit_code, 0) << c.method << ": " << next.error;
    ASSERT_EQ(next.rows.size(), 1u);
    EXPECT_EQ(next.rows[0].at("TAG"), "next");
  }
}

TEST_F(JavaScriptBridgeTest, NestedCallsDeeperThanTheChildrenAllowedAreServed) {
  // Three levels: one more than the broker's node children, whose places the outer two hold.
  const CallOutcome nested = Call("jsprobe.calls.nested", {"DEPTH=" + std::to_string(kProcesses)});
  ASSERT_EQ(nested.exit_code, 0) << nested.error;
  ASSERT_EQ(nested.rows.size(), 1u);
  EXPECT_EQ(nested.rows[0].at("TAG"), "2/1/inner");
}

TEST_F(JavaScriptBridgeTest, ErrorsNameNoServerFolder) {
  const std::string folder = sample_->Folder().Path();
  // A name in another case finds the same module.
  const CallOutcome other_case = Call("JSPROBE.Calls.SLOW", {"TAG=c", "DELAY_MS=0"});
  EXPECT_EQ(other_case.error.find(folder), std::string::npos) << other_case.error;
  EXPECT_EQ(other_case.exit_code, 0) << other_case.error;
  const CallOutcome broken = Call("jsprobe.broken.load");
  EXPECT_NE(broken.exit_code, 0);
  EXPECT_FALSE(broken.error.empty());
  EXPECT_EQ(broken.error.find(folder), std::string::npos) << broken.error;
  EXPECT_EQ(broken.error.find(fs::canonical(folder).string()), std::string::npos) << broken.error;
}

// A JavaScript method is a function its module itself exports under that name: what every
// object inherits is no method, asked for with a result structure of the caller's (which
// lets a method without a contract run) or without one.
TEST_F(JavaScriptBridgeTest, InheritedNamesAreNoMethods) {
  TQELSymbolDefs requested;
  TQELSymbolDef& tag = requested.AddSymbol("TAG");
  tag.SetFormat('A');
  tag.SetSize(20);
  for (const char* name : {"constructor", "toString", "hasOwnProperty", "valueOf", "__proto__",
                           "__defineGetter__", "isPrototypeOf", "toLocaleString"}) {
    for (const bool with_structure : {true, false}) {
      const std::string method = std::string("jsprobe.calls.") + name;
      SCOPED_TRACE(method + (with_structure ? " with a structure" : ""));
      TqelRecordset parameters(TStructureKind::kParameters);
      auto defs = std::make_unique<TQELSymbolDefs>();
      TQELSymbolDef& param = defs->AddSymbol("TAG");
      param.SetFormat('A');
      param.SetSize(20);
      parameters.SetFieldDefs(std::move(defs));
      parameters.SetName(method);
      parameters.AppendValues({Variant(std::string("x"))});
      // No library beside the test describes the probe: the call goes as it is.
      TqelClientRecordset call;
      try {
        call.SetStructure("127.0.0.1:" + std::to_string(sample_->Port()) + "@" + method);
      } catch (const std::exception&) {
      }
      // The call's tags go with its parameters.
      if (with_structure) call.Tags().SetTag("QELRESULT/REQUESTED/1.0", RequestedStructureForm(requested));
      call.Execute(&parameters);
      const std::string error = call.GetError() ? call.GetErrorMessage() : std::string();
      EXPECT_TRUE(error.find("Function not found") != std::string::npos ||
                  error.find("encontrada") != std::string::npos)
          << error << " (" << call.GetRecordCount() << " rows)";
    }
  }
  // The module's own functions still answer, in any case of their names.
  const CallOutcome own = Call("jsprobe.calls.SLOW", {"TAG=own", "DELAY_MS=0"});
  EXPECT_EQ(own.exit_code, 0) << own.error;
}

TEST_F(JavaScriptBridgeTest, NodeChildrenOfTheWholeBrokerStayWithinTheLimit) {
  const pid_t broker = sample_->Process().ProcessId();
  std::vector<std::future<CallOutcome>> calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(std::async(std::launch::async, [i] {
      return sample_->Call("jsprobe.calls.slow", {"TAG=p" + std::to_string(i), "DELAY_MS=1500"});
    }));
  size_t most = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs * 4);
  for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
    most = std::max(most, DescendantsNamed(broker, "node").size());
    all = std::all_of(calls.begin(), calls.end(),
                      [](auto& call) { return call.wait_for(0ms) == std::future_status::ready; });
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(calls[i].wait_for(0ms), std::future_status::ready) << i;
    const CallOutcome outcome = calls[i].get();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    ASSERT_EQ(outcome.rows.size(), 1u);
    EXPECT_EQ(outcome.rows[0].at("TAG"), "p" + std::to_string(i));
  }
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, static_cast<size_t>(kProcesses));
}

// A burst of calls leaves node children that later end by themselves (asked here as the
// broker asks an idle child to make way): their parent reaps them, and none stays defunct
// under the broker or its workers.
TEST_F(JavaScriptBridgeTest, ChildrenThatEndAreReaped) {
  const pid_t broker = sample_->Process().ProcessId();
  std::vector<std::future<CallOutcome>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [i] {
      return sample_->Call("jsprobe.calls.slow", {"TAG=z" + std::to_string(i), "DELAY_MS=300"});
    }));
  for (auto& call : calls) {
    const CallOutcome outcome = call.get();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.error;
  }
  std::vector<pid_t> live = DescendantsNamed(broker, "node");
  ASSERT_FALSE(live.empty());
  for (const pid_t child : live) ::kill(child, SIGUSR2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  std::vector<pid_t> defunct;
  for (;;) {
    live = DescendantsNamed(broker, "node");
    defunct = DefunctDescendantsNamed(broker, "node");
    if ((live.empty() && defunct.empty()) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(live.empty()) << live.size() << " children still run";
  EXPECT_TRUE(defunct.empty()) << defunct.size() << " children stay defunct";
  // The next call starts a child again.
  const CallOutcome next = Call("jsprobe.calls.slow", {"TAG=after", "DELAY_MS=0"});
  ASSERT_EQ(next.exit_code, 0) << next.error;
  ASSERT_EQ(next.rows.size(), 1u);
  EXPECT_EQ(next.rows[0].at("TAG"), "after");
}

}  // namespace
}  // namespace qel::test
