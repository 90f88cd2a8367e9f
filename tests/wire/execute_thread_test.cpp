// The asynchronous call queue: calls of one recordset name run in order on their execute
// thread and complete on the main thread's message loop; a queued call can be cancelled,
// a recordset that goes away detaches its calls, a full queue refuses more, and a failed
// call raises in its completion when raise-errors is set.
#include "wire/execute_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/message_box.h"
#include "platform/message_loop.h"
#include "platform/synchronize.h"
#include "wire/call_server_fixture.h"
#include "wire/client_recordset.h"
#include "wire/client_settings_fixture.h"

namespace qel {
namespace {

using test::CallReply;
using test::CallRequest;
using test::CallServer;

constexpr uint32_t kWmActivate = 0x0006;

const std::vector<test::FieldShape> kThreadParams = {{"ID", 'N'}};
const std::vector<test::FieldShape> kThreadResults = {{"ID", 'N'}};

std::string EchoForm(const CallRequest& request) {
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure(request.header.MethodName());
  parameters.LoadFromString(request.parameters);
  parameters.First();
  TqelRecordset result;
  result.SetFieldDefs(test::MakeDefs("lib.queue.echo", kThreadResults));
  result.AppendValues({parameters.GetFieldValue(0)});
  return result.SaveToStringWithDefs();
}

// A server whose answers wait until the test opens the gate (at most ten seconds).
class GatedServer {
 public:
  GatedServer()
      : server_([this](const CallRequest& request) {
          {
            std::unique_lock guard(lock_);
            ids_.push_back(request.header.CallId());
            gate_.wait_for(guard, std::chrono::seconds(10), [this] { return open_; });
          }
          return CallReply{1, EchoForm(request)};
        }) {}

  std::string Address() const { return server_.Address(); }
  void Open() {
    std::lock_guard guard(lock_);
    open_ = true;
    gate_.notify_all();
  }
  std::vector<int32_t> Ids() {
    std::lock_guard guard(lock_);
    return ids_;
  }
  int32_t Requests() const { return server_.Requests(); }

 private:
  std::mutex lock_;
  std::condition_variable gate_;
  bool open_ = false;
  std::vector<int32_t> ids_;
  CallServer server_;
};

class CallQueueTest : public ::testing::Test {
 protected:
  CallQueueTest() {
    contracts_.Add("lib.queue.echo", kThreadParams, kThreadResults);
    platform::SetMainThreadId(platform::GetCurrentThreadId());
  }

  std::unique_ptr<TqelClientRecordset> AsyncCall(const std::string& address,
                                                 std::vector<int32_t>& completed) {
    auto call = std::make_unique<TqelClientRecordset>();
    call->SetName("queue");
    call->SetAsync(true);
    call->SetStructure(address + "@lib.queue.echo");
    call->SetOnCallDone([&completed](TqelClientRecordset& sender) {
      EXPECT_TRUE(platform::IsMainThread());
      EXPECT_TRUE(sender.InCompletion());
      sender.First();
      completed.push_back(sender.GetError() ? -1 : static_cast<int32_t>(sender.GetFieldValue(0).AsInt64()));
    });
    return call;
  }

  static void Run(TqelClientRecordset& call, int32_t id) {
    TqelRecordset parameters(TStructureKind::kParameters);
    parameters.SetStructure("lib.queue.echo");
    parameters.AppendValues({Variant(id)});
    call.Execute(&parameters);
  }

  // Serves the message loop until the condition holds (at most ten seconds); counts the
  // WM_ACTIVATE messages the completions post.
  template <typename Condition>
  bool Serve(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      platform::TMsg msg;
      if (!loop_.Wait(50)) continue;
      while (loop_.Peek(msg, true)) {
        if (msg.message == kWmActivate) ++activations_;
        loop_.Dispatch(msg);
      }
    }
    return true;
  }

  test::ContractStub contracts_;
  test::ClientSettingsScope settings_;
  platform::MessageLoop loop_;
  int32_t activations_ = 0;
};

TEST_F(CallQueueTest, CallsCompleteOnTheMessageLoopInOrderAndACancelledOneNever) {
  GatedServer server;
  std::vector<int32_t> completed;
  auto first = AsyncCall(server.Address(), completed);
  auto second = AsyncCall(server.Address(), completed);
  auto third = AsyncCall(server.Address(), completed);
  Run(*first, 1);
  Run(*second, 2);
  Run(*third, 3);
  // Each Execute returned at once; nothing has completed on this thread yet.
  EXPECT_TRUE(completed.empty());
  EXPECT_EQ(first->Pending(), 1);
  ASSERT_TRUE(Serve([&] { return server.Ids().size() == 1; }));
  EXPECT_EQ(server.Ids().front(), first->Header().CallId());

  third->Cancel();  // still queued: it never runs, its completion never comes
  server.Open();
  ASSERT_TRUE(Serve([&] { return completed.size() == 2; }));
  EXPECT_EQ(completed, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(first->Pending(), 0);
  EXPECT_FALSE(first->InCompletion());
  EXPECT_EQ(activations_ >= 1, true);
  // The cancelled call went nowhere.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Serve([] { return true; });
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(completed.size(), 2u);
  // It is not pending any more, though it never completed.
  ASSERT_TRUE(Serve([&] { return third->Pending() == 0; }));
  EXPECT_FALSE(third->IsExecuting());
  EXPECT_EQ(completed.size(), 2u);
}

// A call waited for on the message loop is cancelled while it is queued: the wait ends.
TEST_F(CallQueueTest, AWaitOnTheMessageLoopEndsWhenItsQueuedCallIsCancelled) {
  GatedServer server;
  std::vector<int32_t> completed;
  auto blocker = AsyncCall(server.Address(), completed);
  Run(*blocker, 1);
  ASSERT_TRUE(Serve([&] { return server.Ids().size() == 1; }));
  TqelClientRecordset waiter;
  waiter.SetName("queue");
  waiter.SetStructure(server.Address() + "@lib.queue.echo");
  waiter.SetWaitWithMessageLoop(true);
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    TqelExecuteThread& thread = GetExecuteThread("queue");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread.Count() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ReleaseThread("queue", false);
    waiter.Cancel();
    server.Open();
    // Without an end to the wait the test could not go on: stop it here, bounded.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!returned.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!returned.load()) {
      std::fprintf(stderr, "the wait for a cancelled call never ended\n");
      std::abort();
    }
  });
  Run(waiter, 2);  // queued behind the blocker, cancelled there, waited for here
  returned.store(true);
  canceller.join();
  EXPECT_EQ(waiter.Pending(), 0);
  EXPECT_EQ(server.Requests(), 1);
  ASSERT_TRUE(Serve([&] { return completed.size() == 1; }));
  EXPECT_EQ(completed, (std::vector<int32_t>{1}));
}

TEST_F(CallQueueTest, ARecordsetThatGoesAwayDetachesItsCalls) {
  GatedServer server;
  std::vector<int32_t> completed;
  auto keeper = AsyncCall(server.Address(), completed);
  auto leaver = AsyncCall(server.Address(), completed);
  Run(*keeper, 1);
  Run(*leaver, 2);
  ASSERT_TRUE(Serve([&] { return server.Ids().size() == 1; }));
  leaver.reset();  // its queued call is dropped without running
  server.Open();
  ASSERT_TRUE(Serve([&] { return completed.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Serve([] { return true; });
  EXPECT_EQ(completed, (std::vector<int32_t>{1}));
  EXPECT_EQ(server.Requests(), 1);
}

TEST_F(CallQueueTest, AFreeAfterCompletionRecordsetIsFreedByTheQueue) {
  GatedServer server;
  server.Open();
  std::vector<int32_t> completed;
  auto call = AsyncCall(server.Address(), completed);
  call->SetFreeAfterCompletion(true);
  Run(*call, 7);
  call.release();  // the queue owns it now; the sanitizer sees it freed
  ASSERT_TRUE(Serve([&] { return completed.size() == 1; }));
  EXPECT_EQ(completed.front(), 7);
}

TEST_F(CallQueueTest, AFailedCallRaisesInItsCompletionWhenRaiseErrorsIsSet) {
  CallServer server([](const CallRequest&) { return CallReply{2, "refused"}; });
  std::vector<std::string> boxes;
  const MessageBoxPresenter previous =
      SetMessageBoxPresenter([&](const std::string& text, const std::string& caption, uint32_t) {
        boxes.push_back(caption + ":" + text);
        return IDOK;
      });
  TqelClientRecordset call;
  call.SetName("queue-errors");
  call.SetStructure(server.Address() + "@lib.queue.echo");
  call.SetRaiseErrors(true);
  call.SetWaitWithMessageLoop(true);  // queued, waited for here on the main thread
  Run(call, 1);
  SetMessageBoxPresenter(previous);
  EXPECT_TRUE(call.GetError());
  EXPECT_EQ(call.Pending(), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes.front(), "Erro:refused");
}

TEST_F(CallQueueTest, AFullQueueRefusesMore) {
  TqelExecuteThread& thread = GetExecuteThread("queue-full");
  GatedServer server;
  std::vector<std::unique_ptr<TTask>> made;
  // The first task blocks the thread at the server; 100 more fill the queue.
  for (int32_t i = 0; i <= TqelExecuteThread::kSlots; ++i) {
    auto task = std::make_unique<TTask>("queued");
    task->method = "lib.queue.echo";
    task->header.SetMethodName(task->method);
    task->address = server.Address();
    task->parameters = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    task->parameters->SetStructure(task->method);
    task->parameters->AppendValues({Variant(i)});
    task->result = std::make_unique<TqelRecordset>();
    thread.Enqueue(std::move(task));
    if (i == 0) {
      ASSERT_TRUE(Serve([&] { return server.Ids().size() == 1; }));
    }
  }
  EXPECT_EQ(thread.Count(), TqelExecuteThread::kSlots);
  auto extra = std::make_unique<TTask>("one too many");
  try {
    thread.Enqueue(std::move(extra));
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), Ansi("Não é possível enfileirar mais tarefas, pois não há mais espaço"));
  }
  thread.MarkTasksOf(nullptr);
  server.Open();
  ReleaseThread("queue-full", true);
}

}  // namespace
}  // namespace qel
