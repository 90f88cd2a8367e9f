#include "foundation/async_log_writer.h"

#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

namespace qel {
namespace {

// How long a writer woken by a line lets further lines join it before it writes.
constexpr auto kGatherTime = std::chrono::milliseconds(5);
// A line that comes within kSteadyGap of the last batch is part of a steady trickle (a
// worker process writes a line per call it serves, a few hundred a second at most): its
// batch gathers for kSteadyGatherTime, since each batch costs a wake-up and a write that
// cost more than its lines. A line after a quiet spell is written as soon as before.
constexpr auto kSteadyGap = std::chrono::milliseconds(200);
constexpr auto kSteadyGatherTime = std::chrono::milliseconds(50);

}  // namespace

AsyncLogWriter::AsyncLogWriter(BatchWriter writer, std::size_t capacity)
    : writer_(std::move(writer)), capacity_(capacity == 0 ? 1 : capacity) {}

AsyncLogWriter::~AsyncLogWriter() { Stop(); }

void AsyncLogWriter::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (running_ || thread_.joinable()) return;
  stopping_ = false;
  running_ = true;
  thread_ = std::thread(&AsyncLogWriter::Execute, this);
}

void AsyncLogWriter::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  thread_.join();
  std::deque<LogEntry> dropped;  // empty unless the writer thread ended abnormally
  {
    std::lock_guard<std::mutex> guard(lock_);
    dropped.swap(queue_);
    occupied_ = 0;
    finished_ = enqueued_;
    running_ = false;
    stopping_ = false;
  }
  room_.notify_all();
  written_.notify_all();
}

bool AsyncLogWriter::Enqueue(LogEntry&& entry) {
  std::unique_lock<std::mutex> guard(lock_);
  room_.wait(guard, [this] { return !running_ || stopping_ || occupied_ < capacity_; });
  if (!running_ || stopping_) return false;
  ++occupied_;
  ++enqueued_;
  queue_.push_back(std::move(entry));
  const bool wake = writer_asleep_;
  writer_asleep_ = false;
  guard.unlock();
  if (wake) wake_.notify_one();
  return true;
}

bool AsyncLogWriter::Flush(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  const uint64_t target = enqueued_;
  ++flushing_;
  wake_.notify_one();  // no gathering while someone waits
  const bool written = written_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                         [&] { return finished_ >= target; });
  --flushing_;
  return written;
}

// Takes from the head at most kMaxBatch lines, stopping before the first line whose log
// name differs from the one before it. Called under the queue lock.
bool AsyncLogWriter::TakeBatch(std::vector<LogEntry>& batch) {
  std::size_t count = 0;
  while (count < queue_.size() && count < kMaxBatch &&
         (count == 0 || queue_[count].log_name == queue_[count - 1].log_name))
    ++count;
  batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
               std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(count)));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  return count > 0;
}

void AsyncLogWriter::Execute() {
  std::vector<LogEntry> batch;  // its room is kept from batch to batch
  auto last_batch = std::chrono::steady_clock::now() - kSteadyGap;  // none yet
  // Within a steady trickle the writer wakes on its own once a gather time after each
  // batch, and takes what came meanwhile; no line wakes it. That is one wake a batch
  // where a line's wake and then the gather's end were two, and the line's caller (a
  // worker process's request thread) makes no call to wake it. A wake that finds nothing
  // ends the trickle: the writer sleeps until a line comes, as after any quiet spell.
  bool ticking = false;
  const auto gathered = [this] { return stopping_ || flushing_ > 0 || queue_.size() >= kMaxBatch; };
  for (;;) {
    batch.clear();
    {
      std::unique_lock<std::mutex> guard(lock_);
      // Lines left behind by the last batch (of another log) are written at once.
      if (ticking && queue_.empty()) {
        wake_.wait_for(guard, kSteadyGatherTime, gathered);
        ticking = !queue_.empty();
      }
      if (queue_.empty()) {
        while (queue_.empty()) {
          // Nothing can be queued once stopping: the queue is written out, so the end.
          if (stopping_) return;
          writer_asleep_ = true;
          wake_.wait(guard);
          writer_asleep_ = false;
        }
        // Woken by a line: the lines of the same moment join it for a short while, so
        // that a steady trickle is written in batches rather than a write per line.
        const bool steady = std::chrono::steady_clock::now() - last_batch < kSteadyGap;
        wake_.wait_for(guard, steady ? kSteadyGatherTime : kGatherTime, gathered);
        ticking = steady;
      }
      TakeBatch(batch);
    }
    try {
      writer_(batch.front().log_name, batch.front().kind, batch);
    } catch (...) {
      // A failed batch is lost; the writer goes on with the next one.
    }
    last_batch = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> guard(lock_);
      occupied_ -= batch.size();
      finished_ += batch.size();
    }
    room_.notify_all();
    written_.notify_all();
  }
}

}  // namespace qel
