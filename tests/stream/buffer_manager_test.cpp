/*
 * Exercises the pool that hands out memory blocks, takes them back and keeps some for reuse. The
 * tests acquire blocks, return them by Release, by destruction or by move assignment, then compare
 * the free list length with two counters, one for blocks in use and one for blocks allocated.
 * Those counters are shared by the whole process, so a test that checks them records their values
 * before it creates its manager. Several tests drop the manager while blocks are still out and
 * expect the allocated count to reach zero once they return.
 */
#include "stream/buffer_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "stream/stream_counter.h"

namespace qel {
namespace {

// Counter changes since the fixture was made.
class CounterDeltas {
 public:
  int64_t Used() const { return UsedBuffersCounter().Value() - used_; }
  int64_t Total() const { return TotalBuffersCounter().Value() - total_; }

 private:
  // The baselines are read when the object is constructed, so it has to be declared before the
  // first block is acquired. A block taken earlier would be part of the baseline and missing from
  // the deltas.
  int64_t used_ = UsedBuffersCounter().Value();
  int64_t total_ = TotalBuffersCounter().Value();
};

TEST(StreamCounters, CarryTheMonitorNames) {
  EXPECT_STREQ(UsedBuffersCounter().Name(), "QELSTREAM.USEDBUFFERS");
  EXPECT_STREQ(TotalBuffersCounter().Name(), "QELSTREAM.TOTALBUFFERS");
}

TEST(BufferManager, CountsBlocksInUseAndAllocated) {
  const CounterDeltas deltas;
  auto manager = TBufferManager::Create();
  TBufferBlock a = manager->AcquireBuffer();
  TBufferBlock b = manager->AcquireBuffer();
  EXPECT_EQ(a.Size(), 8192);
  EXPECT_EQ(deltas.Used(), 2);
  EXPECT_EQ(deltas.Total(), 2);
  // Releasing moves the block to the free list: in use falls from 2 to 1, while allocated stays at
  // 2 because the memory is still held.
  a.Release();
  EXPECT_FALSE(a);
  EXPECT_EQ(deltas.Used(), 1);
  EXPECT_EQ(deltas.Total(), 2);
  EXPECT_EQ(manager->FreeBlockCount(), 1u);
  TBufferBlock c = manager->AcquireBuffer();
  EXPECT_EQ(deltas.Total(), 2);  // reused, not allocated
  EXPECT_EQ(deltas.Used(), 2);
}

TEST(BufferManager, ReusesTheLastReturnedBlockFirst) {
  auto manager = TBufferManager::Create();
  TBufferBlock a = manager->AcquireBuffer();
  TBufferBlock b = manager->AcquireBuffer();
  char* const a_memory = a.Memory();
  char* const b_memory = b.Memory();
  a.Release();
  b.Release();
  // The temporary block is destroyed at the end of this statement, which puts b's memory back on
  // top of the free list. That is why the next acquire sees b_memory again and the one after it
  // a_memory.
  EXPECT_EQ(manager->AcquireBuffer().Memory(), b_memory);
  TBufferBlock again = manager->AcquireBuffer();
  TBufferBlock then = manager->AcquireBuffer();
  EXPECT_EQ(again.Memory(), b_memory);
  EXPECT_EQ(then.Memory(), a_memory);
}

TEST(BufferManager, ANewBlockSizeAppliesToNewBlocksOnly) {
  auto manager = TBufferManager::Create();
  TBufferBlock old_block = manager->AcquireBuffer();
  manager->SetBufferSize(65536);
  EXPECT_EQ(manager->BufferSize(), 65536);
  TBufferBlock new_block = manager->AcquireBuffer();
  EXPECT_EQ(new_block.Size(), 65536);
  // Filling the whole 65536 bytes shows that the memory is really as large as Size() says.
  std::memset(new_block.Memory(), 0x5A, 65536);
  old_block.Release();
  // The free list holds just the old block here, as new_block is still out. It comes back with
  // 8192 bytes although the manager is now set to 65536, so a reused block can be smaller than the
  // current setting.
  EXPECT_EQ(manager->AcquireBuffer().Size(), 8192);
}

TEST(BufferManager, KeepsAtMost1025FreeBlocks) {
  const CounterDeltas deltas;
  auto manager = TBufferManager::Create();
  manager->SetBufferSize(16);
  std::vector<TBufferBlock> blocks;
  // One block more than the free list may keep, so that the last release meets a full list.
  for (int i = 0; i < 1026; ++i) blocks.push_back(manager->AcquireBuffer());
  EXPECT_EQ(deltas.Total(), 1026);
  for (int i = 0; i < 1025; ++i) blocks[i].Release();
  EXPECT_EQ(manager->FreeBlockCount(), 1025u);
  EXPECT_EQ(deltas.Total(), 1026);
  blocks[1025].Release();  // the 1026th is freed instead of kept
  EXPECT_EQ(manager->FreeBlockCount(), 1025u);
  EXPECT_EQ(deltas.Total(), 1025);
  EXPECT_EQ(deltas.Used(), 0);
}

TEST(BufferManager, ClearFreeListFreesTheFreeBlocks) {
  const CounterDeltas deltas;
  auto manager = TBufferManager::Create();
  TBufferBlock kept = manager->AcquireBuffer();
  manager->AcquireBuffer();
  manager->AcquireBuffer();  // returned at once, then reused by the next
  EXPECT_EQ(manager->FreeBlockCount(), 1u);
  {
    // Both blocks have to be alive at once: x takes the free one, which forces y to be allocated
    // as the third.
    TBufferBlock x = manager->AcquireBuffer();
    TBufferBlock y = manager->AcquireBuffer();
  }
  EXPECT_EQ(manager->FreeBlockCount(), 2u);
  EXPECT_EQ(deltas.Total(), 3);
  manager->ClearFreeList();
  EXPECT_EQ(manager->FreeBlockCount(), 0u);
  EXPECT_EQ(deltas.Total(), 1);  // the block in use stays counted
  EXPECT_EQ(deltas.Used(), 1);
}

TEST(BufferManager, AReleasedManagerLastsUntilItsLastBlockReturns) {
  const CounterDeltas deltas;
  auto manager = TBufferManager::Create();
  TBufferBlock a = manager->AcquireBuffer();
  TBufferBlock b = manager->AcquireBuffer();
  // Returned at once, so the manager has one free and two outstanding blocks when it is let go.
  // The allocated count then goes from 3 to 2.
  manager->AcquireBuffer();
  manager.reset();
  // The free block goes at once, the blocks still out as they come back (and the manager
  // with the last of them, which the address sanitizer would otherwise report).
  EXPECT_EQ(deltas.Total(), 2);
  a.Release();
  EXPECT_EQ(deltas.Total(), 1);
  // Writes through a block that outlives the last reference to its manager; its memory must stay
  // valid until Release.
  std::memset(b.Memory(), 1, static_cast<std::size_t>(b.Size()));
  b.Release();
  EXPECT_EQ(deltas.Total(), 0);
  EXPECT_EQ(deltas.Used(), 0);
}

TEST(BufferManager, BlocksHoldNoReferenceOnTheirManager) {
  auto manager = TBufferManager::Create();
  std::vector<TBufferBlock> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(manager->AcquireBuffer());
  EXPECT_EQ(manager.use_count(), 1);
  EXPECT_EQ(manager->BlocksOut(), 6);
  // Erasing the front moves the last two blocks down into the first slots, so this also relies on
  // move assignment returning the block it overwrites. Of 6 blocks out, 2 remain.
  blocks.erase(blocks.begin(), blocks.begin() + 4);
  EXPECT_EQ(manager->BlocksOut(), 2);
  EXPECT_EQ(manager.use_count(), 1);
}

TEST(BufferManager, BlocksReturnFromOtherThreadsToAReleasedManager) {
  const CounterDeltas deltas;
  auto manager = TBufferManager::Create();
  std::vector<TBufferBlock> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(manager->AcquireBuffer());
  manager.reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&blocks, t] {
      // Thread t takes elements t, t + 4, t + 8 and so on, 16 each, so no two threads touch the
      // same element. What they share is the manager's own state.
      for (std::size_t i = static_cast<std::size_t>(t); i < blocks.size(); i += 4) {
        blocks[i].Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(deltas.Used(), 0);
  EXPECT_EQ(deltas.Total(), 0);
}

TEST(BufferManager, MovedBlocksAreReturnedOnce) {
  const CounterDeltas deltas;
  auto manager = TBufferManager::Create();
  TBufferBlock a = manager->AcquireBuffer();
  TBufferBlock b = std::move(a);
  EXPECT_FALSE(a);
  TBufferBlock c = manager->AcquireBuffer();
  c = std::move(b);  // c's own block goes back
  EXPECT_EQ(deltas.Used(), 1);
  EXPECT_EQ(manager->FreeBlockCount(), 1u);
  c.Release();
  // The handle is already empty, so this must do nothing. A second return would bring the in-use
  // delta to -1 and the free list to 3.
  c.Release();
  EXPECT_EQ(deltas.Used(), 0);
  EXPECT_EQ(manager->FreeBlockCount(), 2u);
}

TEST(BufferManager, StreamBufferSizeSetsTheProcessManagersBlockSize) {
  auto manager = ProcessBufferManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(StreamBufferSize(), 8192);
  SetStreamBufferSize(65536);
  EXPECT_EQ(StreamBufferSize(), 65536);
  EXPECT_EQ(manager->BufferSize(), 65536);
  // The size belongs to the process-wide manager, so it is put back for tests that run later in
  // the same process.
  SetStreamBufferSize(8192);
  EXPECT_EQ(manager->BufferSize(), 8192);
  EXPECT_FALSE(GetUseBufferManager());
}

}  // namespace
}  // namespace qel
