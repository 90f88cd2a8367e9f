// A multi-reader, single-writer lock for read-mostly tables that threads both read and,
// now and then, change while they read (the change log's files, shared caches). Reads are
// re-entrant per thread and never wait behind a writer once the thread already reads;
// writes are re-entrant for the writing thread, which may also read. A reader may ask to
// write: it gives up its share while it waits (two upgrading readers would otherwise wait
// for each other forever). BeginWrite answers false when another writer got in between
// the call and the entry, so that what was read may have changed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qel {

class TMultiReadExclusiveWriteSynchronizerFix {
 public:
  TMultiReadExclusiveWriteSynchronizerFix() = default;
  TMultiReadExclusiveWriteSynchronizerFix(const TMultiReadExclusiveWriteSynchronizerFix&) = delete;
  TMultiReadExclusiveWriteSynchronizerFix& operator=(
      const TMultiReadExclusiveWriteSynchronizerFix&) = delete;

  void BeginRead();
  void EndRead();
  // True when no other thread entered for writing between this thread's request and its
  // grant; false tells the caller that what it read before may have changed.
  bool BeginWrite();
  void EndWrite();

  // The number of threads reading now, for tests and diagnostics.
  int32_t ReaderCount();
  // The number of threads waiting to write now, for tests and diagnostics.
  int32_t WaitingWriterCount();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::thread::id, int32_t> read_depth_;  // threads holding a share
  int32_t active_readers_ = 0;   // threads counted as readers (not the writer)
  int32_t waiting_writers_ = 0;
  std::thread::id writer_{};
  int32_t write_depth_ = 0;
  uint64_t write_count_ = 0;     // grants so far, to tell whether another writer came first
};

class TReadLock {
 public:
  explicit TReadLock(TMultiReadExclusiveWriteSynchronizerFix& lock) : lock_(lock) {
    lock_.BeginRead();
  }
  ~TReadLock() { lock_.EndRead(); }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

 private:
  TMultiReadExclusiveWriteSynchronizerFix& lock_;
};

class TWriteLock {
 public:
  explicit TWriteLock(TMultiReadExclusiveWriteSynchronizerFix& lock)
      : lock_(lock), undisturbed_(lock_.BeginWrite()) {}
  ~TWriteLock() { lock_.EndWrite(); }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;
  // False when another writer came between a read share and this write.
  bool Undisturbed() const { return undisturbed_; }

 private:
  TMultiReadExclusiveWriteSynchronizerFix& lock_;
  bool undisturbed_;
};

}  // namespace qel
