/*
 * Checks that the cache finds answers by question regardless of case, stops returning them once a
 * non-zero expiry has passed, and forgets them on removal or clearing. All tests share the one
 * process-wide cache, so the fixture empties it before and after each test; otherwise an entry
 * left by one test could answer another's question.
 */
#include "wire/location_cache.h"

#include <gtest/gtest.h>

#include "platform/program.h"

namespace qel {
namespace {

class LocationCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache_.Clear(); }
  void TearDown() override { cache_.Clear(); }
  TLocationCache& cache_ = TLocationCache::Instance();
};

TEST_F(LocationCacheTest, EntryWithoutExpiryStaysUntilRemoved) {
  cache_.Store("SERVER_IMPLEMENTS_LIBRARY_3 erp", {"srv1", 0});
  EXPECT_EQ(cache_.Find("SERVER_IMPLEMENTS_LIBRARY_3 erp"), "srv1");
  EXPECT_EQ(cache_.Find("SERVER_IMPLEMENTS_LIBRARY_3 erp"), "srv1");
  cache_.Remove("SERVER_IMPLEMENTS_LIBRARY_3 erp");
  EXPECT_EQ(cache_.Find("SERVER_IMPLEMENTS_LIBRARY_3 erp"), std::nullopt);
}

TEST_F(LocationCacheTest, QuestionsCompareWithoutCase) {
  cache_.Store("SERVER_IMPLEMENTS_LIBRARY_3 Erp", {"srv1", 0});
  EXPECT_EQ(cache_.Find("server_implements_library_3 ERP"), "srv1");
  cache_.Store("SERVER_IMPLEMENTS_LIBRARY_3 ERP", {"srv2", 0});
  EXPECT_EQ(cache_.Find("SERVER_IMPLEMENTS_LIBRARY_3 erp"), "srv2");
}

TEST_F(LocationCacheTest, EntryIsFoundUntilItsExpiryPasses) {
  // The expiry is an absolute tick in milliseconds, not a duration: tick 1 has long passed, while
  // now plus 600000 lies ten minutes ahead.
  cache_.Store("past", {"srv1", 1});
  cache_.Store("future", {"srv2", platform::GetTickCount64() + 600000});
  EXPECT_EQ(cache_.Find("past"), std::nullopt);
  EXPECT_EQ(cache_.Find("future"), "srv2");
}

TEST_F(LocationCacheTest, ClearForgetsEverything) {
  cache_.Store("a", {"1", 0});
  cache_.Store("b", {"2", 0});
  cache_.Clear();
  EXPECT_EQ(cache_.Find("a"), std::nullopt);
  EXPECT_EQ(cache_.Find("b"), std::nullopt);
}

}  // namespace
}  // namespace qel
