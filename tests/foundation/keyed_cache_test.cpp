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
  EXPECT_EQ(cache.made, 3);
  cache.Release(a);
  EXPECT_EQ(cache.Acquire("host:1"), a);
  EXPECT_EQ(cache.made, 3);
  TClient stranger;
  EXPECT_THROW(cache.Release(&stranger), Exception);
}

TEST(KeyedCache, WaitersAreServedInTheOrderTheyCame) {
  TClientCache cache;
  TClient* only = cache.Acquire("k");
  std::atomic<int> order{0};
  std::atomic<int> first_rank{0};
  std::atomic<int> second_rank{0};
  auto first = std::async(std::launch::async, [&] {
    TClient* got = cache.Acquire("k");
    first_rank = ++order;
    cache.Release(got);
  });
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
  TClient* made = cache.Acquire("k");
  EXPECT_EQ(made->serial, 1);
}

}  // namespace
}  // namespace qel
