/*
 * Exercises a read-write lock that a thread may enter again, upgrade from reading to writing, and
 * query for its readers and waiting writers. Most tests hold the lock on the main thread, start a
 * rival with std::async, check that it is still blocked, then release and wait for it.
 * BeginWrite's result matters as much as the lock itself: false means another writer got in
 * between asking and receiving, so data read before must be read again.
 */
#include "foundation/multi_read_exclusive_write_synchronizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "foundation/exception.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using TSync = TMultiReadExclusiveWriteSynchronizerFix;

// Fails the test instead of hanging when a step deadlocks.
template <typename F>
void FinishesSoon(std::future<F>& done, const char* what) {
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << what;
}

TEST(MultiReadSync, ReadersReenterWhileAWriterWaits) {
  TSync sync;
  sync.BeginRead();
  std::atomic<bool> wrote{false};
  auto writer = std::async(std::launch::async, [&] {
    TWriteLock write(sync);
    wrote = true;
  });
  // Gives the writer time to start waiting, so that the nested read below meets a queued writer.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wrote);
  sync.BeginRead();  // must not wait behind the writer
  // The count is of reading threads, not of nested reads, so it stays at 1.
  EXPECT_EQ(sync.ReaderCount(), 1);
  sync.EndRead();
  EXPECT_FALSE(wrote);
  sync.EndRead();
  FinishesSoon(writer, "writer after the last read");
  EXPECT_TRUE(wrote);
}

TEST(MultiReadSync, TheWriterReentersAndReads) {
  TSync sync;
  EXPECT_TRUE(sync.BeginWrite());
  EXPECT_TRUE(sync.BeginWrite());
  sync.BeginRead();
  sync.EndRead();
  // Closes only the inner of two writes; the reader started below must stay blocked until the
  // outer one ends.
  sync.EndWrite();
  std::atomic<bool> read{false};
  auto reader = std::async(std::launch::async, [&] {
    TReadLock lock(sync);
    read = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(read);
  sync.EndWrite();
  FinishesSoon(reader, "reader after the writer");
  EXPECT_TRUE(read);
}

TEST(MultiReadSync, AReaderUpgradesAndReadsOnAfterwards) {
  TSync sync;
  sync.BeginRead();
  EXPECT_TRUE(sync.BeginWrite());
  // While the upgrade lasts the thread no longer counts as a reader; EndWrite gives its read back,
  // and that still needs its own EndRead.
  EXPECT_EQ(sync.ReaderCount(), 0);
  sync.EndWrite();
  EXPECT_EQ(sync.ReaderCount(), 1);
  // Still a reader: a writer of another thread waits for the last EndRead.
  std::atomic<bool> wrote{false};
  auto writer = std::async(std::launch::async, [&] {
    TWriteLock write(sync);
    wrote = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(wrote);
  sync.EndRead();
  FinishesSoon(writer, "writer after the upgraded reader");
}

TEST(MultiReadSync, TwoUpgradingReadersBothGetThrough) {
  TSync sync;
  std::atomic<int> reading{0};
  std::atomic<int> undisturbed{0};
  // Each thread waits until both hold a read before asking to write. Neither could proceed if an
  // upgrader kept its read in force while waiting, so this is the classic upgrade deadlock.
  auto upgrade = [&] {
    sync.BeginRead();
    ++reading;
    while (reading < 2) std::this_thread::yield();
    if (sync.BeginWrite()) ++undisturbed;
    sync.EndWrite();
    sync.EndRead();
  };
  auto a = std::async(std::launch::async, upgrade);
  auto b = std::async(std::launch::async, upgrade);
  FinishesSoon(a, "first upgrader");
  FinishesSoon(b, "second upgrader");
  EXPECT_EQ(undisturbed, 1);  // the second learns that the first wrote in between
}

TEST(MultiReadSync, WritersExcludeEveryoneElse) {
  TSync sync;
  // Plain integers on purpose: only the lock protects them, and a reader let in between the two
  // increments would see them differ.
  int64_t left = 0;
  int64_t right = 0;
  std::atomic<bool> torn{false};
  std::vector<std::future<void>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 2000; ++i) {
        // True for one i in four, so each thread writes 500 times and the four together 2000, the
        // total expected at the end.
        if ((i + t) % 4 == 0) {
          TWriteLock write(sync);
          ++left;
          ++right;
        } else {
          TReadLock read(sync);
          if (left != right) torn = true;
        }
      }
    }));
  }
  for (auto& thread : threads) FinishesSoon(thread, "mixed load");
  EXPECT_FALSE(torn);
  EXPECT_EQ(left, 2000);
}

TEST(MultiReadSync, OfTwoWaitingWritersTheSecondLearnsThatTheFirstCameBetween) {
  TSync sync;
  ASSERT_TRUE(sync.BeginWrite());
  std::atomic<int> undisturbed{0};
  auto write = [&] {
    if (sync.BeginWrite()) ++undisturbed;
    sync.EndWrite();
  };
  auto a = std::async(std::launch::async, write);
  auto b = std::async(std::launch::async, write);
  // Both are inside BeginWrite before the lock is given up.
  for (int spins = 0; sync.WaitingWriterCount() < 2 && spins < 10000; ++spins)
    std::this_thread::sleep_for(1ms);
  // The polling above is bounded at 10000 rounds of at least 1 ms, so a writer that never queues
  // fails here and does not loop forever.
  EXPECT_EQ(sync.WaitingWriterCount(), 2);
  sync.EndWrite();
  FinishesSoon(a, "first waiting writer");
  FinishesSoon(b, "second waiting writer");
  // The write held by the main thread does not count against the first waiter; only the second had
  // another writer come between.
  EXPECT_EQ(undisturbed, 1);
  // Alone, a writer is undisturbed.
  EXPECT_TRUE(sync.BeginWrite());
  sync.EndWrite();
}

// An end without a matching begin on a fresh lock throws, for reads and writes alike.
TEST(MultiReadSync, UnbalancedEndsRaise) {
  TSync sync;
  EXPECT_THROW(sync.EndRead(), Exception);
  EXPECT_THROW(sync.EndWrite(), Exception);
}

}  // namespace
}  // namespace qel
