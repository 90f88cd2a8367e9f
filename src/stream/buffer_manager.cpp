#include "stream/buffer_manager.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/exception.h"
#include "stream/stream_counter.h"

namespace qel {

namespace {

constinit std::atomic<bool> use_buffer_manager{false};
constinit std::atomic<int32_t> stream_buffer_size{TBufferManager::kDefaultBlockSize};
// Set once the process manager has been released; trivially destructible, so it can be
// read by code that runs during static destruction.
constinit std::atomic<bool> process_manager_released{false};

std::shared_ptr<TBufferManager> MakeSmallBlockManager() {
  auto made = TBufferManager::Create();
  made->SetBufferSize(kSmallStreamBlockSize);
  return made;
}

struct ProcessManagerHolder {
  std::shared_ptr<TBufferManager> manager = TBufferManager::Create();
  std::shared_ptr<TBufferManager> small = MakeSmallBlockManager();
  ~ProcessManagerHolder() {
    process_manager_released = true;
    manager.reset();
    small.reset();
  }
};

ProcessManagerHolder& Holder() {
  static ProcessManagerHolder holder;
  return holder;
}

// Creates the process manager during start-up rather than at its first use.
[[maybe_unused]] const bool process_manager_created = (Holder(), true);

constinit std::atomic<uint64_t> next_manager_id{1};

// Serializes the end of closed managers: the release of the shared pointer and the return
// of their last blocks. It is never destroyed before a manager could need it.
constinit std::mutex closing_lock;

// The blocks a thread keeps for up to three managers (the process's two and the package
// buffers'); other managers go through their shared list only.
struct ThreadBlocks {
  struct Slot {
    uint64_t id = 0;
    std::weak_ptr<TBufferManager> owner;
    std::vector<std::unique_ptr<TBufferRecord>> blocks;
  };
  Slot slots[3];

  Slot* Find(uint64_t id) {
    for (Slot& slot : slots) {
      if (slot.id == id) return &slot;
    }
    return nullptr;
  }
  // Frees the blocks of a slot whose manager is gone.
  static void Drop(Slot& slot) {
    if (!slot.blocks.empty()) {
      TotalBuffersCounter().Add(-static_cast<int64_t>(slot.blocks.size()));
      slot.blocks.clear();
    }
    slot.id = 0;
    slot.owner.reset();
  }
  ~ThreadBlocks();
};

thread_local ThreadBlocks thread_blocks;

// Where this thread's blocks stand. thread_blocks is touched only once blocks are kept in
// it and until its destructor ran: its first use registers that destructor, and a use
// from a static destructor at exit (after the main thread's thread-exit destructors) would
// register one that never runs, or reach the destroyed object.
enum class ThreadBlocksState : uint8_t { kNone, kLive, kEnded };
constinit thread_local ThreadBlocksState thread_blocks_state = ThreadBlocksState::kNone;

// This thread's slot of the manager, if it keeps one.
ThreadBlocks::Slot* ThreadSlot(uint64_t manager_id) {
  if (thread_blocks_state != ThreadBlocksState::kLive) return nullptr;
  return thread_blocks.Find(manager_id);
}

}  // namespace

// Kept blocks go back to the shared list of a manager still alive when their thread ends.
class TBufferManagerAccess {
 public:
  static void GiveBack(TBufferManager& manager,
                       std::vector<std::unique_ptr<TBufferRecord>>& blocks) {
    std::lock_guard guard(manager.lock_);
    manager.cached_.Add(-static_cast<int64_t>(blocks.size()));
    for (auto& record : blocks) manager.free_list_.push_back(std::move(record));
    manager.listed_.store(manager.free_list_.size());
    blocks.clear();
    manager.caching_threads_.fetch_sub(1);
  }
};

namespace {

ThreadBlocks::~ThreadBlocks() {
  thread_blocks_state = ThreadBlocksState::kEnded;
  for (Slot& slot : slots) {
    if (slot.id == 0) continue;
    if (std::shared_ptr<TBufferManager> owner = slot.owner.lock()) {
      TBufferManagerAccess::GiveBack(*owner, slot.blocks);
    } else {
      Drop(slot);
    }
  }
}

}  // namespace

TBufferManager::TBufferManager() : id_(next_manager_id.fetch_add(1)) {}

TBufferBlock& TBufferBlock::operator=(TBufferBlock&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    record_ = std::move(other.record_);
  }
  return *this;
}

void TBufferBlock::Release() {
  if (record_ && owner_) owner_->ReleaseBuffer(*this);
  record_.reset();
  owner_ = nullptr;
}

std::shared_ptr<TBufferManager> TBufferManager::Create() {
  return std::shared_ptr<TBufferManager>(new TBufferManager(), &TBufferManager::Dispose);
}

void TBufferManager::Dispose(TBufferManager* manager) {
  std::unique_lock guard(closing_lock);
  manager->closed_.store(true);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (manager->out_.Value() == 0) {
    delete manager;
    return;
  }
  // Blocks are still out: the free ones go now, the others as they come back.
  try {
    manager->ClearFreeList();
  } catch (const Exception&) {
    // A corrupted free list is freed with the manager.
  }
}

void TBufferManager::ReleaseToClosed(std::unique_ptr<TBufferRecord> record) {
  std::unique_lock guard(closing_lock);
  record.reset();
  TotalBuffersCounter().Decrement();
  out_.Decrement();
  std::atomic_thread_fence(std::memory_order_acquire);
  if (out_.Value() == 0) delete this;
}

TBufferManager::~TBufferManager() {
  try {
    ClearFreeList();
  } catch (const Exception&) {
    // Only a corrupted free list gets here; its blocks are freed with the list anyway.
  }
}

TBufferBlock TBufferManager::AcquireBuffer() {
  TBufferBlock block;
  if (ThreadBlocks::Slot* slot = ThreadSlot(id_); slot && !slot->blocks.empty()) {
    block.record_ = std::move(slot->blocks.back());
    slot->blocks.pop_back();
    cached_.Decrement();
  } else {
    std::lock_guard guard(lock_);
    if (!free_list_.empty()) {
      block.record_ = std::move(free_list_.back());
      free_list_.pop_back();
      listed_.store(free_list_.size());
    }
  }
  if (!block.record_) {
    block.record_ = std::make_unique<TBufferRecord>();
    block.record_->size = BufferSize();
    block.record_->memory = std::make_unique_for_overwrite<char[]>(block.record_->size);
    TotalBuffersCounter().Increment();
  }
  block.record_->in_use = true;
  block.owner_ = this;
  out_.Increment();
  UsedBuffersCounter().Increment();
  return block;
}

void TBufferManager::ReleaseBuffer(TBufferBlock& block) {
  if (!block.record_ || block.owner_ != this) return;
  std::unique_ptr<TBufferRecord> record = std::move(block.record_);
  block.owner_ = nullptr;
  UsedBuffersCounter().Decrement();
  record->in_use = false;
  if (closed_.load()) {
    ReleaseToClosed(std::move(record));
    return;
  }
  Keep(std::move(record));
  // The last touch of the manager: once every block is counted back it may go.
  std::atomic_thread_fence(std::memory_order_release);
  out_.Decrement();
}

void TBufferManager::Keep(std::unique_ptr<TBufferRecord> record) {
  if (thread_blocks_state == ThreadBlocksState::kNone) thread_blocks_state = ThreadBlocksState::kLive;
  ThreadBlocks::Slot* slot = ThreadSlot(id_);
  if (slot == nullptr && thread_blocks_state == ThreadBlocksState::kLive) {
    // A slot of a manager that is gone, or an empty one, is taken over.
    for (ThreadBlocks::Slot& candidate : thread_blocks.slots) {
      if (candidate.id == 0 || candidate.owner.expired()) {
        ThreadBlocks::Drop(candidate);
        candidate.id = id_;
        candidate.owner = weak_from_this();
        caching_threads_.fetch_add(1);
        slot = &candidate;
        break;
      }
    }
  }
  const bool room = slot != nullptr && slot->blocks.size() < kThreadBlocks;
  // At most kMostFreeBlocks + 1 blocks are kept: the one returned here is the last kept
  // when kMostFreeBlocks were kept before it.
  if (room && listed_.load() + kThreadBlocks * caching_threads_.load() <= kMostFreeBlocks + 1) {
    slot->blocks.push_back(std::move(record));
    cached_.Increment();
    return;
  }
  std::lock_guard guard(lock_);
  const int64_t kept = static_cast<int64_t>(free_list_.size()) + cached_.Value();
  if (kept > static_cast<int64_t>(kMostFreeBlocks)) {
    TotalBuffersCounter().Decrement();
    return;  // the record is freed here
  }
  if (room) {
    slot->blocks.push_back(std::move(record));
    cached_.Increment();
    return;
  }
  free_list_.push_back(std::move(record));
  listed_.store(free_list_.size());
}

void TBufferManager::SetBufferSize(int32_t size) {
  std::lock_guard guard(lock_);
  block_size_ = size > 0 ? size : kDefaultBlockSize;
}

int32_t TBufferManager::BufferSize() const {
  std::lock_guard guard(lock_);
  return block_size_;
}

void TBufferManager::ClearFreeList() {
  std::vector<std::unique_ptr<TBufferRecord>> freed;
  {
    std::lock_guard guard(lock_);
    for (const auto& record : free_list_) {
      if (record->in_use) throw Exception("There are used items in BufferManager list");
    }
    freed.swap(free_list_);
    listed_.store(0);
  }
  // The calling thread's own blocks go too; other threads give theirs back when they end.
  if (ThreadBlocks::Slot* slot = ThreadSlot(id_)) {
    cached_.Add(-static_cast<int64_t>(slot->blocks.size()));
    for (auto& record : slot->blocks) freed.push_back(std::move(record));
    slot->blocks.clear();
  }
  // Counts down by the blocks freed, so blocks still out stay counted.
  TotalBuffersCounter().Add(-static_cast<int64_t>(freed.size()));
}

std::size_t TBufferManager::FreeBlockCount() const {
  return listed_.load() + static_cast<std::size_t>(std::max<int64_t>(cached_.Value(), 0));
}

TBufferManager* ProcessBufferManager() {
  if (process_manager_released) return nullptr;
  return Holder().manager.get();
}

TBufferManager* SmallBlockBufferManager() {
  if (process_manager_released) return nullptr;
  return Holder().small.get();
}

bool GetUseBufferManager() {
  return use_buffer_manager;
}
void SetUseBufferManager(bool use) {
  use_buffer_manager = use;
}

int32_t StreamBufferSize() {
  return stream_buffer_size;
}

void SetStreamBufferSize(int32_t size) {
  if (size <= 0) size = TBufferManager::kDefaultBlockSize;
  stream_buffer_size = size;
  if (auto manager = ProcessBufferManager()) manager->SetBufferSize(size);
}

}  // namespace qel
