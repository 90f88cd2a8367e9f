// The worker pool's slots: requests beyond the pool's size wait for a slot, each slot given
// back goes to the request that waited longest and wakes it alone (not every waiter, which
// at 64 clients cost some forty wake-ups per call), no wake is lost, and every wait ends in
// time or when cancelled. A waiter that left its request is handed the worker with the
// slot, its request sent, and sleeps on until the worker's pipe has the reply.
#include "server/workers/worker_cache.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

using SlotClock = std::chrono::steady_clock;

// Longer than a passing test: a waiter that returns was woken for a slot, not by its slice's
// end; a failing one still ends its waits within it.
constexpr int32_t kLongSlice = 10000;
constexpr auto kSlotPatience = std::chrono::seconds(10);

// Waits (bounded) until the condition holds; false when it never did.
template <typename Condition>
bool SlotsEventually(Condition condition) {
  const auto deadline = SlotClock::now() + kSlotPatience;
  while (!condition()) {
    if (SlotClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads that each wait for one slot and count themselves once through.
class SlotWaiters {
 public:
  SlotWaiters(TWorkerSlots& slots, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([&slots, this] {
        if (slots.Take({}, kLongSlice, kLongSlice)) ++through_;
      });
    }
  }
  int Through() const { return through_.load(); }

 private:
  std::atomic<int> through_{0};
  std::vector<std::jthread> threads_;
};

TEST(WorkerSlotsTest, FreeSlotsAreTakenAtOnceAndGivenBack) {
  TWorkerSlots slots(2);
  EXPECT_TRUE(slots.Take({}, 0, 10));
  EXPECT_TRUE(slots.Take({}, 0, 10));
  EXPECT_EQ(slots.Free(), 0);
  slots.Give();
  EXPECT_EQ(slots.Free(), 1);
  EXPECT_TRUE(slots.Take({}, 0, 10));
  EXPECT_EQ(slots.Wakes(), 0);
}

TEST(WorkerSlotsTest, EachSlotGivenBackWakesOneWaiterOnly) {
  constexpr int kWaiters = 8;
  TWorkerSlots slots(0);
  SlotWaiters waiters(slots, kWaiters);
  ASSERT_TRUE(SlotsEventually([&] { return slots.Waiting() == kWaiters; }));
  slots.Give();
  ASSERT_TRUE(SlotsEventually([&] { return waiters.Through() == 1; }));
  // Waking every waiter would have counted eight wakes here, seven of them for nothing.
  EXPECT_LE(slots.Wakes(), 2);
  EXPECT_EQ(slots.Waiting(), kWaiters - 1);
  for (int i = 1; i < kWaiters; ++i) slots.Give();
  ASSERT_TRUE(SlotsEventually([&] { return waiters.Through() == kWaiters; }));
  EXPECT_EQ(slots.Free(), 0);
  EXPECT_LE(slots.Wakes(), kWaiters + 2);
}

TEST(WorkerSlotsTest, SlotGoesToTheRequestThatWaitedLongest) {
  TWorkerSlots slots(0);
  std::atomic<int> order{0};
  std::atomic<int> first_place{0};
  std::atomic<int> second_place{0};
  std::jthread first([&] {
    if (slots.Take({}, kLongSlice, kLongSlice)) first_place = ++order;
  });
  ASSERT_TRUE(SlotsEventually([&] { return slots.Waiting() == 1; }));
  std::jthread second([&] {
    if (slots.Take({}, kLongSlice, kLongSlice)) second_place = ++order;
  });
  ASSERT_TRUE(SlotsEventually([&] { return slots.Waiting() == 2; }));
  slots.Give();
  ASSERT_TRUE(SlotsEventually([&] { return order.load() == 1; }));
  EXPECT_EQ(first_place.load(), 1);
  // A request that arrives now queues behind the one still waiting.
  EXPECT_FALSE(slots.Take({}, 0, 10));
  slots.Give();
  first.join();
  second.join();
  EXPECT_EQ(second_place.load(), 2);
}

TEST(WorkerSlotsTest, ManyRequestsTakingAndGivingBackLoseNoWake) {
  // Waits whose slices outlast the test: a slot given back without waking a waiter would
  // leave that waiter stuck until the end of its slice.
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  TWorkerSlots slots(3);
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        if (!slots.Take({}, kLongSlice, kLongSlice)) {
          ++failed;
          return;
        }
        std::this_thread::yield();
        slots.Give();
      }
      ++done;
    });
  }
  const bool all_done = SlotsEventually([&] { return done.load() + failed.load() == kThreads; });
  if (!all_done) {
    // Unstick the waiters so that the threads can be joined, then report.
    for (int i = 0; i < kThreads; ++i) slots.Give();
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(all_done) << "a waiter missed the wake of a slot given back";
  EXPECT_EQ(failed.load(), 0);
}

TEST(WorkerSlotsTest, WaitsEndInTimeOrWhenCancelledAndKeepNoSlot) {
  struct Case {
    const char* name;
    int32_t wait_ms;
    bool cancelled;
  };
  const Case cases[] = {{"time-out", 60, false}, {"cancelled", kLongSlice, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TWorkerSlots slots(0);
    const auto started = SlotClock::now();
    EXPECT_FALSE(slots.Take([&] { return c.cancelled; }, c.wait_ms, 20));
    EXPECT_LT(SlotClock::now() - started, kSlotPatience);
    EXPECT_EQ(slots.Waiting(), 0);
    EXPECT_EQ(slots.Free(), 0);
  }
}

// Both ends of a stand-in for a worker's pipe.
struct PipeEnds {
  PipeEnds() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      master = fds[0];
      worker = fds[1];
    }
  }
  ~PipeEnds() {
    if (master >= 0) ::close(master);
    if (worker >= 0) ::close(worker);
  }
  int master = -1;
  int worker = -1;
};

TEST(WorkerSlotsTest, WaiterThatLeftItsRequestIsHandedTheWorkerAndWokenByTheReply) {
  TWorkerSlots slots(0);
  PipeEnds pipe;
  ASSERT_GE(pipe.master, 0);
  TWorkerItem worker("handoff_test_pipe", "");
  const std::string request = "a request package";
  TWorkerHandoff handoff;
  handoff.request = request;
  std::future<bool> taken = std::async(std::launch::async, [&] {
    return slots.Take({}, kLongSlice, kLongSlice, &handoff);
  });
  ASSERT_TRUE(SlotsEventually([&] { return slots.Waiting() == 1; }));

  std::string sent;
  const auto outcome = slots.HandOff(&worker, pipe.master, [&](std::string_view bytes) {
    sent.assign(bytes);
    return ::write(pipe.master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  });
  EXPECT_EQ(outcome, TWorkerSlots::THandOff::kHanded);
  EXPECT_EQ(sent, request);
  EXPECT_EQ(slots.Waiting(), 0);
  EXPECT_EQ(slots.Free(), 0);
  // Its request is on its way: the waiter has nothing to do until the reply comes. A
  // waiter that finds its grant before it first sleeps returns at once, knowing that the
  // reply is not in yet (its caller then waits for the reply itself).
  const bool returned_early =
      taken.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  char got[64] = {};
  ASSERT_EQ(::read(pipe.worker, got, sizeof got), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(std::string(got, request.size()), request);
  ASSERT_EQ(::write(pipe.worker, "reply", 5), 5);
  ASSERT_EQ(taken.wait_for(kSlotPatience), std::future_status::ready);
  EXPECT_TRUE(taken.get());
  EXPECT_EQ(handoff.worker, &worker);
  if (returned_early) {
    EXPECT_FALSE(handoff.reply_ready);
  }
  EXPECT_LE(slots.Wakes(), 1);
}

TEST(WorkerSlotsTest, OneThreadsWaitsInARowEachSleepUntilTheirOwnWake) {
  // A thread keeps its wait set from wait to wait: what an earlier wait armed in it (a
  // pipe, the always-ready descriptor of a slot alone) must never wake a later one.
  TWorkerSlots slots(0);
  PipeEnds first_pipe;
  PipeEnds second_pipe;
  ASSERT_GE(first_pipe.master, 0);
  ASSERT_GE(second_pipe.master, 0);
  TWorkerItem first_worker("handoff_test_pipe", "");
  TWorkerItem second_worker("handoff_test_pipe", "");
  struct Round {
    const char* name;
    TWorkerItem* worker;  // null: a slot alone
    PipeEnds* pipe;
  };
  const Round rounds[] = {
      {"first pipe", &first_worker, &first_pipe},
      {"first pipe again", &first_worker, &first_pipe},
      {"second pipe", &second_worker, &second_pipe},
      {"slot alone", nullptr, nullptr},
      {"slot alone again", nullptr, nullptr},
      {"first pipe after slots", &first_worker, &first_pipe},
      {"second pipe at last", &second_worker, &second_pipe},
  };
  constexpr int kRounds = static_cast<int>(std::size(rounds));
  struct Outcome {
    bool taken = false;
    TWorkerItem* worker = nullptr;
    bool reply_ready = false;
    std::string reply;
  };
  std::vector<Outcome> outcomes(kRounds);
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  const std::string request = "a request package";
  std::jthread waiter([&] {
    for (int i = 0; i < kRounds && !stop.load(); ++i) {
      TWorkerHandoff handoff;
      handoff.request = request;
      Outcome& outcome = outcomes[static_cast<size_t>(i)];
      outcome.taken = slots.Take([&] { return stop.load(); }, kLongSlice, kLongSlice, &handoff);
      outcome.worker = handoff.worker;
      outcome.reply_ready = handoff.reply_ready;
      // The reply is read, as a forwarded call reads it.
      if (outcome.worker != nullptr) {
        pollfd ready{outcome.worker == &first_worker ? first_pipe.master : second_pipe.master,
                     POLLIN, 0};
        char got[16] = {};
        if (::poll(&ready, 1, static_cast<int>(kLongSlice)) == 1) {
          const ssize_t n = ::read(ready.fd, got, sizeof got);
          if (n > 0) outcome.reply.assign(got, static_cast<size_t>(n));
        }
      }
      done.store(i + 1);
    }
  });
  // A failed check ends the test early: the waiter then gives up at its slice's end.
  struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop.store(true); }
  } stop_waiter{stop};
  for (int i = 0; i < kRounds; ++i) {
    const Round& round = rounds[i];
    SCOPED_TRACE(round.name);
    ASSERT_TRUE(SlotsEventually([&] { return slots.Waiting() == 1; }));
    if (round.worker == nullptr) {
      slots.Give();
    } else {
      const int fd = round.pipe->master;
      ASSERT_EQ(slots.HandOff(round.worker, fd,
                              [fd](std::string_view bytes) {
                                return ::write(fd, bytes.data(), bytes.size()) ==
                                       static_cast<ssize_t>(bytes.size());
                              }),
                TWorkerSlots::THandOff::kHanded);
      // Nothing may wake the waiter before its reply.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(done.load(), i);
      char got[64] = {};
      ASSERT_EQ(::read(round.pipe->worker, got, sizeof got), static_cast<ssize_t>(request.size()));
      ASSERT_EQ(::write(round.pipe->worker, "reply", 5), 5);
    }
    ASSERT_TRUE(SlotsEventually([&] { return done.load() == i + 1; }));
    const Outcome& outcome = outcomes[static_cast<size_t>(i)];
    EXPECT_TRUE(outcome.taken);
    EXPECT_EQ(outcome.worker, round.worker);
    // A slot alone brings no reply. (Woken by its reply, the waiter knows the reply has
    // come; one that saw its grant before it first slept waits for the reply itself.)
    if (round.worker == nullptr) {
      EXPECT_FALSE(outcome.reply_ready);
    }
    EXPECT_EQ(outcome.reply, round.worker != nullptr ? "reply" : "");
  }
  // One wake a round: none for nothing.
  EXPECT_LE(slots.Wakes(), kRounds);
}

TEST(WorkerSlotsTest, RequestThatCannotBeSentLeavesTheWaiterTheSlotAlone) {
  TWorkerSlots slots(0);
  PipeEnds pipe;
  ASSERT_GE(pipe.master, 0);
  TWorkerItem worker("handoff_test_pipe", "");
  TWorkerHandoff handoff;
  handoff.request = "a request package";
  std::future<bool> taken = std::async(std::launch::async, [&] {
    return slots.Take({}, kLongSlice, kLongSlice, &handoff);
  });
  ASSERT_TRUE(SlotsEventually([&] { return slots.Waiting() == 1; }));
  EXPECT_EQ(slots.HandOff(&worker, pipe.master, [](std::string_view) { return false; }),
            TWorkerSlots::THandOff::kSlotOnly);
  ASSERT_EQ(taken.wait_for(kSlotPatience), std::future_status::ready);
  EXPECT_TRUE(taken.get());
  EXPECT_EQ(handoff.worker, nullptr);
  EXPECT_EQ(slots.Free(), 0);
}

TEST(WorkerSlotsTest, WaiterWithoutARequestIsNotHandedAWorker) {
  TWorkerSlots slots(0);
  PipeEnds pipe;
  ASSERT_GE(pipe.master, 0);
  TWorkerItem worker("handoff_test_pipe", "");
  SlotWaiters waiters(slots, 1);
  ASSERT_TRUE(SlotsEventually([&] { return slots.Waiting() == 1; }));
  bool asked = false;
  EXPECT_EQ(slots.HandOff(&worker, pipe.master,
                          [&](std::string_view) {
                            asked = true;
                            return true;
                          }),
            TWorkerSlots::THandOff::kNone);
  EXPECT_FALSE(asked);
  EXPECT_EQ(slots.Waiting(), 1);
  slots.Give();
  ASSERT_TRUE(SlotsEventually([&] { return waiters.Through() == 1; }));
}

}  // namespace
}  // namespace qel
