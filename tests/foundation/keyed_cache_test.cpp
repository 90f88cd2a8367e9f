/*
 * Tests two object pools: a cache that keeps separate objects for each string key and hands out
 * plain pointers, and a single pool that hands out buckets around its objects. Objects go round by
 * acquire and release, or leave the pool by discard. The made counter, raised in the factory,
 * tells a reused object from a new one. A caller that has to wait runs on a second thread, because
 * a thread already holding all the objects gets an extra one instead of blocking.
 */
#include "foundation/keyed_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace qel {
namespace {

using namespace std::chrono_literals;

struct TClient {
  std::string key;
  int serial;
};

class TClientCache : public TKeyedCache<TClient> {
 public:
  std::atomic<int> made{0};
  std::atomic<int> failures_left{0};

 protected:
  // Throws before made is raised, so a failed creation leaves no gap in the serials: after one
  // failure the first client still gets serial 1.
  std::unique_ptr<TClient> CreateObject(const std::string& key) override {
    if (failures_left > 0) {
      --failures_left;
      throw std::runtime_error("cannot connect");
    }
    return std::make_unique<TClient>(TClient{key, ++made});
  }
};

TEST(KeyedCache, ReusesIdleObjectsAndMakesUpToTheCapacityPerKey) {
  TClientCache cache;
  cache.SetCapacity(2);
  TClient* a = cache.Acquire("host:1");
  TClient* b = cache.Acquire("host:1");
  TClient* other = cache.Acquire("host:2");
  EXPECT_NE(a, b);
  EXPECT_EQ(other->key, "host:2");
  // Two objects for host:1 and one for host:2: the capacity of 2 counts for each key alone.
  EXPECT_EQ(cache.made, 3);
  cache.Release(a);
  EXPECT_EQ(cache.Acquire("host:1"), a);
  EXPECT_EQ(cache.made, 3);
  TClient stranger;
  EXPECT_THROW(cache.Release(&stranger), Exception);
}

TEST(KeyedCache, WaitersAreServedInTheOrderTheyCame) {
  TClientCache cache;
  // The capacity is left at its default, and the test relies on that being one: both threads must
  // block while this object is out.
  TClient* only = cache.Acquire("k");
  std::atomic<int> order{0};
  std::atomic<int> first_rank{0};
  std::atomic<int> second_rank{0};
  auto first = std::async(std::launch::async, [&] {
    TClient* got = cache.Acquire("k");
    // The rank is taken before the release, so the second waiter cannot raise the counter first.
    first_rank = ++order;
    cache.Release(got);
  });
  // Gives the first thread time to start waiting before the second one arrives.
  std::this_thread::sleep_for(30ms);
  auto second = std::async(std::launch::async, [&] {
    TClient* got = cache.Acquire("k");
    second_rank = ++order;
    cache.Release(got);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(order, 0);
  cache.Release(only);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first_rank, 1);
  EXPECT_EQ(second_rank, 2);
  EXPECT_EQ(cache.made, 1);
}

TEST(KeyedCache, AFailedCreationDoesNotUseUpTheCapacity) {
  TClientCache cache;
  cache.SetCapacity(1);
  cache.failures_left = 1;
  EXPECT_THROW(cache.Acquire("k"), std::runtime_error);
  // This thread holds nothing, so a slot still counted for the failed creation would leave no room
  // here.
  TClient* made = cache.Acquire("k");
  EXPECT_EQ(made->serial, 1);
}

// A pool of numbered objects, made by its factory.
struct TPooled {
  int serial;
};

// The factory keeps a reference to made, so the counter must outlive the pool; the tests declare
// it first for that reason.
std::unique_ptr<TCache<TPooled>> NumberedPool(int32_t capacity, std::atomic<int>& made) {
  auto pool = std::make_unique<TCache<TPooled>>();
  pool->SetCapacity(capacity);
  pool->SetOnCreate([&made] { return std::make_unique<TPooled>(TPooled{++made}); });
  return pool;
}

TEST(Cache, TheThirdCallerGetsExactlyTheObjectGivenBack) {
  std::atomic<int> made{0};
  auto pool = NumberedPool(2, made);
  TCacheBucket<TPooled>* first = pool->Acquire();
  TCacheBucket<TPooled>* second = pool->Acquire();  // the same thread below capacity: no wait
  std::promise<TCacheBucket<TPooled>*> got;
  // The main thread holds both objects and this one none, so its Acquire has to wait.
  std::thread third([&] { got.set_value(pool->Acquire()); });
  auto answer = got.get_future();
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  pool->Release(second);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), second);
  third.join();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(pool->Statistics().waits, 1);
  // The main thread gives back a bucket that the third thread acquired. Returning first last puts
  // it at the front for the next Acquire.
  pool->Release(second);
  pool->Release(first);
  // Idle objects are reused most recently returned first.
  EXPECT_EQ(pool->Acquire(), first);
}

TEST(Cache, AThreadHoldingEveryObjectGetsANewOneAndThePoolShrinksBack) {
  std::atomic<int> made{0};
  auto pool = NumberedPool(1, made);
  TCacheBucket<TPooled>* outer = pool->Acquire();
  // Waiting here would never end, since only this thread could return the object; the pool goes
  // over its capacity of 1 instead.
  TCacheBucket<TPooled>* nested = pool->Acquire();
  EXPECT_NE(outer, nested);
  EXPECT_EQ(pool->TotalCount(), 2);
  pool->Release(outer);  // above capacity: freed
  EXPECT_EQ(pool->TotalCount(), 1);
  EXPECT_EQ(pool->IdleCount(), 0);
  pool->Release(nested);  // kept idle
  EXPECT_EQ(pool->IdleCount(), 1);
  // The freed outer was serial 1, so the object that stayed is serial 2.
  EXPECT_EQ(pool->Acquire()->object->serial, 2);
}

TEST(Cache, TryAcquireTakesAnIdleOrNewObjectAndNeverWaits) {
  std::atomic<int> made{0};
  auto pool = NumberedPool(2, made);
  TCacheBucket<TPooled>* first = pool->Acquire();
  TCacheBucket<TPooled>* second = pool->TryAcquire();  // below capacity: a new one
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // Full, and held elsewhere: nothing, at once, where Acquire would wait.
  std::promise<TCacheBucket<TPooled>*> got;
  std::thread other([&] { got.set_value(pool->TryAcquire()); });
  auto answer = got.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), nullptr);
  other.join();
  pool->Release(first);
  EXPECT_EQ(pool->TryAcquire(), first);  // idle: reused
  EXPECT_EQ(made, 2);
  EXPECT_EQ(pool->Statistics().waits, 0);
}

TEST(Cache, AWaitIsBoundedAndADiscardedObjectIsMadeAnew) {
  std::atomic<int> made{0};
  auto pool = NumberedPool(1, made);
  pool->SetWaitLimit(30ms);
  TCacheBucket<TPooled>* held = pool->Acquire();
  std::thread other([&] { EXPECT_THROW(pool->Acquire(), ECacheWaitTimeout); });
  other.join();
  std::promise<int> serial;
  // Raised so that the waiter is still blocked when the test discards the object, instead of
  // timing out after 30 ms.
  pool->SetWaitLimit(10s);
  std::thread waiter([&] {
    TCacheBucket<TPooled>* bucket = pool->Acquire();
    serial.set_value(bucket->object->serial);
    pool->Release(bucket);
  });
  auto answer = serial.get_future();
  EXPECT_EQ(answer.wait_for(30ms), std::future_status::timeout);
  pool->Discard(held);  // broken: the waiter makes a fresh one
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 2);
  waiter.join();
  EXPECT_EQ(pool->TotalCount(), 1);
  // A discarded bucket no longer belongs to the pool, so returning it is refused.
  EXPECT_THROW(pool->Release(held), Exception);
}

TEST(KeyedCache, KeysNeverShareObjectsAndAThreadHoldingAllOfAKeyDoesNotWait) {
  TClientCache cache;
  cache.SetCapacity(1);
  TClient* a = cache.Acquire("a");
  TClient* b = cache.Acquire("b");
  EXPECT_EQ(a->key, "a");
  EXPECT_EQ(b->key, "b");
  TClient* nested = cache.Acquire("a");
  EXPECT_NE(nested, a);
  cache.Release(a);
  cache.Release(nested);
  cache.Release(b);
  // The release of a came while its key was over capacity and freed it; nested was within capacity
  // and stayed idle.
  EXPECT_EQ(cache.Acquire("a"), nested);
  EXPECT_EQ(cache.made, 3);
}

}  // namespace
}  // namespace qel
