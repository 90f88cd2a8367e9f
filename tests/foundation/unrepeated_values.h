// Checks that a source of random values never hands out one twice: from several threads at
// once, and in a child made by fork after its parent took from the same source.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

// `take` answers one or more values each time it is called.
inline void ExpectNoRepeatAcrossThreadsAndFork(const std::function<std::vector<std::string>()>& take,
                                               int calls_per_thread) {
  std::mutex lock;
  std::set<std::string> seen;
  size_t made = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < calls_per_thread; ++i)
        for (std::string& value : take()) mine.push_back(std::move(value));
      std::lock_guard guard(lock);
      made += mine.size();
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), made);

  // The parent takes first, so that a child reusing what the parent holds would repeat it.
  (void)take();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string value = take().front();
    const bool written =
        ::write(pipe_ends[1], value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string child_value;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    child_value.append(buffer, static_cast<size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(child_value.empty());
  EXPECT_NE(child_value, take().front());
}

}  // namespace qel::test
