/*
 * Checks how the session manager names, shares, counts, expires and ends sessions, on a clock that
 * the tests move by hand except where the usual one is itself checked. A test builds a manager
 * from the fixture's options, takes holds by acquiring or finding a key, gives them back, and then
 * compares the count, the list order and the log lines. Two things decide a session's life: its
 * number of holds, and whether it is dead or idle past the time-out. An ordinary purge frees only
 * sessions without holds, so a session pointer stays usable while its hold lasts. The threaded
 * tests repeat this with many callers and a running cleaner.
 */
#include "server/sessions/session_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "server/session_fixtures.h"
#include "support/param_names.h"

namespace qel {
namespace {

using ::testing::ElementsAre;
using testing::kMillisecond;
using testing::kMinute;
using testing::MakeTags;

using Strings = std::vector<std::string>;

// Two tag texts and the key they should join into.
struct KeyCase {
  const char* workstation_id;
  const char* session_id;
  const char* key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.workstation_id; }

class SessionKeyTest : public ::testing::TestWithParam<KeyCase> {};

// Runs each case through both overloads, the one taking two texts and the one reading them from a
// tag bag, so the two cannot drift apart.
TEST_P(SessionKeyTest, JoinsTheWorkstationAndTheSessionNumber) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(TqelSessionManager::SessionKey(c.workstation_id, c.session_id), c.key);
  auto tags = MakeTags({{"client_wsid", c.workstation_id}, {"client_sessionid", c.session_id}});
  EXPECT_EQ(TqelSessionManager::SessionKey(tags.Get()), c.key);
}

// The session number is read as an integer and written back, so "007" gives 7 and "$1F", which is
// hexadecimal, gives 31. Text that is no number, such as "4 2", and a value too large for 32 bits
// give 0. An empty number leaves out the bar as well, while an empty workstation keeps it: "|5".
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionKeyTest,
    ::testing::Values(KeyCase{"PC1", "", "PC1"}, KeyCase{"PC1", "007", "PC1|7"},
                      KeyCase{"PC1", "-12", "PC1|-12"}, KeyCase{"PC1", "  42", "PC1|42"},
                      KeyCase{"PC1", "$1F", "PC1|31"}, KeyCase{"PC1", "abc", "PC1|0"},
                      KeyCase{"PC1", "4 2", "PC1|0"}, KeyCase{"PC1", "99999999999", "PC1|0"},
                      KeyCase{"", "5", "|5"}, KeyCase{"", "", ""}),
    test::NameBy(&KeyCase::workstation_id));

// A plain test may share the suite name, because the parameterized one is registered under the
// Cases/ prefix.
TEST(SessionKeyTest, WithoutTagsTheKeyIsEmpty) {
  EXPECT_EQ(TqelSessionManager::SessionKey(nullptr), "");
}

class SessionManagerTest : public testing::SessionManagerFixture {
 protected:
  std::vector<std::string> Log() { return log_.Texts(); }
  // The text has letters outside ASCII and is compared byte by byte, so the expected value goes
  // through Ansi first.
  static std::string Refusal() { return Ansi("Já existe uma sessão administrativa em andamento"); }
};

TEST_F(SessionManagerTest, CreatesASessionFromTheRequestTags) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* session = Acquire(manager, "PC1|7",
                                 {{"client_wsid", "PC1"},
                                  {"client_username", "ana"},
                                  {"client_usergroup", "sales"},
                                  {"client_appname", "erp"},
                                  {"client_ipaddress", "10.1.2.3"},
                                  {"client_wstype", "desktop"},
                                  {"client_modules", "billing,stock \"two words\""}});
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Key(), "PC1|7");
  EXPECT_EQ(session->WorkstationId(), "PC1");
  EXPECT_EQ(session->UserName(), "ana");
  EXPECT_EQ(session->UserGroup(), "sales");
  EXPECT_EQ(session->AppName(), "erp");
  EXPECT_EQ(session->ClientAddress(), "10.1.2.3");
  EXPECT_EQ(session->WorkstationType(), "desktop");
  // Commas and spaces both separate the modules, and quotes keep "two words" together as one.
  EXPECT_THAT(session->Modules(), ElementsAre("billing", "stock", "two words"));
  EXPECT_FALSE(session->Administrative());
  EXPECT_TRUE(session->Alive());
  EXPECT_EQ(session->RefCount(), 1);
  // Exact comparison is right here: the session keeps the clock's value as read, with no
  // arithmetic on it.
  EXPECT_EQ(session->Created(), kStart);
  // Stays 0 until the first release puts a time there.
  EXPECT_EQ(session->LastRelease(), 0);
  // Allows for rounding, since the time-out may be computed in another order than 5 * kMinute.
  EXPECT_DOUBLE_EQ(session->IdleTimeout(), 5 * kMinute);
  EXPECT_EQ(manager.Count(), 1);
  // Items answers the session without adding a hold, so the single release below is enough.
  EXPECT_EQ(manager.Items(0), session);
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_START: PC1|7"));
  EXPECT_THAT(debug_.Texts(), ElementsAre("creating session PC1|7"));
  manager.ReleaseSession(session);
}

TEST_F(SessionManagerTest, AbsentTagsLeaveEmptyValues) {
  TqelSessionManager manager(MakeOptions());
  std::string message;
  // Starts at 9, so the 0 below shows that the call wrote it.
  uint8_t level = 9;
  TqelSession* session = manager.AcquireSession("PC2", nullptr, false, message, level);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(session->UserName(), "");
  EXPECT_EQ(session->WorkstationId(), "");
  EXPECT_TRUE(session->Modules().empty());
  manager.ReleaseSession(session);
}

// The empty key is a key like others for the list and the log, where the line ends right after the
// colon and space. Only the debug text is left out.
TEST_F(SessionManagerTest, AnEmptyKeyNamesASessionOfItsOwnWithoutADebugText) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* session = Acquire(manager, "");
  EXPECT_EQ(session->Key(), "");
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_TRUE(debug_.Texts().empty());
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_START: "));
  manager.ReleaseSession(session);
}

TEST_F(SessionManagerTest, KeysDifferingInCaseShareOneSession) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* first = Acquire(manager, "pc1|7");
  TqelSession* second = Acquire(manager, "PC1|7");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->RefCount(), 2);
  EXPECT_EQ(manager.Count(), 1);
  // The spelling of the first caller stays; the second only adds its hold, and no second start is
  // logged.
  EXPECT_EQ(first->Key(), "pc1|7");
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_START: pc1|7"));
  manager.ReleaseSession(first);
  manager.ReleaseSession(second);
}

// The session starts without a user, so the second call fills in the name and group. Its
// workstation, OTHER, is ignored because that was set at creation, and the third call's bia is
// ignored because ana is there by then.
TEST_F(SessionManagerTest, ALaterCallCompletesAMissingUserOnly) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* session = Acquire(manager, "PC1", {{"client_wsid", "PC1"}});
  Acquire(manager, "PC1",
          {{"client_username", "ana"}, {"client_usergroup", "sales"}, {"client_wsid", "OTHER"}});
  EXPECT_EQ(session->UserName(), "ana");
  EXPECT_EQ(session->UserGroup(), "sales");
  EXPECT_EQ(session->WorkstationId(), "PC1");
  Acquire(manager, "PC1", {{"client_username", "bia"}, {"client_usergroup", "it"}});
  EXPECT_EQ(session->UserName(), "ana");
  EXPECT_EQ(session->UserGroup(), "sales");
  // One release for each of the three acquisitions, which all answered this session.
  for (int i = 0; i < 3; ++i) manager.ReleaseSession(session);
}

TEST_F(SessionManagerTest, ASecondAdministrativeSessionIsRefusedButListed) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* admin = Acquire(manager, "ADM1", {{"client_username", "admin"}}, true);
  EXPECT_TRUE(admin->Administrative());

  std::string message;
  uint8_t level = 0;
  TqelSession* refused = manager.AcquireSession("ADM2", MakeTags({}).Get(), true, message, level);
  EXPECT_EQ(level, TqelSessionManager::kLevelRefused);
  EXPECT_EQ(message, Refusal());
  ASSERT_NE(refused, nullptr);
  // A refusal is reported by level and message, not by a null session: the caller gets a listed
  // session with one hold and has to give it back.
  EXPECT_EQ(refused->RefCount(), 1);
  EXPECT_EQ(manager.Count(), 2);

  // The pipeline marks it dead and releases it: it ends there.
  manager.MarkDead(refused);
  // The mark must come before this release. Without it the refused session would stay listed as an
  // idle one.
  manager.ReleaseSession(refused);
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_THAT(Log(),
              ElementsAre("1 SESSION_START: ADM1", "1 SESSION_START: ADM2", "1 SESSION_END: ADM2"));
  manager.ReleaseSession(admin);
}

TEST_F(SessionManagerTest, TheAdministrativeRuleOnlyChecksNewAdministrativeSessions) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* admin = Acquire(manager, "ADM1", {}, true);
  TqelSession* plain = Acquire(manager, "PC1", {}, false);  // never checks
  // Asks for an administrative session while one exists, but the key matches ADM1 without regard
  // to case, so the listed session is answered and the rule is not applied.
  TqelSession* again = Acquire(manager, "adm1", {}, true);  // an existing key never checks
  EXPECT_EQ(again, admin);
  EXPECT_FALSE(plain->Administrative());
  manager.ReleaseSession(plain);
  manager.ReleaseSession(admin);
  manager.ReleaseSession(again);
}

// A listed session becomes administrative later (when an administrator logs in on it)
// under the same one-at-a-time rule.
TEST_F(SessionManagerTest, AListedSessionBecomesAdministrativeWhileNoOtherIs) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* first = Acquire(manager, "PC1", {}, false);
  TqelSession* second = Acquire(manager, "PC2", {}, false);
  // Filled beforehand to show that a grant clears the message.
  std::string message = "left over";
  EXPECT_TRUE(manager.MakeAdministrative(first, message));
  EXPECT_EQ(message, "");
  EXPECT_TRUE(first->Administrative());
  EXPECT_TRUE(manager.MakeAdministrative(first, message));  // already: granted again
  // The second session is refused and keeps its plain state, so a caller can go on using it after
  // the refusal.
  EXPECT_FALSE(manager.MakeAdministrative(second, message));
  EXPECT_EQ(message, Refusal());
  EXPECT_FALSE(second->Administrative());
  // A new administrative session meets the one made later.
  uint8_t level = 0;
  // The first session was created plain, so this refusal shows that the rule looks at the present
  // state and not at how a session was made.
  TqelSession* refused = manager.AcquireSession("ADM", nullptr, true, message, level);
  EXPECT_EQ(level, TqelSessionManager::kLevelRefused);
  manager.MarkDead(refused);
  manager.ReleaseSession(refused);
  manager.ReleaseSession(second);
  manager.ReleaseSession(first);
}

TEST_F(SessionManagerTest, AnIdleAdministrativeSessionStillBlocksUntilPurged) {
  TqelSessionManager manager(MakeOptions());
  manager.ReleaseSession(Acquire(manager, "ADM1", {}, true));
  // Exactly the time-out, which is not yet past it, so ADM1 is still listed and blocks the next
  // one although nobody holds it.
  Advance(5 * kMinute);

  std::string message;
  uint8_t level = 0;
  TqelSession* refused = manager.AcquireSession("ADM2", nullptr, true, message, level);
  EXPECT_EQ(level, TqelSessionManager::kLevelRefused);
  EXPECT_EQ(message, Refusal());
  manager.MarkDead(refused);
  manager.ReleaseSession(refused);

  // Once the first one has been idle past the time-out, the acquisition purges it first.
  Advance(kMillisecond);
  // ADM1 is now idle for five minutes and one millisecond. The purge has to run before the
  // administrative check, or this acquisition would be refused as well.
  TqelSession* admin = Acquire(manager, "ADM3", {}, true);
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_EQ(manager.Items(0), admin);
  manager.ReleaseSession(admin);
}

// A tag bag that fails when read, as a broken request might.
class FailingTags final : public RefCounted, public IqelTagBag {
 public:
  // Offers no other interface, and clears the result so that a caller never reads an old pointer.
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Both bases meet here: the counting lives in RefCounted, and the interface's methods pass on to
  // it.
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  void SetTag(const char*, const char*) override {}
  void GetTag(const char* name, IqelString** value) override {
    // Only this tag fails, the others answer empty, so the error comes from reading the tags and
    // not from the bag as a whole.
    if (std::string(name) == "client_appname") throw Exception("tags unreadable");
    PutQelString("", value);
  }
  int32_t GetTagCount() override { return 0; }
  void GetTagName(int32_t, IqelString** name) override { PutQelString("", name); }
};

TEST_F(SessionManagerTest, AFailureWhileCreatingLeavesTheListUnchanged) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* kept = Acquire(manager, "PC1");
  ComPtr<IqelTagBag> tags(new FailingTags);
  std::string message;
  uint8_t level = 0;
  try {
    // The exception has to reach the caller unchanged, which the message check in the handler
    // confirms.
    manager.AcquireSession("PC2", tags.Get(), false, message, level);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "tags unreadable");
  }
  EXPECT_EQ(manager.Count(), 1);
  // Null adds no hold, so there is nothing to release for PC2.
  EXPECT_EQ(manager.FindSession("PC2"), nullptr);
  // PC2 has no start line either: a session that could not be built is neither listed nor logged.
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_START: PC1"));
  manager.ReleaseSession(kept);
}

TEST_F(SessionManagerTest, ReleaseStampsTheTimeAndKeepsALiveSession) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* session = Acquire(manager, "PC1");
  Advance(kMinute);
  manager.ReleaseSession(session);
  EXPECT_EQ(session->RefCount(), 0);
  // An exact match, because Advance computed the clock value with this same sum.
  EXPECT_EQ(session->LastRelease(), kStart + kMinute);
  EXPECT_EQ(manager.Count(), 1);
  // Null is accepted and does nothing, which lets callers pass on the result of a failed lookup.
  manager.ReleaseSession(nullptr);
}

TEST_F(SessionManagerTest, AReleaseWithoutAHolderRaisesAndLeavesTheSessionUsable) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* session = Acquire(manager, "PC1");
  manager.ReleaseSession(session);
  try {
    // The count is already 0, so this release has no hold to give back.
    manager.ReleaseSession(session);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Negative ref");
    EXPECT_EQ(e.ClassName(), "Exception");
  }
  EXPECT_EQ(manager.Count(), 1);
  // The count has to stay at 0. Left at -1, the next holder would bring it only to 0, and a purge
  // could free the session while in use.
  EXPECT_EQ(session->RefCount(), 0);

  // A new holder counts as one, so its session is not purged under it.
  EXPECT_EQ(Acquire(manager, "PC1"), session);
  EXPECT_EQ(session->RefCount(), 1);
  // Twice the time-out, so only the new hold keeps the session from the purge.
  Advance(10 * kMinute);
  manager.Purge(false);
  EXPECT_EQ(manager.Count(), 1);
  manager.ReleaseSession(session);
}

TEST_F(SessionManagerTest, AKilledSessionEndsAtItsLastRelease) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* first = Acquire(manager, "PC1");
  TqelSession* second = Acquire(manager, "PC1");
  // Killing marks the session dead, whatever the case of the key, but leaves it listed while it
  // has holders.
  manager.KillSession("pc1");
  EXPECT_FALSE(first->Alive());
  EXPECT_EQ(manager.Count(), 1);
  manager.ReleaseSession(first);
  EXPECT_EQ(manager.Count(), 1);
  // A killed session can still be found while held, and finding adds a hold: the count goes from 1
  // back to 2, which is why two more releases follow.
  EXPECT_EQ(manager.FindSession("PC1"), second);
  manager.ReleaseSession(second);
  EXPECT_EQ(manager.Count(), 1);
  manager.ReleaseSession(second);
  EXPECT_EQ(manager.Count(), 0);
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_START: PC1", "1 SESSION_END: PC1"));
}

// Clients of one session acquire and release it from many threads at once, and it is
// killed while they do: every hold is counted, and the last release ends it.
TEST_F(SessionManagerTest, HoldsFromManyThreadsAreCountedAndAKilledSessionEndsAtTheLast) {
  TqelSessionManager manager(MakeOptions());
  // This hold lasts through the whole run. It keeps the session from ending between the clients'
  // holds, even after the kill, so every acquisition must answer this same pointer.
  TqelSession* own = Acquire(manager, "");
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // Counted by all the threads and checked once they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      std::string message;
      uint8_t level = 0;
      for (int i = 0; i < kRounds; ++i) {
        TqelSession* session = manager.AcquireSession("", nullptr, false, message, level);
        // The thread's own hold and the one taken before the threads started make at least 2;
        // fewer would mean a lost count.
        if (session != own || session->RefCount() < 2) ++wrong;
        manager.ReleaseSession(session);
      }
    });
  }
  // May fall anywhere among the clients' calls. The outcome is the same, since the outer hold is
  // still there.
  manager.KillSession("");
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  // All 16000 acquisitions of the threads have been matched by a release, leaving the outer hold.
  EXPECT_EQ(own->RefCount(), 1);
  EXPECT_EQ(manager.Count(), 1);
  manager.ReleaseSession(own);
  EXPECT_EQ(manager.Count(), 0);
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_START: ", "1 SESSION_END: "));
}

TEST_F(SessionManagerTest, KillingAnUnknownKeyDoesNothing) {
  TqelSessionManager manager(MakeOptions());
  manager.ReleaseSession(Acquire(manager, "PC1"));
  manager.KillSession("PC2");
  // Reading the item without a hold is fine here, as no cleaner runs and nothing purges in
  // between.
  EXPECT_TRUE(manager.Items(0)->Alive());
}

TEST_F(SessionManagerTest, AKilledSessionWithoutHoldersEndsAtTheNextPurge) {
  TqelSessionManager manager(MakeOptions());
  manager.ReleaseSession(Acquire(manager, "PC1"));
  // Killing only marks, even when nobody holds the session; the purge removes it, with no need to
  // wait for the time-out. EndSession differs in freeing an unheld session at once.
  manager.KillSession("PC1");
  EXPECT_EQ(manager.Count(), 1);
  manager.Purge(false);
  EXPECT_EQ(manager.Count(), 0);
}

// A session made for one request and killed while it runs ends at its last release, found
// among many by its key (of any case); the others stay, and new sessions come and go as
// a web gateway's per-request ones do.
TEST_F(SessionManagerTest, KilledSessionsEndAtTheirLastReleaseAmongMany) {
  TqelSessionManager manager(MakeOptions());
  std::vector<TqelSession*> kept;
  // Mixed case and spread over the alphabet, so the short-lived keys below land before, between
  // and after them in the list.
  for (const char* key : {"a1", "B2", "c3", "D4", "e5"}) kept.push_back(Acquire(manager, key));
  for (int round = 0; round < 3; ++round) {
    for (const char* key : {"aa", "Cc", "zz", "0"}) {
      TqelSession* made = Acquire(manager, key + std::to_string(round));
      EXPECT_EQ(manager.Count(), 6) << key;
      // Killed under the upper-case spelling, for example "AA0" for "aa0", so the lookup has to
      // ignore case.
      manager.KillSession(AnsiUpperCase(key + std::to_string(round)));
      EXPECT_EQ(manager.Count(), 6) << key;  // held
      manager.ReleaseSession(made);
      // Back to the five kept ones: the release must take out the right entry, wherever it stood.
      EXPECT_EQ(manager.Count(), 5) << key;
    }
  }
  // Drops the lines of the earlier rounds, so the check below sees those of "twice" alone.
  log_.Clear();
  // A killed session still held by two requests ends with the second release.
  TqelSession* twice = Acquire(manager, "twice");
  EXPECT_EQ(Acquire(manager, "TWICE"), twice);
  manager.KillSession("twice");
  manager.ReleaseSession(twice);
  EXPECT_EQ(manager.Count(), 6);
  manager.ReleaseSession(twice);
  EXPECT_EQ(manager.Count(), 5);
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_START: twice", "1 SESSION_END: twice"));
  for (TqelSession* session : kept) manager.ReleaseSession(session);
  // The kept sessions are alive and were released just now, so losing their last holder does not
  // end them.
  EXPECT_EQ(manager.Count(), 5);
}

// Ending a session: at once when nobody holds it, at its last release otherwise; a new
// session of the same key is a new one.
TEST_F(SessionManagerTest, EndingASessionFreesItOnceNobodyHoldsIt) {
  struct Case {
    const char* name;
    int holders;
  };
  for (const Case& c : {Case{"unheld", 0}, Case{"held once", 1}, Case{"held twice", 2}}) {
    TqelSessionManager manager(MakeOptions());
    TqelSession* other = Acquire(manager, "other");
    TqelSession* session = Acquire(manager, "Web1");
    // Starts at 1 because the acquisition above is the first hold, so "held twice" takes one more
    // here.
    for (int i = 1; i < c.holders; ++i) EXPECT_EQ(Acquire(manager, "WEB1"), session) << c.name;
    if (c.holders == 0) manager.ReleaseSession(session);
    log_.Clear();
    manager.EndSession("web1");
    // An unknown key is ignored; the single end line expected below would show any other effect.
    manager.EndSession("unknown");
    // Does not run for the unheld case, where EndSession has already freed the session and the
    // pointer must not be read.
    for (int i = 0; i < c.holders; ++i) {
      EXPECT_EQ(manager.Count(), 2) << c.name;
      EXPECT_FALSE(session->Alive()) << c.name;
      manager.ReleaseSession(session);
    }
    EXPECT_EQ(manager.Count(), 1) << c.name;
    EXPECT_THAT(Log(), ElementsAre("1 SESSION_END: Web1")) << c.name;
    // The ended session has left the list, so its key makes a live one instead of bringing back
    // the dead.
    TqelSession* again = Acquire(manager, "Web1");
    EXPECT_TRUE(again->Alive()) << c.name;
    manager.ReleaseSession(again);
    EXPECT_EQ(manager.Count(), 2) << c.name;
    manager.ReleaseSession(other);
  }
}

// Making a session purges the expired ones first, also when most have not expired.
TEST_F(SessionManagerTest, MakingASessionPurgesOnlyTheExpired) {
  TqelSessionManager manager(MakeOptions());
  manager.ReleaseSession(Acquire(manager, "old"));
  TqelSession* held = Acquire(manager, "held");
  Advance(2 * kMinute);
  manager.ReleaseSession(Acquire(manager, "recent"));
  manager.ReleaseSession(Acquire(manager, "dead"));
  manager.KillSession("dead");
  // The killed session still counts, because nothing has purged since.
  EXPECT_EQ(manager.Count(), 4);
  // The purge takes "dead" and leaves three, and "new1" makes four again. "old" has been idle for
  // just two minutes.
  manager.ReleaseSession(Acquire(manager, "new1"));  // only the killed one has expired
  EXPECT_EQ(manager.Count(), 4);
  // Brings "old" to five minutes and one millisecond, while "recent" and "new1" are only a little
  // over three minutes idle. "old" goes, "new2" comes, and the count is four once more.
  Advance(3 * kMinute + kMillisecond);
  manager.ReleaseSession(Acquire(manager, "new2"));  // "old" is past the idle time-out now
  EXPECT_EQ(manager.Count(), 4);
  for (const char* key : {"held", "new1", "new2", "recent"}) {
    TqelSession* found = manager.FindSession(key);
    EXPECT_NE(found, nullptr) << key;
    // Gives back the hold that the lookup added.
    manager.ReleaseSession(found);
  }
  manager.ReleaseSession(held);
}

TEST_F(SessionManagerTest, AnIdleSessionEndsAtTheFirstPurgeAfterFiveMinutes) {
  TqelSessionManager manager(MakeOptions());
  manager.ReleaseSession(Acquire(manager, "PC1"));
  Advance(5 * kMinute);
  manager.Purge(false);
  // Idle for exactly five minutes is still within the time-out; a session expires only beyond it.
  EXPECT_EQ(manager.Count(), 1);
  // Asks about a later moment without moving the clock, to place the limit within one millisecond.
  EXPECT_TRUE(manager.Items(0)->IsExpired(now_ + kMillisecond));
  Advance(kMillisecond);
  manager.Purge(false);
  EXPECT_EQ(manager.Count(), 0);
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_START: PC1", "1 SESSION_END: PC1"));
}

TEST_F(SessionManagerTest, ASessionAcquiredAgainBeforeTheTimeOutStays) {
  TqelSessionManager manager(MakeOptions());
  manager.ReleaseSession(Acquire(manager, "PC1"));
  Advance(4 * kMinute);
  TqelSession* session = Acquire(manager, "PC1");
  // Eight minutes after the first release, so a purge that looked at the old release time without
  // regard to the hold would end it.
  Advance(4 * kMinute);
  manager.Purge(false);
  EXPECT_EQ(manager.Count(), 1);  // held
  manager.ReleaseSession(session);
  Advance(4 * kMinute);
  manager.Purge(false);
  // Twelve minutes have gone by since it was made but only four since the last release, which is
  // what counts.
  EXPECT_EQ(manager.Count(), 1);  // idle since its latest release only
}

TEST_F(SessionManagerTest, AHeldSessionNeverExpires) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* session = Acquire(manager, "PC1");
  // Dead and an hour old, both reasons to go, yet the hold outweighs them until the release below.
  manager.MarkDead(session);
  Advance(60 * kMinute);
  manager.Purge(false);
  EXPECT_EQ(manager.Count(), 1);
  manager.ReleaseSession(session);
  EXPECT_EQ(manager.Count(), 0);
}

// The list is in key order without case, so A ends before c although c was released first. B
// stands between them and is skipped because it is held.
TEST_F(SessionManagerTest, PurgeFreesTheExpiredInListOrder) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* held = Acquire(manager, "B");
  manager.ReleaseSession(Acquire(manager, "c"));
  manager.ReleaseSession(Acquire(manager, "A"));
  log_.Clear();
  Advance(6 * kMinute);
  manager.Purge(false);
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_END: A", "1 SESSION_END: c"));
  EXPECT_EQ(manager.Count(), 1);
  manager.ReleaseSession(held);
}

// Sessions released, held again and released at many times: a purge ends exactly those
// idle past the time-out at its moment (however often each was held and released before),
// in list order, and never a held one.
TEST_F(SessionManagerTest, PurgeEndsExactlyTheSessionsIdlePastTheTimeOut) {
  TqelSessionManager manager(MakeOptions());
  // With keys from S100 to S159, all of three digits, the order of the texts is also the order of
  // the numbers, which the expected list relies on.
  constexpr int kSessions = 60;
  const auto key = [](int i) { return "S" + std::to_string(100 + i); };
  std::vector<TqelSession*> held;
  for (int i = 0; i < kSessions; ++i) {
    TqelSession* session = Acquire(manager, key(i));
    // Every third is held and released again a few times, every seventh stays held.
    for (int again = 0; i % 3 == 0 && again < 3; ++again) {
      manager.ReleaseSession(session);
      // Taken again under a lower-case key, so the session gets several releases. The time of each
      // earlier one must no longer count against it.
      EXPECT_EQ(Acquire(manager, "s" + std::to_string(100 + i)), session);
    }
    if (i % 7 == 0)
      held.push_back(session);
    else
      manager.ReleaseSession(session);
    Advance(10 * kMillisecond);
  }
  // Released at kStart + 10 ms * i: past the time-out by one millisecond for i < 20.
  now_ = kStart + 5 * kMinute + 200 * kMillisecond;
  log_.Clear();
  manager.Purge(false);
  std::vector<std::string> ended;
  // Session 19 has been idle for 5 minutes and 10 ms at the purge, session 20 for just 5 minutes,
  // so 20 is the limit. Of the first twenty, 0, 7 and 14 are held, which leaves 17 to end and 43
  // in the list.
  for (int i = 0; i < 20; ++i)
    if (i % 7 != 0) ended.push_back("1 SESSION_END: " + key(i));
  EXPECT_EQ(Log(), ended);
  EXPECT_EQ(manager.Count(), kSessions - static_cast<int32_t>(ended.size()));
  // Nothing more until time goes on; then the rest of the idle ones, and the held ones stay.
  log_.Clear();
  // The clock has not moved, so a second purge must find nothing and not end a session twice.
  manager.Purge(false);
  EXPECT_THAT(Log(), ElementsAre());
  Advance(kMinute);
  manager.ReleaseSession(Acquire(manager, "new"));
  // The nine held sessions, numbers 0 to 56 in steps of seven, and the new one.
  EXPECT_EQ(manager.Count(), static_cast<int32_t>(held.size()) + 1);
  for (TqelSession* session : held) manager.ReleaseSession(session);
  // Their release is stamped with the present time, so they start a fresh idle period and stay
  // listed.
  EXPECT_EQ(manager.Count(), static_cast<int32_t>(held.size()) + 1);
}

// A session made for one request ends with the release of its request: at once when that
// was its last holder, at the last release of the others otherwise; another session stays.
TEST_F(SessionManagerTest, ASessionMadeForOneRequestEndsWithIt) {
  for (const int holders : {1, 2}) {
    TqelSessionManager manager(MakeOptions());
    TqelSession* other = Acquire(manager, "other");
    TqelSession* session = Acquire(manager, "web");
    for (int i = 1; i < holders; ++i) EXPECT_EQ(Acquire(manager, "WEB"), session);
    log_.Clear();
    // Gives back one hold and marks the session dead in one call. With a single holder it is freed
    // right here, so the pointer is read below only when there are two.
    manager.ReleaseAndEndSession(session);
    if (holders == 2) {
      EXPECT_EQ(manager.Count(), 2);
      EXPECT_FALSE(session->Alive());
      manager.ReleaseSession(session);
    }
    EXPECT_EQ(manager.Count(), 1) << holders;
    EXPECT_THAT(Log(), ElementsAre("1 SESSION_END: web")) << holders;
    EXPECT_EQ(manager.FindSession("web"), nullptr);
    manager.ReleaseSession(other);
    // The other session is alive and newly released, so an ordinary release keeps it.
    EXPECT_EQ(manager.Count(), 1);
  }
  TqelSessionManager manager(MakeOptions());
  TqelSession* session = Acquire(manager, "web");
  manager.ReleaseSession(session);
  // There is no hold to give back, so this raises an error as ReleaseSession does.
  EXPECT_THROW(manager.ReleaseAndEndSession(session), Exception);
}

TEST_F(SessionManagerTest, PurgeAllFreesEverySession) {
  TqelSessionManager manager(MakeOptions());
  // Left held on purpose: a purge of everything frees held sessions too, so the pointer is dropped
  // and must not be released afterwards.
  Acquire(manager, "B");
  manager.ReleaseSession(Acquire(manager, "A"));
  log_.Clear();
  manager.Purge(true);
  EXPECT_EQ(manager.Count(), 0);
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_END: A", "1 SESSION_END: B"));
}

TEST_F(SessionManagerTest, DestroyingTheManagerEndsEverySession) {
  {
    TqelSessionManager manager(MakeOptions());
    Acquire(manager, "PC2");
    manager.ReleaseSession(Acquire(manager, "PC1"));
    // The manager ends with this block, while the fixture's log outlives it and can be read below.
    // PC2 is still held and ends all the same, in key order.
    log_.Clear();
  }
  EXPECT_THAT(Log(), ElementsAre("1 SESSION_END: PC1", "1 SESSION_END: PC2"));
}

TEST_F(SessionManagerTest, ASessionAfterTheEndOfItsKeyIsANewOne) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* first = Acquire(manager, "PC1");
  first->SetData("x", nullptr);
  manager.MarkDead(first);
  // Frees the first session, so its pointer is not used again. The new one may even get the same
  // address, which is why the test compares state and log lines rather than pointers.
  manager.ReleaseSession(first);
  TqelSession* second = Acquire(manager, "PC1");
  EXPECT_TRUE(second->Alive());
  EXPECT_EQ(second->RefCount(), 1);
  EXPECT_THAT(Log(),
              ElementsAre("1 SESSION_START: PC1", "1 SESSION_END: PC1", "1 SESSION_START: PC1"));
  manager.ReleaseSession(second);
}

TEST_F(SessionManagerTest, FindAddsAHolderOrAnswersNull) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* session = Acquire(manager, "PC1|7");
  EXPECT_EQ(manager.FindSession("pc1|7"), session);
  // The lookup counts as a holder of its own, so two releases follow.
  EXPECT_EQ(session->RefCount(), 2);
  // The part after the bar belongs to the key: the same workstation with another number is another
  // session.
  EXPECT_EQ(manager.FindSession("PC1|8"), nullptr);
  EXPECT_EQ(manager.Count(), 1);
  manager.ReleaseSession(session);
  manager.ReleaseSession(session);
}

TEST_F(SessionManagerTest, LockedLookupKeepsTheLockOnlyWhenFound) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* held = Acquire(manager, "PC1");
  TqelSession* found = nullptr;
  ASSERT_TRUE(manager.LockedLookup("pc1", found));
  EXPECT_EQ(found, held);
  // This lookup adds no hold. The lock alone protects the pointer, so it must not be used after
  // Unlock unless the caller has a hold, as the test does.
  EXPECT_EQ(found->RefCount(), 1);
  manager.Unlock();

  // Must not be followed by Unlock: a failed lookup has already given up the lock and set the
  // pointer to null.
  EXPECT_FALSE(manager.LockedLookup("PC2", found));
  EXPECT_EQ(found, nullptr);
  // Another thread gets the lock, so the lookup left it.
  auto other = std::async(std::launch::async, [&] { return manager.Count(); });
  // Asked from a second thread because a lock still kept by this one might let its own thread in
  // again. The wait is bounded so that a kept lock fails the check.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), 1);
  manager.ReleaseSession(held);
}

TEST_F(SessionManagerTest, CountsTheSessionsOfAUserWithoutRegardToCase) {
  TqelSessionManager manager(MakeOptions());
  std::vector<TqelSession*> held = {
      Acquire(manager, "PC1", {{"client_username", "admin"}}),
      Acquire(manager, "PC2", {{"client_username", "Admin"}}),
      Acquire(manager, "PC3", {{"client_username", "administrator"}}),
      Acquire(manager, "PC4", {}),
  };
  // Compares the whole name, so "administrator" is not counted along with "admin" and "Admin".
  EXPECT_EQ(manager.CountUserSessions("ADMIN"), 2);
  EXPECT_EQ(manager.CountUserSessions("nobody"), 0);
  // The empty name matches PC4, the one session without a user.
  EXPECT_EQ(manager.CountUserSessions(""), 1);
  for (TqelSession* session : held) manager.ReleaseSession(session);
}

// Only a login the broker checked counts or is found by its ticket: a name a client's tags
// claim is neither, nor a session killed since.
TEST_F(SessionManagerTest, LoginsAreCountedAndFoundByTheirTicketOnly) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* desk = Acquire(manager, "DESK|3", {{"client_username", "ana"}});
  TqelSession* claimed = Acquire(manager, "PC2", {{"client_username", "ana"}});
  TqelSession* other = Acquire(manager, "PC3");
  TqelSessionIdentity identity;
  identity.logged_in = true;
  identity.user_name = "ana";
  identity.group = "root\\sales";
  identity.ticket = "0123456789ABCDEF0123456789ABCDEF";
  desk->SetIdentity(identity);
  // The same variable is changed and used again. That desk is still found as ana below shows that
  // SetIdentity keeps a copy.
  identity.user_name = "bob";
  identity.ticket = "FFFF456789ABCDEF0123456789ABCDEF";
  other->SetIdentity(identity);
  // Counts the name from the tags as well, so both DESK|3 and PC2 are ana's here, while the login
  // count takes only the session with an identity.
  EXPECT_EQ(manager.CountUserSessions("ANA"), 2);
  EXPECT_EQ(manager.CountLoginSessions("ANA"), 1);
  std::string key;
  TqelSessionIdentity found;
  ASSERT_TRUE(manager.FindLogin("0123456789ABCDEF0123456789ABCDEF", key, found));
  EXPECT_EQ(key, "DESK|3");
  EXPECT_EQ(found.user_name, "ana");
  EXPECT_EQ(found.group, "root\\sales");
  // A ticket has to match in full: the last digit changed, or just the first half, is not enough.
  // The empty one must not match PC2, which has no ticket, and a session's key is no substitute.
  for (const char* wrong : {"", "DESK|3", "0123456789ABCDEF0123456789ABCDE0", "0123456789ABCDEF"})
    EXPECT_FALSE(manager.FindLogin(wrong, key, found)) << wrong;
  // The session is still held and so still listed; being dead is enough to take it out of both
  // answers.
  manager.KillSession("DESK|3");
  EXPECT_FALSE(manager.FindLogin("0123456789ABCDEF0123456789ABCDEF", key, found));
  EXPECT_EQ(manager.CountLoginSessions("ana"), 0);
  for (TqelSession* session : {desk, claimed, other}) manager.ReleaseSession(session);
}

// Keys are compared as text, not by their numbers, so PC10 comes between Pc1 and pc2.
TEST_F(SessionManagerTest, ItemsAreInKeyOrderWithoutCase) {
  TqelSessionManager manager(MakeOptions());
  for (const char* key : {"pc2", "PC10", "Pc1"}) manager.ReleaseSession(Acquire(manager, key));
  ASSERT_EQ(manager.Count(), 3);
  EXPECT_EQ(manager.Items(0)->Key(), "Pc1");
  EXPECT_EQ(manager.Items(1)->Key(), "PC10");
  EXPECT_EQ(manager.Items(2)->Key(), "pc2");
  // The first index on either side of the valid range 0 to 2.
  for (const int32_t index : {-1, 3}) {
    try {
      manager.Items(index);
      ADD_FAILURE() << "no error for " << index;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
}

TEST_F(SessionManagerTest, TheUsualClockIsTheLocalDateTime) {
  auto options = MakeOptions();
  // Without a clock in the options the manager falls back to its own.
  options.clock = nullptr;
  TqelSessionManager manager(std::move(options));
  // Days since 1899-12-30; the local time is within a day of the universal one.
  const double utc = 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0;
  // 25569 is the day number of 1970-01-01, where the system time starts. Time zones lie at most 14
  // hours from universal time, so one day is a sufficient margin.
  EXPECT_NEAR(manager.Now(), utc, 1.0);
  TqelSession* session = Acquire(manager, "PC1");
  EXPECT_NEAR(session->Created(), utc, 1.0);
  manager.ReleaseSession(session);
}

TEST_F(SessionManagerTest, TheCleanerThreadRemovesIdleSessions) {
  auto options = MakeOptions(true);
  // The cleaner waits in real milliseconds but judges idleness by the clock in the options, so
  // moving that clock by six minutes is enough for one of its next passes.
  options.cleaner_interval_ms = 5;
  TqelSessionManager manager(std::move(options));
  TqelSession* held = Acquire(manager, "HELD");
  manager.ReleaseSession(Acquire(manager, "IDLE"));
  Advance(6 * kMinute);
  // Waits for the other thread by polling, for about ten seconds at the least, and stops as soon
  // as the idle session is gone.
  for (int i = 0; i < 2000 && manager.Count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(manager.Count(), 1);
  // The one left is the held session, past the time-out by the clock but protected by its hold.
  EXPECT_EQ(manager.Items(0), held);
  manager.ReleaseSession(held);
}

TEST_F(SessionManagerTest, TheCleanerStopsWhenTheManagerEnds) {
  // With the usual 60000 ms between passes, the destructor must not wait for the next one.
  auto done = std::async(std::launch::async, [this] {
    // The manager is a local of this function, so the future becomes ready only once the
    // destructor has finished and the cleaner is stopped.
    TqelSessionManager manager(MakeOptions(true));
    manager.ReleaseSession(Acquire(manager, "PC1"));
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Passes on any exception thrown in the other thread, which waiting alone would not show.
  done.get();
}

TEST_F(SessionManagerTest, ConcurrentHoldersOfOneKeyShareItSafely) {
  auto options = MakeOptions(true);
  // With passes a millisecond apart and the clock moving a minute per round, the session can
  // expire in any gap between two holds, so making, sharing and freeing it all overlap.
  options.cleaner_interval_ms = 1;
  TqelSessionManager manager(std::move(options));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string message;
        uint8_t level = 0;
        TqelSession* session = manager.AcquireSession("PC1", nullptr, false, message, level);
        // Touches the session while it is held, the time in which the cleaner must not free it.
        session->SetData("n", nullptr);
        manager.ReleaseSession(session);
        Advance(kMinute);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  manager.Purge(false);
  // Either outcome is right: the session may be past the time-out at this purge or not, but one
  // key never gives two entries.
  EXPECT_LE(manager.Count(), 1);
}

// Callers of a key nobody holds yet, all at once, as a gateway's requests are: each key is
// made and logged once, every caller holds that one session, and the sessions some callers
// made in vain are dropped unlisted.
TEST_F(SessionManagerTest, CallersMakingTheSameNewKeysAtOnceShareOneSessionEach) {
  TqelSessionManager manager(MakeOptions());
  constexpr int kThreads = 8;
  constexpr int kKeys = 50;
  // One list per thread, sized before they start, so each thread adds to its own without a lock.
  std::vector<std::vector<TqelSession*>> held(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All threads wait here until the last has arrived, which makes them ask for the same new
      // keys at nearly the same time.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k) {
        std::string message;
        uint8_t level = 0;
        // The holds are kept until the end of the test, so no session can end and be made again
        // under the same key, which would add a start line.
        held[t].push_back(manager.AcquireSession("pc" + std::to_string(k), nullptr, false,
                                                 message, level));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(manager.Count(), kKeys);
  for (int k = 0; k < kKeys; ++k) {
    // Looked up in another case than the callers used, and the hold this adds is released at the
    // end of the round.
    const std::string key = "PC" + std::to_string(k);
    TqelSession* listed = manager.FindSession(key);
    ASSERT_NE(listed, nullptr) << key;
    // Every thread has to hold the listed session. A pointer to one made in vain would differ from
    // it.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(held[t][k], listed) << key;
    manager.ReleaseSession(listed);
  }
  std::vector<std::string> starts;
  for (const std::string& line : Log())
    if (line.starts_with("1 SESSION_START: ")) starts.push_back(line);
  // 50 starts for 400 acquisitions: a session that lost the race to be listed must not log one.
  EXPECT_EQ(starts.size(), static_cast<size_t>(kKeys));
  for (std::vector<TqelSession*>& sessions : held)
    for (TqelSession* session : sessions) manager.ReleaseSession(session);
}

}  // namespace
}  // namespace qel
