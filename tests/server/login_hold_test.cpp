// A connection's hold on the session of its latest login: the bounds never give the held
// session's place to a new one, nor does the idle time-out end it; an ended session is let
// go at the next look, a later login's session replaces the held one, and the hold's end
// leaves the session to the usual rules.
#include <gtest/gtest.h>

#include <memory>

#include "server/session_fixtures.h"
#include "server/sessions/login_hold.h"

namespace qel {
namespace {

class LoginHoldTest : public testing::SessionManagerFixture {
 protected:
  // A session of the address, made and released as a finished call leaves it.
  TqelSession* Idle(TqelSessionManager& manager, const std::string& key) {
    std::string message;
    uint8_t level = 0;
    TqelSession* session = manager.AcquireSession(key, nullptr, false, message, level, "10.0.0.1");
    EXPECT_EQ(message, "") << key;
    manager.ReleaseSession(session);
    return session;
  }
  bool Listed(TqelSessionManager& manager, const std::string& key) {
    TqelSession* found = manager.FindSession(key);
    manager.ReleaseSession(found);
    return found != nullptr;
  }
};

TEST_F(LoginHoldTest, AHeldSessionKeepsItsPlaceUnderTheBoundsAndTheIdleTimeOut) {
  TqelSessionManager::Options options = MakeOptions();
  options.limits.per_address = 2;
  TqelSessionManager manager(std::move(options));
  auto hold = std::make_unique<TqelLoginHold>();
  {
    std::string message;
    uint8_t level = 0;
    TqelSession* logged = manager.AcquireSession("desk", nullptr, false, message, level, "10.0.0.1");
    hold->Keep(manager, logged);
    manager.ReleaseSession(logged);  // the login's call ends
  }
  Advance(testing::kMinute);
  for (int i = 0; i < 5; ++i) Idle(manager, "passing-" + std::to_string(i));
  EXPECT_TRUE(Listed(manager, "desk"));
  Advance(10 * testing::kMinute);
  manager.Purge(false);
  EXPECT_TRUE(Listed(manager, "desk"));
  // The connection ends: from then on the session is idle like any other.
  hold.reset();
  Advance(6 * testing::kMinute);
  manager.Purge(false);
  EXPECT_FALSE(Listed(manager, "desk"));
}

TEST_F(LoginHoldTest, AnEndedSessionIsLetGoAndALaterLoginReplacesTheHeldOne) {
  TqelSessionManager manager(MakeOptions());
  TqelLoginHold hold;
  TqelSession* first = Acquire(manager, "first");
  hold.Keep(manager, first);
  hold.Keep(manager, first);  // the same login's session again: still one hold
  manager.ReleaseSession(first);
  TqelSession* second = Acquire(manager, "second");
  hold.Keep(manager, second);
  manager.ReleaseSession(second);
  Advance(10 * testing::kMinute);
  manager.Purge(false);
  EXPECT_FALSE(Listed(manager, "first"));
  EXPECT_TRUE(Listed(manager, "second"));

  manager.KillSession("second");
  manager.Purge(false);
  EXPECT_TRUE(Listed(manager, "second"));  // held still, no longer alive
  hold.DropEnded();
  EXPECT_FALSE(Listed(manager, "second"));
  EXPECT_EQ(manager.Count(), 0);
}

}  // namespace
}  // namespace qel
