// The log writer thread: callers queue their lines and return, and one thread per process
// writes them in queue order, up to 999 consecutive lines of one log at a time. At most
// a fixed number of lines wait (1000000); a caller blocks while the queue is full. The
// writer sleeps on a condition while the queue is empty and is woken by the line that
// finds it asleep (only that one pays for the wake); it then lets the lines of the next
// few milliseconds join that one (none when someone flushes or the writer stops), so that
// a steady trickle of lines costs a wake and a write per batch, not per line, and an idle
// process spends nothing on its log. Within a steady trickle the writer wakes on its own
// after each batch's gather time instead of being woken by a line. Lines queued before the
// writer is told to stop are all written before it ends; later ones are refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_entry.h"

namespace qel {

class AsyncLogWriter {
 public:
  // Writes one batch: lines of one log name, all given under the first line's name and kind.
  using BatchWriter =
      std::function<void(const std::string& log_name, int32_t kind, std::span<const LogEntry>)>;

  static constexpr std::size_t kMaxBatch = 999;
  static constexpr std::size_t kDefaultCapacity = 1000000;

  explicit AsyncLogWriter(BatchWriter writer, std::size_t capacity = kDefaultCapacity);
  ~AsyncLogWriter();
  AsyncLogWriter(const AsyncLogWriter&) = delete;
  AsyncLogWriter& operator=(const AsyncLogWriter&) = delete;

  // Starts the thread; nothing when it runs already.
  void Start();
  // Refuses new lines, writes the ones still queued, then stops the thread.
  void Stop();
  bool Running() const { return running_.load(std::memory_order_acquire); }

  // Queues the line (taking it) and answers true; answers false and leaves the line
  // alone when the writer is not running or stops while the caller waits for room.
  bool Enqueue(LogEntry&& entry);
  // Waits up to the time-out until no line queued before the call is still waiting; the
  // writer gathers no more lines meanwhile.
  bool Flush(uint32_t timeout_ms);

 private:
  void Execute();
  bool TakeBatch(std::vector<LogEntry>& batch);

  BatchWriter writer_;
  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable room_;     // a slot was freed, or the writer stopped
  std::condition_variable wake_;     // a line arrived while the writer slept, a caller
                                     // flushes, or the writer is to stop
  std::condition_variable written_;  // a batch was written
  std::deque<LogEntry> queue_;
  std::size_t occupied_ = 0;  // queued lines plus the batch being written
  uint64_t enqueued_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  bool writer_asleep_ = false;  // waiting on wake_ for a line
  int32_t flushing_ = 0;        // callers waiting in Flush
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace qel
