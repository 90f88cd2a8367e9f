// The bounds of the session list: a new session over a bound takes the place of an idle one
// that counts against it (its own user's first, then one without a user, then one of the
// user holding the most, the longest idle among equals), and is refused, with the reason,
// only when all of those are busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/session_fixtures.h"
#include "support/param_names.h"

namespace qel {
namespace {

// One session put in the list before the new one arrives. A held one keeps its hold through the
// test and so counts as busy.
struct Listed {
  const char* key;
  const char* address;
  const char* user;  // empty: no user
  bool held;
};

struct LimitCase {
  const char* name;
  // Bounds for one address, for sessions without a user and for the whole list, in that order,
  // where 0 sets no bound: {2, 0, 0} allows two sessions from one address, {0, 0, 3} three in all.
  TqelSessionManager::Limits limits;
  std::vector<Listed> listed;  // made in this order, a minute apart
  const char* address;         // of the new session, which has no user
  const char* user;
  const char* refusal;            // empty: made
  std::vector<std::string> gone;  // listed keys that gave up their place
};

// Google Test finds this overload by the argument type and prints the case name in a failure
// instead of the raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class SessionLimitsTest : public testing::SessionManagerFixture,
                          public ::testing::WithParamInterface<LimitCase> {};

// Fills the list, adds one more session, then looks up each listed key to see which gave up its
// place. It calls AcquireSession directly because the fixture's Acquire expects every acquisition
// to be granted and passes no address.
TEST_P(SessionLimitsTest, ANewSessionTakesTheRightPlaceOrIsRefused) {
  const LimitCase& c = GetParam();
  TqelSessionManager::Options options = MakeOptions();
  options.limits = c.limits;
  TqelSessionManager manager(std::move(options));
  std::vector<TqelSession*> held;
  for (const Listed& listed : c.listed) {
    std::string message;
    uint8_t level = 0;
    TqelSession* session = manager.AcquireSession(
        listed.key, testing::MakeTags({{"client_username", listed.user}}).Get(), false, message,
        level, listed.address);
    // The setup itself has to stay within the bounds; a refusal here would leave the rest of the
    // case without meaning.
    ASSERT_EQ(message, "") << listed.key;
    if (listed.held)
      held.push_back(session);
    else
      manager.ReleaseSession(session);
    // Makes each session idle a minute longer than the next, so the longest idle one is well
    // defined. Three listed sessions take three minutes, short of the five-minute idle time-out,
    // so a missing key was displaced and did not expire.
    Advance(testing::kMinute);
  }

  std::string message;
  uint8_t level = 0;
  TqelSession* made = manager.AcquireSession(
      "new-pc", testing::MakeTags({{"client_username", c.user}}).Get(), false, message, level,
      c.address);
  // A refused call still answers a session with a hold on it, so the release below runs on both
  // paths.
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(message, c.refusal);
  EXPECT_EQ(level, *c.refusal ? TqelSessionManager::kLevelRefused : 0);
  // Marked before the release, because a release alone leaves a live session in the list.
  if (*c.refusal) manager.MarkDead(made);
  manager.ReleaseSession(made);

  for (const Listed& listed : c.listed) {
    const bool gone = std::find(c.gone.begin(), c.gone.end(), listed.key) != c.gone.end();
    // Finding adds a hold and answers null for a key that is gone. ReleaseSession accepts null, so
    // both outcomes share one path.
    TqelSession* found = manager.FindSession(listed.key);
    EXPECT_EQ(found == nullptr, gone) << listed.key;
    manager.ReleaseSession(found);
  }
  // Only the hold from the setup is left on these by now, as the lookup's own was released above.
  for (TqelSession* session : held) manager.ReleaseSession(session);
}

using Limits = TqelSessionManager::Limits;

// Where the user holding most loses a session, r1 is the longest idle, yet ana holds two against
// rui's one, so the older of ana's, x1, goes. Where the same user comes first, a1 is older and has
// no user, but the new session is rui's, so r1 goes instead. In the refused cases every session
// that counts against the bound is held, which leaves none to displace.
INSTANTIATE_TEST_SUITE_P(
    Bounds, SessionLimitsTest,
    ::testing::Values(
        LimitCase{"NoBoundsKeepEverySession",
                  Limits{},
                  {{"a1", "10.0.0.1", "", false}, {"a2", "10.0.0.1", "", false}},
                  "10.0.0.1",
                  "",
                  "",
                  {}},
        LimitCase{"AnAddressAtItsBoundLosesItsOldestIdle",
                  Limits{2, 0, 0},
                  {{"a1", "10.0.0.1", "", false},
                   {"b1", "10.0.0.2", "", false},
                   {"a2", "10.0.0.1", "", false}},
                  "10.0.0.1",
                  "",
                  "",
                  {"a1"}},
        LimitCase{"AnAddressLosesASessionWithoutAUserBeforeALoggedInOne",
                  Limits{2, 0, 0},
                  {{"u1", "10.0.0.1", "ana", false}, {"a1", "10.0.0.1", "", false}},
                  "10.0.0.1",
                  "",
                  "",
                  {"a1"}},
        LimitCase{"AnAddressWhoseSessionsAreAllBusyIsRefused",
                  Limits{2, 0, 0},
                  {{"a1", "10.0.0.1", "", true}, {"a2", "10.0.0.1", "", true}},
                  "10.0.0.1",
                  "",
                  "Too many sessions from the address 10.0.0.1",
                  {}},
        LimitCase{"AnotherAddressIsNotCountedAgainstTheBound",
                  Limits{1, 0, 0},
                  {{"a1", "10.0.0.1", "", true}},
                  "10.0.0.2",
                  "",
                  "",
                  {}},
        LimitCase{"SessionsWithoutAUserLoseTheirOldestIdle",
                  Limits{0, 2, 0},
                  {{"a1", "10.0.0.1", "", false},
                   {"u1", "10.0.0.1", "ana", false},
                   {"a2", "10.0.0.2", "", false}},
                  "10.0.0.3",
                  "",
                  "",
                  {"a1"}},
        LimitCase{"LoggedInSessionsDoNotCountAsAnonymous",
                  Limits{0, 1, 0},
                  {{"u1", "10.0.0.1", "ana", false}, {"u2", "10.0.0.1", "rui", false}},
                  "10.0.0.1",
                  "",
                  "",
                  {}},
        LimitCase{"AnonymousSessionsAllBusyRefuseTheNext",
                  Limits{0, 1, 0},
                  {{"a1", "10.0.0.1", "", true}},
                  "10.0.0.2",
                  "",
                  "Too many sessions without a login",
                  {}},
        LimitCase{"AFullListLosesASessionWithoutAUserFirst",
                  Limits{0, 0, 3},
                  {{"u1", "10.0.0.1", "ana", false},
                   {"a1", "10.0.0.2", "", false},
                   {"u2", "10.0.0.3", "rui", false}},
                  "10.0.0.4",
                  "",
                  "",
                  {"a1"}},
        LimitCase{"AFullListLosesTheOldestIdleOfTheSameUserFirst",
                  Limits{0, 0, 3},
                  {{"a1", "10.0.0.1", "", false},
                   {"r1", "10.0.0.1", "rui", false},
                   {"x1", "10.0.0.2", "ana", false}},
                  "10.0.0.4",
                  "rui",
                  "",
                  {"r1"}},
        LimitCase{"AFullListLosesTheOldestIdleOfTheUserHoldingMost",
                  Limits{0, 0, 3},
                  {{"r1", "10.0.0.1", "rui", false},
                   {"x1", "10.0.0.2", "ana", false},
                   {"x2", "10.0.0.3", "ana", false}},
                  "10.0.0.4",
                  "eva",
                  "",
                  {"x1"}},
        LimitCase{"AFullListOfBusySessionsIsRefused",
                  Limits{0, 0, 2},
                  {{"x1", "10.0.0.1", "ana", true}, {"x2", "10.0.0.2", "ana", true}},
                  "10.0.0.3",
                  "rui",
                  "Too many sessions",
                  {}}), test::ParamName());

class SessionRefusalTest : public testing::SessionManagerFixture {};

TEST_F(SessionRefusalTest, ARefusedSessionEndsAtItsReleaseAndLeavesTheListAsItWas) {
  TqelSessionManager::Options options = MakeOptions();
  // Sessions made with null tags have no user, so the second one is over this bound, and the
  // first, still held, cannot give way.
  options.limits.anonymous = 1;
  TqelSessionManager manager(std::move(options));
  std::string message;
  uint8_t level = 0;
  TqelSession* first = manager.AcquireSession("a1", nullptr, false, message, level, "10.0.0.1");
  TqelSession* refused = manager.AcquireSession("a2", nullptr, false, message, level, "10.0.0.1");
  ASSERT_EQ(level, TqelSessionManager::kLevelRefused);
  manager.MarkDead(refused);
  manager.ReleaseSession(refused);
  // The refused session is gone and took no other with it.
  EXPECT_EQ(manager.Count(), 1);
  manager.ReleaseSession(first);
}

}  // namespace
}  // namespace qel
