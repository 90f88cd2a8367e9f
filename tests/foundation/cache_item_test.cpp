// Cache items: their use count and the lock that gives them to one user at a time,
// within the process and, in locked mode, across processes through a named mutex.
#include "foundation/cache_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/exception.h"

namespace qel {
namespace {

const char kTimeoutText[] =
    "Could not aquire lock in TCacheItem.Lock. Timeout reached (5 mins) or system error.";

// A name no other test process uses.
std::string UniqueName(const std::string& what) {
  static std::atomic<int> counter{0};
  return "C:\\qel\\" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

TEST(CacheItem, MutexNameReplacesSeparators) {
  EXPECT_EQ(CacheItemMutexName("C:\\qel\\lib\\sales.qel"),
            "castelwyne.handcache.C..qel.lib.sales.qel");
  EXPECT_EQ(CacheItemMutexName("/srv/qel/a.log"), "castelwyne.handcache./srv/qel/a.log");
}

TEST(CacheItem, UseCountFollowsAddRefAndReleaseRef) {
  TCacheItem item("a", false);
  EXPECT_EQ(item.UseCount(), 0);
  EXPECT_EQ(item.Handle(), 0);
  item.AddRef();
  item.AddRef();
  item.ReleaseRef(5);
  EXPECT_EQ(item.UseCount(), 1);
  EXPECT_FALSE(item.ReleasePending());
  item.MarkReleasePending();
  EXPECT_TRUE(item.ReleasePending());
}

TEST(CacheItem, LockedModeNeedsAName) {
  try {
    TCacheItem item("", true);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "A TCacheItem must have a name to be used in locked mode.");
  }
  EXPECT_NO_THROW(TCacheItem("", false));
}

TEST(CacheItem, LockIsReentrantForItsOwner) {
  TCacheItem item("a", false);
  item.Lock();
  item.Lock();
  EXPECT_TRUE(item.Unlock());
  std::atomic<bool> other_got_it{false};
  std::thread other([&] {
    item.Lock();
    other_got_it = true;
    item.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(other_got_it);  // still held once
  EXPECT_TRUE(item.Unlock());
  other.join();
  EXPECT_TRUE(other_got_it);
}

TEST(CacheItem, OnlyTheOwnerUnlocks) {
  TCacheItem item("a", false);
  EXPECT_FALSE(item.Unlock());
  item.Lock();
  bool other_unlocked = true;
  std::thread other([&] { other_unlocked = item.Unlock(); });
  other.join();
  EXPECT_FALSE(other_unlocked);
  EXPECT_TRUE(item.Unlock());
}

// Two items of one name stand for two processes: each has its own named mutex.
TEST(CacheItem, LockedModeExcludesOtherHoldersOfTheName) {
  const std::string name = UniqueName("locked");
  TCacheItem first(name, true);
  TCacheItem second(name, true);
  EXPECT_TRUE(first.LockedMode());
  second.SetLockTimeout(20);

  first.Lock();
  try {
    second.Lock();
    FAIL() << "no time-out";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kTimeoutText);
  }
  EXPECT_FALSE(second.Unlock());  // the failed wait left it unowned
  EXPECT_TRUE(first.Unlock());

  second.Lock();
  second.Lock();  // re-entrant in locked mode as well
  EXPECT_TRUE(second.Unlock());
  first.SetLockTimeout(20);
  EXPECT_THROW(first.Lock(), Exception);
  EXPECT_TRUE(second.Unlock());
  first.Lock();
  EXPECT_TRUE(first.Unlock());
}

TEST(CacheItem, LockedModeWaitsInsideTheProcessFirst) {
  TCacheItem item(UniqueName("inprocess"), true);
  item.Lock();
  std::atomic<bool> timed_out{false};
  std::thread other([&] {
    item.SetLockTimeout(20);
    try {
      item.Lock();
      item.Unlock();
    } catch (const Exception&) {
      timed_out = true;
    }
  });
  other.join();
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(item.Unlock());
}

}  // namespace
}  // namespace qel
