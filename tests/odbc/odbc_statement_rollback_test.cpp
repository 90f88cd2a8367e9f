// A failed statement inside a transaction undoes itself only: on PostgreSQL the connection
// sets its own savepoints, and only where a failure could lose work (a run of plain selects
// costs no round trip more). Checked for real (what a transaction keeps after failures,
// among savepoints of the caller and database locks) and as the statements sent, through
// the recording stand-in; and the reading of a statement's kind from its text. A prepared
// statement's columns are described once, again when its parameters' types change.
#include <gtest/gtest.h>

#include "db/data_source.h"
#include "db/db_errors.h"
#include "db/odbc/odbc_api.h"
#include "db/odbc/odbc_connection.h"
#include "odbc/odbc_connection_fixture.h"
#include "odbc/odbc_recorder_fixture.h"
#include "odbc/pg_server_fixture.h"
#include "recordset/var_data.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

// ---- the kind of a statement ----

struct StatementKindCase {
  const char* sql;
  TOdbcStatementKind kind;
};

// gtest finds this overload by argument lookup and shows the statement in its output; without it a
// failing case would be dumped as raw bytes.
void PrintTo(const StatementKindCase& c, std::ostream* os) { *os << c.sql; }

class OdbcStatementKindTest : public ::testing::TestWithParam<StatementKindCase> {};

TEST_P(OdbcStatementKindTest, ReadFromTheText) {
  EXPECT_EQ(OdbcStatementKind(GetParam().sql), GetParam().kind) << GetParam().sql;
}

// The three kinds differ in what the connection must do around a statement: after a plain select
// its own savepoint still serves, while anything of kind kOther counts as a possible change and
// calls for a new one.
constexpr auto kRbPlain = TOdbcStatementKind::kPlainSelect;
constexpr auto kRbChange = TOdbcStatementKind::kOther;
constexpr auto kRbControl = TOdbcStatementKind::kTransactionControl;

// Doubt falls to kOther. A call such as count(*) is classed like nextval('s'), because a call may
// write, and so are dollar quotes, E'' strings, texts left open and a leading "with". Words inside
// quotes do not count: 'a(b);for' and "for" leave a select plain, though the bare for of "for
// update" does not. "selection" shows that the keyword must be a whole word. "select 1/0" stays
// plain, since failing is not changing.
INSTANTIATE_TEST_SUITE_P(
    Texts, OdbcStatementKindTest,
    ::testing::Values(
        StatementKindCase{"select id, name from items where id = ?", kRbPlain},
        StatementKindCase{"  /* key */ -- read\n SELECT * FROM items WHERE name = 'a(b);for'", kRbPlain},
        StatementKindCase{"select a.id from items a join other o on o.id = a.id order by 1", kRbPlain},
        StatementKindCase{"select n::text, \"for\" from t", kRbPlain},
        StatementKindCase{"select 1/0 as z", kRbPlain},
        StatementKindCase{"select count(*) from items", kRbChange},
        StatementKindCase{"select nextval('s')", kRbChange},
        StatementKindCase{"select * from items for update", kRbChange},
        StatementKindCase{"select id from items where id = ? FOR SHARE", kRbChange},
        StatementKindCase{"select * into copy from items", kRbChange},
        StatementKindCase{"select 1; delete from items", kRbChange},
        StatementKindCase{"select $$a$$", kRbChange},
        StatementKindCase{"select E'\\'' from t", kRbChange},
        StatementKindCase{"select 'open", kRbChange},
        StatementKindCase{"/* open", kRbChange},
        StatementKindCase{"with d as (delete from t returning *) select * from d", kRbChange},
        StatementKindCase{"selection", kRbChange},
        StatementKindCase{"insert into items (id) values (?)", kRbChange},
        StatementKindCase{"update items set qty = 1", kRbChange},
        StatementKindCase{"create table x (id integer)", kRbChange},
        StatementKindCase{"SAVEPOINT SP_1", kRbControl},
        StatementKindCase{"rollback to savepoint SP_1", kRbControl},
        StatementKindCase{"release savepoint SP_1", kRbControl},
        StatementKindCase{"commit", kRbControl},
        StatementKindCase{"begin", kRbControl}), test::NameBy(&StatementKindCase::sql));

// ---- what a transaction keeps, on a real server ----

// One step of a transaction: an insert, a select or a failing statement, a savepoint of
// the caller or a database lock.
struct RollbackStep {
  enum Kind { kInsert, kSelect, kBadSelect, kBadUpdate, kSavepoint, kRollbackTo, kLock } kind;
  int id = 0;               // kInsert, kSelect
  bool fails = false;       // kInsert of a key already there
  // Points at a literal in the scenario tables, so a step owns nothing and copies cheaply.
  const char* name = "";    // kSavepoint, kRollbackTo
};

struct RollbackScenario {
  const char* name;
  std::vector<RollbackStep> steps;
  // Ascending and joined by commas without spaces, as in "1,4,5".
  std::string committed;  // the ids the table holds after the commit
};

void PrintTo(const RollbackScenario& c, std::ostream* os) { *os << c.name; }

// OdbcTest already brings the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time. Plain TEST_F tests share this fixture and
// must not call GetParam, as they have no parameter.
class OdbcStatementRollbackTest : public OdbcTest,
                                  public ::testing::WithParamInterface<RollbackScenario> {
 protected:
  // Hides the base class's static function, so it has to call it before using Exec. gtest counts
  // the TEST_F tests and the instantiated scenarios as two suites and runs this for each, so the
  // create must accept a table that is already there.
  static void SetUpTestSuite() {
    OdbcTest::SetUpTestSuite();
    Exec("create table if not exists rb_items (id integer primary key)");
  }
  void SetUp() override {
    OdbcTest::SetUp();
    // The tests commit their rows and use the same small ids again, so a row left by an earlier
    // test would turn a plain insert into a duplicate.
    Exec("delete from rb_items");
  }

  // Runs one step in the transaction the caller has opened and checks its outcome on the spot. The
  // query is local, so it is released before the next step begins.
  void Run(const RollbackStep& step) {
    ComPtr<IqelQuery> q;
    switch (step.kind) {
      case RollbackStep::kInsert:
        q = Prepared("insert into rb_items (id) values (:ID)", step.id);
        if (step.fails) {
          // Asks for the key violation class, not just any database error, so this also checks how
          // the server's failure is translated.
          EXPECT_THROW(q->ExecSQL(), EKeyViolation) << step.id;
        } else {
          q->ExecSQL();
        }
        return;
      case RollbackStep::kSelect:
        q = Prepared("select id from rb_items where id = :ID", step.id);
        q->Open();
        // Finding the row shows that an insert made earlier in the transaction is still there,
        // even when a failure came in between.
        EXPECT_FALSE(q->Eof()) << step.id;
        return;
      case RollbackStep::kBadSelect:
        conn_->PrepareQuery("select 1/0 as z", q.Receive());
        // Only Open is expected to throw; an exception from PrepareQuery would fail the test. The
        // text is a plain select, so this is a failure in a statement that is not itself a change.
        EXPECT_THROW(q->Open(), EDatabaseError);
        return;
      case RollbackStep::kBadUpdate:
        // The division is worked out for each row, so the update fails only if the table holds at
        // least one; a scenario must insert before this step.
        conn_->PrepareQuery("update rb_items set id = id / 0", q.Receive());
        EXPECT_THROW(q->ExecSQL(), EDatabaseError);
        return;
      case RollbackStep::kSavepoint: conn_->BeginSavePoint(step.name); return;
      case RollbackStep::kRollbackTo: conn_->RollBackToSavePoint(step.name); return;
      case RollbackStep::kLock: conn_->DbLock("RB_LOCK"); return;
    }
  }

  ComPtr<IqelQuery> Prepared(const char* sql, int id) {
    return PreparedWithId(*conn_.Get(), sql, id);
  }
  // The namespace has to be written out, because this member hides the free function of the same
  // name.
  static std::string CommittedIds() { return test::CommittedIds("rb_items"); }
};

// PostgreSQL refuses every statement after a failure until something is rolled back. The steps
// that follow a failure therefore succeed only if the connection has recovered, and the ids left
// after the commit show that it undid no more than the failed statement.
TEST_P(OdbcStatementRollbackTest, FailedStatementsUndoThemselvesOnly) {
  conn_->StartTransaction();
  for (const RollbackStep& step : GetParam().steps) Run(step);
  conn_->Commit();
  EXPECT_EQ(CommittedIds(), GetParam().committed);
}

// These builders fill RollbackStep by position (kind, id, fails, name), so reordering its fields
// means changing them too.
RollbackStep RbInsert(int id) { return {RollbackStep::kInsert, id}; }
// Needs an id inserted earlier and not undone since, or the insert succeeds and the expected
// exception is missing.
RollbackStep RbDuplicate(int id) { return {RollbackStep::kInsert, id, true}; }
RollbackStep RbSelect(int id) { return {RollbackStep::kSelect, id}; }
RollbackStep RbBadSelect() { return {RollbackStep::kBadSelect}; }
RollbackStep RbBadUpdate() { return {RollbackStep::kBadUpdate}; }
RollbackStep RbSavepoint(const char* name) { return {RollbackStep::kSavepoint, 0, false, name}; }
RollbackStep RbRollbackTo(const char* name) { return {RollbackStep::kRollbackTo, 0, false, name}; }

// In FailuresAmongSavepointsOfTheCaller, going back to SP_1 drops 2 and 3 but keeps 1, and 4 and 5
// come later, giving "1,4,5". In NestedSavepointsOfTheCaller, SP_B drops 2, then SP_A drops 1 and
// 3, so only 4 is left. FailureBeforeAnyWrite covers a failure with nothing yet to lose.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, OdbcStatementRollbackTest,
    ::testing::Values(
        RollbackScenario{"DuplicateKeyAfterAnInsert", {RbInsert(1), RbDuplicate(1), RbInsert(2)}, "1,2"},
        RollbackScenario{"FailedSelectAfterWritesAndReads",
                         {RbInsert(1), RbSelect(1), RbBadSelect(), RbInsert(2), RbSelect(2)}, "1,2"},
        RollbackScenario{"FailureBeforeAnyWrite", {RbBadSelect(), RbInsert(3), RbBadSelect(), RbInsert(4)}, "3,4"},
        RollbackScenario{"FailedUpdateAfterReads",
                         {RbInsert(1), RbSelect(1), RbSelect(1), RbBadUpdate(), RbInsert(2)}, "1,2"},
        RollbackScenario{"FailuresAmongSavepointsOfTheCaller",
                         {RbInsert(1), RbSavepoint("SP_1"), RbInsert(2), RbDuplicate(2), RbInsert(3),
                          RbRollbackTo("SP_1"), RbBadSelect(), RbInsert(4), RbDuplicate(4), RbInsert(5)},
                         "1,4,5"},
        RollbackScenario{"NestedSavepointsOfTheCaller",
                         {RbSavepoint("SP_A"), RbInsert(1), RbSavepoint("SP_B"), RbInsert(2), RbBadSelect(),
                          RbRollbackTo("SP_B"), RbInsert(3), RbDuplicate(1), RbRollbackTo("SP_A"), RbInsert(4)},
                         "4"}),
    [](const ::testing::TestParamInfo<RollbackScenario>& info) { return info.param.name; });

// The lock has to count as work to keep. No row is written before the failed select, so treating
// the transaction as unchanged and restarting it would let the lock go.
TEST_F(OdbcStatementRollbackTest, DatabaseLockOutlivesAFailedStatement) {
  conn_->StartTransaction();
  conn_->DbLock("RB_LOCK");
  Run(RbBadSelect());
  Run(RbInsert(7));
  // Another session cannot take the lock while the transaction holds it.
  EXPECT_EQ(PgServer::Psql("select pg_try_advisory_xact_lock(hashtext('RB_LOCK'))"), "f\n");
  conn_->Commit();
  // The lock ends with the transaction, not with the session. The probe takes it for its own short
  // transaction only, so it leaves nothing held.
  EXPECT_EQ(PgServer::Psql("select pg_try_advisory_xact_lock(hashtext('RB_LOCK'))"), "t\n");
  EXPECT_EQ(CommittedIds(), "7");
}

// Inserts and selects alternate, so the connection's savepoint is renewed again and again before
// the one failure.
TEST_F(OdbcStatementRollbackTest, ManyWritesLeaveTheTransactionUsable) {
  conn_->StartTransaction();
  for (int id = 1; id <= 100; ++id) {
    Run(RbInsert(id));
    Run(RbSelect(id));
  }
  Run(RbDuplicate(50));
  Run(RbInsert(101));
  conn_->Commit();
  // The 100 rows of the loop and id 101; the duplicate of 50 adds none and takes none away.
  EXPECT_EQ(PgServer::Psql("select count(*) from rb_items"), "101\n");
}

// ---- the statements sent ----

class PgStatementSavepointSqlTest : public RecordedPostgresTest {
 protected:
  // Rules match on the start of the text, so inserts into T and the other selects miss both and
  // succeed. Opening comes last and clears the log, which lets the tests compare it from
  // "autocommit off".
  void SetUp() override {
    recorder_.Answer("insert into DUP", CannedResult::Failure("23505", 7, "duplicate key value"));
    recorder_.Answer("select BAD", CannedResult::Failure("22012", 7, "division by zero"));
    OpenRecordedPostgres();
  }
};

// The savepoint is set late, just before the next statement, and only if something changed since
// the last one. The select of C leaves it usable for insert 2; insert 2 makes it stale, so it is
// released and set again in one round trip before insert 3. Nothing follows insert 5, so the
// commit comes straight after it.
TEST_F(PgStatementSavepointSqlTest, SavepointOnlyAfterAChangeReleasedWhileInnermost) {
  conn_->StartTransaction();
  Exec("select A from T");
  Exec("select B from T");
  Exec("insert into T values (1)");
  Exec("select C from T");
  Exec("insert into T values (2)");
  Exec("insert into T values (3)");
  conn_->BeginSavePoint("SP_1");
  // SP_1 now lies inside the connection's older savepoint. Releasing that one would destroy SP_1
  // with it, so a second savepoint of the same name is set; PostgreSQL keeps both and uses the
  // newest.
  Exec("insert into T values (4)");
  Exec("insert into T values (5)");
  conn_->Commit();
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{
                                 "autocommit off",
                                 "execute select A from T []",
                                 "execute select B from T []",
                                 "execute insert into T values (1) []",
                                 "exec SAVEPOINT qel_statement_svp",
                                 "execute select C from T []",
                                 "execute insert into T values (2) []",
                                 "exec RELEASE SAVEPOINT qel_statement_svp;SAVEPOINT qel_statement_svp",
                                 "execute insert into T values (3) []",
                                 "exec RELEASE SAVEPOINT qel_statement_svp;SAVEPOINT qel_statement_svp",
                                 "exec SAVEPOINT SP_1",
                                 // the caller's savepoint is inside: a new one, none released
                                 "exec SAVEPOINT qel_statement_svp",
                                 "execute insert into T values (4) []",
                                 "exec RELEASE SAVEPOINT qel_statement_svp;SAVEPOINT qel_statement_svp",
                                 "execute insert into T values (5) []",
                                 "commit",
                             }));
}

// The first failure finds only reads behind it, so a full rollback loses nothing and spares a
// savepoint. After insert 1 there is work to keep, so failures go back to the savepoint. It
// survives being rolled back to, which is why the second failure and insert 2 use it without
// setting another.
TEST_F(PgStatementSavepointSqlTest, FailureGoesBackToTheSavepointOrRestartsAnUnchangedTransaction) {
  conn_->StartTransaction();
  Exec("select A from T");
  Exec("select BAD from T", true);
  Exec("insert into T values (1)");
  Exec("insert into DUP values (1)", true);
  Exec("select BAD from T", true);
  Exec("insert into T values (2)");
  conn_->Commit();
  // Outside a transaction a failure needs nothing.
  Exec("insert into DUP values (1)", true);
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{
                                 "autocommit off",
                                 "execute select A from T []",
                                 "execute select BAD from T []",
                                 "rollback",
                                 "execute insert into T values (1) []",
                                 "exec SAVEPOINT qel_statement_svp",
                                 "execute insert into DUP values (1) []",
                                 "exec ROLLBACK TO SAVEPOINT qel_statement_svp",
                                 "execute select BAD from T []",
                                 "exec ROLLBACK TO SAVEPOINT qel_statement_svp",
                                 "execute insert into T values (2) []",
                                 "commit",
                                 "execute insert into DUP values (1) []",
                             }));
}

// ---- descriptions ----

TEST_F(PgStatementSavepointSqlTest, ColumnsDescribedOnceAgainAfterTheParameterTypesChange) {
  // The recorder sees the text after :V has become a question mark, so the answers must be given
  // for this form.
  const char* kSent = "select ? as V";
  recorder_.Answer(kSent, CannedResult::Rows({{"A", SQL_INTEGER, 10, 0}}));
  ComPtr<IqelQuery> q = QueryWithSql(*conn_.Get(), "select :V as V");
  ComPtr<IqelParams> params;
  q->GetParams(params.Receive());
  // Runs the query with one value and returns the name of its first column, which tells which
  // description is in use: "A" for the first, "B" for a later one.
  auto open_with = [&](const VarData& value, TFieldType type) {
    params->SetValue(0, FieldTypeCode(type), value.In());
    q->Open();
    ComPtr<IqelFields> fields;
    q->GetFields(fields.Receive());
    const std::string name = ReadText([&](IqelString** r) { fields->GetName(0, r); });
    q->Close();
    return name;
  };
  EXPECT_EQ(open_with(VarData(int32_t{1}), TFieldType::kInteger), "A");
  // The same types: the description stands (a driver answering otherwise is not asked).
  recorder_.Answer(kSent, CannedResult::Rows({{"B", SQL_VARCHAR, 10, 0}}));
  EXPECT_EQ(open_with(VarData(int32_t{2}), TFieldType::kInteger), "A");
  // Another type, first in a run that fails: the next run describes again.
  recorder_.Answer(kSent, CannedResult::Failure("22012", 7, "division by zero"));
  params->SetValue(0, FieldTypeCode(TFieldType::kString), VarData("t").In());
  // The failed run must not leave the new type marked as described. If it did, the next run, again
  // with a string, would find no change and still answer "A".
  EXPECT_THROW(q->Open(), EDatabaseError);
  recorder_.Answer(kSent, CannedResult::Rows({{"B", SQL_VARCHAR, 10, 0}}));
  EXPECT_EQ(open_with(VarData("u"), TFieldType::kString), "B");
}

}  // namespace
}  // namespace qel::test
