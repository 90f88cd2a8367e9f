// The statement component over real databases: named parameters, every column type,
// blobs, rows affected, errors with their codes and cancellation from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "firebird/fb_fixture.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

// Checks how named parameters are parsed and how statements and transactions behave on a real
// Firebird server. The parser cases compare the rewritten text, the names and the position list.
// IBSQLTest creates the table types and starts the transaction tr_, used by its statements unless
// a test opens another, while Exec puts in rows from outside it. A statement goes through SetSQL,
// Prepare, its parameters and ExecQuery, then its fields and Next; ExecQuery also works without a
// separate Prepare. Server failures arrive as EIBInterBaseError with codes.
struct ParamCase {
  const char* sql;
  const char* text;
  std::vector<std::string> names;
  // One entry for each ? in the text, giving its index in names. A name used three times gives {0,
  // 0, 0}.
  std::vector<int32_t> positions;
};

// Lets googletest show the SQL of a failing case instead of the struct's bytes.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.sql; }

class NamedParamsTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(NamedParamsTest, SplitsTextAndNames) {
  const ParamCase& c = GetParam();
  const TNamedParamsSQL parsed = ParseNamedParams(c.sql);
  EXPECT_EQ(parsed.text, c.text);
  EXPECT_EQ(parsed.names, c.names);
  EXPECT_EQ(parsed.positions, c.positions);
}

// Plain names are folded to upper case, so :x and :X share one entry, while a quoted name keeps
// its case and loses its quotes. Colons inside string literals, quoted identifiers and both kinds
// of comment stay as text, and a doubled quote does not end a literal. A bare ? is named after its
// zero-based index, so the second marker becomes PARAM_1.
INSTANTIATE_TEST_SUITE_P(
    Texts, NamedParamsTest,
    ::testing::Values(
        ParamCase{"select * from t where a=:a and b = :Bee", "select * from t where a=? and b = ?",
                  {"A", "BEE"}, {0, 1}},
        ParamCase{"update t set x=:x where y=:X or z=:x", "update t set x=? where y=? or z=?",
                  {"X"}, {0, 0, 0}},
        ParamCase{"select ':no', \"a:b\" from t where c=:c", "select ':no', \"a:b\" from t where c=?",
                  {"C"}, {0}},
        ParamCase{"select 'it''s :no' from t where c=:c", "select 'it''s :no' from t where c=?",
                  {"C"}, {0}},
        ParamCase{"select 1 -- :no\nfrom t /* :no */ where d=:d_1$",
                  "select 1 -- :no\nfrom t /* :no */ where d=?", {"D_1$"}, {0}},
        ParamCase{"insert into t values(:\"Mixed\", ?)", "insert into t values(?, ?)",
                  {"Mixed", "PARAM_1"}, {0, 1}},
        ParamCase{"select 1 from rdb$database", "select 1 from rdb$database", {}, {}}),
    test::NameBy(&ParamCase::sql));

class IBSQLTest : public FbDatabaseTest {
 protected:
  void SetUp() override {
    FbDatabaseTest::SetUp();
    Exec("create table types(id integer not null primary key, s smallint, i integer, b bigint,"
         " n92 numeric(9,2), n186 numeric(18,6), d double precision, f float, dt date, tm time,"
         " ts timestamp, c char(10), v varchar(10), memo blob sub_type 1, bin blob sub_type 0,"
         " flag boolean)");
    tr_ = std::make_unique<TIBTransaction>(*db_);
    // Read committed lets statements in tr_ see rows that Exec adds after tr_ has started, which
    // several tests rely on. A lock conflict here would wait for up to ten seconds.
    tr_->Params = {"read_committed", "rec_version", "wait", "lock_timeout=10"};
    tr_->StartTransaction();
  }
  void TearDown() override {
    // The transaction was built on *db_, so it has to go before the base class takes the database
    // down.
    tr_.reset();
    FbDatabaseTest::TearDown();
  }
  std::unique_ptr<TIBTransaction> tr_;
};

TEST_F(IBSQLTest, EveryTypeRoundTrips) {
  TIBSQL ins(*db_, tr_.get());
  ins.SetSQL(
      "insert into types values(:id,:s,:i,:b,:n92,:n186,:d,:f,:dt,:tm,:ts,:c,:v,:memo,:bin,:flag)");
  ins.Prepare();
  ASSERT_EQ(ins.ParamCount(), 16u);
  const std::string long_text(100000, 'x');
  // The length is given because the bytes include a zero, which would otherwise end the string at
  // once.
  std::string binary("\x00\x01\xff\x02", 4);
  ins.SetParamInt64(ins.ParamIndex("id"), 1);
  ins.SetParamInt64(ins.ParamIndex("s"), -7);
  ins.SetParamString(ins.ParamIndex("i"), "123456");  // the server converts
  ins.SetParamInt64(ins.ParamIndex("b"), 9000000000LL);
  ins.SetParamCurrency(ins.ParamIndex("n92"), 1234567.89);
  ins.SetParamDouble(ins.ParamIndex("n186"), 123456789012.123456);
  ins.SetParamDouble(ins.ParamIndex("d"), 0.1);
  ins.SetParamDouble(ins.ParamIndex("f"), 1.5);
  // The time part is dropped for a date column: 45000.75 goes in and 45000 is read back below.
  ins.SetParamDate(ins.ParamIndex("dt"), 45000.75);
  ins.SetParamTime(ins.ParamIndex("tm"), 0.5);
  // Before day 0 the whole part counts back and the fraction counts forward from midnight: -1 is
  // the day before 30 December 1899, and .25 adds six hours to it.
  ins.SetParamTimestamp(ins.ParamIndex("ts"), -1.25);  // 29 December 1899 06:00
  ins.SetParamString(ins.ParamIndex("c"), "abc");
  ins.SetParamString(ins.ParamIndex("v"), "xyz");
  ins.SetParamString(ins.ParamIndex("memo"), long_text);
  // WriteBlob stores the bytes first and returns the blob's id, and that id is what gets bound.
  // The memo above goes in directly as a string.
  ins.SetParamBlobId(ins.ParamIndex("bin"), ins.WriteBlob(binary));
  ins.SetParamBoolean(ins.ParamIndex("flag"), true);
  ins.ExecQuery();
  EXPECT_EQ(ins.RowsAffected(), 1);
  // The prepared statement is used again: a new id avoids the primary key, and the loop sets every
  // other parameter to null.
  ins.SetParamInt64(ins.ParamIndex("id"), 2);
  for (const char* name : {"s", "i", "b", "n92", "n186", "d", "f", "dt", "tm", "ts", "c", "v",
                           "memo", "bin", "flag"})
    ins.SetParamNull(ins.ParamIndex(name));
  ins.ExecQuery();

  TIBSQL sel(*db_, tr_.get());
  // The 16 table columns take indexes 0 to 15, so the extra alias lands at 16.
  sel.SetSQL("select t.*, id as alias_id from types t order by id");
  sel.ExecQuery();
  ASSERT_FALSE(sel.Eof());
  auto f = [&](const char* name) { return static_cast<size_t>(sel.FieldIndex(name)); };
  EXPECT_EQ(sel.FieldIndex("ALIAS_ID"), 16);
  EXPECT_EQ(sel.Field(f("S")).sql_type, kSqlShort);
  EXPECT_EQ(sel.FieldAsVariant(f("S")), Variant::Smallint(-7));
  EXPECT_EQ(sel.FieldAsVariant(f("I")), Variant(int32_t{123456}));
  EXPECT_EQ(sel.FieldAsVariant(f("B")), Variant(int64_t{9000000000LL}));
  // numeric(9,2) is held as a 32-bit integer with a scale of -2, so 1234567.89 is stored as
  // 123456789.
  EXPECT_EQ(sel.Field(f("N92")).sql_type, kSqlLong);
  EXPECT_EQ(sel.Field(f("N92")).scale, -2);
  EXPECT_EQ(sel.FieldAsVariant(f("N92")), Variant::Currency(1234567.89));
  EXPECT_EQ(sel.Field(f("N186")).sql_type, kSqlInt64);
  // Neighbouring doubles of this size lie about 0.000015 apart, so a tolerance of 0.000001 accepts
  // no double but the expected one.
  EXPECT_NEAR(sel.FieldAsDouble(f("N186")), 123456789012.123456, 1e-6);
  EXPECT_DOUBLE_EQ(sel.FieldAsDouble(f("D")), 0.1);
  EXPECT_DOUBLE_EQ(sel.FieldAsDouble(f("F")), 1.5);
  EXPECT_EQ(sel.FieldAsVariant(f("DT")), Variant::Date(45000));
  EXPECT_EQ(sel.FieldAsVariant(f("TM")), Variant::Date(0.5));
  EXPECT_DOUBLE_EQ(sel.FieldAsDouble(f("TS")), -1.25);
  EXPECT_EQ(sel.FieldAsString(f("C")), "abc       ");  // CHAR keeps its padding
  EXPECT_EQ(sel.FieldAsString(f("V")), "xyz");
  EXPECT_EQ(sel.Field(f("MEMO")).sub_type, 1);
  EXPECT_EQ(sel.ReadBlob(f("MEMO")), long_text);
  EXPECT_EQ(sel.Field(f("BIN")).sub_type, 0);
  EXPECT_EQ(sel.ReadBlob(f("BIN")), binary);
  EXPECT_EQ(sel.Field(f("FLAG")).sql_type, kDescribedBoolean);
  EXPECT_EQ(sel.FieldAsVariant(f("FLAG")), Variant(true));
  EXPECT_FALSE(sel.Field(f("ID")).nullable);
  EXPECT_TRUE(sel.Field(f("S")).nullable);

  ASSERT_TRUE(sel.Next());
  // Starts at 1 and stops before 16 because id and its alias hold 2 in this row, not null.
  for (size_t k = 1; k < 16; ++k) {
    EXPECT_TRUE(sel.FieldIsNull(k)) << sel.Field(k).name;
    EXPECT_TRUE(sel.FieldAsVariant(k).IsNull());
  }
  EXPECT_FALSE(sel.Next());
  EXPECT_TRUE(sel.Eof());
}

TEST_F(IBSQLTest, RepeatedNameSetsEveryUse) {
  Exec("insert into types(id, i) values(1, 5)");
  Exec("insert into types(id, i) values(5, 1)");
  TIBSQL sel(*db_, tr_.get());
  sel.SetSQL("select count(*) from types where id=:k or i=:K");
  sel.Prepare();
  ASSERT_EQ(sel.ParamCount(), 1u);
  sel.SetParamInt64(0, 5);
  sel.ExecQuery();
  // One row matches by id and the other by i, so a count of 2 needs both markers to have received
  // 5. With the first alone set it could not be reached.
  EXPECT_EQ(sel.FieldAsInt64(0), 2);
}

TEST_F(IBSQLTest, RowsAffectedCountsChangedRows) {
  for (int k = 1; k <= 5; ++k) Exec("insert into types(id) values(" + std::to_string(k) + ")");
  TIBSQL upd(*db_, tr_.get());
  upd.SetSQL("update types set i = 1 where id > :from_id");
  upd.Prepare();
  upd.SetParamInt64(0, 2);
  upd.ExecQuery();
  // Of the ids 1 to 5, those above 2 are 3, 4 and 5.
  EXPECT_EQ(upd.RowsAffected(), 3);
  TIBSQL sel(*db_, tr_.get());
  sel.SetSQL("select id from types");
  sel.ExecQuery();
  // A select changes no rows and reports -1, which keeps it apart from an update that matched
  // none.
  EXPECT_EQ(sel.RowsAffected(), -1);
}

TEST_F(IBSQLTest, EmptyResultIsAtEofAtOnce) {
  TIBSQL sel(*db_, tr_.get());
  sel.SetSQL("select id from types");
  sel.ExecQuery();
  // The result counts as open although it has no row, so Open does not tell whether a field can be
  // read; Eof does.
  EXPECT_TRUE(sel.Open());
  EXPECT_TRUE(sel.Eof());
  EXPECT_FALSE(sel.Next());
}

TEST_F(IBSQLTest, ServerErrorsCarryCodes) {
  Exec("insert into types(id) values(1)");
  TIBSQL ins(*db_, tr_.get());
  ins.SetSQL("insert into types(id) values(1)");
  try {
    ins.ExecQuery();
    FAIL() << "no violation";
  } catch (const EIBInterBaseError& e) {
    // The same failure carries two numbers, the server's own code and the older SQL code -803, and
    // the message names the primary key constraint.
    EXPECT_EQ(e.IBErrorCode(), kIscUniqueKeyViolation);
    EXPECT_EQ(e.SQLCode(), -803);
    EXPECT_NE(e.Message().find("PRIMARY"), std::string::npos) << e.Message();
    EXPECT_EQ(e.ClassName(), "EIBInterBaseError");
  }
  TIBSQL bad(*db_, tr_.get());
  bad.SetSQL("select nothing from nowhere");
  // An unknown table is reported at Prepare, before anything is run.
  EXPECT_THROW(bad.Prepare(), EIBInterBaseError);
}

TEST_F(IBSQLTest, CancelStopsRunningStatementFromAnotherThread) {
  TIBSQL sel(*db_, tr_.get());
  // Joining a system table with itself four times gives the server enough rows to count that the
  // cancel arrives while it is working.
  sel.SetSQL(
      "select count(*) from rdb$types a, rdb$types b, rdb$types c, rdb$types d");
  sel.Prepare();
  std::thread canceller([this] {
    // The pause gives ExecQuery on the main thread time to start. With the 50 rounds of 100 ms
    // that follow, this thread lives for more than five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Repeated in case the statement had not reached the server yet.
    for (int k = 0; k < 50; ++k) {
      db_->CancelOperation();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  // Stays 0 if the statement finishes without an error, and the comparison with kIscCancelled then
  // fails.
  int64_t code = 0;
  try {
    sel.ExecQuery();
  } catch (const EIBInterBaseError& e) {
    code = e.IBErrorCode();
  }
  // Taken before the join, since the canceller's remaining rounds would push the time over the
  // five-second limit.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Must come before the next statement, which a late cancel could otherwise stop.
  canceller.join();
  EXPECT_EQ(code, kIscCancelled);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // The attachment serves the next statement.
  TIBSQL next(*db_, tr_.get());
  next.SetSQL("select 1 from rdb$database");
  next.ExecQuery();
  EXPECT_EQ(next.FieldAsInt64(0), 1);
}

// The id the server gives a transaction, read by a statement run in it.
int64_t ServerTransactionId(TIBDatabase& db, TIBTransaction& transaction) {
  // Asks Firebird's current_transaction, giving a value to hold against TransactionId that does
  // not come from the component.
  TIBSQL sql(db, &transaction);
  sql.SetSQL("select current_transaction from rdb$database");
  sql.ExecQuery();
  return sql.FieldAsInt64(0);
}

TEST_F(IBSQLTest, TransactionsHaveIdsAndParams) {
  EXPECT_GT(tr_->TransactionId(), 0);
  TIBTransaction other(*db_);
  other.Params = {"read_committed", "rec_version", "nowait"};
  // Before its start and again after its end, a transaction answers 0.
  EXPECT_EQ(other.TransactionId(), 0);
  other.StartTransaction();
  EXPECT_NE(other.TransactionId(), tr_->TransactionId());
  other.Rollback();
  EXPECT_EQ(other.TransactionId(), 0);
  // An unknown option word is refused while the parameter block is being built, without a
  // transaction being started.
  EXPECT_THROW(TIBTransaction::BuildTpb({"bogus"}), Exception);
}

// The id is asked of the server only when wanted: whenever that is (before or after the
// transaction's work, once or again, after a restart), it is the server's own.
TEST_F(IBSQLTest, TransactionIdIsTheServersWhenAskedLate) {
  TIBTransaction late(*db_);
  late.Params = {"read_committed", "rec_version", "nowait"};
  late.StartTransaction();
  // Here the server is asked first and the component afterwards; after the restart below the order
  // is reversed.
  const int64_t seen = ServerTransactionId(*db_, late);
  EXPECT_EQ(late.TransactionId(), seen);
  EXPECT_EQ(late.TransactionId(), seen);
  late.Commit();
  EXPECT_EQ(late.TransactionId(), 0);

  late.StartTransaction();
  const int64_t asked = late.TransactionId();
  // Ids grow, so a larger number shows that the restarted transaction does not answer with the id
  // of the one before.
  EXPECT_GT(asked, seen);
  EXPECT_EQ(ServerTransactionId(*db_, late), asked);
  late.Rollback();
  EXPECT_EQ(late.TransactionId(), 0);
  // The fixture's own transaction still answers with its own id after the other one has come and
  // gone.
  EXPECT_EQ(ServerTransactionId(*db_, *tr_), tr_->TransactionId());
}

TEST_F(IBSQLTest, LockConflictWaitsForItsTimeout) {
  Exec("insert into types(id) values(1)");
  // The two sides use separate attachments. Each is declared before its transaction and statement,
  // so on leaving the test the statement goes first, then the transaction, then the attachment.
  auto first_db = Attach();
  TIBTransaction first(*first_db);
  first.Params = tr_->Params;
  first.StartTransaction();
  TIBSQL upd(*first_db, &first);
  upd.SetSQL("update types set i = 1 where id = 1");
  // The update is left uncommitted, so the first transaction keeps the row locked while the second
  // one tries to change it.
  upd.ExecQuery();
  auto other_db = Attach();
  TIBTransaction other(*other_db);
  // Waits for the lock, but for two seconds instead of the ten that the first transaction allows.
  other.Params = {"read_committed", "rec_version", "wait", "lock_timeout=2"};
  other.StartTransaction();
  TIBSQL upd2(*other_db, &other);
  upd2.SetSQL("update types set i = 2 where id = 1");
  const auto start = std::chrono::steady_clock::now();
  try {
    upd2.ExecQuery();
    ADD_FAILURE() << "no conflict";
  } catch (const EIBInterBaseError& e) {
    EXPECT_NE(e.Message().find("concurrent update"), std::string::npos) << e.Message();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  // The server counts the time-out in whole seconds from a clock tick.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  // The upper bound lies below ten seconds, so a wait of the fixture's length would be noticed.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qel::test
