/*
 * Tests a cache limited both by entry count and by total bytes: lookup and replacement, which
 * entry is dropped when a limit is passed, and use from several threads. Values are shared
 * pointers to const strings, and their byte size is whatever the caller passes to Store.
 */
#include "foundation/bounded_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

std::shared_ptr<const std::string> Value(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(BoundedCache, FindsWhatWasStoredAndReplacesByKey) {
  TBoundedCache<std::string> cache(10, 1000);
  EXPECT_EQ(cache.Find("a"), nullptr);
  cache.Store("a", Value("one"), 3);
  cache.Store("b", Value("two"), 3);
  ASSERT_NE(cache.Find("a"), nullptr);
  EXPECT_EQ(*cache.Find("a"), "one");
  cache.Store("a", Value("three"), 5);
  EXPECT_EQ(*cache.Find("a"), "three");
  EXPECT_EQ(cache.Count(), 2u);
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(cache.Find("b"), nullptr);
}

TEST(BoundedCache, ForgetsTheLeastRecentlyUsedBeyondItsLimits) {
  struct Case {
    const char* name;
    size_t max_entries;
    size_t max_bytes;
    size_t value_bytes;
  };
  // Three entries fit either way; the fourth pushes out the one used longest ago.
  for (const Case& c : {Case{"by_entries", 3, 1000, 1}, Case{"by_bytes", 100, 3 * 11, 10}}) {
    SCOPED_TRACE(c.name);
    // The key counts towards the bytes too: a one-letter key and 10 value bytes make 11, so three
    // entries fill the 33 exactly and a fourth does not fit.
    TBoundedCache<std::string> cache(c.max_entries, c.max_bytes);
    cache.Store("a", Value("A"), c.value_bytes);
    cache.Store("b", Value("B"), c.value_bytes);
    cache.Store("c", Value("C"), c.value_bytes);
    EXPECT_NE(cache.Find("a"), nullptr);  // "b" is now the oldest
    cache.Store("d", Value("D"), c.value_bytes);
    EXPECT_EQ(cache.Count(), 3u);
    EXPECT_EQ(cache.Find("b"), nullptr);
    EXPECT_NE(cache.Find("a"), nullptr);
    EXPECT_NE(cache.Find("c"), nullptr);
    EXPECT_NE(cache.Find("d"), nullptr);
  }
  // A value larger than the whole cache is not kept and pushes nothing out.
  TBoundedCache<std::string> small(10, 20);
  small.Store("a", Value("A"), 5);
  small.Store("huge", Value("H"), 100);
  EXPECT_EQ(small.Find("huge"), nullptr);
  EXPECT_NE(small.Find("a"), nullptr);
}

TEST(BoundedCache, ManyThreadsStoreAndFind) {
  TBoundedCache<std::string> cache(64, 1 << 20);
  // Each thread writes only its own slot, so the counts need no lock; they are read after the
  // joins.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 100 share no factor, so each thread passes through all 100 keys. With room for 64,
        // entries keep being pushed out while others look them up.
        const std::string key = "k" + std::to_string((i * 7 + t) % 100);
        if (const auto found = cache.Find(key)) {
          if (*found != "v" + key) ++wrong[static_cast<size_t>(t)];
        } else {
          // Two threads may both miss a key and store it; they store equal text, so the order does
          // not matter.
          cache.Store(key, Value("v" + key), 4);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_LE(cache.Count(), 64u);
}

}  // namespace
}  // namespace qel
