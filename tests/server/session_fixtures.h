// A session manager on a clock the test moves, with its trace lines and debugger texts
// kept for inspection and no cleaner thread unless asked for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "server/sessions/session_manager.h"
#include "server/tag_fixtures.h"

namespace qel::testing {

// Texts gathered from any thread.
class TextLog {
 public:
  void Add(const std::string& text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
  }
  // Answers a copy made under the lock, so a caller can read it while other threads still add.
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Times are counted in days, so a minute is 1/1440 and a millisecond 1/86400000.
inline constexpr double kMinute = 1.0 / (24 * 60);
inline constexpr double kMillisecond = 1.0 / (24 * 60 * 60 * 1000);

class SessionManagerFixture : public ::testing::Test {
 protected:
  // 2023-03-15 10:00, an exact double.
  static constexpr double kStart = 45000.0 + 10.0 / 24;

  SessionManagerFixture() {
    // The sink holds this fixture's address, so the destructor has to put the earlier sink back
    // before debug_ is gone.
    previous_sink_ = platform::SetDebugSink([this](const std::string& text) { debug_.Add(text); });
  }
  ~SessionManagerFixture() override { platform::SetDebugSink(previous_sink_); }

  TqelSessionManager::Options MakeOptions(bool start_cleaner = false) {
    TqelSessionManager::Options options;
    // Clock and log reach back into the fixture, so a manager made from these options must end
    // before it does, as a local of the test body does.
    options.clock = [this] { return now_.load(); };
    options.log = [this](int32_t level, const std::string& text) {
      log_.Add(std::to_string(level) + " " + text);
    };
    options.start_cleaner = start_cleaner;
    return options;
  }

  void Advance(double days) { now_ = now_.load() + days; }

  // Adds one hold, which the caller has to release. Meant for acquisitions that are expected to be
  // granted.
  TqelSession* Acquire(TqelSessionManager& manager, const std::string& key, TagList tags = {},
                       bool administrative = false) {
    std::string message;
    // Starts away from 0, so the check below fails if the call leaves it unwritten.
    uint8_t level = 0xFF;
    TqelSession* session =
        manager.AcquireSession(key, MakeTags(tags).Get(), administrative, message, level);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(message, "");
    return session;
  }

  std::atomic<double> now_{kStart};
  TextLog log_;
  TextLog debug_;
  platform::DebugSink previous_sink_;
};

}  // namespace qel::testing
