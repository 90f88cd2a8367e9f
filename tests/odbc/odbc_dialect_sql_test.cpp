// The SQL that the MonetDB, Vertica and Oracle dialects send, checked as text through the
// recording stand-in of the driver manager (no server of theirs runs here): session set-up
// at connect, temporary tables, views of a transaction, savepoints, database locks, table
// metadata, parameter values of every date and time kind, transactions and duplicate keys.
#include <gtest/gtest.h>

#include <regex>

#include "db/data_source.h"
#include "db/db_errors.h"
#include "db/odbc/odbc_connection.h"
#include "db/table_metadata.h"
#include "odbc/odbc_recorder_fixture.h"
#include "recordset/date_time.h"
#include "recordset/var_data.h"

namespace qel::test {
namespace {

// One row of the parameter table. Every test below runs once per row, so an expectation that
// differs between the dialects belongs here and not in a test body.
struct DialectCase {
  const char* dialect;
  // A function and not a ready connection: SetUp calls it for each test, so no test inherits the
  // state of another.
  ComPtr<IqelConnection> (*make)();
  std::vector<std::string> connect_log;  // what opening the connection sends
  bool savepoints;
  TFilterOptionBits filter_options;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DialectCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const DialectCase& c, std::ostream* os) { *os << c.dialect; }

template <typename Connection>
ComPtr<IqelConnection> Make() {
  return ComPtr<IqelConnection>(new Connection());
}

// In the log an "execute" entry ends with its bound values in brackets, here none, while an "exec"
// entry carries the SQL alone.
constexpr const char* kGuidQuery = "execute select guid from qelsys_main []";

// Each log is compared whole and in order, so an added or moved statement fails the row. ORACLE
// alters its session inside a transaction and commits it before the guid query. It is also the
// only row whose connect string shows the user and password, though SetUp hands all three the same
// values.
const DialectCase kDialects[] = {
    {"MONETDB", Make<TqelMONETDBConnection>, {"connect DSN=recorded", kGuidQuery}, false, 0},
    {"VERTICA",
     Make<TqelVERTICAConnection>,
     {"connect DSN=recorded", "execute set session autocommit to off []",
      "execute set datestyle to MDY []", kGuidQuery},
     false,
     0},
    {"ORACLE",
     Make<TqelORACLEDBConnection>,
     {"connect DSN=recorded;Uid=scott;Pwd={tiger;Uid=x}", "autocommit off",
      "exec ALTER SESSION SET NLS_DATE_FORMAT = 'DD MM YYYY'", "commit", kGuidQuery},
     true,
     (1ull << 10) | (1ull << 19) | (1ull << 20) | (1ull << 22) | (1ull << 23)},
};

class OdbcDialectSqlTest : public ::testing::TestWithParam<DialectCase> {
 protected:
  void SetUp() override {
    conn_ = GetParam().make();
    TDataSourceInfo info;
    info.Database = "recorded";
    info.User = "scott";
    info.Password = "tiger;Uid=x";  // braced: it cannot add an entry
    // SetUp is reached through the concrete class, and static_cast checks nothing, so each make
    // function has to return a connection derived from TqelODBCConnection.
    static_cast<TqelODBCConnection*>(conn_.Get())
        ->SetUp(GetParam().dialect, "rec", OdbcConnectionParams(GetParam().dialect, info), 0);
    // Opening happens before the test body, so the log already holds the connect entries when a
    // test starts. Tests that look only at their own statements discard them with a first Sent().
    conn_->OpenDatabase();
  }
  void TearDown() override { conn_.Reset(); }

  // What was sent since the last look, and forget it.
  std::vector<std::string> Sent() { return recorder_.TakeLog(); }
  ComPtr<IqelQuery> Query(const std::string& sql) { return QueryWithSql(*conn_.Get(), sql); }

  // Declared before conn_, and therefore destroyed after it: whatever the connection still sends
  // while closing finds the recorder alive.
  OdbcRecorder recorder_;
  ComPtr<IqelConnection> conn_;
};

TEST_P(OdbcDialectSqlTest, OpeningSendsTheSessionSetUp) {
  EXPECT_EQ(Sent(), GetParam().connect_log);
  EXPECT_EQ(ReadText([&](IqelString** r) { conn_->GetDialect(r); }), GetParam().dialect);
  TFilterOptionBits options = 0;
  conn_->GetFilterOptions(false, &options);
  EXPECT_EQ(options, GetParam().filter_options);
}

TEST_P(OdbcDialectSqlTest, TemporaryTableAndViewOfATransaction) {
  Sent();
  conn_->StartTransaction();
  // The connection picks the table name, so the expected log further down is built from the name
  // returned here.
  const std::string name = ReadText(
      [&](IqelString** r) { conn_->AcquireTempTable("ID integer, NAME varchar(20)", "", r); });
  // regex_match has to cover the whole name: TMP_TABLE_12 passes, TMP_TABLE_12x does not.
  EXPECT_TRUE(std::regex_match(name, std::regex("TMP_TABLE_[0-9]+"))) << name;
  conn_->CreateView("V_TOTALS", "ID, TOTAL", "select ID, sum(QTY) from ORDERS group by ID");
  conn_->Commit();
  // Only the view gets a DROP after the commit; no statement is sent to remove the temporary
  // table.
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "autocommit off",
                        "exec create local temp table " + name + "(ID integer, NAME varchar(20))",
                        "exec create view V_TOTALS(ID, TOTAL) as select ID, sum(QTY) from ORDERS group by ID",
                        "commit",
                        // the view goes with its transaction, in a transaction of its own
                        "autocommit off", "exec DROP VIEW V_TOTALS", "commit"}));
}

TEST_P(OdbcDialectSqlTest, SavepointsWhereTheDialectHasThem) {
  Sent();
  conn_->StartTransaction();
  if (!GetParam().savepoints) {
    try {
      conn_->BeginSavePoint("SP_1");
      FAIL() << "a savepoint was made";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Not implemented");
    }
    EXPECT_THROW(conn_->RollBackToSavePoint("SP_1"), Exception);
    // The transaction had begun, but neither refused call added anything to the log.
    EXPECT_EQ(Sent(), std::vector<std::string>{"autocommit off"});
    return;
  }
  conn_->BeginSavePoint("SP_1");
  conn_->RollBackToSavePoint("SP_1");
  // A name that is no name never reaches the database.
  EXPECT_THROW(conn_->BeginSavePoint("SP; drop table ORDERS"), EDatabaseError);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"autocommit off", "exec SAVEPOINT SP_1",
                                              "exec ROLLBACK TO SP_1"}));
}

TEST_P(OdbcDialectSqlTest, DatabaseLocksSendNothing) {
  Sent();
  conn_->StartTransaction();
  conn_->DbLock("ORDERS");
  conn_->DbUnlock();
  // Both lock calls return without an exception, and the one entry comes from StartTransaction.
  EXPECT_EQ(Sent(), std::vector<std::string>{"autocommit off"});
}

TEST_P(OdbcDialectSqlTest, TableMetadataReadsAnEmptyResultWithoutLockHints) {
  // The key is just the start of the statement that is sent, which goes on with a where clause.
  recorder_.Answer("select * from CUSTOMERS",
                   CannedResult::Rows({{"ID", SQL_INTEGER, 10, 0},
                                       {"NAME", SQL_VARCHAR, 60, 0},
                                       {"BORN", SQL_TYPE_DATE, 10, 0}}));
  Sent();
  ComPtr<IqelTableMetadata> metadata;
  conn_->GetTableMetadata("CUSTOMERS", false, metadata.Receive());
  // The condition 1=0 is never true, so the result describes the columns without bringing any
  // rows.
  EXPECT_EQ(Sent(), std::vector<std::string>{"execute select * from CUSTOMERS where 1=0 []"});
  ASSERT_EQ(metadata->GetFieldCount(), 3);
  ComPtr<IqelFieldMetadata> born;
  // Fields count from zero, so 2 is BORN, the last of the three.
  metadata->GetField(2, born.Receive());
  EXPECT_EQ(FieldTypeOfCode(born->GetDataType()), TFieldType::kDate);
  EXPECT_THROW(conn_->GetTableMetadata("CUSTOMERS where 1=1; --", false, metadata.Receive()),
               EDatabaseError);
}

TEST_P(OdbcDialectSqlTest, ParameterValuesOfEveryKindAsBound) {
  Sent();
  conn_->StartTransaction();
  ComPtr<IqelQuery> q = Query(
      "insert into T (D, TM, TS, S, B, M, N, F) values (:D, :TM, :TS, :S, :B, :M, :N, :F)");
  ComPtr<IqelParams> params;
  q->GetParams(params.Receive());
  const double day = EncodeDate(2026, 1, 5);
  // A moment is the day number plus a fraction of a day: 36000000 + 1800000 + 15250 = 37815250
  // milliseconds, expected back as 10:30:15.250.
  const double stamp = day + (10 * 3600000.0 + 30 * 60000.0 + 15250.0) / kMSecsPerDay;
  // The field type is given apart from the value and decides the form that is bound: true as a
  // string becomes 'T', the text 12.3456 as currency becomes an unquoted number, and an empty
  // value becomes NULL. The index follows the order of the markers, from 0 for :D to 7 for :F.
  auto set = [&](int32_t index, TFieldType type, const VarData& value) {
    params->SetValue(index, FieldTypeCode(type), value.In());
  };
  set(0, TFieldType::kDate, VarData::Date(day));
  set(1, TFieldType::kTime, VarData::Date((8 * 3600000.0 + 5 * 60000.0 + 9000.0) / kMSecsPerDay));
  set(2, TFieldType::kDateTime, VarData::Date(stamp));
  set(3, TFieldType::kString, VarData("it's"));
  set(4, TFieldType::kString, VarData(true));
  set(5, TFieldType::kCurrency, VarData("12.3456"));
  set(6, TFieldType::kInteger, VarData());
  set(7, TFieldType::kFloat, VarData(0.5));
  q->ExecSQL();
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "autocommit off",
                        "execute insert into T (D, TM, TS, S, B, M, N, F) values (?, ?, ?, ?, ?, ?, ?, ?) "
                        "[DATE '2026-01-05', TIME '08:05:09', TIMESTAMP '2026-01-05 10:30:15.250', "
                        "'it''s', 'T', 12.3456, NULL, 0.5]"}));
}

TEST_P(OdbcDialectSqlTest, DatesAndTimesComeBackInTheirTypes) {
  recorder_.Answer("select D",
                   CannedResult::Rows({{"D", SQL_TYPE_DATE, 10, 0}, {"TS", SQL_TYPE_TIMESTAMP, 23, 3}},
                                      {{"2026-01-05", "2026-01-05 10:30:15"}, {std::nullopt, std::nullopt}}));
  ComPtr<IqelQuery> q = Query("select D, TS from T");
  q->Open();
  ComPtr<IqelFields> fields;
  q->GetFields(fields.Receive());
  EXPECT_EQ(FieldTypeOfCode(fields->GetDataType(0)), TFieldType::kDate);
  EXPECT_EQ(FieldTypeOfCode(fields->GetDataType(1)), TFieldType::kDateTime);
  VarData value;
  fields->GetValue(0, value.Out());
  EXPECT_DOUBLE_EQ(value.AsDouble(), EncodeDate(2026, 1, 5));
  fields->GetValue(1, value.Out());
  // The time part has no exact binary form, hence a tolerance; 1e-9 of a day is about 86
  // microseconds.
  EXPECT_NEAR(value.AsDouble(), EncodeDate(2026, 1, 5) + (10 * 3600.0 + 30 * 60 + 15) / 86400.0, 1e-9);
  // The fields object taken before the move follows the cursor, so it now reads the second row,
  // which is all nulls.
  q->MoveBy(1);
  EXPECT_TRUE(fields->IsNull(0));
  q->MoveBy(1);
  EXPECT_TRUE(q->Eof());
}

TEST_P(OdbcDialectSqlTest, DuplicateKeyIsAKeyViolationAndRollbackEndsTheTransaction) {
  recorder_.Answer("insert into ORDERS", CannedResult::Failure("23000", 2601, "duplicate key"));
  Sent();
  conn_->StartTransaction();
  ComPtr<IqelQuery> q = Query("insert into ORDERS (ID) values (:ID)");
  ComPtr<IqelParams> params;
  q->GetParams(params.Receive());
  params->SetValue(0, FieldTypeCode(TFieldType::kInteger), VarData(1).In());
  try {
    q->ExecSQL();
    FAIL() << "no failure";
  } catch (const EKeyViolation& e) {
    // The message is the broker's own wording, not the driver's text "duplicate key".
    EXPECT_EQ(e.Message(), "Key violation (duplicate key value)");
  }
  conn_->Rollback();
  // The failed insert leaves the transaction open until Rollback ends it, and no savepoint is set
  // around the statement, not even for ORACLE, which has them.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"autocommit off",
                                              "execute insert into ORDERS (ID) values (?) [1]",
                                              "rollback"}));
}

TEST_P(OdbcDialectSqlTest, DdlOutsideATransactionCommitsAloneInsideJoins) {
  Sent();
  // With no transaction open, the call begins one and commits it by itself. The drop below finds
  // one open and leaves its end to the caller, so a rollback follows it.
  conn_->ExecuteDDL("create table T2 (ID integer)");
  conn_->StartTransaction();
  conn_->ExecuteDDL("drop table T2");
  conn_->Rollback();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"autocommit off", "exec create table T2 (ID integer)",
                                              "commit", "autocommit off", "exec drop table T2",
                                              "rollback"}));
}

// The dialect becomes the end of the test name, as in DatabaseLocksSendNothing/ORACLE, so it must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, OdbcDialectSqlTest, ::testing::ValuesIn(kDialects),
                         [](const auto& info) { return std::string(info.param.dialect); });

}  // namespace
}  // namespace qel::test
