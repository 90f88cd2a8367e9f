// The process-wide pool of fixed-size memory blocks that buffered streams and stream copies
// borrow instead of allocating, so that the many small recordsets of a busy server reuse
// the same memory. A borrowed block is a TBufferBlock: it gives itself back when dropped.
// It knows its manager by a plain pointer, so borrowing and returning cost no reference
// count: a manager lives as long as the shared pointer Create gave out, and one released
// while blocks are still out (the process's at shutdown) closes instead: it frees the blocks
// as they come back and goes away with the last of them.
//
// Each thread keeps a few returned blocks of a manager for itself, in front of the shared
// free list, so that a busy thread borrows and returns without taking the manager's lock;
// those blocks count as free blocks of the manager like the ones in the list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "stream/stream_counter.h"

namespace qel {

class TBufferManager;
class TBufferManagerAccess;

// One pool block; it keeps its size for life, whatever the manager's block size becomes.
struct TBufferRecord {
  bool in_use = false;
  int32_t size = 0;
  std::unique_ptr<char[]> memory;
};

// A block borrowed from a TBufferManager (move-only); empty when default-made.
class TBufferBlock {
 public:
  TBufferBlock() = default;
  TBufferBlock(TBufferBlock&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), record_(std::move(other.record_)) {}
  TBufferBlock& operator=(TBufferBlock&& other) noexcept;
  ~TBufferBlock() { Release(); }

  char* Memory() const { return record_ ? record_->memory.get() : nullptr; }
  int32_t Size() const { return record_ ? record_->size : 0; }
  explicit operator bool() const { return record_ != nullptr; }
  // Gives the block back to its manager; the handle is empty afterwards.
  void Release();

 private:
  friend class TBufferManager;
  TBufferManager* owner_ = nullptr;
  std::unique_ptr<TBufferRecord> record_;
};

class TBufferManager : public std::enable_shared_from_this<TBufferManager> {
 public:
  friend class TBufferManagerAccess;
  static constexpr int32_t kDefaultBlockSize = 8192;
  static constexpr std::size_t kMostFreeBlocks = 1024;
  // Returned blocks a thread keeps for itself, per manager.
  static constexpr std::size_t kThreadBlocks = 4;

  // Releasing the last shared pointer destroys the manager when no block is out, and
  // otherwise closes it (see above).
  static std::shared_ptr<TBufferManager> Create();
  // Frees the free blocks (ClearFreeList).
  ~TBufferManager();
  TBufferManager(const TBufferManager&) = delete;
  TBufferManager& operator=(const TBufferManager&) = delete;

  // The most recently returned free block, else a new one of the current block size.
  TBufferBlock AcquireBuffer();
  // Keeps the block for reuse, or frees it when more than kMostFreeBlocks are kept already.
  void ReleaseBuffer(TBufferBlock& block);
  // Size of the blocks allocated from now on.
  void SetBufferSize(int32_t size);
  int32_t BufferSize() const;
  // Frees every free block; raises "There are used items in BufferManager list" when the
  // free list holds a block marked in use.
  void ClearFreeList();
  // Free blocks, in the shared list and kept by threads.
  std::size_t FreeBlockCount() const;
  // Blocks handed out and not yet given back.
  int64_t BlocksOut() const { return out_.Value(); }

 private:
  TBufferManager();
  // Puts a returned block in the thread's cache or the shared list, or frees it.
  void Keep(std::unique_ptr<TBufferRecord> record);
  // Run when the last shared pointer goes.
  static void Dispose(TBufferManager* manager);
  // The release of a block to a closed manager: the block is freed, and the manager too
  // when it was the last block out.
  void ReleaseToClosed(std::unique_ptr<TBufferRecord> record);

  const uint64_t id_;
  // Free blocks in the shared list (changed under lock_) and in the threads' caches, and
  // the threads that keep a cache for this manager. A block goes to a thread's cache
  // without the lock while the list and every cache filled up could not pass the limit.
  std::atomic<std::size_t> listed_{0};
  TStreamCounter cached_{"cached"};
  std::atomic<std::size_t> caching_threads_{0};
  // Blocks out, counted per thread; a returning block is counted back as the last thing its
  // release does with the manager, so a manager found with none out can go at once.
  TStreamCounter out_{"out"};
  std::atomic<bool> closed_{false};
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<TBufferRecord>> free_list_;
  int32_t block_size_ = kDefaultBlockSize;
};

// The manager of the process, created at start-up and released at shutdown; null after
// shutdown, when callers fall back to buffers of their own. A plain pointer: asking for it
// costs no reference count.
TBufferManager* ProcessBufferManager();

// The process's manager of small blocks (kSmallStreamBlockSize), where buffered streams
// that ask for no more than that start while their contents fit; null after shutdown.
inline constexpr int32_t kSmallStreamBlockSize = 8192;
TBufferManager* SmallBlockBufferManager();

// Whether stream copies and buffered streams borrow pool blocks (off by default; the
// server turns it on with its UseBufferManager setting).
bool GetUseBufferManager();
void SetUseBufferManager(bool use);

// Default buffer size of buffered streams (8192 at start); setting it also sets the block
// size of the process's buffer manager.
int32_t StreamBufferSize();
void SetStreamBufferSize(int32_t size);

}  // namespace qel
