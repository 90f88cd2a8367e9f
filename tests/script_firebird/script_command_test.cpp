// Script commands on a real embedded database: generated keys from the counter service
// and the retry after a duplicate key, check rules and their messages, references to
// another command's row at its end, loops over a single insert, trapped errors, row
// limits, the change log's hand-off and references that outlive their command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/change_log_files.h"
#include "db/change_logger.h"
#include "foundation/ansi_case.h"
#include "foundation/scratch_folder.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "recordset/adapter_fixtures.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/variant_convert.h"
#include "script/recordset_copy.h"
#include "script/script_error.h"
#include "script/execute_retry.h"
#include "script/macro_evaluator.h"
#include "foundation/delimited_text.h"
#include "script_firebird/command_fixture.h"
#include "stream/qel_istream.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

TEST_F(CommandTest, ReturnTakesTheKeyFromTheCounter) {
  // The counter stands at 100 and the insert leaves ID out. #RETURN(ID) draws the number, puts it
  // in the row and leaves it as the only field of command r.
  NextCounter()["ID"] = 100;
  Run("insert :r into copies(name) values('new') #RETURN(ID)");
  EXPECT_EQ(Scalar("select name from copies where id = 100"), "new");
  TqelCommand& r = Command("r");
  ASSERT_EQ(r.GetFieldCount(), 1);
  EXPECT_EQ(r.FieldName(0), "ID");
  EXPECT_EQ(Text(r, "ID"), "100");
  EXPECT_EQ(CounterCalls(), 1);
}

TEST_F(CommandTest, DuplicateKeyRunsAgainWithTheNextNumber) {
  // Exec goes to the database past the script language, which would refuse an insert without
  // column names.
  Exec("insert into copies values(200, 'taken')");
  NextCounter()["ID"] = 200;
  // The first try draws 200 and meets the taken key, the second draws 201. The failed try costs a
  // counter call, so two are counted, and the row already there is left alone.
  Run("insert :r into copies(name) values('new') #RETURN(ID)");
  EXPECT_EQ(Scalar("select name from copies where id = 201"), "new");
  EXPECT_EQ(Scalar("select name from copies where id = 200"), "taken");
  EXPECT_EQ(Text(Command("r"), "ID"), "201");
  EXPECT_EQ(CounterCalls(), 2);
}

// The language wants the columns of an insert named; without them the statement is refused
// with the translator's message, its text untouched by the key macros.
TEST_F(CommandTest, InsertWithoutAColumnListIsRefusedClearly) {
  try {
    Run("insert into copies values(300, 'plain')");
    FAIL() << "an insert without columns ran";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("Esperada expressão de Select"), std::string::npos)
        << error.what();
  }
}

// --- Check rules ---

void WriteConstants() {
  // Every test writes the same file the same way, so parallel runs never see half of it.
  platform::IniFile constants(platform::ProgramFolder() + "const.ini");
  // A missing file or key reads as the empty default, so the file is written only when the message
  // is not there yet.
  if (constants.ReadString("Messages", "LIMIT", "") == "Limite excedido") return;
  constants.WriteString("Messages", "LIMIT", "Limite excedido");
  constants.UpdateFile();
}

struct CheckCase {
  const char* script;
  const char* message;  // null: the rule does not hold
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.script; }

class CheckRuleTest : public CommandTest, public ::testing::WithParamInterface<CheckCase> {};

// A check states the condition that must not occur: when it is true the run throws
// EValidationError. Exceptions of another type are not caught here, so they fail the test.
TEST_P(CheckRuleTest, HoldingRuleFailsWithItsMessage) {
  WriteConstants();
  const CheckCase& c = GetParam();
  try {
    Run(c.script);
    EXPECT_EQ(c.message, nullptr) << "no failure";
  } catch (const EValidationError& e) {
    ASSERT_NE(c.message, nullptr) << e.what();
    EXPECT_EQ(e.Message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CheckRuleTest,
    ::testing::Values(
        // 150.75 > 100 compares as floating point.
        CheckCase{"select #CHECK(total, total > 100, const.LIMIT) from items where id = 1",
                  "Limite excedido"},
        CheckCase{"select #CHECK(total, total > 100, const.MISSING) from items where id = 1",
                  "Erro de valida\xE7\xE3o"},
        CheckCase{"select #CHECK(total, total > 100, 'plain words') from items where id = 1",
                  "plain words"},
        CheckCase{"select #CHECK(total, total > 100, const.LIMIT) from items where id = 2",
                  nullptr},
        CheckCase{"select #CHECK(total, total >= 150.75, x) from items where id = 1", "x"},
        CheckCase{"select #CHECK(total, total < 150.8, x) from items where id = 1", "x"},
        CheckCase{"select #CHECK(id, id = 2, x) from items where id = 2", "x"},
        CheckCase{"select #CHECK(name, name = 'two', x) from items where id = 2", "x"},
        CheckCase{"select #CHECK(name, name = 'one', x) from items where id = 2", nullptr},
        // At the end of data the field counts as 0.
        CheckCase{"select #CHECK(id, id = 0, x) from items where id = 99", "x"}),
    test::NameBy(&CheckCase::script));

TEST_F(CommandTest, CheckedCommandDoesNotMove) {
  // The ids end at 5, so the rule does not hold and the run goes through. Though the query finds
  // five rows, the command reports its end at once, and neither Next nor First brings it back to a
  // row.
  Run("select :c #CHECK(id, id > 100, x) from items order by id");
  TqelCommand& c = Command("c");
  EXPECT_TRUE(c.AtEnd());
  c.Next();
  c.First();
  EXPECT_TRUE(c.AtEnd());
}

// --- References to other commands ---

TEST_F(CommandTest, FieldOfACommandAtItsEndSkipsTheStatement) {
  // No item has id 99, so command c is at its end when the first insert asks for c.id. That insert
  // is left out altogether, not run with a null key, and the script goes on to the next statement.
  Run("select :c id from items where id = 99;"
      "insert into copies(id, name) values(:c.id, 'skipped');"
      "insert into copies(id, name) values(7, 'ran');");
  EXPECT_EQ(Scalar("select count(*) from copies"), "1");
  EXPECT_EQ(Scalar("select name from copies"), "ran");
}

TEST_F(CommandTest, EndOfDataAndValueLists) {
  // Items 1, 2 and 3 match the second query, the first by its id and the others by their t, and
  // _LIST joins their ids into one text, which the name column takes as 1,2,3.
  Run("select :c id from items where id = 99;"
      "select :l id from items where name starting with 't' or id = 1 order by id;"
      "insert into copies(id, name) values(8, :l.id._LIST);");
  int32_t kind = 0;
  int32_t source = 0;
  TqelCommand& l = Command("l");
  EXPECT_TRUE(VarToBoolean(l.ResolveName(":c._EOF", false, kind, source)));
  EXPECT_EQ(kind, 5);
  EXPECT_EQ(Scalar("select name from copies where id = 8"), "1,2,3");
}

// --- Loops ---

TEST_F(CommandTest, LoopRunsItsSingleInsertForEveryRow) {
  // #EACH binds the alias s to the rows of src and repeats the one statement after it, so five
  // items give five inserts.
  Run("select :src id, name from items order by id;"
      "#EACH src AS s;"
      "insert into copies(id, name) values(:s.id, :s.name);");
  EXPECT_EQ(Scalar("select count(*) from copies"), "5");
  EXPECT_EQ(Scalar("select name from copies where id = 4"), "four");
}

TEST_F(CommandTest, NoErrorKeepsTheScriptGoing) {
  // The second insert repeats key 1. #NOERROR traps that failure and the third statement still
  // runs, which leaves rows 1 and 2.
  Run("insert into copies(id, name) values(1, 'a');"
      "insert into copies(id, name) values(1, 'again') #NOERROR();"
      "insert into copies(id, name) values(2, 'b');");
  EXPECT_EQ(Scalar("select count(*) from copies"), "2");
}

TEST_F(CommandTest, ErrorNamesTheStatement) {
  Run("insert into copies(id, name) values(1, 'a')");
  try {
    Run("insert into copies(id, name) values(1, 'again')");
    FAIL() << "ran";
  } catch (const Exception& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("ERROR:", 0), 0u) << text;
    EXPECT_NE(text.find(" at SQL: "), std::string::npos) << text;
  }
}

TEST_F(CommandTest, TopEndsAfterItsRows) {
  Run("select :t id from items order by id #TOP(3)");
  EXPECT_EQ(Column(Command("t"), "ID"), (std::vector<std::string>{"1", "2", "3"}));
}

// --- Results that outlive their command ---

TEST_F(CommandTest, CountCopiedFromACommand) {
  Run("select :n count(*) as total_rows, sum(id) as id_sum from items");
  // A command is itself IqelData, so it can be copied directly. The ids 1 to 5 add up to 15, a
  // 64-bit sum that fits the recordset's integers.
  ComPtr<IqelData> copy = CopyDataToRecordset(Command("n"));
  EXPECT_EQ(Text(*copy, "TOTAL_ROWS"), "5");
  EXPECT_EQ(Text(*copy, "ID_SUM"), "15");
}

TEST_F(CommandTest, ReferenceOutlivesItsCommand) {
  Run("select :r id from items order by id");
  ComPtr<IUnknown> handed;
  Command("r").CreateReference(handed.Receive());
  auto ref = QueryAs<IqelData>(handed.Get(), IID_IqelData);
  ASSERT_TRUE(ref);
  ref->Next();  // moves with the command
  EXPECT_EQ(Text(Command("r"), "ID"), "2");
  engine_->Shutdown();  // closes every command
  // The command stood on row 2 when it closed, and the reference kept the rows from there on.
  EXPECT_EQ(Column(*ref, "ID"), (std::vector<std::string>{"2", "3", "4", "5"}));
}

TEST_F(CommandTest, ScriptReferenceKeepsTheRowsOfItsRun) {
  Run("select id from items where id = 1 or id = 2 order by id");
  ComPtr<IUnknown> handed;
  engine_->CreateReference(handed.Receive());
  auto ref = QueryAs<IqelData>(handed.Get(), IID_IqelData);
  // The second run replaces the engine's own rows, and the reference must have taken its copy
  // before that.
  Run("select id from items where id = 4 or id = 5 order by id");
  EXPECT_EQ(Column(*engine_, "ID"), (std::vector<std::string>{"4", "5"}));
  // Puts the reference at its first row, since Column reads on from wherever the data stands.
  ref->First();
  EXPECT_EQ(Column(*ref, "ID"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// --- The change log's hand-off ---

class CommandChangeLogTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The folder and the clock are set before the files are opened. The fixed date gives the day
    // folder 20240309 that Published reads, and the scratch folder keeps each test's log apart.
    logs_ = scratch_ / "logs/";
    SetChangeLogFolder(logs_);
    SetChangeLogClock([] { return EncodeDate(2024, 3, 9) + EncodeTime(7, 5, 9, 876); });
    OpenChangeLogFiles();
    // The key cache is not tied to one test, so what was learned of another test's tables must not
    // be used for tables of the same name here.
    ClearChangeKeyCache();
    logger_.SetConnection(conn_.Get());
    // The engine gets a plain pointer to a member of this fixture, so TearDown has to take it back
    // while both still exist.
    engine_->SetChangeLogger(&logger_);
  }
  // Undoes SetUp before the base fixture is torn down: first the engine lets go of the logger,
  // then the files are closed, and last the clock and the folder, which are not part of the
  // fixture, return to their unset state for later tests.
  void TearDown() override {
    engine_->SetChangeLogger(nullptr);
    CloseChangeLogFiles();
    SetChangeLogClock(nullptr);
    SetChangeLogFolder("");
    CommandTest::TearDown();
  }
  // Joins the text of the files under the day folder, whose name must match the date given to the
  // clock in SetUp.
  std::string Published() { return ReadAllFilesUnder(logs_ + "20240309"); }

  ScratchFolder scratch_;
  std::string logs_;
  TChangeLogger logger_;
};

// What a script commits is published with its commit; a later rollback takes back only
// what came after.
TEST_F(CommandChangeLogTest, ScriptCommitPublishesWhatItCommitted) {
  Run("insert into copies(id, name) values(11, 'kept');"
      "commit;"
      "insert into copies(id, name) values(12, 'dropped');");
  // The commit inside the script leaves a transaction open for what follows, so row 12 is still
  // pending and Rollback drops both the row and its record.
  EXPECT_TRUE(conn_->InTransaction());
  logger_.Rollback();
  const std::string published = Published();
  EXPECT_NE(published.find("ID=11"), std::string::npos) << published;
  EXPECT_EQ(published.find("ID=12"), std::string::npos) << published;
  EXPECT_EQ(Scalar("select count(*) from copies"), "1");
}

TEST_F(CommandChangeLogTest, ChangesAreRecordedWithTheirKeys) {
  Run("update items set name = 'uno' where id = 1;"
      "delete from items where id = 2;");
  logger_.Commit();
  const std::string published = Published();
  // An update's record starts with 01u and a delete's with 01d. The key closes a record, so the
  // next search proves in one step that the update ends with key 1 and the delete follows at once.
  EXPECT_EQ(published.rfind("01u", 0), 0u) << published;
  EXPECT_NE(published.find(";ID=1\r\n01d"), std::string::npos) << published;
  EXPECT_NE(published.find(";ID=2\r\n"), std::string::npos) << published;
}

// A replica must not replay what did not happen: statements that found no row record
// nothing, beside one that did.
TEST_F(CommandChangeLogTest, StatementsThatChangeNoRowRecordNothing) {
  // Three statements look for rows that do not exist, the fourth deletes item 2, and the fifth
  // finds it already gone. One record is left, the fourth's.
  Run("update items set name = 'none' where id = 987654;"
      "delete from items where id = 987654;"
      "update items set name = 'nobody' where name = 'no such name';"
      "delete from items where id = 2;"
      "delete from items where id = 2;");
  logger_.Commit();
  const std::string published = Published();
  EXPECT_EQ(published.find("987654"), std::string::npos) << published;
  // Each record ends with a line break, so counting the breaks counts the records.
  size_t lines = 0;
  for (size_t at = published.find("\r\n"); at != std::string::npos; at = published.find("\r\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << published;
  EXPECT_NE(published.find(";ID=2\r\n"), std::string::npos) << published;
}

// Transaction after transaction on one connection, each publishing its records and
// removing the marker of the one before: the marker statements, each text its
// transaction's own, are not kept among the connection's prepared statements.
TEST_F(CommandChangeLogTest, MarkerStatementsDoNotPileUpInTheConnection) {
  // After the first round the update and the log's repeated statements are already kept, so that
  // count is the level at which the five later rounds must stay.
  int32_t kept_after_first = 0;
  for (int round = 0; round < 6; ++round) {
    Run("update items set name = 'again' where id = 1;");
    logger_.Commit();
    if (round == 0) kept_after_first = conn_->CachedQueryCount();
  }
  EXPECT_EQ(conn_->CachedQueryCount(), kept_after_first);
  const std::string published = Published();
  size_t lines = 0;
  for (size_t at = published.find("\r\n"); at != std::string::npos; at = published.find("\r\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 6u) << published;
  // Only the last transaction's marker is left.
  EXPECT_EQ(Scalar("select count(*) from QELSYS_CHANGELOG"), "1");
}

// The same insert in calls of their own, each commit logging its key: the second call's
// statement is the one the connection kept from the first.
TEST_F(CommandChangeLogTest, AKeptInsertLogsItsKeyInTheNextCallToo) {
  // The leading comment makes the second script a different text while its insert stays the same.
  // The counter gives 500, then 501, and each number has to show up in its own commit's record,
  // though the statement is reused.
  NextCounter()["ID"] = 500;
  for (const char* script : {"insert into copies(name) values('kept') #RETURN(ID)",
                             "// again\ninsert into copies(name) values('kept') #RETURN(ID)"}) {
    Run(script);
    logger_.Commit();
  }
  const std::string published = Published();
  EXPECT_NE(published.find(";ID=500\r\n"), std::string::npos) << published;
  EXPECT_NE(published.find(";ID=501\r\n"), std::string::npos) << published;
}

// A replica must change the very rows the script changed, negative keys included.
TEST_F(CommandChangeLogTest, NegativeKeysKeepTheirSign) {
  // The space in - 12 makes the sign a token of its own, which must be joined to the number in the
  // key.
  Run("insert into items(id, name) values (- 12, 'minus');"
      "update items set name = 'neg' where id = - 12;"
      "delete from items where id = - 12;");
  logger_.Commit();
  const std::string published = Published();
  // A lost sign would show as ;ID=12. The correct ;ID=-12 does not contain that text, so the two
  // searches cannot be confused.
  EXPECT_EQ(published.find(";ID=12\r\n"), std::string::npos) << published;
  size_t count = 0;
  for (size_t at = published.find(";ID=-12\r\n"); at != std::string::npos;
       at = published.find(";ID=-12\r\n", at + 1))
    ++count;
  EXPECT_EQ(count, 3u) << published;
}


// Keys of any type the table has, single or composite, are logged as they are: texts
// between double quotes beside integers in digits.
struct TableKeyCase {
  // Names the test, so it holds only letters: GoogleTest takes no spaces or signs there, which
  // rules out using the script.
  const char* name;
  const char* script;
  const char* rest;  // how the one record the script writes ends
};

class TableKeyTest : public CommandChangeLogTest, public ::testing::WithParamInterface<TableKeyCase> {
 protected:
  void SetUp() override {
    CommandChangeLogTest::SetUp();
    Exec("create table places(city varchar(40) not null primary key, note varchar(20))");
    // Listeners has no primary key. Its unique index over three not-null columns serves as the
    // key, and the records list the columns in the index's order.
    Exec("create table listeners(ak integer not null, k1 varchar(150) not null, "
         "hg varchar(38) not null, note varchar(20))");
    Exec("create unique index listeners_key on listeners(ak, k1, hg)");
    Exec("insert into places(city, note) values('Porto', 'p')");
    Exec("insert into listeners(ak, k1, hg, note) values(1, 'Lisboa|', '{AB}', 'l')");
  }
};

TEST_P(TableKeyTest, IsLoggedAsItIs) {
  Run(GetParam().script);
  logger_.Commit();
  const std::string published = Published();
  EXPECT_NE(published.find(std::string(GetParam().rest) + "\r\n"), std::string::npos) << published;
  EXPECT_EQ(published.find("\r\n"), published.size() - 2) << published;
}

// A quote inside a text key is doubled, so say "hi" is logged as "say ""hi""". A key that the
// database computes, as with upper('braga'), is not a constant to log, so the record holds the
// statement itself, spaced as the translator writes it.
INSTANTIATE_TEST_SUITE_P(
    Keys, TableKeyTest,
    ::testing::Values(
        TableKeyCase{"TextInsert", "insert into places(city, note) values('Lisboa|', 'x')",
                     ";CITY=\"Lisboa|\""},
        TableKeyCase{"TextUpdate", "update places set note = 'q' where city = 'Porto'",
                     ";CITY=\"Porto\""},
        TableKeyCase{"TextWithQuotes", "insert into places(city, note) values('say \"hi\"', 'x')",
                     ";CITY=\"say \"\"hi\"\"\""},
        TableKeyCase{"CompositeInsert",
                     "insert into listeners(ak, k1, hg, note) values(2, 'Porto|', '{CD}', 'n')",
                     ";AK=2;K1=\"Porto|\";HG=\"{CD}\""},
        TableKeyCase{"CompositeDelete",
                     "delete from listeners where ak = 1 and k1 = 'Lisboa|' and hg = '{AB}'",
                     ";AK=1;K1=\"Lisboa|\";HG=\"{AB}\""},
        TableKeyCase{"ComputedKeyWritesTheStatement",
                     "insert into places(city, note) values(upper('braga'), 'x')",
                     "values ( upper ( 'braga' ) , 'x' ) <SQLP>"}),
    [](const ::testing::TestParamInfo<TableKeyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// --- Batched inserts ---

// The real connection, claiming the parameter arrays that Firebird itself does not offer,
// so that a loop's insert queues its rows and sends them when the loop ends.
class BatchingConnection final : public RefCounted, public IqelConnection {
 public:
  // Shares the connection with the fixture, so what the engine does through the wrapper and what
  // the test reads through conn_ belong to one transaction.
  explicit BatchingConnection(ComPtr<IqelConnection> inner) : inner_(std::move(inner)) {}
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    // Hands out the wrapper itself, never the inner object, so a caller that asks again for the
    // connection still sees the added capability.
    if (iid == IID_IUnknown || iid == IID_IqelConnection) {
      *object = static_cast<IqelConnection*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  void GetTag(IqelString** result) override { inner_->GetTag(result); }
  void GetDialect(IqelString** result) override { inner_->GetDialect(result); }
  void GetDataSourceName(IqelString** result) override { inner_->GetDataSourceName(result); }
  void SetTag(const char* tag) override { inner_->SetTag(tag); }
  void Commit() override { inner_->Commit(); }
  void CommitRetaining(bool restart) override { inner_->CommitRetaining(restart); }
  void Rollback() override { inner_->Rollback(); }
  void StartTransaction() override { inner_->StartTransaction(); }
  bool InTransaction() override { return inner_->InTransaction(); }
  void CloseDatabase() override { inner_->CloseDatabase(); }
  void OpenDatabase() override { inner_->OpenDatabase(); }
  void CheckConnection() override { inner_->CheckConnection(); }
  void NewQuery(IqelQuery** result) override { inner_->NewQuery(result); }
  void PrepareQuery(const char* sql, IqelQuery** result) override { inner_->PrepareQuery(sql, result); }
  void GetTableMetadata(const char* table, bool with_indexes, IqelTableMetadata** result) override { inner_->GetTableMetadata(table, with_indexes, result); }
  void GetTableNames(bool reserved, bool include_views, IqelString** result) override { inner_->GetTableNames(reserved, include_views, result); }
  bool TableExists(const char* table) override { return inner_->TableExists(table); }
  void ExecuteDDL(const char* sql) override { inner_->ExecuteDDL(sql); }
  void CreateView(const char* view, const char* columns, const char* select) override { inner_->CreateView(view, columns, select); }
  void AcquireTempTable(const char* body, const char* global, IqelString** table) override { inner_->AcquireTempTable(body, global, table); }
  void GetDatabaseGuid(IqelString** result) override { inner_->GetDatabaseGuid(result); }
  void CleanupTemporaryObjects() override { inner_->CleanupTemporaryObjects(); }
  void CancelRunningStatements() override { inner_->CancelRunningStatements(); }
  void BeginSavePoint(const char* name) override { inner_->BeginSavePoint(name); }
  void RollBackToSavePoint(const char* name) override { inner_->RollBackToSavePoint(name); }
  void GetFilterOptions(bool force_compatibility, TFilterOptionBits* result) override { inner_->GetFilterOptions(force_compatibility, result); }
  // Adds the one bit and leaves the other capabilities as the database reports them. This is the
  // only forwarded call whose answer changes.
  int32_t GetCapabilities() override { return inner_->GetCapabilities() | kCapabilityBatchParams; }
  int32_t GetAccessIntent() override { return inner_->GetAccessIntent(); }
  void BeginTempTableScope() override { inner_->BeginTempTableScope(); }
  void EndTempTableScope() override { inner_->EndTempTableScope(); }
  void BeginSubTransaction() override { inner_->BeginSubTransaction(); }
  void CommitSubTransaction() override { inner_->CommitSubTransaction(); }
  void RollbackSubTransaction() override { inner_->RollbackSubTransaction(); }
  void SuspendSubTransaction() override { inner_->SuspendSubTransaction(); }
  void ResumeSubTransaction() override { inner_->ResumeSubTransaction(); }
  void DbLock(const char* name) override { inner_->DbLock(name); }
  void DbUnlock() override { inner_->DbUnlock(); }
  void SetModified(bool modified) override { inner_->SetModified(modified); }
  bool GetModified() override { return inner_->GetModified(); }
  bool GetPooled() override { return inner_->GetPooled(); }
  void SetPooled(bool pooled) override { inner_->SetPooled(pooled); }
  int32_t GetTransactionId() override { return inner_->GetTransactionId(); }

 private:
  ComPtr<IqelConnection> inner_;
};

class BatchedInsertTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The temporary pointer lets go at the end of this statement, so the wrapper lives on by the
    // reference the engine takes.
    engine_->SetConnection(ComPtr<IqelConnection>(new BatchingConnection(conn_.Get())).Get());
  }
};

TEST_F(BatchedInsertTest, SingleQueuedRowGoesOutWhenTheLoopEnds) {
  // One source row leaves a single row queued. It goes out as an ordinary insert, which Firebird
  // accepts, and afterwards the command is no longer collecting.
  Run("select :src id, name from items where id = 3;"
      "#EACH src AS s;"
      "insert :ins into copies(id, name) values(:s.id, :s.name);");
  EXPECT_EQ(Scalar("select name from copies where id = 3"), "three");
  EXPECT_FALSE(Command("ins").Batching());
}

// The rows of a whole batch go out as one multi-row statement, which Firebird refuses: the
// failure reaches the script instead of losing the rows quietly.
TEST_F(BatchedInsertTest, MultiRowStatementFailureReachesTheScript) {
  EXPECT_THROW(Run("select :src id, name from items order by id;"
                   "#EACH src AS s;"
                   "insert into copies(id, name) values(:s.id, :s.name);"),
               Exception);
  EXPECT_EQ(Scalar("select count(*) from copies"), "0");
}

// Change records are made row by row, so a change log keeps the insert unbatched.
TEST_F(BatchedInsertTest, ChangeLogKeepsTheInsertUnbatched) {
  ClearChangeKeyCache();
  TChangeLogger logger;
  logger.SetConnection(conn_.Get());
  engine_->SetChangeLogger(&logger);
  Run("select :src id, name from items order by id;"
      "#EACH src AS s;"
      "insert into copies(id, name) values(:s.id, :s.name);");
  // The logger is local to the test, so the engine gives it up before it goes out of scope.
  engine_->SetChangeLogger(nullptr);
  EXPECT_EQ(Scalar("select count(*) from copies"), "5");
  EXPECT_EQ(logger.RecordCount(), 5);
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// A blob handed out from a command's row, asked for a reference, stays readable after the
// row moves on.
TEST_F(CommandTest, BlobStreamOutlivesItsRow) {
  Exec("create table notes(id integer not null primary key, body blob sub_type 1)");
  conn_->CommitRetaining(true);
  Exec("insert into notes values(1, 'first body')");
  Exec("insert into notes values(2, 'second body')");
  conn_->CommitRetaining(true);
  Run("select :n id, body from notes order by id");
  TqelCommand& n = Command("n");
  VarData value;
  n.GetFieldValue(n.GetFieldIndex("BODY"), value.Out());
  auto reference = QueryAs<IqelReferenceable>(value.AsInterface(), IID_IqelReferenceable);
  ASSERT_TRUE(reference);
  ComPtr<IUnknown> kept;
  reference->CreateReference(kept.Receive());
  n.Next();
  EXPECT_EQ(Text(n, "BODY"), "second body");
  auto stream = QueryAs<IOleStream>(kept.Get(), IID_IOleStream);
  ASSERT_TRUE(stream);
  EXPECT_EQ(IStreamToString(stream.Get()), "first body");
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// --- Value lists in slices ---

// A stand-in for #MAKELIST: two values per expansion, asking for more while any are left.
class MakeListTest : public CommandTest {
 protected:
  static constexpr int32_t kMakeList = 46;
  void SetUp() override {
    CommandTest::SetUp();
    // The library's own expander goes aside for the test and comes back after it.
    if (const TMacroExpander* library = FindMacroExpander(kMakeList)) saved_ = *library;
    // Called once per slice. For the values 5,1,3 the first call returns (5,1) and asks for
    // another run, the second returns (3) and ends the series.
    RegisterMacroExpander(kMakeList, [](TqelEvaluator& e, TqelMacro& m) {
      const std::vector<std::string> values = SplitCommaText(e.ArgumentText(m));
      // The place reached is kept per command between calls, and next is a reference into the map,
      // so adding 2 below is remembered.
      size_t& next = Positions()[&e.Command()];
      std::string slice;
      for (size_t i = next; i < values.size() && i < next + 2; ++i) {
        slice += (slice.empty() ? "" : ",") + values[i];
      }
      next += 2;
      e.Command().options.more_values = next < values.size();
      m.expanded = true;
      return "(" + slice + ")";
    });
  }
  void TearDown() override {
    RegisterMacroExpander(kMakeList, saved_);
    // The keys are addresses of commands, which a later test's commands could get again, so no
    // positions are left behind.
    Positions().clear();
    CommandTest::TearDown();
  }
  static std::map<const TqelCommand*, size_t>& Positions() {
    static std::map<const TqelCommand*, size_t> positions;
    return positions;
  }

  TMacroExpander saved_;
};

TEST_F(MakeListTest, SlicesAreGatheredInOneResult) {
  Run("select :m id, name from items where id in #MAKELIST(5,1,3) order by id");
  // Each slice is sorted by itself: 5,1 gives one and five, then 3 gives three. The rows are
  // appended, not sorted again.
  EXPECT_EQ(Column(Command("m"), "NAME"), (std::vector<std::string>{"one", "five", "three"}));
}

// The library's #MAKELIST over a recordset whose field kinds the caller chose.
class ClientListTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    engine_->OnResolveVariable = [this](TqelCustomScriptEngine&, const std::string& name, bool& found,
                                        int32_t& kind, Variant& value) {
      // Leaving found untouched tells the engine that the name is not served here, also when no
      // list has been set.
      if (!AnsiSameText(name, "rs") || !list_) return;
      found = true;
      kind = 29;
      value = Variant::Interface(static_cast<IqelData*>(list_.Get()));
    };
  }
  void TearDown() override {
    list_ = nullptr;
    CommandTest::TearDown();
  }
  // Makes a recordset of one field V with the given letter and size. The values go in as text
  // whatever the letter, and First puts the adapter on the first row.
  void List(char letter, int32_t size, const std::vector<std::string>& values) {
    list_ = testing::AdapterOver({{"V", letter, size}});
    for (const std::string& v : values) list_->Recordset().AppendValues({Variant(v)});
    list_->First();
  }

  ComPtr<TqelRecordsetAdapter> list_;
};

// A list of no rows is valid SQL for the database and matches no row.
TEST_F(ClientListTest, AnEmptyListMatchesNoRow) {
  List('A', 20, {});
  Run("select :m id from items where name in #MAKELIST(rs, V) order by id");
  EXPECT_EQ(Column(Command("m"), "ID"), std::vector<std::string>{});
}

TEST_F(ClientListTest, EveryTextKindIsQuoted) {
  for (const int32_t size : {20, 0}) {  // a text and a memo
    // The second value would close the list early if it went out unquoted, and the third mixes
    // both quote marks. Neither is an item's name, so only item 1 may come back.
    List('A', size, {"one", "x) or (1=1", "t\"w'o"});
    Run("select :m id from items where name in #MAKELIST(rs, V) order by id");
    EXPECT_EQ(Column(Command("m"), "ID"), (std::vector<std::string>{"1"})) << size;
  }
}

// A memo column of the database's own result is listed by its texts, as a text column is.
TEST_F(CommandTest, MakeListOverAMemoColumnListsItsTexts) {
  Exec("create table memo_notes(id integer not null primary key, note blob sub_type 1)");
  Exec("insert into memo_notes values(1, 'two')");
  Exec("insert into memo_notes values(2, 'four')");
  // Runs the source once as it comes and once with #FETCHALL, since both ways of holding the rows
  // must give the memo's text. The names 'two' and 'four' belong to items 2 and 4.
  for (const char* fetch : {"", " #FETCHALL()"}) {
    Run(std::string("select :n note from memo_notes order by id") + fetch + ";"
        "select :m id from items where name in #MAKELIST(n, NOTE) order by id");
    EXPECT_EQ(Column(Command("m"), "ID"), (std::vector<std::string>{"2", "4"})) << fetch;
  }
}

TEST_F(ClientListTest, AValueNeverWidensTheList) {
  // Declared as a blob, the text is still one value: the database refuses it as a number
  // instead of reading a second condition.
  List('I', 0, {"0) or (1=1"});
  // Stays empty when the database refuses the statement, so a refusal and a run with no rows both
  // pass. A widened list would bring back every item.
  std::vector<std::string> ids;
  try {
    Run("select :m id from items where id in #MAKELIST(rs, V) order by id");
    ids = Column(Command("m"), "ID");
  } catch (const Exception&) {
  }
  EXPECT_EQ(ids, std::vector<std::string>{});
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// --- Failures ---

struct FailureCase {
  const char* script;
  const char* message_start;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.script; }

class CommandFailureTest : public CommandTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CommandFailureTest, FailsWithItsMessage) {
  engine_->OnResolveVariable = [](TqelCustomScriptEngine&, const std::string& name, bool& found,
                                  int32_t& kind, Variant& value) {
    // Serves one plain integer under number. Other names stay unresolved, as :nosuch needs, and
    // the third case gets a variable that is no recordset.
    if (name != "number") return;
    found = true;
    kind = 3;
    value = Variant(int32_t{5});
  };
  try {
    Run(GetParam().script);
    FAIL() << "ran";
  } catch (const Exception& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind(GetParam().message_start, 0), 0u) << text;
  }
  EXPECT_EQ(Scalar("select count(*) from copies"), "0");
}

// The loop fails because no statement follows #EACH, and the last script because two commands take
// the same name x.
INSTANTIATE_TEST_SUITE_P(
    Scripts, CommandFailureTest,
    ::testing::Values(
        FailureCase{"insert into copies(id, name) values(:nosuch, 'x')",
                    "Error evaluating parameter "},
        FailureCase{"select :src id from items; #EACH src AS s;", "Loop statement is incomplete"},
        FailureCase{"number",
                    "N\xE3o foi poss\xEDvel identificar o tipo de comando, use somente "
                    "SELECT,INSERT,UPDATE,DELETE ou um campo RECORDSET"},
        FailureCase{"select :x id from items; select :x name from items",
                    "Duplicate variable name x found."}), test::NameBy(&FailureCase::script));

// --- Comparisons in a filter ---

// "<" and the operators that start with it keep the constant after them, however the
// statement spaces them, through the whole way a statement takes to the database.
struct ComparisonCase {
  const char* where;
  std::vector<std::string> ids;
};

void PrintTo(const ComparisonCase& c, std::ostream* os) { *os << c.where; }

class ComparisonTest : public CommandTest, public ::testing::WithParamInterface<ComparisonCase> {};

TEST_P(ComparisonTest, SelectsTheRowsItNames) {
  Run(std::string("select id from items where ") + GetParam().where + " order by id");
  EXPECT_EQ(Column(*engine_, "id"), GetParam().ids) << GetParam().where;
}

// Item 3 has a total of exactly 30 and item 2 one from 20 to below 30, while item 4 lies from 40
// to below 40.5. So < 40 gives 2 and 3, < 40.5 adds 4, and <> 30 drops only 3.
INSTANTIATE_TEST_SUITE_P(
    Filters, ComparisonTest,
    ::testing::Values(ComparisonCase{"total < 40", {"2", "3"}},
                      ComparisonCase{"total<40", {"2", "3"}},
                      ComparisonCase{"total <40", {"2", "3"}},
                      ComparisonCase{"total< 40", {"2", "3"}},
                      ComparisonCase{"total <= 30", {"2", "3"}},
                      ComparisonCase{"total<=30", {"2", "3"}},
                      ComparisonCase{"total <> 30", {"1", "2", "4", "5"}},
                      ComparisonCase{"total<>30", {"1", "2", "4", "5"}},
                      ComparisonCase{"total < 40.5", {"2", "3", "4"}},
                      ComparisonCase{"total < -1", {}},
                      ComparisonCase{"id < 3 and total < 100", {"2"}},
                      ComparisonCase{"(total < 40) or id<2", {"1", "2", "3"}},
                      ComparisonCase{"30 > total", {"2"}},
                      ComparisonCase{"total between 20 and 30 and id<3", {"2"}}),
    test::NameBy(&ComparisonCase::where));

// --- Nested rowsets ---

TEST_F(CommandTest, NestedResultReferenceKeepsTheRowsOfItsParentRow) {
  Run("select :p id from items order by id");
  TqelCommand& parent = Command("p");
  TqelCommand* nested = TqelCommand::Create(*engine_, -1);
  nested->SetText("select :kids name from items where id = :p.id");
  // Ties the nested command to p, so that a move of the parent runs it again for the new row.
  nested->parent = &parent;
  // The parent's list takes a counted hold, and nested stays valid as a plain pointer while the
  // parent keeps it.
  parent.NestedCommands().push_back(ComPtr<TqelCommand>(nested));
  ExecuteWithRetry(*nested);
  ComPtr<IUnknown> handed;
  nested->CreateReference(handed.Receive());
  auto ref = QueryAs<IqelData>(handed.Get(), IID_IqelData);
  EXPECT_EQ(parent.GetFieldCount(), 2);
  // Moving to item 2 reruns the nested query, which now gives two. The reference copied its row
  // before that and still gives one.
  parent.Next();
  EXPECT_EQ(Text(*nested, "NAME"), "two");
  EXPECT_EQ(Column(*ref, "NAME"), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace qel::test
