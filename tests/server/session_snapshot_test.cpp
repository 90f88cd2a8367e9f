/*
 * Checks the session snapshot against a live session manager. Tests acquire and release sessions
 * to bring the manager into a known state, then call Refresh and read the rows by index. Rows are
 * copies, so a later change in the manager shows only after another Refresh. A session kept in
 * held stays in use until the test releases it.
 */
#include "server/sessions/session_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/exception.h"
#include "server/session_fixtures.h"

namespace qel {
namespace {

using testing::kMinute;

class SessionSnapShotTest : public testing::SessionManagerFixture {};

TEST_F(SessionSnapShotTest, StartsEmpty) {
  TqelSessionManager manager(MakeOptions());
  manager.ReleaseSession(Acquire(manager, "PC1"));
  // Constructing the snapshot reads nothing: PC1 is already in the manager, yet the count stays 0
  // without a Refresh.
  TqelSessionSnapShot snapshot(manager);
  EXPECT_EQ(snapshot.Count(), 0);
}

TEST_F(SessionSnapShotTest, CopiesTheKeyedSessionsInListOrder) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* held = Acquire(
      manager, "PC2|1",
      {{"client_wsid", "PC2"}, {"client_ipaddress", "10.0.0.2"}, {"client_username", "ana"}});
  Advance(kMinute);
  manager.ReleaseSession(Acquire(manager, "PC1", {{"client_wsid", "PC1"}}));
  manager.ReleaseSession(Acquire(manager, ""));  // no key: left out

  TqelSessionSnapShot snapshot(manager);
  snapshot.Refresh();
  ASSERT_EQ(snapshot.Count(), 2);
  // PC1 was acquired last but comes first, so rows don't follow the order of acquiring; a minute
  // between the two tells their creation times apart.
  const TqelSessionItem first = snapshot.GetItem(0);
  EXPECT_EQ(first.key, "PC1");
  EXPECT_EQ(first.workstation_id, "PC1");
  EXPECT_EQ(first.created, kStart + kMinute);
  EXPECT_TRUE(first.active);
  const TqelSessionItem second = snapshot.GetItem(1);
  EXPECT_EQ(second.key, "PC2|1");
  EXPECT_EQ(second.workstation_id, "PC2");
  EXPECT_EQ(second.client_address, "10.0.0.2");
  EXPECT_EQ(second.user_name, "ana");
  EXPECT_EQ(second.created, kStart);
  EXPECT_TRUE(second.active);
  manager.ReleaseSession(held);
}

TEST_F(SessionSnapShotTest, AnIdleSessionShowsInactiveUntilRemoved) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* held = Acquire(manager, "HELD");
  manager.ReleaseSession(Acquire(manager, "IDLE"));
  // Neither session is touched during these six minutes; only the one without a holder turns
  // inactive.
  Advance(6 * kMinute);
  TqelSessionSnapShot snapshot(manager);
  snapshot.Refresh();
  ASSERT_EQ(snapshot.Count(), 2);
  EXPECT_TRUE(snapshot.GetItem(0).active);   // HELD
  EXPECT_FALSE(snapshot.GetItem(1).active);  // IDLE

  manager.Purge(false);
  EXPECT_EQ(snapshot.Count(), 2);  // a copy
  snapshot.Refresh();
  ASSERT_EQ(snapshot.Count(), 1);
  EXPECT_EQ(snapshot.GetItem(0).key, "HELD");
  manager.ReleaseSession(held);
}

TEST_F(SessionSnapShotTest, AnEndedSessionIsNotListedWhileItsHolderLetsGo) {
  TqelSessionManager manager(MakeOptions());
  TqelSession* held = Acquire(manager, "ENDED");
  manager.ReleaseSession(Acquire(manager, "LIVE"));
  manager.EndSession("ENDED");
  TqelSessionSnapShot snapshot(manager);
  snapshot.Refresh();
  ASSERT_EQ(snapshot.Count(), 1);
  EXPECT_EQ(snapshot.GetItem(0).key, "LIVE");
  // Ending the session took it off the list at once, but its holder still has to give it back.
  manager.ReleaseSession(held);
}

TEST_F(SessionSnapShotTest, ReadingOutsideTheRowsRaises) {
  TqelSessionManager manager(MakeOptions());
  TqelSessionSnapShot snapshot(manager);
  snapshot.Refresh();
  try {
    snapshot.GetItem(0);
    // Without this line a GetItem that raises nothing would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (0)");
  }
}

}  // namespace
}  // namespace qel
