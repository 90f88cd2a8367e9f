#include "foundation/secure_random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

TEST(SecureRandom, FillsEveryByteAndDiffersBetweenCalls) {
  // 64 bytes all zero from a working generator has probability 2^-512.
  const std::string a = SecureRandomString(64);
  const std::string b = SecureRandomString(64);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, std::string(64, '\0'));
  EXPECT_NE(a, b);
  EXPECT_TRUE(SecureRandomString(0).empty());
}

TEST(SecureRandom, BelowStaysInRangeAndReachesEveryValue) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = SecureRandomBelow(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(SecureRandomBelow(1), 0u);
  EXPECT_EQ(SecureRandomBelow(0), 0u);
}

TEST(SecureRandom, GuidsAreVersionFourAndDistinct) {
  const TGUID a = NewGuid();
  const TGUID b = NewGuid();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.d3 >> 12, 4);
  EXPECT_EQ(a.d4[0] & 0xC0, 0x80);
  EXPECT_EQ(TGUID::Parse(a.ToString()), a);
}

// Small requests come from a block of the system's bytes kept per thread: across threads,
// across refills of the block and in a child made by fork, no value comes out twice.
TEST(SecureRandom, SmallTakesNeverRepeatAcrossThreadsRefillsAndForks) {
  std::mutex lock;
  std::set<std::string> seen;
  size_t made = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 300; ++i) mine.push_back(SecureRandomString(16));
      std::lock_guard guard(lock);
      made += mine.size();
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), made);

  // The parent takes from its block first, so that a child reusing it would repeat it.
  (void)SecureRandomString(16);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string bytes = SecureRandomString(16);
    const bool written = ::write(pipe_ends[1], bytes.data(), 16) == 16;
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string child_bytes(16, '\0');
  const ssize_t got = ::read(pipe_ends[0], child_bytes.data(), 16);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 16);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(child_bytes, SecureRandomString(16));
}

}  // namespace
}  // namespace qel
