// The patcher's bookkeeping on PostgreSQL through ODBC (the private server of
// scripts/pg_test_server.sh): the system tables as the patcher makes them, the
// identity row, activity records through the prepared update, and a second run that
// has nothing to do.
#include <gtest/gtest.h>

#include <mutex>

#include "db/odbc/odbc_connection.h"
#include "odbc/pg_server_fixture.h"
#include "schema/patcher_fixture.h"

namespace qel::test {
namespace {

// One fixed alias serves both tests, since SetUp drops the bookkeeping tables instead of making a
// new database for each.
constexpr const char* kPgAlias = "pgevolve";
constexpr const char* kPgDictionary = "table PG_ITEMS\n field ID type=3 flags=required\nend\n";

class PatcherPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PgServer::Start()) << PgServer::Error();
    static std::once_flag once;
    std::call_once(once, [] { RegisterODBCConnectionFactories(); });
    WriteTestDataSource(kPgAlias, PgServer::DataSourceEntry());
    // Without this, rows left by an earlier test or program run would spoil the counts, and the
    // first run would not have to make the tables.
    PgServer::Psql("drop table if exists qelsys_activity; drop table if exists qelsys_main;"
                   "drop table if exists qelsys_upd; drop table if exists qelsys_sp_compact;");
  }
};

TEST_F(PatcherPostgresTest, RunMakesTheBookkeepingAndASecondRunFindsNothingToDo) {
  PatcherRun run(kPgDictionary, kPgAlias);
  // On failure the last event's message is shown; the check for an empty list keeps back() from
  // being called on nothing.
  ASSERT_TRUE(run.Execute()) << (run.events.empty() ? "" : run.events.back().message);
  EXPECT_EQ(PgScalar("select count(*) from qelsys_main where datecreated = current_date"), "1");
  // 38 characters are the 36 of a GUID with its hyphens plus the two braces around it.
  EXPECT_EQ(PgScalar("select length(guid) from qelsys_main"), "38");
  EXPECT_EQ(PgScalar("select count(*) from qelsys_sp_compact"), "0");
  EXPECT_EQ(PgScalar("select count(*) from qelsys_activity where tablename='_version_hash'"), "1");
  // at() throws when fewer than two events came, so a short list fails the test instead of reading
  // past its end.
  EXPECT_EQ(run.events.at(1).message.find("(POSTGRES)") != std::string::npos, true);
  PatcherRun again(kPgDictionary, kPgAlias);
  ASSERT_TRUE(again.Execute());
  EXPECT_EQ(again.Patcher().StatementsRun(), 0);
  EXPECT_EQ(PgScalar("select count(*) from qelsys_main"), "1");
}

TEST_F(PatcherPostgresTest, ActivityRecordsUpdateInPlace) {
  std::vector<std::string> calls;
  std::vector<std::string> seen;
  PatcherRun run(kPgDictionary, kPgAlias);
  auto steps = std::make_unique<RecordingSteps>(calls);
  steps->on_evolve = [&](TDatabasePatcher& patcher, const std::string& table) {
    // A full run evolves the tables in two passes; without this guard the second pass would add
    // two more entries to seen.
    if (!seen.empty()) return;
    patcher.SetActivity(table, 10, false, "criando brancos");
    // Same table and code as the call before, so this text must replace the first one, and the
    // read below returns it.
    patcher.SetActivity(table, 10, false, "criando brancos de novo");
    std::string data;
    seen.push_back(patcher.GetActivity(table, 10, data) ? data : "none");
    // With true the record is removed, so GetActivity returns false and "none" is noted.
    patcher.SetActivity(table, 10, true, "");
    seen.push_back(patcher.GetActivity(table, 10, data) ? data : "none");
  };
  run.Patcher().SetTableSteps(std::move(steps));
  ASSERT_TRUE(run.Execute());
  EXPECT_EQ(seen, (std::vector<std::string>{"criando brancos de novo", "none"}));
  EXPECT_EQ(PgScalar("select count(*) from qelsys_activity where tablename='pg_items'"), "0");
}

}  // namespace
}  // namespace qel::test
