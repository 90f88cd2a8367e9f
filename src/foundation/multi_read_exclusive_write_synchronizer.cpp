#include "foundation/multi_read_exclusive_write_synchronizer.h"

#include "foundation/exception.h"

namespace qel {

void TMultiReadExclusiveWriteSynchronizerFix::BeginRead() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  auto found = read_depth_.find(me);
  if (found != read_depth_.end()) {
    ++found->second;  // re-entry never waits, or a waiting writer would deadlock with us
    return;
  }
  if (writer_ != me) {
    // New readers let waiting writers go first, so a stream of readers cannot starve them.
    changed_.wait(lock, [&] { return writer_ == std::thread::id() && waiting_writers_ == 0; });
    ++active_readers_;
  }
  read_depth_[me] = 1;
}

void TMultiReadExclusiveWriteSynchronizerFix::EndRead() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  auto found = read_depth_.find(me);
  if (found == read_depth_.end()) throw Exception("EndRead without BeginRead");
  if (--found->second > 0) return;
  read_depth_.erase(found);
  if (writer_ != me) {
    --active_readers_;
    changed_.notify_all();
  }
}

bool TMultiReadExclusiveWriteSynchronizerFix::BeginWrite() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  if (writer_ == me) {
    ++write_depth_;
    return true;
  }
  const bool reading = read_depth_.count(me) != 0;
  const uint64_t seen = write_count_;
  if (reading) {
    --active_readers_;  // give up the share while waiting
    changed_.notify_all();
  }
  ++waiting_writers_;
  changed_.wait(lock, [&] { return writer_ == std::thread::id() && active_readers_ == 0; });
  --waiting_writers_;
  writer_ = me;
  write_depth_ = 1;
  ++write_count_;
  // Any writer that entered between our call and our entry may have changed what the
  // caller read before, whether it read under this lock or not.
  return write_count_ == seen + 1;
}

void TMultiReadExclusiveWriteSynchronizerFix::EndWrite() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  if (writer_ != me) throw Exception("EndWrite without BeginWrite");
  if (--write_depth_ > 0) return;
  writer_ = std::thread::id();
  // A thread that still reads becomes an ordinary reader again.
  if (read_depth_.count(me) != 0) ++active_readers_;
  changed_.notify_all();
}

int32_t TMultiReadExclusiveWriteSynchronizerFix::ReaderCount() {
  std::lock_guard lock(mutex_);
  return active_readers_;
}

int32_t TMultiReadExclusiveWriteSynchronizerFix::WaitingWriterCount() {
  std::lock_guard lock(mutex_);
  return waiting_writers_;
}

}  // namespace qel
