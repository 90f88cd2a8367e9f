// The gateway's session list: uses and ends, eviction past the idle limit and, when the list
// is full, of the idle session the new one's user gives up first, and the end hook called
// outside the list's lock.
#include "gateway/http_session.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "foundation/exception.h"
#include "foundation/unrepeated_values.h"
#include "support/param_names.h"

namespace qel {
namespace {

constexpr double kMinute = 1.0 / (24 * 60);

struct ListFixture : ::testing::Test {
  TDateTime now = 45000;
  TqelHTTPSessionList list{10 * kMinute, 3, [this] { return now; }};

  std::shared_ptr<TqelHTTPSession> Added(const std::string& id = {}) {
    auto session = std::make_shared<TqelHTTPSession>(id);
    list.AddSession(session);
    return session;
  }
};

TEST(SessionId, IdsAreRandomHexOf128Bits) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewSessionId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(TqelHTTPSession().Id().size(), 32u);
  EXPECT_EQ(TqelHTTPSession("given").Id(), "given");
}

// A session's id and its workstation id are random, apart and never the same twice, given
// id or not.
TEST(SessionId, ASessionsTwoIdsAreRandomAndApart) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const TqelHTTPSession made(i % 2 == 0 ? std::string() : "given" + std::to_string(i));
    for (const std::string& id : {made.Id(), made.WorkstationId()}) {
      if (id.starts_with("given")) continue;
      EXPECT_EQ(id.size(), 32u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
    EXPECT_NE(made.Id(), made.WorkstationId());
  }
  EXPECT_EQ(seen.size(), 75u);
}

// Session ids never repeat: across threads and in a child process made by fork.
TEST(SessionId, IdsNeverRepeatAcrossThreadsReadsAndForks) {
  test::ExpectNoRepeatAcrossThreadsAndFork(
      [] {
        const TqelHTTPSession session;
        return std::vector{NewSessionId(), session.Id(), session.WorkstationId()};
      },
      200);
}

TEST_F(ListFixture, AFullListSweepsSessionsIdlePastTheLimitFirst) {
  auto a = Added("a");
  auto b = Added("b");
  auto c = Added("c");
  list.ReleaseSession(a);
  list.ReleaseSession(b);
  // Past the limit the idle ones go; the one still in use stays.
  now += 11 * kMinute;
  Added("d");
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_FALSE(list.FindSession("a"));
  auto still = list.FindSession("c");
  EXPECT_TRUE(still);
  list.ReleaseSession(still);
  list.ReleaseSession(c);
}

TEST_F(ListFixture, AFullListOfSessionsInUseRefusesTheNext) {
  auto a = Added("a");
  auto b = Added("b");
  auto c = Added("c");
  try {
    Added("d");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Too many sessions");
  }
  EXPECT_EQ(list.Count(), 3u);
  for (auto* session : {&a, &b, &c}) list.ReleaseSession(*session);
}

// A full list with idle sessions (none past the limit): which one ends for the new one.
struct RoomCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> listed;  // id, user; idle, oldest first
  const char* user;                                           // of the new session
  const char* gone;
};

void PrintTo(const RoomCase& c, std::ostream* os) {
  *os << c.name;
}

struct FullListRoom : ListFixture, ::testing::WithParamInterface<RoomCase> {};

TEST_P(FullListRoom, AnIdleSessionEndsForTheNewOne) {
  const RoomCase& c = GetParam();
  std::vector<std::string> ended;
  list.SetEndHook([&](const TqelHTTPSession& session) { ended.push_back(session.Id()); });
  for (const auto& [id, user] : c.listed) {
    auto session = std::make_shared<TqelHTTPSession>(id);
    session->SetUserName(user);
    list.AddSession(session);
    list.ReleaseSession(session);
    now += kMinute;
  }
  auto made = std::make_shared<TqelHTTPSession>("new");
  made->SetUserName(c.user);
  list.AddSession(made);
  list.ReleaseSession(made);
  EXPECT_EQ(ended, std::vector<std::string>{c.gone});
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_FALSE(list.FindSession(c.gone));
}

INSTANTIATE_TEST_SUITE_P(
    Rule, FullListRoom,
    ::testing::Values(
        RoomCase{"TheSameUsersOldestFirst", {{"a", "ana"}, {"r1", "rui"}, {"r2", "rui"}}, "ana", "a"},
        RoomCase{"ThenOneWithoutAUser", {{"a", "ana"}, {"x", ""}, {"r", "rui"}}, "eva", "x"},
        RoomCase{"ThenTheUserHoldingMost", {{"a", "ana"}, {"r1", "rui"}, {"r2", "rui"}}, "eva", "r1"},
        RoomCase{"OneUserFillingTheListMakesRoomForAnother",
                 {{"r1", "rui"}, {"r2", "rui"}, {"r3", "rui"}},
                 "ana",
                 "r1"}), test::ParamName());

TEST_F(ListFixture, DuplicatedIdsAreRefused) {
  auto a = Added("a");
  try {
    Added("a");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Duplicated item: a");
  }
  list.ReleaseSession(a);
}

TEST_F(ListFixture, AnEndedSessionLeavesWithItsLastUseAndCannotBeFoundMeanwhile) {
  auto first = Added("s");
  auto second = list.FindSession("s");
  ASSERT_TRUE(second);
  list.EndSession("s");
  EXPECT_FALSE(list.FindSession("s"));
  list.ReleaseSession(first);
  EXPECT_EQ(list.Count(), 1u);
  list.ReleaseSession(second);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(second);
}

TEST_F(ListFixture, ASessionMadeForOneRequestIsNotFoundByItsIdAndEndsAsAnyOther) {
  int ended = 0;
  list.SetEndHook([&](const TqelHTTPSession&) { ++ended; });
  auto made = std::make_shared<TqelHTTPSession>("r");
  made->SetPerRequest();
  list.AddSession(made);
  EXPECT_FALSE(list.FindSession("r"));
  EXPECT_EQ(list.Count(), 1u);
  list.EndSession("r");
  EXPECT_EQ(ended, 1);
  list.ReleaseSession(made);
  EXPECT_EQ(list.Count(), 0u);
}

TEST_F(ListFixture, TheEndHookRunsOutsideTheListsLock) {
  int calls = 0;
  list.SetEndHook([&](const TqelHTTPSession& session) {
    ++calls;
    EXPECT_EQ(session.Id(), "x");
    // Would deadlock under the list's lock.
    EXPECT_EQ(list.CountUserSessions("nobody"), 0);
    EXPECT_FALSE(list.FindSession("x"));
  });
  auto x = Added("x");
  list.EndSession("x");
  list.EndSession("x");
  EXPECT_EQ(calls, 1);
  list.ReleaseSession(x);
}

TEST_F(ListFixture, UserSessionsAreCountedWithoutCase) {
  auto a = Added();
  auto b = Added();
  a->SetUserName("Gestor");
  b->SetUserName("GESTOR");
  EXPECT_EQ(list.CountUserSessions("gestor"), 2);
  list.EndSession(a->Id());
  EXPECT_EQ(list.CountUserSessions("gestor"), 1);
  list.ReleaseSession(a);
  list.ReleaseSession(b);
}

}  // namespace
}  // namespace qel
