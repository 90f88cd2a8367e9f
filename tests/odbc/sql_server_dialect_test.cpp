// The SQL Server dialect checked as text through the recording stand-in of the driver
// manager (no SQL Server runs here): connection strings and the driver fallback, session
// set-up and the compatibility level, catalogue metadata, temporary tables, savepoints,
// database locks held by a second connection, the prepared-statement cache and
// duplicate keys.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "db/data_source.h"
#include "db/db_errors.h"
#include "db/odbc/sql_server_connection.h"
#include "db/table_metadata.h"
#include "foundation/log_files.h"
#include "foundation/scratch_folder.h"
#include "odbc/odbc_recorder_fixture.h"
#include "recordset/date_time.h"
#include "recordset/var_data.h"
#include "script/connection_fields.h"
#include "script/translator_options.h"

namespace qel::test {
namespace {

// A data-source record as the factory reads it (no USER: a trusted connection).
TDataSourceInfo MssqlTestSource(const std::string& entry) {
  TDataSourceInfo info;
  // Set before parsing, so an entry without USER keeps it. The WithoutUserTrusted case shows the
  // result: Trusted_Connection=Yes in place of Uid and Pwd.
  info.User = "_";
  ParseDataSourceEntry(entry, info);
  // Splits at the first colon: "srv01@1433:sales" gives Server "srv01@1433" and DatabaseName
  // "sales". The port stays attached to the server with its "@" here; only the connection string
  // turns that into "srv01,1433". Without a colon both fields stay as the parser left them.
  const size_t colon = info.Database.find(':');
  if (colon != std::string::npos) {
    info.Server = info.Database.substr(0, colon);
    info.DatabaseName = info.Database.substr(colon + 1);
  }
  return info;
}

// The password holds ";" and "=", which would add an entry to the connection string if it were not
// braced. Its start, "Xy9", is the text the later tests look for in errors and log files.
constexpr const char* kMssqlSalesEntry = "srv01@1433:sales,DBTYPE=MSSQL,USER=sa,PASS=Xy9;Pwd=z";
constexpr const char* kMssqlSalesConnect =
    "connect Driver=ODBC Driver 17 for SQL Server;Server=srv01,1433;Database=sales;"
    "Mars_Connection=yes;Uid=sa;Pwd={Xy9;Pwd=z}";

// What a new connection sends right after connecting. Each setting runs in a transaction of its
// own, hence three rounds of "autocommit off", the statement and "commit". LOCK_TIMEOUT is in
// milliseconds, so a statement waits at most 60 seconds for a lock.
std::vector<std::string> MssqlSessionSetUp() {
  return {"autocommit off", "exec SET DATEFORMAT mdy",   "commit",
          "autocommit off", "exec SET NOCOUNT ON",       "commit",
          "autocommit off", "exec SET LOCK_TIMEOUT 60000", "commit"};
}

// Base of the tests that talk to the recorder instead of a server. SetUp cans the two answers read
// while a connection opens, Open makes the connection, and Sent hands over the log lines written
// since the previous look. Tests therefore call Sent once after opening, just to drop the set-up
// lines before they compare.
class SqlServerDialectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers go by the start of the statement. A test that answers the same text again replaces
    // this one, but has to do so before Open, because version and level are read while opening.
    recorder_.Answer("select @@version", CannedResult::Rows({{"v", SQL_VARCHAR, 200, 0}},
                                                            {{"Microsoft SQL Server 2019 (RTM-CU18)"}}));
    recorder_.Answer("SELECT compatibility_level",
                     CannedResult::Rows({{"compatibility_level", SQL_INTEGER, 10, 0}}, {{"150"}}));
  }
  void TearDown() override { conn_.Reset(); }

  TqelSQLSERVERConnection& Open(const std::string& entry = kMssqlSalesEntry, int32_t intent = 0) {
    // The new connection is made before the assignment lets go of the one conn_ held, so a test
    // may call Open again. A reference returned earlier is dead after that.
    conn_ = CreateMSSQLConnection("sales", intent, MssqlTestSource(entry));
    return Mssql();
  }
  // The cast holds because conn_ is filled by CreateMSSQLConnection alone.
  TqelSQLSERVERConnection& Mssql() { return *static_cast<TqelSQLSERVERConnection*>(conn_.Get()); }

  // What was sent since the last look, and forget it.
  std::vector<std::string> Sent() { return recorder_.TakeLog(); }
  ComPtr<IqelQuery> Query(const std::string& sql) { return QueryWithSql(*conn_.Get(), sql); }

  // Declared before conn_, so it is destroyed after it: closing a connection still goes through
  // the recorder.
  OdbcRecorder recorder_;
  ComPtr<IqelConnection> conn_;
};

// ---- connection strings ----

struct MssqlConnectCase {
  const char* name;
  const char* entry;
  // The access intent passed to the factory; 1 adds ApplicationIntent=ReadOnly, 0 adds nothing.
  int32_t intent;
  const char* connect;  // the line the driver manager is handed
};

// Makes gtest print a case by its name in failure messages; without it the struct would be shown
// as raw bytes.
void PrintTo(const MssqlConnectCase& c, std::ostream* os) { *os << c.name; }

// Each case changes one or more parts of the string. CLUSTER=true puts MultiSubnetFailover first,
// mars=false drops Mars_Connection, and driver= replaces the default driver name. A value is put
// in braces when it holds a separator: "sales;Trusted_Connection=Yes" stays one database name,
// while a plain "pw" goes as it is.
const MssqlConnectCase kMssqlConnectCases[] = {
    {"PasswordWithSeparatorsIsBraced", kMssqlSalesEntry, 0, kMssqlSalesConnect},
    {"WithoutUserTrusted", "srv01:sales,DBTYPE=MSSQL", 0,
     "connect Driver=ODBC Driver 17 for SQL Server;Server=srv01;Database=sales;Mars_Connection=yes;"
     "Trusted_Connection=Yes"},
    {"ClusterReadOnlyWithoutMars", "srv02@1500:stock,DBTYPE=MSSQL,USER=app,PASS=pw,CLUSTER=true,mars=false", 1,
     "connect MultiSubnetFailover=Yes;ApplicationIntent=ReadOnly;Driver=ODBC Driver 17 for SQL Server;"
     "Server=srv02,1500;Database=stock;Uid=app;Pwd=pw"},
    {"DriverOfTheDataSource", "db.local:sales,DBTYPE=MSSQL,USER=app,PASS=pw,driver=FreeTDS", 0,
     "connect Driver=FreeTDS;Server=db.local;Database=sales;Mars_Connection=yes;Uid=app;Pwd=pw"},
    {"DatabaseNameCannotAddAnEntry", "srv01:sales;Trusted_Connection=Yes,DBTYPE=MSSQL,USER=app,PASS=pw", 0,
     "connect Driver=ODBC Driver 17 for SQL Server;Server=srv01;Database={sales;Trusted_Connection=Yes};"
     "Mars_Connection=yes;Uid=app;Pwd=pw"},
};

class SqlServerConnectTest : public SqlServerDialectTest,
                             public ::testing::WithParamInterface<MssqlConnectCase> {};

TEST_P(SqlServerConnectTest, ConnectionStringOfTheDataSource) {
  Open(GetParam().entry, GetParam().intent);
  const std::vector<std::string> log = Sent();
  ASSERT_FALSE(log.empty());
  // The connect line comes before any session statement, so it is the first one logged.
  EXPECT_EQ(log.front(), GetParam().connect);
  EXPECT_EQ(conn_->GetAccessIntent(), GetParam().intent);
}

// gtest allows only letters, digits and underscores in the generated test names, so the name
// fields of the cases hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Entries, SqlServerConnectTest, ::testing::ValuesIn(kMssqlConnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SqlServerDialectTest, OpeningSetsTheSessionUpAndBindsTheDatabaseName) {
  // A name that would end a quoted literal stays a value.
  TDataSourceInfo info = MssqlTestSource("srv01:sales,DBTYPE=MSSQL,USER=sa,PASS=pw");
  // Set on the record directly, after parsing. The connection string takes the quote unchanged and
  // without braces, since a quote separates nothing there.
  info.DatabaseName = "sa'les";
  conn_ = CreateMSSQLConnection("sales", 0, info);
  std::vector<std::string> expected{
      "connect Driver=ODBC Driver 17 for SQL Server;Server=srv01;Database=sa'les;Mars_Connection=yes;"
      "Uid=sa;Pwd=pw"};
  for (const std::string& line : MssqlSessionSetUp()) expected.push_back(line);
  // "execute" lines end with the bound values in brackets, "[]" when there are none; "exec" lines
  // are statements sent without parameters. The two blanks after @@version belong to the compared
  // text. The recorder writes a text value quoted with inner quotes doubled, so 'sa''les' is the
  // bound value sa'les.
  expected.push_back("execute select @@version  []");
  expected.push_back("execute SELECT compatibility_level FROM sys.databases WHERE name = ? ['sa''les']");
  expected.push_back("execute select guid from qelsys_main []");
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(ReadText([&](IqelString** r) { conn_->GetDialect(r); }), "MSSQL");
  EXPECT_EQ(conn_->GetCapabilities(), kCapabilityBatchParams);
}

struct MssqlLevelCase {
  const char* name;
  const char* version;
  std::optional<std::string> level;  // the catalogue's answer; nullopt: no row
  // The level in tens: 15 for a catalogue answer of 150.
  int32_t expected;
  bool azure;
};

void PrintTo(const MssqlLevelCase& c, std::ostream* os) { *os << c.name; }

// The first three cases divide the catalogue's number by ten. Azure ignores it: the answer 100
// would give 10, yet 14 is expected. When the catalogue has no row for the database, the level
// counts as 120, so 12, which puts it on the older side of the limit at 14.
const MssqlLevelCase kMssqlLevelCases[] = {
    {"Level150", "Microsoft SQL Server 2019", std::string("150"), 15, false},
    {"Level130", "Microsoft SQL Server 2016", std::string("130"), 13, false},
    {"Level140", "Microsoft SQL Server 2017", std::string("140"), 14, false},
    {"AzureIsAlways14", "Microsoft SQL Azure (RTM) - 12.0.2000.8", std::string("100"), 14, true},
    {"UnknownDatabaseCounts120", "Microsoft SQL Server 2019", std::nullopt, 12, false},
};

class SqlServerLevelTest : public SqlServerDialectTest, public ::testing::WithParamInterface<MssqlLevelCase> {};

// The translator options follow the level: string_agg (32) from 14 on, 26 and 33 below.
TEST_P(SqlServerLevelTest, CompatibilityLevelChoosesTheTranslatorOptions) {
  // Replaces the answers of SetUp for this case, before Open reads them. The level's result keeps
  // its column but gets a row only when the case has a value, which is how an unknown database
  // looks to the code.
  recorder_.Answer("select @@version", CannedResult::Rows({{"v", SQL_VARCHAR, 200, 0}}, {{GetParam().version}}));
  CannedResult level = CannedResult::Rows({{"compatibility_level", SQL_INTEGER, 10, 0}});
  if (GetParam().level) level.rows.push_back({GetParam().level});
  recorder_.Answer("SELECT compatibility_level", level);
  EXPECT_EQ(Open().CompatibilityLevel(), GetParam().expected);
  TFilterOptionBits bits = 0;
  conn_->GetFilterOptions(false, &bits);
  // Option n is bit n of the mask. The shift is done in TFilterOptionBits, because options above
  // 31 would not fit a plain int.
  auto has = [&](int n) { return (bits & (TFilterOptionBits{1} << n)) != 0; };
  // These hold at each tested level; only 26, 32 and 33 change with it.
  for (int n : {5, 7, 8, 16, 20, 24, 27, 28, 29, 30, 35, 36}) EXPECT_TRUE(has(n)) << n;
  const bool modern = GetParam().expected >= 14;
  EXPECT_EQ(has(32), modern);
  EXPECT_EQ(has(26), !modern);
  EXPECT_EQ(has(33), !modern);
  // First and skip are written as "offset .. rows fetch next .. rows only" (24), never as
  // limit/offset (25).
  EXPECT_TRUE(has(24));
  EXPECT_FALSE(has(25));
  // The same set the translator's own table gives for the level.
  EXPECT_EQ(ToTranslatorOptions(bits), MssqlTranslatorOptions(GetParam().expected * 10, GetParam().azure));
}

INSTANTIATE_TEST_SUITE_P(Levels, SqlServerLevelTest, ::testing::ValuesIn(kMssqlLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SqlServerDialectTest, UnknownDriverFallsBackToTheOlderOnes) {
  // A missing driver shows up in two shapes, and both must lead to the next one: state IM002, or
  // the general state 01000 with a "Can't open lib" text. Driver 17 fails the first way and 13 the
  // second; 11 has no canned failure and connects.
  recorder_.Answer("connect Driver=ODBC Driver 17", CannedResult::Failure("IM002", 0, "Driver not found"));
  recorder_.Answer("connect Driver=ODBC Driver 13",
                   CannedResult::Failure("01000", 0,
                                         "[unixODBC][Driver Manager]Can't open lib 'ODBC Driver 13 for SQL "
                                         "Server' : file not found"));
  Open();
  std::vector<std::string> connects;
  // Cut at the first semicolon, which leaves only the driver of each attempt in the list.
  for (const std::string& line : Sent())
    if (line.rfind("connect ", 0) == 0) connects.push_back(line.substr(0, line.find(';')));
  EXPECT_EQ(connects, (std::vector<std::string>{"connect Driver=ODBC Driver 17 for SQL Server",
                                                "connect Driver=ODBC Driver 13 for SQL Server",
                                                "connect Driver=ODBC Driver 11 for SQL Server"}));
}

// A refused connection reports the driver's text and the failover flag; neither its error
// nor any log line carries the password.
TEST_F(SqlServerDialectTest, RefusedConnectionNamesNoPassword) {
  ScratchFolder logs;
  ASSERT_TRUE(logs.Valid());
  SetLogFolder(logs.Path().string() + "/");
  // Folder and level are process-wide. The old level is kept here and both are put back before the
  // last check, so a failure there leaves nothing changed for later tests.
  const int32_t level = GlobalLogLevel();
  SetGlobalLogLevel(10);
  struct Case {
    const char* refuse;  // the connection string's start
    const char* entry;
    const char* message;
  } cases[] = {
      {"connect Driver=ODBC Driver 17", kMssqlSalesEntry,
       "Login failed for user 'sa'.. MultiSubnetFailover=0"},
      {"connect MultiSubnetFailover=Yes", "srv01:sales,DBTYPE=MSSQL,USER=sa,PASS=Xy9;Pwd=z,CLUSTER=true",
       "Login failed for user 'sa'.. MultiSubnetFailover=1"},
      // Only the first attempt's failure carries the flag.
      {"connect Driver=ODBC Driver 1", kMssqlSalesEntry, "Driver not found"},
  };
  // The first two cases are refused logins, which do not start the driver fallback, so the first
  // attempt's error comes out with the flag added. In the third, "ODBC Driver 1" is the start of
  // 17, 13 and 11 alike: all three are missing and the last one's plain text is reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    if (std::string(c.message) == "Driver not found") {
      recorder_.Answer(c.refuse, CannedResult::Failure("IM002", 0, "Driver not found"));
    } else {
      recorder_.Answer(c.refuse, CannedResult::Failure("28000", 18456, "Login failed for user 'sa'."));
    }
    try {
      CreateMSSQLConnection("sales", 0, MssqlTestSource(c.entry));
      ADD_FAILURE() << "connected";
    } catch (const ESQLerror& e) {
      // The two periods in the expected text are right: the driver's message ends with one and the
      // added part begins with ". ".
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Message().find("Xy9"), std::string::npos);
    }
    // An empty result takes the refusal back. Without it the next case, or the connection opened
    // after the loop, would still be refused.
    recorder_.Answer(c.refuse, CannedResult{});  // connects again
  }
  // A connection that opens and works logs nothing of its password either.
  Open();
  conn_->StartTransaction();
  // Taking a lock opens a second connection with the same password, so both connection strings
  // have had their chance to reach the log.
  conn_->DbLock("ORDERS");
  conn_->Commit();
  conn_.Reset();
  // Log lines are written by a background writer. They must be flushed and the files closed before
  // the folder is read, or the search could pass on files that are not complete.
  FlushAsyncLogWriter(10000);
  CloseAllLogs();
  SetGlobalLogLevel(level);
  SetLogFolder("");
  EXPECT_EQ(ReadAllFilesUnder(logs.Path()).find("Xy9"), std::string::npos);
}

// ---- catalogue ----

TEST_F(SqlServerDialectTest, TableNamesFromTheCatalogue) {
  Open();
  recorder_.Answer("select name from sys.objects",
                   CannedResult::Rows({{"name", SQL_VARCHAR, 128, 0}}, {{"ORDERS"}, {"CUSTOMERS"}}));
  Sent();
  ComPtr<IqelString> names;
  // The second argument adds views to the list, as the two statements compared below show. Both
  // calls fill the same pointer, so the names checked are those of the second.
  conn_->GetTableNames(false, false, names.Receive());
  conn_->GetTableNames(false, true, names.Receive());
  EXPECT_EQ(ReadTableNames(names.Get()), (TqelTableNames{"ORDERS", "CUSTOMERS"}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "execute select name from sys.objects as t where type='U' []",
                        "execute select name from sys.objects as t where type='U' or type='V' []"}));
}

// One column for each rule the metadata tests check. Size -1 is how the catalogue reports
// varchar(max), nullopt is a database NULL, and the definition column holds a default in the
// server's parentheses or, for TOTAL, the expression of a computed column. The rows come back
// whatever the rest of the statement asks for.
CannedResult MssqlColumnRows() {
  return CannedResult::Rows(
      {{"name", SQL_VARCHAR, 128, 0},
       {"type", SQL_VARCHAR, 128, 0},
       {"size", SQL_INTEGER, 10, 0},
       {"precision", SQL_INTEGER, 10, 0},
       {"is_nullable", SQL_INTEGER, 10, 0},
       {"definition", SQL_VARCHAR, 200, 0},
       {"is_computed", SQL_INTEGER, 10, 0},
       {"type_desc", SQL_VARCHAR, 60, 0}},
      {{"ID", "int", "4", "10", "0", std::nullopt, "0", "USER_TABLE"},
       {"NOTE", "varchar", "-1", "0", "1", std::nullopt, "0", "USER_TABLE"},
       {"CODE", "varchar", "50", "0", "1", "('A(1)')", "0", "USER_TABLE"},
       {"TITLE", "nvarchar", "100", "0", "1", std::nullopt, "0", "USER_TABLE"},
       {"BIG", "bigint", "8", "19", "1", "((0))", "0", "USER_TABLE"},
       {"MADE", "datetime", "8", "23", "0", "(getdate())", "0", "USER_TABLE"},
       {"TOTAL", "numeric", "9", "15", "1", "([ID]*(2))", "1", "USER_TABLE"}});
}

// Nothing is read until somebody asks; the table's name goes as a value every time.
TEST_F(SqlServerDialectTest, TableMetadataFromTheCatalogueViews) {
  Open();
  recorder_.Answer(" select c.name", MssqlColumnRows());
  recorder_.Answer("select lock_escalation_desc",
                   CannedResult::Rows({{"lock_escalation_desc", SQL_VARCHAR, 60, 0}}, {{"TABLE"}}));
  // Each entry of the fields column carries the key position before the name. "2:NOTE; 1:CODE" is
  // deliberately out of order, so that the test sees the reader sort by position.
  recorder_.Answer("select sys.indexes.name",
                   CannedResult::Rows({{"name", SQL_VARCHAR, 128, 0},
                                       {"fields", SQL_VARCHAR, 400, 0},
                                       {"is_unique", SQL_INTEGER, 10, 0},
                                       {"is_descending_key", SQL_INTEGER, 10, 0},
                                       {"type_desc", SQL_VARCHAR, 60, 0},
                                       {"filter_definition", SQL_VARCHAR, 200, 0}},
                                      {{"PK_ORDERS", "1:ID", "1", "0", "CLUSTERED", std::nullopt},
                                       {"IX_CODE_NOTE", "2:NOTE; 1:CODE", "0", "1", "NONCLUSTERED", "([CODE] IS NOT NULL)"}}));
  Sent();
  ComPtr<IqelTableMetadata> metadata;
  // True asks for the full metadata: lock escalation, defaults and computed columns as well as the
  // plain column list.
  conn_->GetTableMetadata("ORDERS", true, metadata.Receive());
  EXPECT_TRUE(Sent().empty());

  // The first question about fields loads them, with two statements. Indexes are not among them;
  // they wait for the first question about indexes further down.
  ASSERT_EQ(metadata->GetFieldCount(), 7);
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "execute select lock_escalation_desc from sys.tables where name=? ['ORDERS']");
  // Default and computed expression share one result column, which is why TOTAL reports its
  // expression as its default value.
  EXPECT_TRUE(sent[1].find("coalesce(d.definition, cc.definition)") != std::string::npos) << sent[1];
  EXPECT_TRUE(sent[1].find("cc.object_id = c.object_id and cc.column_id = c.column_id") != std::string::npos);
  EXPECT_TRUE(sent[1].ends_with("and t.name = ? ['ORDERS']")) << sent[1];
  EXPECT_EQ(ReadText([&](IqelString** r) { metadata->GetLockEscalation(r); }), "TABLE");
  EXPECT_FALSE(metadata->IsView());

  // Expected values after the rules are applied to the rows above. Required is the opposite of
  // is_nullable. Size is the catalogue's storage size, so TOTAL has 9 and not its precision of 15.
  // The parentheses around a default are gone: "((0))" becomes "0" and "('A(1)')" becomes
  // "'A(1)'".
  struct Expected {
    const char* name;
    TFieldType type;
    int32_t size;
    bool required;
    bool computed;
    const char* default_value;
  } expected[] = {{"ID", TFieldType::kInteger, 4, true, false, ""},
                  {"NOTE", TFieldType::kMemo, -1, false, false, ""},
                  {"CODE", TFieldType::kString, 50, false, false, "'A(1)'"},
                  {"TITLE", TFieldType::kFmtMemo, 100, false, false, ""},
                  {"BIG", TFieldType::kUnknown, 8, false, false, "0"},
                  {"MADE", TFieldType::kDateTime, 8, true, false, "getdate()"},
                  {"TOTAL", TFieldType::kFloat, 9, false, true, "[ID]*(2)"}};
  for (int32_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(expected[i].name);
    ComPtr<IqelFieldMetadata> field;
    metadata->GetField(i, field.Receive());
    EXPECT_EQ(ReadText([&](IqelString** r) { field->GetName(r); }), expected[i].name);
    EXPECT_EQ(FieldTypeOfCode(field->GetDataType()), expected[i].type);
    EXPECT_EQ(field->GetSize(), expected[i].size);
    EXPECT_EQ(field->GetRequired(), expected[i].required);
    EXPECT_EQ(field->GetComputed(), expected[i].computed);
    EXPECT_EQ(ReadText([&](IqelString** r) { field->GetDefaultValue(r); }), expected[i].default_value);
  }

  ASSERT_EQ(metadata->GetIndexCount(), 2);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // STRING_AGG is used because the level canned in SetUp is 150; a database at 130 gets another
  // aggregate, tested below.
  EXPECT_TRUE(sent[0].starts_with("execute select sys.indexes.name, STRING_AGG(")) << sent[0];
  EXPECT_TRUE(sent[0].ends_with("where sys.objects.name=?  group by sys.indexes.name, sys.indexes.is_unique, "
                                "sys.indexes.type, sys.indexes.type_desc  ['ORDERS']"))
      << sent[0];
  ComPtr<IqelIndexMetadata> index;
  metadata->GetIndex(1, index.Receive());
  // The key order decides, whatever order the aggregate gave.
  EXPECT_EQ(ReadText([&](IqelString** r) { index->GetFieldsText(r); }), "CODE;NOTE");
  EXPECT_FALSE(index->GetUnique());
  EXPECT_TRUE(index->GetDescending());
  EXPECT_FALSE(index->GetClustered());
  EXPECT_EQ(ReadText([&](IqelString** r) { index->GetFilter(r); }), "([CODE] IS NOT NULL)");
  metadata->GetIndex(0, index.Receive());
  EXPECT_TRUE(index->GetUnique());
  EXPECT_TRUE(index->GetClustered());
}

TEST_F(SqlServerDialectTest, PlainMetadataReadAndItsFailure) {
  Open();
  recorder_.Answer(" select c.name", MssqlColumnRows());
  Sent();
  // A name that is no name is a value of the query, never part of it.
  ComPtr<IqelTableMetadata> metadata;
  // False asks for the plain form: a single statement in which definition and is_computed are
  // constants, so no join to the defaults is needed.
  conn_->GetTableMetadata("X'; drop table Y --", false, metadata.Receive());
  EXPECT_EQ(metadata->GetFieldCount(), 7);
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].find("null as definition, 0 as is_computed") != std::string::npos);
  EXPECT_EQ(sent[0].find("default_constraints"), std::string::npos);
  EXPECT_TRUE(sent[0].ends_with("and t.name = ? ['X''; drop table Y --']")) << sent[0];

  // From here on the column query fails. GetTableMetadata itself still succeeds, since nothing is
  // read yet; the error comes from GetFieldCount, with the table's name put before the driver's
  // text.
  recorder_.Answer(" select c.name", CannedResult::Failure("42S02", 208, "Invalid object name"));
  conn_->GetTableMetadata("GONE", false, metadata.Receive());
  try {
    metadata->GetFieldCount();
    FAIL() << "no failure";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Erro lendo metadados de GONE:Invalid object name");
  }
  // The functions' table of one column.
  conn_->GetTableMetadata("STRING_SPLIT", false, metadata.Receive());
  // The column query is still canned to fail, so this answer cannot have come from the catalogue:
  // the one text column of 8000 is supplied by the connection's own code.
  ASSERT_EQ(metadata->GetFieldCount(), 1);
  ComPtr<IqelFieldMetadata> field;
  metadata->GetField(0, field.Receive());
  EXPECT_EQ(FieldTypeOfCode(field->GetDataType()), TFieldType::kString);
  EXPECT_EQ(field->GetSize(), 8000);
  // Metadata whose connection went refuses to load rather than reach a freed one.
  conn_->GetTableMetadata("ORDERS", false, metadata.Receive());
  // The metadata object outlives the connection here. It was not loaded before, so the count has
  // to go to the connection, and it throws instead.
  conn_.Reset();
  EXPECT_THROW(metadata->GetFieldCount(), EDatabaseError);
}

TEST_F(SqlServerDialectTest, IndexesOfAnOldServerUseTheDatabasesAggregate) {
  // Has to come before Open, which reads the level and keeps it.
  recorder_.Answer("SELECT compatibility_level",
                   CannedResult::Rows({{"compatibility_level", SQL_INTEGER, 10, 0}}, {{"130"}}));
  Open();
  Sent();
  ComPtr<IqelTableMetadata> metadata;
  conn_->GetTableMetadata("ORDERS", true, metadata.Receive());
  // The index query has no canned rows, so the count is 0; the test is about the statement that
  // was sent.
  EXPECT_EQ(metadata->GetIndexCount(), 0);
  bool asked = false;
  for (const std::string& line : Sent())
    if (line.starts_with("execute select sys.indexes.name, dbo.GROUP_CONCAT_d(")) asked = true;
  EXPECT_TRUE(asked);
}

// ---- rules of types, defaults and temporary tables ----

TEST(SqlServerRules, CatalogueTypesAndDefaults) {
  // The size matters for varchar, where -1 makes a memo and 50 a string; nvarchar and text are
  // formatted memos here. Names are matched by exact case, so "VARCHAR" is unknown, just like the
  // types without a rule, bigint and bit.
  struct {
    const char* type;
    int32_t size;
    TFieldType expected;
  } types[] = {{"varchar", -1, TFieldType::kMemo},     {"varchar", 50, TFieldType::kString},
               {"char", 10, TFieldType::kString},      {"nvarchar", 50, TFieldType::kFmtMemo},
               {"text", 16, TFieldType::kFmtMemo},     {"bigint", 8, TFieldType::kUnknown},
               {"bit", 1, TFieldType::kUnknown},       {"int", 4, TFieldType::kInteger},
               {"money", 8, TFieldType::kFloat},       {"numeric", 9, TFieldType::kFloat},
               {"datetime2", 8, TFieldType::kDateTime}, {"date", 3, TFieldType::kDateTime},
               {"varbinary", -1, TFieldType::kBlob},   {"VARCHAR", 10, TFieldType::kUnknown}};
  for (const auto& c : types) EXPECT_EQ(MssqlFieldType(c.type, c.size), c.expected) << c.type << " " << c.size;
  // Only parentheses that enclose the whole text are removed, layer by layer. "((0))" loses two
  // and gives "0". "((1)+(2))" loses one and stops at "(1)+(2)", because the first parenthesis now
  // closes before the end. Those inside a quoted literal, as in "('(a)')", stay.
  struct {
    const char* stored;
    const char* reported;
  } defaults[] = {{"(getdate())", "getdate()"}, {"((0))", "0"},          {"('(a)')", "'(a)'"},
                  {"(newid())", "newid()"},     {"((1)+(2))", "(1)+(2)"}, {"", ""}};
  for (const auto& c : defaults) EXPECT_EQ(MssqlColumnDefault(c.stored), c.reported) << c.stored;
}

TEST(SqlServerRules, TemporaryTableBodies) {
  // What the rewriting should record for a column. For NUMERIC(15,2) precision is 15 and size is
  // 2, so size holds the scale there; for VARCHAR(10) it is the length, for a (max) type -1, and 0
  // where none was given.
  struct Column {
    std::string name;
    std::string type;
    int32_t size;
    int32_t precision;
    bool required;
  };
  // A body is split at commas outside parentheses, so NUMERIC(15,2) stays whole. MEMO and a blob
  // of sub_type 1 become varchar(max), any other blob varbinary(max), and TIMESTAMP becomes
  // datetime. INTEGER is sent as written but recorded as "int": recorded types are in lower case,
  // the spelling MssqlFieldType matches.
  struct {
    const char* body;
    const char* sql;
    std::vector<Column> columns;
  } cases[] = {
      {"CODE VARCHAR(10), AMOUNT NUMERIC(15,2), NOTE MEMO",
       "CODE VARCHAR(10),AMOUNT NUMERIC(15,2),NOTE varchar(max)",
       {{"CODE", "varchar", 10, 0, false}, {"AMOUNT", "numeric", 2, 15, false}, {"NOTE", "varchar", -1, 0, false}}},
      {"ID INTEGER NOT NULL,  DOC blob sub_type 1 segment size 80, PIC BLOB, AT TIMESTAMP",
       "ID INTEGER NOT NULL,DOC varchar(max),PIC varbinary(max),AT datetime",
       {{"ID", "int", 0, 0, true}, {"DOC", "varchar", -1, 0, false}, {"PIC", "varbinary", -1, 0, false},
        {"AT", "datetime", 0, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const TMssqlTempTableBody rewritten = RewriteMssqlTempTableBody(c.body);
    EXPECT_EQ(rewritten.Sql, c.sql);
    // Stops the test on a wrong count, as the loop below indexes both lists together.
    ASSERT_EQ(rewritten.Definition.Fields.size(), c.columns.size());
    for (size_t i = 0; i < c.columns.size(); ++i) {
      const TTmpFieldDef& f = rewritten.Definition.Fields[i];
      EXPECT_EQ(f.Name, c.columns[i].name);
      EXPECT_EQ(f.TypeName, c.columns[i].type);
      EXPECT_EQ(f.Size, c.columns[i].size);
      EXPECT_EQ(f.Precision, c.columns[i].precision);
      EXPECT_EQ(f.Required, c.columns[i].required);
    }
  }
}

TEST_F(SqlServerDialectTest, TemporaryTablesLiveForTheirTransaction) {
  Open();
  Sent();
  conn_->StartTransaction();
  const std::string local = ReadText([&](IqelString** r) {
    conn_->AcquireTempTable("CODE VARCHAR(10), AMOUNT NUMERIC(15,2), NOTE MEMO", "", r);
  });
  // The second argument chooses the kind: empty makes a local table (#), "g" a global one (##).
  const std::string global = ReadText([&](IqelString** r) { conn_->AcquireTempTable("N INTEGER", "g", r); });
  EXPECT_TRUE(std::regex_match(local, std::regex("#TMP_TABLE_[0-9]+_[0-9]+"))) << local;
  EXPECT_TRUE(std::regex_match(global, std::regex("##TMP_TABLE_[0-9]+_[0-9]+"))) << global;
  EXPECT_TRUE(conn_->GetModified());  // a local table lives with the database connection

  // Its columns come from what was made, not from the server.
  ComPtr<IqelTableMetadata> metadata;
  conn_->GetTableMetadata(local.c_str(), false, metadata.Receive());
  ASSERT_EQ(metadata->GetFieldCount(), 3);
  ComPtr<IqelFieldMetadata> field;
  metadata->GetField(0, field.Receive());
  EXPECT_EQ(FieldTypeOfCode(field->GetDataType()), TFieldType::kString);
  metadata->GetField(2, field.Receive());
  EXPECT_EQ(FieldTypeOfCode(field->GetDataType()), TFieldType::kMemo);
  // Two creates and no catalogue query: the metadata read above was answered from the definition
  // kept when the table was made.
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "autocommit off",
                        "exec create table " + local + "(CODE VARCHAR(10),AMOUNT NUMERIC(15,2),NOTE varchar(max))",
                        "exec create table " + global + "(N INTEGER)"}));

  // A commit that goes on keeps the global table; the end of the transaction drops both.
  conn_->CommitRetaining(true);
  // The first commit ends the caller's work. The local table is then dropped in a transaction of
  // its own, and the last "autocommit off" opens the transaction the caller goes on with. The
  // global table is not mentioned.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"commit", "autocommit off", "exec DROP TABLE IF EXISTS " + local,
                                              "commit", "autocommit off"}));
  // No local table is left, so nothing ties the caller to this database connection any more.
  EXPECT_FALSE(conn_->GetModified());
  conn_->Commit();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"commit", "autocommit off", "exec DROP TABLE IF EXISTS " + global,
                                              "commit"}));
  // The kept definitions go with the tables; otherwise a later lookup would describe a table that
  // no longer exists.
  EXPECT_EQ(Mssql().TempTableDef(local), nullptr);
  EXPECT_EQ(Mssql().TempTableDef(global), nullptr);

  // Someone else's temporary table is looked up in tempdb.
  conn_->GetTableMetadata("#OTHER", false, metadata.Receive());
  metadata->GetFieldCount();
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].find("from tempdb.sys.objects") != std::string::npos);
  // SQL Server pads the name of a local temporary table in tempdb with a suffix, so an equality
  // test would miss it; the pattern matches the start of the name.
  EXPECT_TRUE(sent[0].ends_with("and t.name like ? + '%'  ['#OTHER']")) << sent[0];
}

// ---- savepoints, locks ----

TEST_F(SqlServerDialectTest, Savepoints) {
  Open();
  Sent();
  // No transaction was started, so the savepoint begins one first, seen as "autocommit off" in the
  // log.
  conn_->BeginSavePoint("SP_1");
  conn_->RollBackToSavePoint("SP_1");
  // A savepoint name cannot be bound as a value, so anything but a plain name is refused before it
  // is sent: the log has no third statement.
  EXPECT_THROW(conn_->BeginSavePoint("SP; drop table ORDERS"), EDatabaseError);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"autocommit off", "exec SAVE TRANSACTION SP_1",
                                              "exec ROLLBACK TRANSACTION SP_1"}));
  conn_->Rollback();
}

// The statements that take one lock. Setting name to itself changes nothing but write-locks the
// row if it exists. The select then tells whether it does, and the insert follows only when it
// returned no row; the new row is locked by the insert itself.
std::vector<std::string> MssqlLockSequence(const std::string& name, bool insert) {
  std::vector<std::string> lines{"autocommit off",
                                 "execute update qelsys_mutex set name=name where name=? ['" + name + "']",
                                 "execute select name from qelsys_mutex where name=? ['" + name + "']"};
  if (insert) lines.push_back("execute insert into qelsys_mutex (name) values (?) ['" + name + "']");
  return lines;
}

// The lock is a row held by a second connection's transaction: nested locks only count,
// the last unlock commits it, and an unlock without a lock does nothing.
TEST_F(SqlServerDialectTest, DatabaseLockHeldBySecondConnection) {
  Open();
  Sent();
  conn_->StartTransaction();
  conn_->DbLock("ORDERS");
  std::vector<std::string> sent = Sent();
  // The second connection opens as the first did (same connection string), then locks.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "autocommit off");
  EXPECT_EQ(sent[1], kMssqlSalesConnect);
  // The session set-up of the second connection lies between its connect line and these last four,
  // which are the lock proper.
  const std::vector<std::string> lock(sent.end() - 4, sent.end());
  EXPECT_EQ(lock, MssqlLockSequence("ORDERS", true));
  EXPECT_EQ(Mssql().DbLockDepth(), 1);

  // The depth goes from 1 to 2 and back to 1 without a statement, as the name is already held.
  conn_->DbLock("ORDERS");
  conn_->DbUnlock();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Mssql().DbLockDepth(), 1);
  // Another name joins in the same transaction; a savepoint keeps a failed insert from
  // ending it.
  conn_->DbLock("STOCK");
  std::vector<std::string> another = MssqlLockSequence("STOCK", true);
  // The transaction is open already, so "autocommit off" goes and three lines stay. The savepoint
  // is put before the last of them, which gives update, select, savepoint, insert.
  another.erase(another.begin());
  another.insert(another.end() - 1, "exec SAVE TRANSACTION QEL_TABLE_LOCK");
  EXPECT_EQ(Sent(), another);
  EXPECT_EQ(Mssql().DbLockDepth(), 2);
  // From 2 to 1: nothing is sent, so both names stay locked. The next unlock reaches 0 and its
  // single commit frees both rows.
  conn_->DbUnlock();
  EXPECT_TRUE(Sent().empty());
  conn_->DbUnlock();
  EXPECT_EQ(Sent(), std::vector<std::string>{"commit"});
  EXPECT_EQ(Mssql().DbLockDepth(), 0);
  conn_->DbUnlock();
  EXPECT_EQ(Mssql().DbLockDepth(), 0);

  // Later the row exists: the reused connection is checked (it waited outside the pool),
  // then only updates and reads it; the end of the caller's transaction releases it.
  recorder_.Answer("select name from qelsys_mutex",
                   CannedResult::Rows({{"name", SQL_VARCHAR, 100, 0}}, {{"ORDERS"}}));
  conn_->DbLock("ORDERS");
  EXPECT_EQ(Mssql().DbLockDepth(), 1);
  std::vector<std::string> reused = MssqlLockSequence("ORDERS", false);
  // The check runs before the lock's transaction is opened, so it stands in front of "autocommit
  // off".
  reused.insert(reused.begin(), "exec SELECT 1");
  EXPECT_EQ(Sent(), reused);
  conn_->Commit();
  sent = Sent();
  // One commit for each connection: the caller's transaction and the one holding the lock. No
  // DbUnlock was called, so the end of the transaction brought the depth to 0.
  EXPECT_EQ(sent, (std::vector<std::string>{"commit", "commit"}));
  EXPECT_EQ(Mssql().DbLockDepth(), 0);
}

TEST_F(SqlServerDialectTest, FailedLockRollsTheSecondConnectionBack) {
  Open();
  conn_->StartTransaction();
  struct {
    const char* statement;
    CannedResult failure;
    int inserts;  // attempts that reached the insert
    const char* message;
  } cases[] = {
      {"update qelsys_mutex", CannedResult::Failure("HYT00", 1222, "Lock request time out period exceeded."), 0,
       "Error locking:Lock request time out period exceeded."},
      {"insert into qelsys_mutex", CannedResult::Failure("23000", 2627, "Violation of PRIMARY KEY constraint"), 5,
       "Error locking:Key violation (duplicate key value)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    recorder_.Answer(c.statement, c.failure);
    Sent();
    try {
      conn_->DbLock("ORDERS");
      FAIL() << "locked";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    int inserts = 0;
    int rollbacks = 0;
    for (const std::string& line : Sent()) {
      if (line.starts_with("execute insert into qelsys_mutex")) ++inserts;
      if (line == "rollback") ++rollbacks;
    }
    EXPECT_EQ(inserts, c.inserts);
    // Each failed attempt is rolled back: five for the five inserts. The timeout has no insert but
    // still one attempt, hence the floor of 1.
    EXPECT_EQ(rollbacks, std::max(1, c.inserts));
    EXPECT_EQ(Mssql().DbLockDepth(), 0);
    // Puts an empty success in place of the failure. The next case needs the update to work again
    // to get as far as the insert.
    recorder_.Answer(c.statement, CannedResult::Rows({}));
  }
  conn_->Rollback();
}

// ---- statements ----

// Kept only where the data source asks, for one transaction, and only statements the
// caller prepared.
TEST_F(SqlServerDialectTest, PreparedStatementsLiveForTheirTransaction) {
  const std::string sql = "select NAME from CUSTOMERS where ID = :ID";
  // The second round opens a new connection over the first, with cache_queries added to the entry.
  for (const bool cache : {false, true}) {
    SCOPED_TRACE(cache);
    Open(std::string(kMssqlSalesEntry) + (cache ? ",cache_queries=true" : ""));
    conn_->StartTransaction();
    IqelQuery* first = nullptr;
    {
      ComPtr<IqelQuery> q;
      conn_->PrepareQuery(sql.c_str(), q.Receive());
      q->Prepare();
      q->Open();
      // Kept for comparing addresses only, not for use. With caching on, the cache still holds
      // this query, so an equal address below means the same object. Without it the query may be
      // freed and its address used again, which is why that round compares nothing.
      first = q.Get();
    }
    EXPECT_EQ(Mssql().CachedQueryCount(), cache ? 1u : 0u);
    {
      ComPtr<IqelQuery> q;
      conn_->PrepareQuery(sql.c_str(), q.Receive());
      if (cache) {
        EXPECT_EQ(q.Get(), first);
      }
      q->Prepare();
      q->Open();
    }
    {
      // Run without being prepared first: nothing to keep.
      ComPtr<IqelQuery> q;
      conn_->PrepareQuery("select 1", q.Receive());
      q->Open();
    }
    // Unchanged by "select 1", which was opened without Prepare: the count stays at 1 with caching
    // and 0 without.
    EXPECT_EQ(Mssql().CachedQueryCount(), cache ? 1u : 0u);
    conn_->Commit();
    // Commit empties the cache, so no statement is carried into the next transaction.
    EXPECT_EQ(Mssql().CachedQueryCount(), 0u);
  }
}

struct MssqlKeyCase {
  const char* name;
  const char* state;
  int32_t native;
  const char* message;
  bool key_violation;
};

void PrintTo(const MssqlKeyCase& c, std::ostream* os) { *os << c.name; }

// All five share state 23000, which covers every kind of constraint, so the state alone cannot
// decide. The numbers 2627 and 2601 mark duplicate keys, and 547 and 515 do not. A driver that
// reports 0 leaves only the text to go by.
const MssqlKeyCase kMssqlKeyCases[] = {
    {"PrimaryKey", "23000", 2627, "Violation of PRIMARY KEY constraint 'PK_ORDERS'.", true},
    {"UniqueIndex", "23000", 2601, "Cannot insert duplicate key row in object 'dbo.ORDERS'.", true},
    {"DriverWithoutNumber", "23000", 0, "[FreeTDS][SQL Server]Cannot insert duplicate key row", true},
    {"ForeignKey", "23000", 547, "The INSERT statement conflicted with the FOREIGN KEY constraint", false},
    {"NotNull", "23000", 515, "Cannot insert the value NULL into column 'ID'", false},
};

class SqlServerKeyTest : public SqlServerDialectTest, public ::testing::WithParamInterface<MssqlKeyCase> {};

TEST_P(SqlServerKeyTest, DuplicateKeysByStateNumberAndText) {
  Open();
  recorder_.Answer("insert into ORDERS",
                   CannedResult::Failure(GetParam().state, GetParam().native, GetParam().message));
  conn_->StartTransaction();
  ComPtr<IqelQuery> q = Query("insert into ORDERS (ID, MADE) values (:ID, :MADE)");
  ComPtr<IqelParams> params;
  q->GetParams(params.Receive());
  params->SetValue(0, FieldTypeCode(TFieldType::kInteger), VarData(1).In());
  // Whole days from EncodeDate plus the time as a fraction of a day: 10:30 is 37800 seconds, and
  // 37800 / 86400 is 0.4375.
  const double stamp = EncodeDate(2026, 1, 5) + (10 * 3600.0 + 30 * 60) / 86400.0;
  params->SetValue(1, FieldTypeCode(TFieldType::kDateTime), VarData::Date(stamp).In());
  Sent();
  try {
    // Which handler runs is the result under test. A duplicate key arrives as EKeyViolation with
    // one fixed message whatever the driver said; any other failure stays an ESQLerror with the
    // driver's text unchanged.
    q->ExecSQL();
    FAIL() << "no failure";
  } catch (const EKeyViolation& e) {
    EXPECT_TRUE(GetParam().key_violation) << e.Message();
    EXPECT_EQ(e.Message(), "Key violation (duplicate key value)");
  } catch (const ESQLerror& e) {
    EXPECT_FALSE(GetParam().key_violation) << e.Message();
    EXPECT_EQ(e.Message(), GetParam().message);
  }
  // Dates go as dates, never as text the server's date format would read.
  EXPECT_EQ(Sent(), std::vector<std::string>{"execute insert into ORDERS (ID, MADE) values (?, ?) "
                                             "[1, TIMESTAMP '2026-01-05 10:30:00.000']"});
  conn_->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Failures, SqlServerKeyTest, ::testing::ValuesIn(kMssqlKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the real driver manager ----

// A loopback port that refuses connections: bound, never listening.
class MssqlRefusingPort {
 public:
  // Binding to port 0 lets the system choose a free port, and getsockname reads back which one.
  // Without a call to listen, connections to it are refused. When a step fails the port stays 0,
  // which the test checks for.
  MssqlRefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~MssqlRefusingPort() {
    // The socket stays open until here, so no other process can be given the port while the test
    // runs.
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Through unixODBC itself: the vendor's drivers are not installed here, so each is tried
// (unixODBC reports a driver name it does not know as a library it cannot open) and the
// last refusal comes back as it is; FreeTDS, named by the data source, loads and reports
// the refused port with the failover flag. No message carries the password.
TEST(SqlServerDriverManagerTest, DriverFallbackAndRefusalThroughTheRealDriverManager) {
  MssqlRefusingPort port;
  ASSERT_GT(port.Port(), 0);
  // The options are appended after PASS. The comma in front of "driver" ends the password, so its
  // own semicolon does no harm to the entry.
  const std::string server = "127.0.0.1@" + std::to_string(port.Port()) + ":sales,DBTYPE=MSSQL,USER=sa,PASS=Xy9;Pwd=z";
  struct {
    const char* options;
    // False where the default vendor drivers are tried in turn, true where the entry names a
    // driver that loads.
    bool driver_known;
  } cases[] = {{"", false}, {",driver=FreeTDS", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    try {
      CreateMSSQLConnection("sales", 0, MssqlTestSource(server + c.options));
      ADD_FAILURE() << "connected";
    } catch (const ESQLerror& e) {
      EXPECT_EQ(e.Message().find("Xy9"), std::string::npos) << e.Message();
      if (c.driver_known) {
        // The driver loaded and failed on the network, which must not count as a missing driver.
        // It was the first attempt, so the flag is added to the text.
        EXPECT_FALSE(MssqlDriverMissing(e)) << e.Message();
        EXPECT_TRUE(e.Message().ends_with(". MultiSubnetFailover=0")) << e.Message();
      } else {
        EXPECT_TRUE(MssqlDriverMissing(e)) << e.Message();
        // The error names driver 11, the last in the fallback order, so 17 and 13 were passed over
        // before it. An error from a later attempt comes without the failover flag.
        EXPECT_TRUE(e.Message().find("ODBC Driver 11 for SQL Server") != std::string::npos) << e.Message();
        EXPECT_EQ(e.Message().find("MultiSubnetFailover"), std::string::npos) << e.Message();
      }
    }
  }
}

}  // namespace
}  // namespace qel::test
