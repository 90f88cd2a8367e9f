// The patcher's run on real embedded Firebird databases: its bookkeeping tables, the
// order in which it calls the table steps for each kind of run, DDL scripts with
// statements that may fail, activity records, the legacy dictionary and the version text.
#include "schema/database_patcher.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/ansi.h"
#include "schema/patcher_fixture.h"

namespace qel::test {
namespace {

// B_ITEMS is written before A_ORDERS on purpose for the order tests: the expected calls start with
// A_ORDERS, so following the text's order would fail them. MV_TOTALS supplies the materialized
// view name that ExistingTables must leave out.
constexpr const char* kTwoTables = R"(
table B_ITEMS
  field ID type=3 flags=required
end
table A_ORDERS
  field ID type=3 flags=required
end
view MV_TOTALS materialized body="select 1 from rdb$database"
end
)";

class PatcherRunTest : public PatcherFbTest {
 protected:
  // Hands the steps over to the patcher and returns a reference to the same object, so a test can
  // still set on_evolve. The move changes only the owner, so the reference holds as long as the
  // patcher keeps these steps. They write to calls_, which belongs to the fixture and outlives the
  // run.
  RecordingSteps& UseRecordingSteps(PatcherRun& run) {
    auto steps = std::make_unique<RecordingSteps>(calls_);
    RecordingSteps& kept = *steps;
    run.Patcher().SetTableSteps(std::move(steps));
    return kept;
  }
  // Reads through a new attachment, so it counts only what the run has committed: "1" when the
  // version was stored, "0" when not.
  std::string VersionRows() {
    return Scalar("select count(*) from qelsys_activity where tablename='_version_hash'");
  }
  std::vector<std::string> calls_;
};

TEST_F(PatcherRunTest, FreshDatabaseGetsTheBookkeepingTablesAndTheRunIsTold) {
  PatcherRun run(kTwoTables, alias_);
  ASSERT_TRUE(run.Execute());
  // The names are in upper case because Firebird stores unquoted identifiers that way in its
  // system tables.
  for (const char* table : {"QELSYS_ACTIVITY", "QELSYS_MAIN", "QELSYS_UPD", "QELSYS_SP_COMPACT"}) {
    EXPECT_EQ(Scalar(std::string("select count(*) from rdb$relations where rdb$relation_name='") +
                     table + "'"),
              "1")
        << table;
  }
  EXPECT_EQ(Scalar("select count(*) from qelsys_main"), "1");
  // regex_match must cover the whole value: braces around 36 upper-case hexadecimal digits or
  // hyphens.
  EXPECT_TRUE(std::regex_match(Scalar("select guid from qelsys_main"),
                               std::regex(R"(\{[0-9A-F-]{36}\})")));
  EXPECT_EQ(VersionRows(), "1");
  // Stops the test before events[0] and events[1] are read from a list that is too short.
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(run.events[0].message, "Conectando...");
  EXPECT_EQ(run.events[0].kind, kPatcherStatus);
  EXPECT_EQ(run.events[1].message, "Processando:" + name_ + " (FIREBIRD)");
  EXPECT_FALSE(run.Patcher().Errors());
}

TEST_F(PatcherRunTest, SecondRunRunsNoStatement) {
  // This run is a temporary, destroyed at the end of the statement, so its patcher is gone before
  // the next one is built.
  PatcherRun(kTwoTables, alias_).Execute();
  PatcherRun again(kTwoTables, alias_);
  ASSERT_TRUE(again.Execute());
  EXPECT_EQ(again.Patcher().StatementsRun(), 0);
  EXPECT_EQ(Scalar("select count(*) from qelsys_main"), "1");
  EXPECT_EQ(VersionRows(), "1");
}

TEST_F(PatcherRunTest, MainTableLeftEmptyByAnEarlierRunGetsItsRow) {
  // The table exists but has no row, so a run that inserts the row only when it creates the table
  // would leave the count at 0.
  Exec("CREATE TABLE qelsys_main(guid varchar(40),clientname varchar(128),domainname "
       "varchar(50),datecreated date,datechanged date,version varchar(30))");
  ASSERT_TRUE(PatcherRun(kTwoTables, alias_).Execute());
  EXPECT_EQ(Scalar("select count(*) from qelsys_main"), "1");
}

struct TRunOrderCase {
  const char* name;
  const char* filter;
  bool restructure;
  std::vector<std::string> calls;
  bool version_stored;
};

// GoogleTest finds this overload by the parameter's type and prints the case's name in its
// messages instead of the bytes of the struct.
void PrintTo(const TRunOrderCase& c, std::ostream* os) { *os << c.name; }

class PatcherRunOrderTest : public PatcherRunTest,
                            public ::testing::WithParamInterface<TRunOrderCase> {};

TEST_P(PatcherRunOrderTest, CallsTheStepsInTheRunOrder) {
  PatcherRun run(kTwoTables, alias_, GetParam().filter);
  UseRecordingSteps(run);
  ASSERT_TRUE(run.Execute(GetParam().restructure));
  EXPECT_EQ(calls_, GetParam().calls);
  // Among these cases only an empty filter stores the version; ALL_TABLES makes nearly the same
  // calls and still leaves no row.
  EXPECT_EQ(VersionRows(), GetParam().version_stored ? "1" : "0");
}

// The tables are evolved twice, with the materialized views between the passes, and dependencies
// come after views and procedures. The blank ending "materialized " is the recorder's separator
// before an empty filter.
const std::vector<std::string> kFullRun = {
    "evolve A_ORDERS", "evolve B_ITEMS",       "materialized ",         "evolve A_ORDERS",
    "evolve B_ITEMS",  "views",                "procedures",            "dependencies A_ORDERS",
    "dependencies B_ITEMS", "drop triggers"};

// Takes a copy, so kFullRun stays as it is for the other cases. The three drops go before the
// first evolve, and the closing "drop triggers" remains, so a restructure run records that call
// twice.
std::vector<std::string> WithCleanUp(std::vector<std::string> calls) {
  calls.insert(calls.begin(), {"drop triggers", "drop procedures", "drop views"});
  return calls;
}

std::vector<std::string> AllTables() {
  std::vector<std::string> calls = kFullRun;
  // Entry 2 is the materialized step, the only recorded call that carries the filter's text.
  calls[2] = "materialized ALL_TABLES";
  return calls;
}

// A table name as filter is matched without regard to case and gives one evolve pass instead of
// two. A name the dictionary lacks gives no calls, yet Execute still returns true. The last
// argument turns each name into part of the test's name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatcherRunOrderTest,
    ::testing::Values(
        TRunOrderCase{"Full", "", false, kFullRun, true},
        TRunOrderCase{"FullWithRestructure", "", true, WithCleanUp(kFullRun), true},
        TRunOrderCase{"AllTables", "ALL_TABLES", false, AllTables(), false},
        TRunOrderCase{"OneTableAnyCase", "b_items", false,
                      {"evolve B_ITEMS", "dependencies B_ITEMS"}, false},
        TRunOrderCase{"TableNotInTheDictionary", "NONE", false, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PatcherRunTest, TolerantStatementsGoToTheSummaryAndAnEmptyStatementIsNot) {
  PatcherRun run(kTwoTables, alias_);
  RecordingSteps& steps = UseRecordingSteps(run);
  steps.on_evolve = [](TDatabasePatcher& patcher, const std::string& table) {
    if (table != "A_ORDERS") return;
    // The script is split at each ^. The leading ? lets the failing DROP go to the summary and the
    // script continue, so T1 is made. The empty statement between the two ^ is an error that ends
    // the run, so T2 is never reached.
    patcher.ExecScript("?DROP TABLE NOPE^CREATE TABLE T1(A INT)^^CREATE TABLE T2(A INT)", table);
  };
  EXPECT_FALSE(run.Execute());
  EXPECT_EQ(Scalar("select count(*) from rdb$relations where rdb$relation_name='T1'"), "1");
  EXPECT_EQ(Scalar("select count(*) from rdb$relations where rdb$relation_name='T2'"), "0");
  // One entry only: the tolerated DROP. The empty statement is reported by the last event instead.
  ASSERT_EQ(run.Patcher().ErrorSummary().size(), 1u);
  // rfind with start 0 can match only at the beginning, so a result of 0 means the text has this
  // prefix.
  EXPECT_EQ(run.Patcher().ErrorSummary()[0].rfind("ERRO ATUALIZANDO A_ORDERS:", 0), 0u);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().kind, kPatcherError);
  EXPECT_EQ(run.events.back().message.rfind(Ansi("ERRO DE EXECUÇÃO:"), 0), 0u);
  EXPECT_TRUE(run.Patcher().Errors());
  EXPECT_EQ(VersionRows(), "0");
}

TEST_F(PatcherRunTest, BlankBeforeTheMarkMakesAnOrdinaryStatement) {
  PatcherRun run(kTwoTables, alias_);
  RecordingSteps& steps = UseRecordingSteps(run);
  steps.on_evolve = [](TDatabasePatcher& patcher, const std::string& table) {
    patcher.ExecScript("CREATE TABLE T_" + table + "(A INT)^  ", table);
    // The blank puts the ? out of first place, so the failure is not tolerated: it ends the run
    // and leaves the summary empty.
    if (table == "B_ITEMS") patcher.ExecScript(" ?DROP TABLE NOPE", table);
  };
  EXPECT_FALSE(run.Execute());
  EXPECT_TRUE(run.Patcher().ErrorSummary().empty());
  // The table made for A_ORDERS is still there although the run failed later, at B_ITEMS.
  EXPECT_EQ(Scalar("select count(*) from rdb$relations where rdb$relation_name='T_A_ORDERS'"), "1");
}

TEST_F(PatcherRunTest, ActivityRecordsAreUpdatedInPlaceAndRemoved) {
  PatcherRun run(kTwoTables, alias_);
  RecordingSteps& steps = UseRecordingSteps(run);
  std::vector<std::string> seen;
  steps.on_evolve = [&](TDatabasePatcher& patcher, const std::string& table) {
    // A_ORDERS is evolved in both passes; the check on seen keeps the sequence to the first.
    if (table != "A_ORDERS" || !seen.empty()) return;
    patcher.SetActivity("Orders", 2, false, "first");
    // Orders, ORDERS and orders must all reach one record, stored in lower case, so this call
    // updates the row of the call above.
    patcher.SetActivity("ORDERS", 2, false, "aplicando defaults");
    std::string data;
    seen.push_back(patcher.GetActivity("orders", 2, data) ? data : "none");
    // Scalar has its own attachment and transaction, so a count of 1 also shows that the record is
    // committed while the run is still going on.
    seen.push_back(Scalar("select count(*) from qelsys_activity where tablename='orders'"));
    patcher.SetActivity("orders", 2, true, "");
    seen.push_back(patcher.GetActivity("orders", 2, data) ? data : "none");
  };
  ASSERT_TRUE(run.Execute());
  EXPECT_EQ(seen, (std::vector<std::string>{"aplicando defaults", "1", "none"}));
}

TEST_F(PatcherRunTest, ExistingTablesLeaveOutSystemNamesAndMaterializedViews) {
  // SYSLOG and SQL_X must be left out for their names and MV_TOTALS because the dictionary
  // declares it a materialized view; ORDERS_T is an ordinary table that must be listed though the
  // dictionary does not know it.
  Exec("create table SYSLOG(a int)");
  Exec("create table SQL_X(a int)");
  Exec("create table ORDERS_T(a int)");
  Exec("create table MV_TOTALS(a int)");
  PatcherRun run(kTwoTables, alias_);
  std::vector<std::string> existing;
  RecordingSteps& steps = UseRecordingSteps(run);
  steps.on_evolve = [&](TDatabasePatcher& patcher, const std::string&) {
    // Each evolve call overwrites the list, so the checks below see the one from the last call.
    existing = patcher.ExistingTables();
  };
  ASSERT_TRUE(run.Execute());
  auto has = [&](const char* name) {
    return std::find(existing.begin(), existing.end(), name) != existing.end();
  };
  EXPECT_TRUE(has("ORDERS_T"));
  EXPECT_TRUE(has("QELSYS_ACTIVITY"));
  EXPECT_FALSE(has("SYSLOG"));
  EXPECT_FALSE(has("SQL_X"));
  EXPECT_FALSE(has("MV_TOTALS"));
}

TEST_F(PatcherRunTest, LegacyDictionaryGivesTheVersionText) {
  Exec("create table qelsys_tables(qelsys_table int, name varchar(60))");
  Exec("create table qelsys_table_fields(qelsys_table int, name varchar(60), datatype int,"
       " datasize int)");
  Exec("insert into qelsys_tables values(1, 'LEGACY')");
  Exec("insert into qelsys_table_fields values(1, 'CODE', 3, 0)");
  PatcherRun run(kTwoTables, alias_);
  ASSERT_TRUE(run.Execute());
  const std::string version = run.Patcher().VersionText();
  // Four integers joined by hyphens, each of which may be negative, so a text such as 12--5-7--9
  // matches too.
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(-?\d+--?\d+--?\d+--?\d+)"))) << version;
  EXPECT_EQ(Scalar("select data from qelsys_activity where tablename='_version_hash'"), version);
  PatcherRun again(kTwoTables, alias_);
  ASSERT_TRUE(again.Execute());
  // The text must be the same on a second run over the same legacy rows, and storing it must not
  // add a second version row.
  EXPECT_EQ(again.Patcher().VersionText(), version);
  EXPECT_EQ(VersionRows(), "1");
}

TEST_F(PatcherRunTest, DataSourceWithoutADriverIsRefusedBeforeTheRun) {
  // Replaces the line that SetUp wrote for this alias, so the run finds the alias but a database
  // type that has no driver.
  WriteTestDataSource(alias_, "\"" + name_ + "\",DBTYPE=NOSUCH,USER=SYSDBA");
  // Built outside the try block: the refusal is expected from Execute, and an exception from the
  // constructor would fail the test.
  PatcherRun run(kTwoTables, alias_);
  try {
    run.Execute();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "No driver found for " + alias_);
  }
}

TEST(PatcherNameHashTest, IsTheCrcRegisterWithoutTheFinalInversion) {
  // The CRC-32 register starts with all bits set, and an empty name feeds it no byte, so it stays
  // at 4294967295 (0xFFFFFFFF); a final inversion would give 0.
  EXPECT_EQ(TDatabasePatcher::NameHash(""), "4294967295");
  EXPECT_EQ(TDatabasePatcher::NameHash("orders"), TDatabasePatcher::NameHash("orders"));
  // The hash depends on case, so the same table name in two spellings gives two values.
  EXPECT_NE(TDatabasePatcher::NameHash("orders"), TDatabasePatcher::NameHash("ORDERS"));
}

}  // namespace
}  // namespace qel::test
