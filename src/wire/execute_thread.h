// The queue of asynchronous client calls. Each recordset name has one execute thread,
// shared by reference count among the recordsets of that name: it runs their calls one
// after the other, each on copies of its own (header, parameters, result), and hands every
// result back on the main thread (platform/synchronize.h), where the owner's completion
// runs. Calls of different names run in parallel. A thread holds at most 100 queued calls.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "recordset/recordset.h"
#include "wire/command_header.h"

namespace qel {

class TqelClientRecordset;
class TqelPackageReader;

// One queued call, with what the execute thread needs to run it and what its completion
// hands back. Its activity-list entry lives as long as it does.
struct TTask {
  explicit TTask(const std::string& description);
  ~TTask();
  TTask(const TTask&) = delete;
  TTask& operator=(const TTask&) = delete;

  int32_t activity = -1;
  TqelClientRecordset* owner = nullptr;
  TqelCommandHeader header;
  uint8_t mode = 0;
  std::unique_ptr<TqelRecordset> parameters;
  std::unique_ptr<TqelRecordset> result;
  std::function<void(TTask& task)> completion;
  // Runs on the main thread in place of the completion when the call was cancelled while
  // queued, so that its owner no longer counts it as pending.
  std::function<void(TTask& task)> cancelled;
  std::string method;
  std::string address;
  std::string error_text;
  std::optional<std::string> tag_bag;
  bool free_owner = false;
  int32_t defs_write_mode = 2;
};

class TqelExecuteThread {
 public:
  static constexpr int32_t kSlots = 100;

  // Task states.
  static constexpr uint8_t kIdle = 0;
  static constexpr uint8_t kQueued = 1;
  static constexpr uint8_t kFinished = 3;
  static constexpr uint8_t kDetached = 4;
  static constexpr uint8_t kNoTask = 5;

  explicit TqelExecuteThread(std::string name);
  // Stops the thread and waits for it (without limit).
  ~TqelExecuteThread();
  TqelExecuteThread(const TqelExecuteThread&) = delete;
  TqelExecuteThread& operator=(const TqelExecuteThread&) = delete;

  const std::string& Name() const { return name_; }
  int32_t Count() const;

  // Detaches the owner's earlier tasks, then queues the task. Raises Exception "Não é
  // possível enfileirar mais tarefas, pois não há mais espaço" when 100 wait already.
  void Enqueue(std::unique_ptr<TTask> task);
  // The running and queued tasks of the owner deliver nothing more.
  void MarkTasksOf(const TqelClientRecordset* owner);
  // Marks the first queued task with the call id cancelled; a running one is cancelled
  // through the server ("qelsystem.tasks.cancel"). True when a task carried the id.
  bool CancelCallId(int32_t call_id);
  // The progress callback of the running call: raises "A requisição foi cancelada." when
  // the task was cancelled and the reader (or a report of 0 percent) asks.
  void TaskProgress(TqelPackageReader* reader, int32_t percent);

  // Sets the terminate flag and wakes the thread.
  void Stop();
  bool Terminated() const { return terminated_.load(); }
  // Whether a completion is being delivered on the main thread.
  bool Synchronizing() const { return synchronizing_.load() > 0; }
  // On the main thread: waits up to the time for the thread to end, running what the
  // thread hands the main thread meanwhile. True when it ended.
  bool WaitFor(int32_t milliseconds);
  // Lets the thread end on its own; it frees itself once it has.
  void Detach(std::shared_ptr<TqelExecuteThread> self);

  // The registry's count of recordsets that hold the thread.
  int32_t references = 0;

 private:
  struct TSlot {
    uint8_t state = kIdle;
    std::unique_ptr<TTask> task;
    bool cancelled = false;
  };

  void Execute();
  void RunTasks();
  TSlot Dequeue();
  void DeliverCompletion();

  const std::string name_;
  mutable std::mutex lock_;  // the current task and the queue
  std::condition_variable signal_;
  bool wake_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<int32_t> synchronizing_{0};
  TSlot current_;
  std::array<TSlot, kSlots> queue_;
  int32_t count_ = 0;
  std::mutex ended_lock_;
  std::condition_variable ended_signal_;
  bool ended_ = false;
  std::shared_ptr<TqelExecuteThread> self_;  // set while the thread frees itself
  std::thread thread_;                       // last: starts once the members above exist
};

// The thread of the name, made and started when there is none; its count goes up.
// Raises Exception "Async execution not avaliable" after the registry has gone.
TqelExecuteThread& GetExecuteThread(const std::string& name);
// Lowers the name's count; at 0 the thread leaves the registry and stops. With wait, and
// unless it is delivering a completion, the caller waits up to 60000 ms for it (serving
// the main thread's procedures meanwhile); otherwise it frees itself when it ends.
void ReleaseThread(const std::string& name, bool wait);
// Cancels the call with that id on every thread.
void CancelCallId(int32_t call_id);
// Ends the registry (at the end of the process): later calls of GetExecuteThread raise.
void FreeExecuteThreads();

}  // namespace qel
