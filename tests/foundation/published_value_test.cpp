#include "foundation/published_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

TEST(PublishedValue, AnswersTheLastValueSetAndNullOnceCleared) {
  TPublishedValue<std::string> holder;
  EXPECT_EQ(holder.Get(), nullptr);

  holder.Set(std::make_unique<const std::string>("first"));
  const std::string* first = holder.Get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "first");

  holder.Set(std::make_unique<const std::string>("second"));
  ASSERT_NE(holder.Get(), nullptr);
  EXPECT_EQ(*holder.Get(), "second");
  // A reader that took the earlier value before the change still reads it whole.
  EXPECT_EQ(*first, "first");

  holder.Set(nullptr);
  EXPECT_EQ(holder.Get(), nullptr);
  EXPECT_EQ(*first, "first");
}

// Readers racing a writer that keeps changing the value only ever see values as they were
// set: both halves of a pair always match.
TEST(PublishedValue, ReadersSeeWholeValuesWhileItChanges) {
  struct Pair {
    int a;
    int b;
  };
  TPublishedValue<Pair> holder;
  holder.Set(std::make_unique<const Pair>(Pair{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Pair* pair = holder.Get();
        if (pair == nullptr || pair->a != pair->b) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 300; ++i) holder.Set(std::make_unique<const Pair>(Pair{i, i}));
  while (reads.load() < 1000) std::this_thread::yield();
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(holder.Get()->a, 300);
}

}  // namespace
}  // namespace qel
