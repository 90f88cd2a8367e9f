/*
 * Checks a bounded thread pool: how many tasks run at once, who runs a task that is still queued,
 * and what a throwing task does to its waiter. Tasks go in through Submit and are joined through
 * Wait, which may run the task itself.
 */
#include "server/workers/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qel {
namespace {

TEST(TaskPool, NeverHoldsMoreThreadsThanItsBoundAndRunsEveryTask) {
  TqelTaskPool pool(2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::vector<TqelTaskPool::TaskHandle> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(pool.Submit([&] {
      const int now = ++running;
      int seen = most.load();
      // Raises the maximum; a failed exchange reloads seen, so the loop ends once another task has
      // stored as much.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++done;
    }));
  }
  for (const auto& task : tasks) pool.Wait(task);
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(pool.Threads(), 2);
  // The waiting side may run a task that no thread took yet: one more at most.
  EXPECT_LE(most.load(), 3);
}

TEST(TaskPool, ATaskNoThreadTookRunsOnTheWaitingThread) {
  TqelTaskPool pool(1);
  std::atomic<bool> release{false};
  const auto blocker = pool.Submit([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread::id ran_on;
  const auto queued = pool.Submit([&] { ran_on = std::this_thread::get_id(); });
  pool.Wait(queued);  // the only thread is busy: the task runs here
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Must come before the last Wait, since the blocker loops until it sees this flag.
  release.store(true);
  pool.Wait(blocker);
}

TEST(TaskPool, AFailingTaskStillCountsAsDone) {
  TqelTaskPool pool(1);
  const auto task = pool.Submit([] { throw std::runtime_error("no"); });
  pool.Wait(task);
  SUCCEED();
}

}  // namespace
}  // namespace qel
