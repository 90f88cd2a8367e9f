// Data commands on real databases: scripts read back as cursors, parameters that belong to
// one run, commits over two aliases, a command that outlives a commit, data-change
// tracking, commands still held when the context releases its data, and cancellation.
#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>

#include "datapool/custom_data.h"
#include "datapool/data_pool_fixture.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "recordset/variant_convert.h"
#include "script/script_error.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

// Gives each test a data context on alias A with a transaction already open. The tests close that
// transaction themselves and check the outcome through the base fixture's own queries rather than
// through the context.
class DataCommandTest : public DataPoolTest {
 protected:
  // The base goes first, because the default alias comes from it.
  void SetUp() override {
    DataPoolTest::SetUp();
    pool_ = TqelDataPool::Create(nullptr, nullptr, 0);
    pool_->SetDefaultAlias(alias_a_.c_str());
    pool_->StartTransaction();
  }
  // The context is let go before the base fixture takes down what it set up.
  void TearDown() override {
    pool_.Reset();
    DataPoolTest::TearDown();
  }
  // The downcast holds because pool_ is only ever filled by TqelDataPool::Create; it opens up
  // members the interface lacks.
  TqelCustomDataPool& Context() { return *static_cast<TqelCustomDataPool*>(pool_.Get()); }
  // Without an alias the empty name is passed on, and the context uses its default, alias A.
  ComPtr<IqelCommand> Command(const std::string& alias = {}) {
    ComPtr<IqelData> data;
    pool_->CreateData(alias.c_str(), data.Receive());
    return QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
  }
  static void Set(IqelCommand& command, const char* name, const VarData& value) {
    command.SetParam(name, &value.Raw());
  }
  // The rows of a cursor as "a,b;a,b;".
  static std::string Rows(IqelData& data) {
    // Reading starts at the current row and there is no rewind, so the cursor ends up at its end
    // and a second call would return an empty text.
    std::string text;
    for (; !data.GetEof(); data.Next()) {
      for (int32_t i = 0; i < data.GetFieldCount(); ++i) {
        VarData value;
        data.GetFieldValue(i, value.Out());
        text += (i ? "," : "") + VarToText(ToVariant(value.Raw()));
      }
      text += ";";
    }
    return text;
  }
  // coalesce turns the null that list gives for an empty table into "", so "no rows" compares as
  // plain text.
  std::string ItemsA() { return ScalarA("select coalesce(list(id), '') from items"); }
  std::string ItemsB() { return ScalarB("select coalesce(list(id), '') from items"); }

  ComPtr<IqelDataPool> pool_;
};

TEST_F(DataCommandTest, AScriptsRowsComeBackThroughTheCommand) {
  Exec("insert into items (id, name) values (1, 'pen')");
  Exec("insert into items (id, name) values (2, 'ink')");
  ComPtr<IqelCommand> command = Command();
  ComPtr<IqelData> result;
  command->ExecuteChained("select id, name from items order by id", result.Receive());
  // The result is the command itself, not a separate cursor, so running the command again also
  // changes what the result shows.
  EXPECT_EQ(result.Get(), static_cast<IqelData*>(command.Get()));
  EXPECT_EQ(Rows(*result), "1,pen;2,ink;");
  ComPtr<IqelDataPool> owner;
  command->GetDataPool(owner.Receive());
  EXPECT_EQ(owner.Get(), pool_.Get());
}

// Each kind of column leaves the command with the value kind and the value the system
// gives it, null included, whether the row is read by index or by name.
TEST_F(DataCommandTest, EachColumnKindComesBackWithItsOwnValueKind) {
  // The text stays empty where the switch below compares a number or null instead.
  struct Case {
    const char* expression;
    uint16_t code;
    std::string text;
  };
  const Case cases[] = {
      {"cast(-7 as smallint)", var_code::kSmallint, "-7"},
      {"cast(123456 as integer)", var_code::kInteger, "123456"},
      {"cast(9000000000 as bigint)", var_code::kInt64, "9000000000"},
      {"cast(12.34 as numeric(9,2))", var_code::kCurrency, ""},
      {"cast(2.5 as double precision)", var_code::kDouble, "2.5"},
      {"cast(0.5 as float)", var_code::kDouble, "0.5"},
      {"cast('pen' as varchar(10))", var_code::kString, "pen"},
      {"cast('ab' as char(3))", var_code::kString, "ab "},
      {"cast('' as varchar(5))", var_code::kString, ""},
      {"cast(null as integer)", var_code::kNull, ""},
      {"true", var_code::kString, "T"},  // the scripts write a Boolean literal as T or F
      {"cast('2024-01-02' as date)", var_code::kDate, ""},
  };
  std::string select = "select ";
  // The columns are named C0, C1 and so on, so each can also be asked for by name.
  for (size_t i = 0; i < std::size(cases); ++i)
    select += (i ? ", " : "") + std::string(cases[i].expression) + " as C" + std::to_string(i);
  ComPtr<IqelCommand> command = Command();
  ComPtr<IqelData> result;
  command->ExecuteChained((select + " from rdb$database").c_str(), result.Receive());
  ASSERT_FALSE(result->GetEof());
  ASSERT_EQ(result->GetFieldCount(), static_cast<int32_t>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.expression);
    VarData by_index, by_name;
    result->GetFieldValue(static_cast<int32_t>(i), by_index.Out());
    result->GetFieldValueByName(("C" + std::to_string(i)).c_str(), by_name.Out());
    // Both ways of reading must agree, so each is held against the same expectation.
    for (const VarData* value : {&by_index, &by_name}) {
      EXPECT_EQ(value->Raw().type, c.code);
      const Variant read = ToVariant(value->Raw());
      switch (c.code) {
        case var_code::kCurrency: EXPECT_EQ(read.AsDouble(), 12.34); break;
        // Dates count days from 30 December 1899, which makes 2 January 2024 day 45293.
        case var_code::kDate: EXPECT_EQ(read.AsDouble(), 45293.0); break;
        case var_code::kNull: EXPECT_TRUE(read.IsNull()); break;
        default: EXPECT_EQ(VarToText(read), c.text);
      }
    }
  }
}

TEST_F(DataCommandTest, CopyToRecordsetKeepsTheRowsFromTheCurrentOne) {
  Exec("insert into items (id, name) values (1, 'pen')");
  Exec("insert into items (id, name) values (2, 'ink')");
  Exec("insert into items (id, name) values (3, 'cap')");
  ComPtr<IqelCommand> command = Command();
  command->Execute("select id, name from items order by id");
  // Moves to the second row, so the copy starts with ink and the pen row is missing from it.
  command->Next();
  ComPtr<IqelData> copy;
  command->CopyToRecordset(copy.Receive());
  ASSERT_TRUE(copy);
  command->Execute("select id from items where id = 1");  // the copy does not follow
  EXPECT_EQ(Rows(*copy), "2,ink;3,cap;");
}

TEST_F(DataCommandTest, TheLastSelectIsMaterializedIntoATable) {
  Exec("insert into items (id, name) values (1, 'a long name')");
  Exec("create table items_copy(id integer, name varchar(6))");
  ComPtr<IqelCommand> command = Command();
  auto target = QueryAs<IqelMaterializeToTable>(command.Get(), IID_IqelMaterializeToTable);
  ASSERT_TRUE(target);
  // The target table has to be named before the script runs, since Execute does the copying.
  target->SetMaterializeTable("ITEMS_COPY");
  command->Execute("select id, name from items");
  EXPECT_TRUE(target->GetMaterialized());
  // The check below reads through the fixture, outside this transaction, so the rows are committed
  // first.
  pool_->Commit();
  // The target column holds 6 characters, so "a long name" arrives as "a long".
  EXPECT_EQ(ScalarA("select id || ':' || name from items_copy"), "1:a long");
}

TEST_F(DataCommandTest, ParametersBelongToTheNextRunOnly) {
  Exec("insert into items (id, name) values (1, 'pen')");
  Exec("insert into items (id, name) values (2, 'ink')");
  ComPtr<IqelCommand> command = Command();
  const char* script = "select name from items where id = :ID";
  Set(*command, "ID", VarData(1));
  Set(*command, "id", VarData(2));  // the same parameter: the later value wins
  command->Execute(script);
  EXPECT_EQ(Rows(*command), "ink;");
  try {
    // The first run used up the parameters, so the same script now lacks its variable.
    command->Execute(script);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("Can not find variable ID"), std::string::npos);
  }
  // The failed run must leave the command usable: setting the value again is enough.
  Set(*command, "ID", VarData(1));
  command->Execute(script);
  EXPECT_EQ(Rows(*command), "pen;");
}

TEST_F(DataCommandTest, QuotesInParametersReachTheDatabaseUnchanged) {
  ComPtr<IqelCommand> command = Command();
  // The value is given raw, with no doubled quote; a caller must not escape it beforehand.
  Set(*command, "NAME", VarData("O'Brien"));
  command->Execute("insert into items (id, name) values (7, :NAME)");
  // The row is read back before any commit, in the transaction that inserted it.
  command->Execute("select name from items where id = 7");
  EXPECT_EQ(Rows(*command), "O'Brien;");
}

TEST_F(DataCommandTest, ExecSqlSetsOnlyNamedParameters) {
  // The second name is empty, so its value is passed over.
  const char* names[] = {"ID", ""};
  const VarData values[] = {VarData(5), VarData("ignored")};
  const TqelVarData raw[] = {values[0].Raw(), values[1].Raw()};
  // The numbers after the arrays are last indexes, not counts: 1 stands for two entries. The final
  // null means the caller does not want the command back.
  EXPECT_EQ(pool_->ExecSQL("insert into items (id, name) values (:ID, 'x')", names, 1, raw, 1,
                           nullptr),
            0);
  pool_->Commit();
  EXPECT_EQ(ItemsA(), "5");
}

TEST_F(DataCommandTest, ExecSqlHandsBackTheCommandWithItsResults) {
  const char* names[] = {"ID"};
  const VarData values[] = {VarData(5)};
  const TqelVarData raw[] = {values[0].Raw()};
  pool_->ExecSQL("insert into items (id, name) values (:ID, 'x')", names, 0, raw, 0, nullptr);
  ComPtr<IqelCommand> command;
  // The second call sees the uncommitted row of the first, as both work in the context's
  // transaction.
  EXPECT_EQ(pool_->ExecSQL("select name from items where id = :ID", names, 0, raw, 0,
                           command.Receive()),
            0);
  ASSERT_TRUE(command);
  EXPECT_EQ(Rows(*command), "x;");
}

TEST_F(DataCommandTest, TwoAliasesCommittedTogether) {
  ComPtr<IqelCommand> b = Command(alias_b_);
  b->Execute("insert into items (id, name) values (1, 'b')");
  ComPtr<IqelCommand> a = Command(alias_a_);
  a->Execute("insert into items (id, name) values (1, 'a')");
  // The flag is set by the inserts and cleared by the commit, so it has to be asked before.
  EXPECT_TRUE(pool_->GetDataChanged());
  pool_->Commit();
  EXPECT_EQ(ItemsA(), "1");
  EXPECT_EQ(ItemsB(), "1");
  EXPECT_FALSE(pool_->GetDataChanged());
}

TEST_F(DataCommandTest, OuterRollbackUndoesEveryCommandsWork) {
  ComPtr<IqelCommand> a = Command();
  a->Execute("insert into items (id, name) values (1, 'a')");
  // Opens an inner level. Its Commit below ends only that level, so the Rollback after it still
  // undoes the work on both aliases, including the insert made inside the inner level.
  pool_->StartTransaction();
  ComPtr<IqelCommand> b = Command(alias_b_);
  b->Execute("insert into items (id, name) values (1, 'b')");
  pool_->Commit();
  pool_->Rollback();
  EXPECT_EQ(ItemsA(), "");
  EXPECT_EQ(ItemsB(), "");
}

TEST_F(DataCommandTest, ACommandThatOutlivesACommitJoinsTheNextOne) {
  ComPtr<IqelCommand> command = Command();
  command->Execute("insert into items (id, name) values (1, 'a')");
  pool_->Commit();
  EXPECT_EQ(ItemsA(), "1");

  pool_->StartTransaction();
  // The command object is the one used before the commit; it has to join the new transaction
  // without being created again.
  command->Execute("insert into items (id, name) values (2, 'a')");
  EXPECT_TRUE(pool_->GetDataChanged());  // its change of the new transaction counts again
  pool_->Commit();
  EXPECT_EQ(ItemsA(), "1,2");

  pool_->StartTransaction();
  command->Execute("insert into items (id, name) values (3, 'a')");
  // Only row 3 goes; rows 1 and 2 were committed by earlier transactions.
  pool_->Rollback();
  EXPECT_EQ(ItemsA(), "1,2");
}

// One case: SQL run beforehand, or "" for none, the statement run through the command, and whether
// that statement should count as a data change.
struct ChangeCase {
  const char* setup;
  const char* statement;
  bool counts;
};

// GoogleTest finds this by argument lookup and uses it to print the case in messages.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.setup; }

class DataChangeTest : public DataCommandTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(DataChangeTest, OnlyChangesOfTheCallsOwnTablesCount) {
  // The setup goes through the fixture and not through the command, so it cannot count as a change
  // of this context.
  if (*GetParam().setup) Exec(GetParam().setup);
  SetGlobalLogLevel(6);
  ComPtr<IqelCommand> command = Command();
  command->Execute(GetParam().statement);
  // Asked before the commit, which clears the flag.
  EXPECT_EQ(pool_->GetDataChanged(), GetParam().counts);
  pool_->Commit();
  // The logs are closed first, so that the trace text is complete when it is read.
  CloseAllLogs();
  const std::string trace = TraceText();
  EXPECT_EQ(trace.find("DATA_CHANGED:") != std::string::npos, GetParam().counts);
}

// Inserts into a tmp_ table or a qelsys_ table do not count, nor does a select; only the insert
// into items does.
INSTANTIATE_TEST_SUITE_P(
    Tables, DataChangeTest,
    ::testing::Values(ChangeCase{"", "insert into items (id, name) values (1, 'a')", true},
                      ChangeCase{"create table tmp_work(id integer)",
                                 "insert into tmp_work (id) values (1)", false},
                      ChangeCase{"create table qelsys_key_values (k varchar(10))",
                                 "insert into qelsys_key_values (k) values ('k')", false},
                      ChangeCase{"", "select id from items", false}),
    test::NameBy(&ChangeCase::setup));

TEST_F(DataCommandTest, ACommandReportsItsFirstChangeOnly) {
  SetGlobalLogLevel(6);
  ComPtr<IqelCommand> command = Command();
  command->Execute("insert into items (id, name) values (1, 'a')");
  command->Execute("insert into items (id, name) values (2, 'a')");
  pool_->Commit();
  CloseAllLogs();
  const std::string trace = AnsiUpperCase(TraceText());  // the name as the script wrote it
  const size_t first = trace.find("DATA_CHANGED:ITEMS");
  ASSERT_NE(first, std::string::npos);
  // The search resumes one character past the first hit, so any second report for the same table
  // would be found.
  EXPECT_EQ(trace.find("DATA_CHANGED:ITEMS", first + 1), std::string::npos);
}

TEST_F(DataCommandTest, ACommandStillHeldAtReleaseAllDataIsDeadAfterwards) {
  // The leak message is expected even with the log level at 0.
  SetGlobalLogLevel(0);
  ComPtr<IqelCommand> held = Command();
  held->Execute("select id from items");
  // GetConnection adds a reference, which is given back at once; the pointer is kept only to watch
  // RefCount.
  TqelConnectionItem* item = Context().GetConnection(alias_a_);
  TqelFactoryPool::Instance().Release(item);
  pool_->Commit();
  pool_->ReleaseAllData();
  EXPECT_EQ(item->RefCount, 0);  // the command's reference went back too
  // The dead command must throw on every use instead of reaching for its former connection.
  EXPECT_THROW(held->Execute("select id from items"), Exception);
  EXPECT_THROW(held->GetEof(), Exception);
  EXPECT_THROW(held->Next(), Exception);
  CloseAllLogs();
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("ERROR_QELDATA_IN_USE: A data command allocated in  has leaked. "
                       "Command:select id from items"),
            std::string::npos);
  // The order matters here: the command is freed while the context still exists but has already
  // let go of it.
  held.Reset();  // freeing the dead command touches nothing of the context
  pool_.Reset();
}

TEST_F(DataCommandTest, ReleasingTheLastReferenceGivesTheConnectionBack) {
  ComPtr<IqelCommand> command = Command();
  command->Execute("select id from items");
  TqelConnectionItem* item = Context().GetConnection(alias_a_);
  TqelFactoryPool::Instance().Release(item);
  // The reference taken by GetConnection was returned just above, so it is not part of the 2.
  EXPECT_EQ(item->RefCount, 2);  // the context's and the command's
  command.Reset();
  EXPECT_EQ(item->RefCount, 1);
  // The context holds its own reference until the commit, even with no command left.
  pool_->Commit();
  EXPECT_EQ(item->RefCount, 0);
}

TEST_F(DataCommandTest, CancelStopsTheCommandsAndRefusesNewOnes) {
  Exec("insert into items (id, name) values (1, 'a')");
  Exec("insert into items (id, name) values (2, 'a')");
  ComPtr<IqelCommand> command = Command();
  command->Execute("select id from items");
  pool_->Cancel();
  try {
    // A second row exists, so Next fails because of the cancellation and not for lack of data.
    command->Next();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), CancelledText());
  }
  ComPtr<IqelData> more;
  EXPECT_THROW(pool_->CreateData("", more.Receive()), Exception);
  // A cancelled context can still be rolled back, which closes its transaction.
  pool_->Rollback();
}

TEST_F(DataCommandTest, CancelFromAnotherThreadEndsARunningScriptAndTheConnectionServesAgain) {
  Exec("create table big (n integer)");
  // Filled from a system table, so that the triple cross join below has far too many rows to
  // finish quickly.
  Exec("insert into big (n) select rdb$type from rdb$types");
  ComPtr<IqelCommand> command = Command();
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    // Waits up to 10 x 50 ms, half a second, for the query to get under way, but stops early once
    // done is set.
    for (int k = 0; k < 10 && !done; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Runs while the main thread is inside Execute, so Cancel must not wait for that call to
    // finish.
    pool_->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(command->Execute("select count(*) from big a, big b, big c"), Exception);
  done = true;
  // The thread uses pool_, so it has to end before the context is rolled back and reset.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  pool_->Rollback();
  command.Reset();
  pool_.Reset();

  // A new context asks for the same alias, to show that the cancelled connection left nothing
  // behind that stops later work.
  ComPtr<IqelDataPool> next = TqelDataPool::Create(nullptr, nullptr, 0);
  next->StartTransaction();
  ComPtr<IqelData> data;
  next->CreateData(alias_a_.c_str(), data.Receive());
  auto again = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
  again->Execute("select count(*) from items");
  EXPECT_EQ(Rows(*again), "0;");
  next->Commit();
}

TEST_F(DataCommandTest, MultidimensionalQueriesAreRefusedClearly) {
  ComPtr<IqelCommand> md;
  try {
    pool_->CreateMDData(alias_a_.c_str(), md.Receive());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("not available"), std::string::npos);
  }
  // The refusal must leave the output pointer null.
  EXPECT_FALSE(md);
}

TEST_F(DataCommandTest, AnAliasGivenFirstBecomesTheDefault) {
  // A separate context, because pool_ already has alias A as its default and this one must start
  // without any.
  ComPtr<IqelDataPool> fresh = TqelDataPool::Create(nullptr, nullptr, 0);
  fresh->StartTransaction();
  ComPtr<IqelData> first;
  fresh->CreateData(alias_b_.c_str(), first.Receive());
  ComPtr<IqelString> alias;
  fresh->GetDefaultAlias(alias.Receive());
  EXPECT_EQ(ToStdString(alias.Get()), alias_b_);
  ComPtr<IqelData> second;
  // The empty alias now means B, which the insert proves by showing up in B's table.
  fresh->CreateData("", second.Receive());
  auto command = QueryAs<IqelCommand>(second.Get(), IID_IqelCommand);
  command->Execute("insert into items (id, name) values (9, 'b')");
  fresh->Commit();
  EXPECT_EQ(ItemsB(), "9");
}

}  // namespace
}  // namespace qel::test
