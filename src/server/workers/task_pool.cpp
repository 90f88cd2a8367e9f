/*
 * Runs queued closures on threads started on demand. Submit queues a shared Task, then a pool
 * thread in Run and the caller in Wait compete for it through Claim: the loser skips it or sleeps
 * until it is done. The pool's lock_ guards queue and counters, each Task has its own lock, and
 * work runs with neither held.
 */
#include "server/workers/task_pool.h"

#include <algorithm>
#include <string>

#include "foundation/log_files.h"
#include "foundation/server_settings.h"

namespace qel {

class TqelTaskPool::Task {
 public:
  explicit Task(std::function<void()> work) : work_(std::move(work)) {}

  void RunOnce() {
    try {
      // An exception from the work is dropped, so done_ is still set and WaitDone cannot sleep
      // forever.
      work_();
    } catch (...) {
    }
    {
      std::lock_guard guard(lock_);
      done_ = true;
    }
    done_event_.notify_all();
  }
  void WaitDone() {
    std::unique_lock lock(lock_);
    done_event_.wait(lock, [this] { return done_; });
  }

  std::mutex lock_;
  std::condition_variable done_event_;
  bool claimed_ = false;  // under lock_
  bool done_ = false;
  std::function<void()> work_;
};

TqelTaskPool::TqelTaskPool(int32_t max_threads) : max_threads_(std::max(max_threads, 1)) {}

TqelTaskPool::~TqelTaskPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  for (const TaskHandle& task : queue_) {
    if (Claim(*task)) task->RunOnce();
  }
}

TqelTaskPool& TqelTaskPool::Requests() {
  // A setting of 0 gives 4 threads, 1000 gives 256.
  static TqelTaskPool pool(std::clamp<int32_t>(TqelServerCfg::MaxTasks(), 4, 256));
  return pool;
}

int32_t TqelTaskPool::Threads() {
  std::lock_guard guard(lock_);
  return static_cast<int32_t>(threads_.size());
}

bool TqelTaskPool::Claim(Task& task) {
  std::lock_guard guard(task.lock_);
  if (task.claimed_) return false;
  task.claimed_ = true;
  return true;
}

TqelTaskPool::TaskHandle TqelTaskPool::Submit(std::function<void()> work) {
  auto task = std::make_shared<Task>(std::move(work));
  {
    std::lock_guard guard(lock_);
    queue_.push_back(task);
    if (idle_ == 0) {
      if (static_cast<int32_t>(threads_.size()) < max_threads_) {
        threads_.emplace_back([this] { Run(); });
      } else if (!full_logged_) {
        full_logged_ = true;
        WriteLog(0, "TASK_POOL_FULL: all " + std::to_string(max_threads_) +
                        " request threads are busy; requests wait for one");
      }
    }
  }
  work_.notify_one();
  return task;
}

void TqelTaskPool::Wait(const TaskHandle& task) {
  // A task claimed here stays queued until a thread pops it, fails to claim it and drops it.
  if (Claim(*task)) {
    task->RunOnce();
    return;
  }
  task->WaitDone();
}

void TqelTaskPool::Run() {
  std::unique_lock lock(lock_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // Stopping alone does not end the thread: it drains the queue first.
    if (queue_.empty()) return;  // stopping
    TaskHandle task = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.empty()) full_logged_ = false;
    lock.unlock();
    if (Claim(*task)) task->RunOnce();
    // Drops this reference before relocking, so destroying the closure's captures never happens
    // under lock_.
    task.reset();
    lock.lock();
  }
}

}  // namespace qel
