// The object steps on PostgreSQL through ODBC (the private server of
// scripts/pg_test_server.sh): views made or replaced, a view that must make way for a
// changed column, functions through the dialect directives, other applications' views
// and triggers left alone, the patcher's stale triggers dropped with their functions, and
// check rules that refuse a bad row with their message.
#include <gtest/gtest.h>

#include <mutex>

#include "db/odbc/odbc_connection.h"
#include "odbc/pg_server_fixture.h"
#include "schema/object_steps_fixture.h"
#include "schema/patcher_fixture.h"

namespace qel::test {
namespace {

constexpr const char* kObjectsAlias = "pgobjects";

// The tests share one server and database, so SetUp must undo what an earlier test left there, the
// patcher's own tables included.
class ObjectStepsPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PgServer::Start()) << PgServer::Error();
    static std::once_flag once;
    // SetUp runs before every test, but the factories are registered once per process.
    std::call_once(once, [] { RegisterODBCConnectionFactories(); });
    WriteTestDataSource(kObjectsAlias, PgServer::DataSourceEntry());
    // Views go first, as PostgreSQL refuses to drop a table that a view reads. The function drops
    // cascade to triggers that still use them. Dropping the qelsys tables makes the patcher forget
    // which objects it made. The single row (1, 7) is what the view tests read back.
    PgServer::Psql(
        "drop view if exists v_pg_contas, v_pg_velha, v_pg_outra cascade;"
        "drop function if exists p_pg_dobro(integer);"
        "drop table if exists qelsys_mutex;"
        "drop function if exists pg_outra_fn() cascade; drop function if exists pg_velha_fn() cascade;"
        "drop table if exists pg_contas; drop table if exists qelsys_activity;"
        "drop table if exists qelsys_main; drop table if exists qelsys_upd;"
        "drop table if exists qelsys_sp_compact;"
        "create table pg_contas (id integer not null, valor integer);"
        "insert into pg_contas values (1, 7);");
  }
  // Executed and errors are kept apart, and the tests check both: a run can reach its end and
  // still have reported errors.
  struct TOutcome {
    bool executed;
    bool errors;
    std::vector<TPatcherEvent> events;
  };
  // Each call builds a new PatcherRun, so what one run knows of another comes from the database.
  // Without steps of its own a test gets the plain object steps.
  TOutcome Run(const std::string& dictionary, bool restructure = false,
               std::unique_ptr<IPatcherTableSteps> steps = nullptr) {
    PatcherRun run(dictionary, kObjectsAlias);
    run.Patcher().SetTableSteps(steps ? std::move(steps) : std::make_unique<TPatcherObjectSteps>());
    const bool executed = run.Execute(restructure);
    return {executed, run.Patcher().Errors(), run.events};
  }
};

// The view's columns match the table made in SetUp. The function body stands inside #IFDEF
// POSTGRES, so it reaches the server only if the directive is resolved for this dialect.
constexpr const char* kAccounts =
    "table PG_CONTAS\n field ID type=3\n field VALOR type=3\n depends P_PG_DOBRO\nend\n"
    "view V_PG_CONTAS body=<<\ncreate view V_PG_CONTAS (ID, VALOR) as\n"
    "select ID, VALOR from PG_CONTAS\n>>\nend\n"
    "procedure P_PG_DOBRO body=<<\n#IFDEF POSTGRES\n"
    "create or replace function p_pg_dobro(a integer) returns integer as $$ select a * 2 $$ "
    "language sql\n#END\n>>\nend\n";

TEST_F(ObjectStepsPostgresTest, ViewsAreMadeOrReplacedAndFunctionsComeThroughTheDirectives) {
  TOutcome outcome = Run(kAccounts);
  ASSERT_TRUE(outcome.executed && !outcome.errors) << outcome.events.back().message;
  EXPECT_EQ(PgScalar("select valor from v_pg_contas where id = 1"), "7");
  EXPECT_EQ(PgScalar("select p_pg_dobro(21)"), "42");
  // The view and the function exist by now, so this run has to replace them without an error.
  outcome = Run(kAccounts);
  ASSERT_TRUE(outcome.executed && !outcome.errors) << outcome.events.back().message;
  // Code 102 marks a view in the activity table, and its name is stored in lower case.
  EXPECT_EQ(PgScalar("select tablename from qelsys_activity where code = 102"), "v_pg_contas");
}

TEST_F(ObjectStepsPostgresTest, AViewMakesWayForAChangedColumnAndComesBack) {
  ASSERT_TRUE(Run(kAccounts).executed);
  auto steps = std::make_unique<StepsWithEvolve>();
  std::string during;
  steps->on_evolve = [&](TDatabasePatcher&, const std::string& table) {
    // The step is called per table; once the count is stored, later calls must not alter the
    // column again.
    if (table != "PG_CONTAS" || !during.empty()) return;
    during = PgScalar("select count(*) from information_schema.views where table_name = 'v_pg_contas'");
    // Refused while a view reads the column.
    PgServer::Psql("alter table pg_contas alter column valor type numeric(10,2)");
  };
  // The second argument asks for a restructure. The view must be gone when the table's turn comes
  // and be back when the run ends.
  const TOutcome outcome = Run(kAccounts, true, std::move(steps));
  ASSERT_TRUE(outcome.executed && !outcome.errors) << outcome.events.back().message;
  EXPECT_EQ(during, "0");
  // The result of the ALTER is not checked where it runs. The two decimals prove it worked: the
  // integer 7 reads as 7.00 after the change to numeric(10,2).
  EXPECT_EQ(PgScalar("select valor from v_pg_contas where id = 1"), "7.00");
}

// V_PG_OUTRA is made by hand, V_PG_VELHA by a first run. The second dictionary names neither, and
// the restructure drops just the one the patcher made.
TEST_F(ObjectStepsPostgresTest, OnlyThePatchersOwnViewsAreDropped) {
  PgServer::Psql("create view v_pg_outra as select id from pg_contas");
  ASSERT_TRUE(Run(std::string(kAccounts) +
                  "view V_PG_VELHA body=<<\ncreate view V_PG_VELHA (ID) as select ID from PG_CONTAS\n>>\nend\n")
                  .executed);
  EXPECT_EQ(PgScalar("select count(*) from v_pg_velha"), "1");
  const TOutcome outcome = Run(kAccounts, true);
  ASSERT_TRUE(outcome.executed && !outcome.errors) << outcome.events.back().message;
  // Two of the three names remain: v_pg_outra and v_pg_contas.
  EXPECT_EQ(PgScalar("select count(*) from information_schema.views where table_name in "
                     "('v_pg_velha', 'v_pg_outra', 'v_pg_contas')"),
            "2");
  EXPECT_EQ(PgScalar("select count(*) from v_pg_outra"), "1");
}

TEST_F(ObjectStepsPostgresTest, OnlyThePatchersOwnStaleTriggersAreDropped) {
  // One hand-made function serves two triggers, one on a dictionary table and one on qelsys_mutex.
  // If the clean-up took the function, both would be lost.
  PgServer::Psql(
      "create function pg_outra_fn() returns trigger language plpgsql as $$ begin return new; end $$;"
      "create trigger pg_outra before insert on pg_contas for each row execute function pg_outra_fn();"
      "create table qelsys_mutex (name varchar(100));"
      "create trigger qelsys_mutex_bi before insert on qelsys_mutex for each row "
      "execute function pg_outra_fn();");
  // The text is left without its "end" so that a trigger can be added for the first run and left
  // out for the second.
  const std::string table = "table PG_CONTAS\n field ID type=3\n field VALOR type=3\n";
  const TOutcome made = Run(table +
                            " trigger PG_VELHA position=2147483647 ba=1 dis=0 body=<<\n"
                            "begin return old; end\n>>\nend\n");
  ASSERT_TRUE(made.executed && !made.errors) << made.events.back().message;
  // Triggers that PostgreSQL makes for its own constraints are internal and are left out of the
  // list.
  const std::string triggers =
      "select string_agg(tgname, ',' order by tgname) from pg_trigger where not tgisinternal";
  EXPECT_EQ(PgScalar(triggers), "pg_outra,pg_velha,qelsys_mutex_bi");
  // No restructure is asked for: an ordinary run is enough to drop a stale trigger.
  const TOutcome cleaned = Run(table + "end\n");
  ASSERT_TRUE(cleaned.executed && !cleaned.errors) << cleaned.events.back().message;
  EXPECT_EQ(PgScalar(triggers), "pg_outra,qelsys_mutex_bi");
  // A trigger here comes with a function named after it plus "_fn", which must go too, while the
  // function of the others stays.
  EXPECT_EQ(PgScalar("select string_agg(proname, ',' order by proname) from pg_proc where "
                     "proname in ('pg_velha_fn', 'pg_outra_fn')"),
            "pg_outra_fn");
  EXPECT_EQ(PgScalar("select count(*) from qelsys_activity where code = 101"), "0");
  // Psql answers "" when nothing failed. Both inserts fire the surviving triggers, which shows
  // that their function still works.
  EXPECT_EQ(PgServer::Psql("insert into pg_contas values (2, 3); insert into qelsys_mutex values ('a')"),
            "");
}

// One check runs before an insert, the other after an update. The "%" in the first message matters
// because RAISE in PL/pgSQL takes it for a placeholder unless it is escaped.
constexpr const char* kPgStock =
    "table PG_ESTOQUE\n field ID type=3 flags=required\n field SALDO type=3\nend\n"
    "table PG_ITENS\n field ID type=3 flags=required\n field PRODUTO type=3\n field QTD type=3\n"
    " check PG_ITENS_CHK position=0 ba=0 dis=1 body=<<\n"
    "select #CHECK(SALDO, SALDO < :NEW.QTD, 'sem saldo: 100%') from PG_ESTOQUE where ID = :NEW.PRODUTO;\n"
    ">>\n"
    " check PG_ITENS_UPD position=0 ba=1 dis=2 body=<<\n"
    "select #CHECK(SALDO, SALDO < :NEW.QTD, 'sem saldo depois') from PG_ESTOQUE where ID = :NEW.PRODUTO;\n"
    ">>\n"
    "end\n";

TEST_F(ObjectStepsPostgresTest, CheckRulesRefuseABadRowWithTheirMessage) {
  PgServer::Psql("drop table if exists pg_itens; drop table if exists pg_estoque;"
                 "create table pg_estoque (id integer not null, saldo integer);"
                 "create table pg_itens (id integer not null, produto integer, qtd integer);"
                 "insert into pg_estoque values (1, 5);");
  // The second pass is a restructure over checks that already exist, so they are made again in
  // place.
  for (int run = 0; run < 2; ++run) {
    const TOutcome outcome = Run(kPgStock, run == 1);
    ASSERT_TRUE(outcome.executed && !outcome.errors) << outcome.events.back().message;
  }
  // The stock is 5 and the rule refuses SALDO < QTD: 5 < 5 is false, so the row goes in.
  EXPECT_EQ(PgServer::Psql("insert into pg_itens values (1, 1, 5)"), "");
  EXPECT_EQ(PgServer::Psql("insert into pg_itens values (3, 2, 50)"), "") << "no stock row to check";
  const std::string refused = PgServer::Psql("insert into pg_itens values (2, 1, 6)");
  EXPECT_NE(refused.find("sem saldo: 100%"), std::string::npos) << refused;
  // The first row asks for 7 with 5 in stock; the after-update check raises, and the statement is
  // undone.
  const std::string after = PgServer::Psql("update pg_itens set qtd = 7 where id = 1");
  EXPECT_NE(after.find("sem saldo depois"), std::string::npos) << after;
  // The two accepted rows hold 5 and 50, giving 2 rows and a sum of 55. Had the update to 7
  // stayed, the sum would be 57.
  EXPECT_EQ(PgScalar("select count(*) || ':' || sum(qtd) from pg_itens"), "2:55");
  EXPECT_EQ(PgScalar("select count(*) from pg_trigger where tgname in "
                     "('pg_itens_chk', 'pg_itens_upd') and not tgisinternal"),
            "2");
  // SetUp knows nothing of these objects, so the test removes them itself. The functions outlive
  // the tables and their triggers, and need their own drop.
  PgServer::Psql("drop table pg_itens; drop table pg_estoque;"
                 "drop function pg_itens_chk_fn(); drop function pg_itens_upd_fn();");
}

}  // namespace
}  // namespace qel::test
