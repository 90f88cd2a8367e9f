/*
 * Runs queued client calls on one worker thread per name and hands their results to the main
 * thread. Enqueue fills a slot and wakes Execute, whose RunTasks moves each slot into current_,
 * runs the call without the lock and has DeliverCompletion run on the main thread. The state in
 * current_ decides whether anything is delivered, so a task detached meanwhile stays silent. A
 * registry counts the holders of each name; the last release stops the thread, which is then
 * waited for or left to free itself.
 */
#include "wire/execute_thread.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "foundation/activity_list.h"
#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "foundation/message_box.h"
#include "platform/synchronize.h"
#include "wire/client_recordset.h"

namespace qel {
namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(5000);
constexpr int32_t kReleaseWait = 60000;
constexpr char kCancelMethod[] = "qelsystem.tasks.cancel";

// The registry of the process's execute threads, searched by exact name.
struct TRegistry {
  // Guards the list and the flag below, and also the threads' reference counts, which are plain
  // integers.
  std::mutex lock;
  bool available = true;
  std::vector<std::shared_ptr<TqelExecuteThread>> threads;
};

TRegistry& Registry() {
  static TRegistry& registry = *new TRegistry;  // threads may release while the process exits
  return registry;
}

}  // namespace

TTask::TTask(const std::string& description) : activity(GetActivityList().Start(description)) {}

TTask::~TTask() {
  if (activity >= 0) GetActivityList().Finish(activity);
}

TqelExecuteThread::TqelExecuteThread(std::string name)
    : name_(std::move(name)), thread_([this] { Execute(); }) {}

TqelExecuteThread::~TqelExecuteThread() {
  // Stop comes first, because the join returns only once Execute has left its loop. A detached
  // thread is no longer joinable, and a thread cannot join itself.
  Stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int32_t TqelExecuteThread::Count() const {
  std::lock_guard guard(lock_);
  return count_;
}

void TqelExecuteThread::Enqueue(std::unique_ptr<TTask> task) {
  // Called before the guard below, because it takes the same non-recursive lock. The owner's
  // earlier tasks are detached even when the queue then proves full.
  MarkTasksOf(task->owner);
  {
    std::lock_guard guard(lock_);
    // The task is moved only into a free slot, so a pointer still set after the block means a full
    // queue: at count_ 99 it takes slot 99, at 100 it stays here and the exception follows.
    if (count_ < kSlots) {
      TSlot& slot = queue_[static_cast<std::size_t>(count_++)];
      slot.state = kQueued;
      slot.task = std::move(task);
      slot.cancelled = false;
    }
    wake_ = true;
  }
  signal_.notify_all();
  if (task) throw Exception(Ansi("Não é possível enfileirar mais tarefas, pois não há mais espaço"));
}

void TqelExecuteThread::MarkTasksOf(const TqelClientRecordset* owner) {
  if (!owner) return;
  std::lock_guard guard(lock_);
  const auto detach = [owner](TSlot& slot) {
    if (!slot.task || slot.task->owner != owner) return;
    // A detached slot still counts towards the 100 until RunTasks takes it and drops it without
    // running it.
    slot.state = kDetached;
    slot.task->owner = nullptr;
    slot.task->completion = nullptr;
    slot.task->cancelled = nullptr;
  };
  detach(current_);
  for (int32_t i = 0; i < count_; ++i) detach(queue_[static_cast<std::size_t>(i)]);
}

bool TqelExecuteThread::CancelCallId(int32_t call_id) {
  std::lock_guard guard(lock_);
  if (current_.task && current_.state != kIdle && current_.task->header.CallId() == call_id) {
    // The call runs at its server: only the server can stop it. Its answer comes back as
    // the call's reply.
    std::vector<Variant> row;
    CallMethodRow(kCancelMethod, {}, current_.task->address, {Variant(call_id)}, row);
    return true;
  }
  for (int32_t i = 0; i < count_; ++i) {
    TSlot& slot = queue_[static_cast<std::size_t>(i)];
    if (slot.state != kIdle && slot.task && slot.task->header.CallId() == call_id) {
      // Only a flag: the task keeps its place and is dequeued as usual, and DeliverCompletion then
      // picks the cancelled callback.
      slot.cancelled = true;
      return true;
    }
  }
  return false;
}

void TqelExecuteThread::TaskProgress(TqelPackageReader* reader, int32_t percent) {
  bool cancelled = false;
  int32_t activity = -1;
  {
    std::lock_guard guard(lock_);
    cancelled = current_.cancelled;
    if (current_.task) activity = current_.task->activity;
  }
  if (cancelled && (reader != nullptr || percent == 0)) {
    throw Exception(Ansi("A requisição foi cancelada."));
  }
  if (activity < 0) return;
  TActivity entry;
  if (!GetActivityList().GetActivity(activity, entry)) return;
  // Small steps are not stored: after 20, a report of 30 is skipped and 31 is written. A report of
  // 100 passes whatever the step.
  if (percent - entry.progress <= 10 && percent < 100) return;
  entry.progress = percent;
  GetActivityList().SetActivity(activity, entry);
}

void TqelExecuteThread::Stop() {
  {
    // The flag changes under the lock so that Execute cannot test it, miss the notification and
    // then sleep through the idle wait.
    std::lock_guard guard(lock_);
    terminated_.store(true);
  }
  signal_.notify_all();
}

bool TqelExecuteThread::WaitFor(int32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const bool main_thread = platform::IsMainThread();
  std::unique_lock guard(ended_lock_);
  while (!ended_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The main thread gives up ended_lock_ while it serves procedures, as Execute needs that lock
    // to set ended_.
    if (main_thread) {
      // The thread may be waiting for the main thread to take its completion.
      guard.unlock();
      platform::CheckSynchronize(10);
      guard.lock();
    } else {
      ended_signal_.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
  }
  return true;
}

void TqelExecuteThread::Detach(std::shared_ptr<TqelExecuteThread> self) {
  // This lock settles the race with the end of Execute: either ended_ is already set, or self_ is
  // stored in time for Execute to move it out and keep the object alive until then.
  std::lock_guard guard(ended_lock_);
  if (ended_) return;  // the caller's reference frees it
  self_ = std::move(self);
  thread_.detach();
}

void TqelExecuteThread::Execute() {
  try {
    std::unique_lock guard(lock_);
    while (!terminated_.load()) {
      signal_.wait_for(guard, kIdleWait, [this] { return wake_ || terminated_.load(); });
      if (terminated_.load()) break;
      if (!wake_) continue;
      // Cleared before the tasks run, so a task queued during RunTasks sets it again and gets
      // another pass.
      wake_ = false;
      guard.unlock();
      RunTasks();
      guard.lock();
    }
  } catch (...) {
    // A failure that escapes the loop ends the thread quietly.
  }
  // Tasks still queued at the stop are dropped without a callback. They are moved out first so
  // that their destructors run outside the lock.
  std::array<TSlot, kSlots> left;
  {
    std::lock_guard guard(lock_);
    for (int32_t i = 0; i < count_; ++i) {
      left[static_cast<std::size_t>(i)] = std::move(queue_[static_cast<std::size_t>(i)]);
    }
    count_ = 0;
  }
  for (TSlot& slot : left) slot.task.reset();
  std::shared_ptr<TqelExecuteThread> keep;
  {
    std::lock_guard guard(ended_lock_);
    ended_ = true;
    keep = std::move(self_);
    ended_signal_.notify_all();
  }
  // A detached thread frees itself here, as the last thing it does.
}

TqelExecuteThread::TSlot TqelExecuteThread::Dequeue() {
  std::lock_guard guard(lock_);
  if (count_ == 0) {
    current_.state = kNoTask;
    return {kNoTask, nullptr, false};
  }
  // The task stays in current_, where MarkTasksOf, CancelCallId and TaskProgress find it; the
  // caller gets only state and flag. With three queued, slots 1 and 2 move to 0 and 1, and slot 2
  // is reset.
  current_ = std::move(queue_[0]);
  std::move(queue_.begin() + 1, queue_.begin() + count_, queue_.begin());
  --count_;
  queue_[static_cast<std::size_t>(count_)] = TSlot{};
  return {current_.state, nullptr, current_.cancelled};
}

void TqelExecuteThread::RunTasks() {
  while (!terminated_.load()) {
    const TSlot taken = Dequeue();
    if (taken.state == kNoTask) break;
    if (taken.state == kQueued) {
      // Only this thread replaces the current task, so it stays while the call runs.
      TTask& task = *current_.task;
      TqelClientRecordset::RunQueuedCall(
          task, [this](TqelPackageReader* reader, int32_t percent) { TaskProgress(reader, percent); });
      bool finished = false;
      {
        std::lock_guard guard(lock_);
        // MarkTasksOf may have detached the task while its call ran; the state is then kDetached
        // and nothing is delivered.
        if (current_.state == kQueued) current_.state = kFinished;
        finished = current_.state == kFinished;
      }
      if (finished) {
        // Raised before the hand-over, so that a completion which releases this very thread finds
        // Synchronizing true and detaches it instead of waiting for itself.
        synchronizing_.fetch_add(1);
        try {
          platform::Synchronize([this] { DeliverCompletion(); },
                                [this] { return terminated_.load(); });
        } catch (...) {
        }
        synchronizing_.fetch_sub(1);
      }
    }
    // Declared outside the locked block, so the task is destroyed after the lock is released.
    std::unique_ptr<TTask> done;
    {
      std::lock_guard guard(lock_);
      done = std::move(current_.task);
      current_ = TSlot{};
    }
  }
}

void TqelExecuteThread::DeliverCompletion() {
  TTask* task = nullptr;
  bool cancelled = false;
  std::function<void(TTask&)> completion;
  {
    std::lock_guard guard(lock_);
    // Tested again, since the task may have been detached or the thread stopped before the main
    // thread got here.
    if (current_.state != kFinished || terminated_.load() || !current_.task) return;
    task = current_.task.get();
    cancelled = current_.cancelled;
    // A copy, because MarkTasksOf may clear the task's own callback while this one runs. It is
    // called without the lock, so it may queue or detach tasks on this thread.
    completion = cancelled ? task->cancelled : task->completion;
  }
  try {
    if (completion) completion(*task);
    TqelClientRecordset* owner = nullptr;
    {
      std::lock_guard guard(lock_);
      // If the completion has detached the task, the owner is already null here and nothing is
      // freed.
      if (task->free_owner) owner = std::exchange(task->owner, nullptr);
    }
    // The owner was handed over to the queue to be freed once its call is done.
    std::unique_ptr<TqelClientRecordset> freed(owner);
  } catch (const std::exception& error) {
    MessageBox(error.what(), "Erro", MB_OK | MB_ICONERROR);
  }
}

TqelExecuteThread& GetExecuteThread(const std::string& name) {
  TRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  if (!registry.available) throw Exception("Async execution not avaliable");
  for (const auto& thread : registry.threads) {
    if (thread->Name() == name) {
      ++thread->references;
      return *thread;
    }
  }
  registry.threads.push_back(std::make_shared<TqelExecuteThread>(name));
  registry.threads.back()->references = 1;
  return *registry.threads.back();
}

void ReleaseThread(const std::string& name, bool wait) {
  std::shared_ptr<TqelExecuteThread> thread;
  {
    TRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    const auto it = std::find_if(registry.threads.begin(), registry.threads.end(),
                                 [&](const auto& t) { return t->Name() == name; });
    if (it == registry.threads.end()) return;
    if (--(*it)->references > 0) return;
    thread = *it;
    registry.threads.erase(it);
  }
  // The registry lock is released by now, so a completion served during the wait can itself get or
  // release a thread.
  thread->Stop();
  if (!wait || thread->Synchronizing() || !thread->WaitFor(kReleaseWait)) {
    // It ends on its own (after its running call) and frees itself then.
    thread->Detach(thread);
  }
}

void CancelCallId(int32_t call_id) {
  TRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  for (const auto& thread : registry.threads) thread->CancelCallId(call_id);
}

void FreeExecuteThreads() {
  std::vector<std::shared_ptr<TqelExecuteThread>> threads;
  {
    TRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.available = false;
    threads.swap(registry.threads);
  }
  for (auto& thread : threads) {
    thread->Stop();
    thread->Detach(thread);
  }
}

}  // namespace qel
