/*
 * Drives a message queue that belongs to the thread that builds it. Posted messages, due timers
 * and routed signals all come out through Wait, Peek or Get, and Dispatch then passes a message to
 * a timer's procedure or to the handler set for its number. Other threads reach the queue by
 * thread id, which works only while the loop object lives. The signal tests use SIGUSR2, whose
 * action is shared by the whole process.
 */
#include "platform/message_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "patience.h"

namespace qel::platform {
namespace {

// Takes the next message, failing the test instead of waiting without end.
TMsg Next(MessageLoop& loop) {
  TMsg msg;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void.
  EXPECT_TRUE(loop.Wait(kPatience));
  EXPECT_TRUE(loop.Peek(msg, true));
  return msg;
}

TEST(MessageLoop, MessagesFromOtherThreadsArriveInOrder) {
  MessageLoop loop;
  const uint32_t owner = loop.ThreadId();
  EXPECT_EQ(owner, GetCurrentThreadId());
  std::thread poster([owner] {
    for (uint32_t i = 1; i <= 3; ++i)
      EXPECT_TRUE(PostThreadMessage(owner, WM_USER + i, i * 10, -static_cast<intptr_t>(i)));
  });
  // With the poster finished, all three messages are queued before the first is taken, so the
  // checks below see queue order and not timing.
  poster.join();
  for (uint32_t i = 1; i <= 3; ++i) {
    const TMsg msg = Next(loop);
    EXPECT_EQ(msg.message, WM_USER + i);
    EXPECT_EQ(msg.wparam, i * 10);
    EXPECT_EQ(msg.lparam, -static_cast<intptr_t>(i));
  }
  TMsg none;
  EXPECT_FALSE(loop.Peek(none, false));
}

TEST(MessageLoop, PostingToAThreadWithoutQueueFails) {
  uint32_t other = 0;
  // This thread ends without building a loop, so its id has no queue behind it.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_FALSE(PostThreadMessage(other, WM_USER));
  {
    MessageLoop loop;
    EXPECT_TRUE(PostThreadMessage(loop.ThreadId(), WM_USER));
  }
  // The queue is gone with its object.
  EXPECT_FALSE(PostThreadMessage(GetCurrentThreadId(), WM_USER));
}

TEST(MessageLoop, OneQueuePerThread) {
  MessageLoop loop;
  EXPECT_THROW(MessageLoop second, std::system_error);
}

TEST(MessageLoop, PeekWithoutRemoveLeavesTheMessage) {
  MessageLoop loop;
  loop.Post(WM_USER + 7, 1, 2);
  TMsg msg;
  ASSERT_TRUE(loop.Peek(msg, false));
  EXPECT_EQ(msg.message, WM_USER + 7);
  ASSERT_TRUE(loop.Peek(msg, true));
  EXPECT_EQ(msg.message, WM_USER + 7);
  EXPECT_FALSE(loop.Peek(msg, true));
}

TEST(MessageLoop, AFullQueueRefusesPostsButNotQuit) {
  MessageLoop loop;
  for (std::size_t i = 0; i < MessageLoop::kMaxQueued; ++i) ASSERT_TRUE(loop.Post(WM_USER));
  EXPECT_FALSE(loop.Post(WM_USER));
  EXPECT_FALSE(PostThreadMessage(loop.ThreadId(), WM_USER));
  loop.PostQuit(5);
  // Get returns false for WM_QUIT but still fills in msg. The loop below therefore counts only the
  // ordinary messages ahead of it, and the quit code 5 can be read from wparam afterwards.
  TMsg msg;
  std::size_t taken = 0;
  while (loop.Get(msg)) ++taken;
  EXPECT_EQ(taken, MessageLoop::kMaxQueued);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wparam, 5u);
}

TEST(MessageLoop, WaitReturnsWhenAMessageIsPostedWhileWaiting) {
  MessageLoop loop;
  std::promise<void> waiting;
  std::thread poster([&, owner = loop.ThreadId()] {
    waiting.get_future().wait();
    PostThreadMessage(owner, WM_USER + 1);
  });
  // Holds the post back until the main thread is about to wait. The post can still win the race,
  // and Wait must return true then as well.
  waiting.set_value();
  EXPECT_TRUE(loop.Wait(kPatience));
  poster.join();
  TMsg msg;
  ASSERT_TRUE(loop.Peek(msg, true));
  EXPECT_EQ(msg.message, WM_USER + 1);
}

TEST(MessageLoop, WaitGivesUpAfterItsTimeOut) {
  MessageLoop loop;
  EXPECT_FALSE(loop.Wait(20));
  EXPECT_FALSE(loop.Wait(0));
}

TEST(MessageLoop, TimersFireThroughTheirProcedure) {
  MessageLoop loop;
  std::vector<uintptr_t> fired;
  // An id of 0 asks the loop to pick one, and the picked id must not be 0 itself; the timers below
  // keep the ids 42 and 7 they ask for.
  const uintptr_t id = loop.SetTimer(0, 10, [&](uintptr_t timer) { fired.push_back(timer); });
  EXPECT_NE(id, 0u);
  // Two rounds from one SetTimer call show that the timer repeats.
  for (int i = 0; i < 2; ++i) {
    const TMsg msg = Next(loop);
    ASSERT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wparam, id);
    loop.Dispatch(msg);
  }
  EXPECT_EQ(fired, (std::vector<uintptr_t>{id, id}));
  EXPECT_TRUE(loop.KillTimer(id));
  EXPECT_FALSE(loop.KillTimer(id));
  // 30 ms is three periods of the 10 ms timer, so one that was still running would end this wait
  // with true.
  EXPECT_FALSE(loop.Wait(30));
}

TEST(MessageLoop, PostedMessagesComeBeforeDueTimers) {
  MessageLoop loop;
  // A period of 0 makes the timer due at once, so timer and message are both ready and the order
  // shows which goes first.
  loop.SetTimer(42, 0);
  loop.Post(WM_USER + 1);
  EXPECT_EQ(Next(loop).message, WM_USER + 1);
  const TMsg timer = Next(loop);
  EXPECT_EQ(timer.message, WM_TIMER);
  EXPECT_EQ(timer.wparam, 42u);
}

TEST(MessageLoop, TimerWithoutProcedureGoesToTheHandler) {
  MessageLoop loop;
  int handled = 0;
  // Adding up the ids checks two things with one number: 7 means the handler ran once and got the
  // timer's id.
  loop.SetHandler(WM_TIMER, [&](const TMsg& msg) { handled += static_cast<int>(msg.wparam); });
  loop.SetTimer(7, 0);
  loop.Dispatch(Next(loop));
  EXPECT_EQ(handled, 7);
}

TEST(MessageLoop, DispatchCallsTheHandlerOfTheNumber) {
  MessageLoop loop;
  std::vector<uint32_t> seen;
  loop.SetHandler(WM_USER + 1, [&](const TMsg& msg) { seen.push_back(msg.message); });
  // An exception from a handler must pass through Dispatch to the caller.
  loop.SetHandler(WM_USER + 2, [](const TMsg&) { throw std::runtime_error("handler failed"); });
  loop.Dispatch(TMsg{WM_USER + 1});
  loop.Dispatch(TMsg{WM_USER + 3});  // no handler: dropped
  EXPECT_THROW(loop.Dispatch(TMsg{WM_USER + 2}), std::runtime_error);
  // An empty function takes the handler away, so the next dispatch is dropped and "seen" keeps its
  // single entry.
  loop.SetHandler(WM_USER + 1, {});
  loop.Dispatch(TMsg{WM_USER + 1});
  EXPECT_EQ(seen, std::vector<uint32_t>{WM_USER + 1});
}

// Changed inside a signal handler, where an ordinary int would not do; a lock-free atomic is
// allowed there.
std::atomic<int> g_previous_handler_calls{0};
void PreviousHandler(int) {
  ++g_previous_handler_calls;
}

TEST(MessageLoop, SignalsBecomeMessagesAndTheirActionsComeBack) {
  // Installs a known action before the loop exists, so the test can tell whether the loop puts
  // back what it found.
  struct sigaction mine {};
  mine.sa_handler = &PreviousHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR2, &mine, &saved), 0);
  {
    MessageLoop loop;
    loop.PostOnSignal(SIGUSR2, WM_QUIT, 3);
    // raise returns only after the handler has run in this thread, so the signal has been taken
    // before Wait begins.
    ASSERT_EQ(::raise(SIGUSR2), 0);
    TMsg msg;
    ASSERT_TRUE(loop.Wait(kPatience));
    EXPECT_FALSE(loop.Get(msg));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wparam, 3u);
    // Routed again to another message: the newest route counts.
    loop.PostOnSignal(SIGUSR2, WM_USER + 9);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_EQ(Next(loop).message, WM_USER + 9);
  }
  // While the loop lived, its route stood in place of the earlier action. The next raise comes
  // after the loop's end and must reach PreviousHandler again.
  EXPECT_EQ(g_previous_handler_calls.load(), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(g_previous_handler_calls.load(), 1);
  ::sigaction(SIGUSR2, &saved, nullptr);
}

TEST(MessageLoop, SignalsGoToOneQueueOnly) {
  MessageLoop loop;
  loop.PostOnSignal(SIGUSR2, WM_QUIT);
  // A thread can have only one loop, so a second queue needs a thread of its own. The first loop
  // still holds the signal, which is why the second is refused.
  std::thread other([] {
    MessageLoop second;
    EXPECT_THROW(second.PostOnSignal(SIGUSR2, WM_QUIT), std::system_error);
  });
  other.join();
  EXPECT_THROW(loop.PostOnSignal(0, WM_QUIT), std::system_error);
  EXPECT_THROW(loop.PostOnSignal(64, WM_QUIT), std::system_error);
}

}  // namespace
}  // namespace qel::platform
