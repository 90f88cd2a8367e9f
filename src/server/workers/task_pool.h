// A fixed set of threads that run short tasks from one queue: the extra requests of a
// package run here, so however many packages arrive the process holds at most the
// pool's threads for them. A task that no thread has taken yet when its owner waits for
// it is run by the owner itself, so a full pool delays a package, never stalls it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {

class TqelTaskPool {
 public:
  class Task;
  using TaskHandle = std::shared_ptr<Task>;

  // Threads start on demand, up to max_threads (at least 1).
  explicit TqelTaskPool(int32_t max_threads);
  // Waits for the threads; tasks still queued are run first.
  ~TqelTaskPool();
  TqelTaskPool(const TqelTaskPool&) = delete;
  TqelTaskPool& operator=(const TqelTaskPool&) = delete;

  TaskHandle Submit(std::function<void()> work);
  // Returns once the task has run; runs it here when no thread took it yet.
  void Wait(const TaskHandle& task);

  int32_t MaxThreads() const { return max_threads_; }
  int32_t Threads();

  // The pool of the extra requests of packages, sized by the max_tasks setting.
  static TqelTaskPool& Requests();

 private:
  void Run();
  // Takes the task for the caller; false when another took it first.
  static bool Claim(Task& task);

  const int32_t max_threads_;
  std::mutex lock_;
  std::condition_variable work_;
  std::deque<TaskHandle> queue_;
  std::vector<std::thread> threads_;
  int32_t idle_ = 0;
  bool stopping_ = false;
  bool full_logged_ = false;
};

}  // namespace qel
