// Handle caches: handing a name's handle to one user at a time, freeing idle handles at
// give-back, by idle passes and from the background releaser.
#include "foundation/handle_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <stdexcept>
#include <thread>

#include "platform/debug_output.h"

namespace qel {
namespace {

// Counts the items made and freed; each holds a real descriptor (of /dev/null).
struct ProbeCounts {
  // Atomic, because items are made on the threads that ask for them and may be freed on the
  // releaser's thread.
  std::atomic<int> made{0};
  std::atomic<int> freed{0};
};

class ProbeItem : public TCacheItem {
 public:
  ProbeItem(std::string name, ProbeCounts& counts)
      : TCacheItem(std::move(name), false), counts_(counts) {
    // Throws before the descriptor is opened and before anything is counted. A destructor does not
    // run for an object whose constructor threw, so such an item shows in neither count.
    if (Name().find("fail") != std::string::npos) throw std::runtime_error("cannot open");
    // The descriptor goes to the base class; this class has no close of its own, so the tests that
    // find it closed are testing TCacheItem.
    SetHandle(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ++counts_.made;
  }
  ~ProbeItem() override { ++counts_.freed; }

 private:
  ProbeCounts& counts_;
};

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

class HandleCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<THandleCache> MakeCache() {
    return std::make_unique<THandleCache>([this](const std::string& name, bool) {
      return std::make_unique<ProbeItem>(name, counts_);
    });
  }

  ProbeCounts counts_;
  // Declared after counts_ and therefore destroyed before it: items still in the cache count
  // themselves as freed while they go, and counts_ must exist then.
  std::unique_ptr<THandleCache> cache_ = MakeCache();
};

// Waits (bounded) until the condition holds.
template <typename Condition>
bool Eventually(Condition condition) {
  // Up to 1000 sleeps of 5 ms, about five seconds at the least, then one last look at the
  // condition.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST_F(HandleCacheTest, StartsEmptyWithDefaults) {
  EXPECT_EQ(cache_->Count(), 0u);
  EXPECT_EQ(cache_->IdleTime(), 60000);
  EXPECT_EQ(cache_->ReleaseInterval(), 0);
  EXPECT_FALSE(cache_->LockedMode());
  EXPECT_TRUE(THandleCache([](const std::string&, bool) { return nullptr; }, true).LockedMode());
}

TEST_F(HandleCacheTest, HandleIsKeptForTheNextUser) {
  const int first = cache_->GetHandle("lib/a.qel");
  ASSERT_GT(first, 0);
  cache_->ReleaseHandle("lib/a.qel");
  EXPECT_TRUE(IsOpen(first));
  EXPECT_EQ(cache_->GetHandle("LIB/A.QEL"), first);  // names compare without case
  cache_->ReleaseHandle("lib/A.qel");
  // Folding reaches past ASCII here: the bytes E7 and C7, and E3 and C3, count as the same letter.
  // A mixed spelling finds the same entry too, so five requests and releases of each kind of name
  // end in two items.
  const int accented = cache_->GetHandle("lib/opera\xE7\xE3o.qel");
  cache_->ReleaseHandle("LIB/OPERA\xC7\xC3O.QEL");
  EXPECT_EQ(cache_->GetHandle("Lib/Opera\xE7\xC3o.qel"), accented);
  cache_->ReleaseHandle("lib/opera\xE7\xE3o.qel");
  EXPECT_EQ(counts_.made, 2);
  EXPECT_EQ(cache_->Count(), 2u);
}

TEST_F(HandleCacheTest, FailedItemAnswersZeroAndLeavesNothing) {
  EXPECT_EQ(cache_->GetHandle("fail.qel"), 0);
  EXPECT_EQ(cache_->Count(), 0u);
  // A factory that returns null is treated as one that throws: the answer is 0 and no entry stays.
  THandleCache empty([](const std::string&, bool) { return nullptr; });
  EXPECT_EQ(empty.GetHandle("x"), 0);
  EXPECT_EQ(empty.Count(), 0u);
}

TEST_F(HandleCacheTest, IdleTimeZeroClosesAtGiveBack) {
  cache_->SetIdleTime(0);
  // No idle pass runs in this test, so the close can only come from the give-back itself.
  const int handle = cache_->GetHandle("a");
  cache_->ReleaseHandle("a");
  EXPECT_EQ(cache_->Count(), 0u);
  EXPECT_EQ(counts_.freed, 1);
  EXPECT_FALSE(IsOpen(handle));
}

TEST_F(HandleCacheTest, FreeNowClosesAtGiveBack) {
  cache_->GetHandle("a");
  cache_->ReleaseHandle("a", 0, true);
  EXPECT_EQ(cache_->Count(), 0u);
}

TEST_F(HandleCacheTest, SecondUserWaitsForTheFirst) {
  const int handle = cache_->GetHandle("shared");
  std::atomic<bool> second_has_it{false};
  std::atomic<int> second_handle{0};
  std::thread second([&] {
    second_handle = cache_->GetHandle("shared");
    second_has_it = true;
    cache_->ReleaseHandle("shared");
  });
  // Gives the second thread time to reach its wait. A slow start cannot fail the test, since the
  // name is still held here; it would only make the check below weaker.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_has_it);
  cache_->ReleaseHandle("shared");
  second.join();
  EXPECT_TRUE(second_has_it);
  // The waiting user gets the first user's descriptor, not a new one.
  EXPECT_EQ(second_handle, handle);
  EXPECT_EQ(counts_.made, 1);
}

TEST_F(HandleCacheTest, UsersOfDifferentNamesDoNotWait) {
  cache_->GetHandle("one");
  std::atomic<int> other{0};
  std::thread second([&] {
    other = cache_->GetHandle("two");
    cache_->ReleaseHandle("two");
  });
  // Joined while "one" is still held: if a held name blocked the whole cache, this join would
  // never return.
  second.join();
  EXPECT_GT(other, 0);
  cache_->ReleaseHandle("one");
}

TEST_F(HandleCacheTest, SameThreadMayHoldANameTwice) {
  cache_->SetIdleTime(0);
  const int handle = cache_->GetHandle("a");
  // A thread does not wait for itself. Its holds are counted, so with idle time 0 the first
  // release leaves the entry and only the second closes it.
  EXPECT_EQ(cache_->GetHandle("a"), handle);
  cache_->ReleaseHandle("a");
  EXPECT_EQ(cache_->Count(), 1u);
  cache_->ReleaseHandle("a");
  EXPECT_EQ(cache_->Count(), 0u);
}

TEST_F(HandleCacheTest, GiveBackByANonHolderIsIgnored) {
  cache_->SetIdleTime(0);
  // Releasing a name the cache does not know has no effect.
  cache_->ReleaseHandle("never.asked");
  const int handle = cache_->GetHandle("a");
  // A hold belongs to the thread that took it. With idle time 0, a release accepted from this
  // other thread would close the descriptor while its holder still uses it.
  std::thread other([&] { cache_->ReleaseHandle("a"); });
  other.join();
  EXPECT_EQ(cache_->Count(), 1u);
  EXPECT_TRUE(IsOpen(handle));
  cache_->ReleaseHandle("a");
  EXPECT_EQ(cache_->Count(), 0u);
}

TEST_F(HandleCacheTest, ReleaseAllFreesUnusedAndMarksTheRest) {
  cache_->GetHandle("unused");
  cache_->ReleaseHandle("unused");
  const int in_use = cache_->GetHandle("in_use");
  cache_->ReleaseAll();
  EXPECT_EQ(cache_->Count(), 1u);
  EXPECT_TRUE(IsOpen(in_use));

  cache_->ReleaseHandle("in_use");  // idle time 60000: not closed at give-back
  EXPECT_EQ(cache_->Count(), 1u);
  cache_->IdlePass(false);  // but by the next idle pass
  EXPECT_EQ(cache_->Count(), 0u);
  EXPECT_FALSE(IsOpen(in_use));
}

TEST_F(HandleCacheTest, IdlePassKeepsRecentItems) {
  struct Case {
    int32_t idle_time;
    std::size_t left;
  };
  // With 60000 a handle given back a moment ago is too recent to free. With -1 nothing is left,
  // however short the time since its release.
  for (const Case c : {Case{60000, 1u}, Case{-1, 0u}}) {
    auto cache = MakeCache();
    cache->SetIdleTime(c.idle_time);
    cache->GetHandle("a");
    cache->ReleaseHandle("a");
    cache->IdlePass(false);
    EXPECT_EQ(cache->Count(), c.left) << c.idle_time;
  }
}

TEST_F(HandleCacheTest, IdlePassLeavesItemsInUse) {
  cache_->SetIdleTime(-1);
  cache_->GetHandle("a");
  // Being in use outweighs the idle time: even -1 does not free an item that is held.
  cache_->IdlePass(false);
  EXPECT_EQ(cache_->Count(), 1u);
  cache_->ReleaseHandle("a");
}

TEST_F(HandleCacheTest, ReleaserClosesIdleHandles) {
  cache_->SetIdleTime(1);
  cache_->SetReleaseInterval(5);
  EXPECT_EQ(cache_->ReleaseInterval(), 5);
  const int handle = cache_->GetHandle("a");
  cache_->ReleaseHandle("a");
  // The releaser works on its own thread, so the test polls for the empty cache instead of
  // expecting it at once.
  EXPECT_TRUE(Eventually([&] { return cache_->Count() == 0; }));
  EXPECT_FALSE(IsOpen(handle));
  cache_->SetReleaseInterval(10);  // changes the running releaser's interval
  cache_->SetReleaseInterval(0);
  EXPECT_EQ(cache_->ReleaseInterval(), 0);
}

TEST_F(HandleCacheTest, ReleaserStopsWithTheCache) {
  std::vector<std::string> said;
  std::mutex said_lock;
  platform::DebugSink previous = platform::SetDebugSink([&](const std::string& text) {
    std::lock_guard guard(said_lock);
    said.push_back(text);
  });
  // An interval far longer than the test: the reset below must wake the releaser, since waiting
  // out the interval would hold the test up.
  cache_->SetReleaseInterval(100000);
  cache_->GetHandle("a");
  cache_.reset();  // joins the releaser at once, frees the item in use too
  EXPECT_EQ(counts_.freed, 1);
  cache_ = MakeCache();
  cache_.reset();  // no releaser: nothing to wait for, nothing said
  // The sink refers to the local list and mutex, so it is taken out before they go out of scope.
  platform::SetDebugSink(std::move(previous));
  EXPECT_EQ(said, (std::vector<std::string>{"Waiting for Releaser", "Waiting for Releaser - DONE"}));
}

TEST_F(HandleCacheTest, ManyThreadsShareFewNames) {
  constexpr int kThreads = 8;
  std::atomic<int> overlaps{0};
  // Four threads share each name for 100 rounds. A count above 1 after the increment means two
  // threads held the name at once.
  std::atomic<int> holders[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = (t % 2) ? "odd" : "even";
      for (int round = 0; round < 100; ++round) {
        if (cache_->GetHandle(name) == 0) continue;
        if (++holders[t % 2] > 1) ++overlaps;
        --holders[t % 2];
        cache_->ReleaseHandle(name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(cache_->Count(), 2u);
}

}  // namespace
}  // namespace qel
