// Scripts run on a real embedded database and are read as one cursor: several selects side
// by side, statements that select nothing, parameters from script variables, cancellation
// from another thread and the retry of a duplicate generated key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/db_errors.h"
#include "foundation/ansi.h"
#include "foundation/byte_stream.h"
#include "foundation/local_counters.h"
#include "recordset/tag_bag.h"
#include "script/execute_retry.h"
#include "script/filters.h"
#include "script/macro_evaluator.h"
#include "script/script_command.h"
#include "script/script_error.h"
#include "script/script_text.h"
#include "script_firebird/script_engine_fixture.h"
#include "server/counters/nsu_server.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

using Table = std::vector<std::vector<std::string>>;

TEST_F(ScriptEngineDbTest, TwoSelectsAreReadAsOneCursor) {
  engine_->RunScript(
      "select id, nome from clientes order by id;\n"
      "select valor from pedidos order by id");
  EXPECT_EQ(FieldNames(*engine_), (std::vector<std::string>{"ID", "NOME", "VALOR"}));
  // The lookup ignores case, since the field is listed as VALOR. Index 2 counts across both
  // selects, after ID and NOME.
  EXPECT_EQ(engine_->GetFieldIndex("valor"), 2);
  // Next moves both; the cursor ends when the longer one ends.
  const Table rows = Rows(*engine_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "Ana", "100"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "Caio", "50"}));
  // pedidos has two rows, so its select has run out by the third one and only the name from the
  // longer select is checked.
  EXPECT_EQ(rows[2][1], "Rui");
  EXPECT_TRUE(engine_->GetEof());
}

// Every row moves every select, however many stand side by side (a short list and a long
// one are walked apart).
TEST_F(ScriptEngineDbTest, ManySelectsSideBySideAllMoveOnEveryRow) {
  for (const int count : {1, 8, 9, 12}) {
    std::string script;
    for (int i = 0; i < count; ++i) {
      script += "select id + " + std::to_string(i) + " as c" + std::to_string(i) +
                " from clientes order by id;\n";
    }
    engine_->RunScript(script);
    ASSERT_EQ(engine_->GetFieldCount(), count);
    const Table rows = Rows(*engine_);
    ASSERT_EQ(rows.size(), 3u) << count;
    for (int r = 0; r < 3; ++r) {
      for (int i = 0; i < count; ++i) {
        // The ids are 1, 2 and 3 and select i adds i, so row r must show r + 1 + i: row 2 of
        // select 8 reads 11. A select that failed to move would repeat its earlier number.
        EXPECT_EQ(rows[r][i], std::to_string(r + 1 + i)) << count << " selects, row " << r;
      }
    }
    EXPECT_TRUE(engine_->GetEof());
  }
}

TEST_F(ScriptEngineDbTest, ASharedFieldNameFindsTheFirstStatement) {
  engine_->RunScript("select id from clientes where id = 2; select id from pedidos where id = 11");
  // Both selects call their field ID and the name finds the first. The second stays reachable by
  // position: index 1 reads 11 from pedidos.
  EXPECT_EQ(engine_->GetFieldIndex("ID"), 0);
  VarData value;
  engine_->GetFieldValue(1, value.Out());
  EXPECT_EQ(value.AsInt64(), 11);
}

TEST_F(ScriptEngineDbTest, StatementsThatSelectNothingAreAtTheirEnd) {
  engine_->RunScript("update clientes set nome = 'Bia' where id = 1");
  // An update adds no fields, and the cursor is at its end as soon as the script has run.
  EXPECT_EQ(engine_->GetFieldCount(), 0);
  EXPECT_TRUE(engine_->GetEof());

  engine_->RunScript("update clientes set nome = 'Bia' where id = 1; select nome from clientes where id = 1");
  // The update in front neither adds a column nor ends the cursor early, and the select already
  // sees the name it wrote.
  EXPECT_EQ(Rows(*engine_), (Table{{"Bia"}}));
}

TEST_F(ScriptEngineDbTest, ParametersComeFromTheVariableResolver) {
  Variant wanted(3);
  // The resolver captures wanted by reference, so changing the variable is enough to give the
  // second run another value.
  engine_->OnResolveVariable = [&](TqelCustomScriptEngine&, const std::string& name, bool& found,
                                   int32_t& kind, Variant& value) {
    // The script writes :wanted but the resolver is asked for WANTED: a statement parameter
    // arrives in upper case. In the #IF test below, flag arrives as written. Returning without
    // setting found leaves the name unresolved.
    if (name != "WANTED") return;
    found = true;
    kind = 3;
    value = wanted;
  };
  engine_->RunScript("select nome from clientes where id = :wanted");
  EXPECT_EQ(Rows(*engine_), (Table{{"Rui"}}));

  // A null parameter is a typed null: nothing matches, nothing fails.
  wanted = Variant::Null();
  engine_->RunScript("select nome from clientes where id = :wanted");
  EXPECT_TRUE(engine_->GetEof());
}

TEST_F(ScriptEngineDbTest, ALaterStatementReadsAnEarlierOneByName) {
  // The :pedido after select names the statement and is no column. The second select takes cliente
  // from its current row, which is 2, and so finds Caio.
  engine_->RunScript(
      "select :pedido id, cliente from pedidos where id = 11;\n"
      "select nome from clientes where id = :pedido.cliente");
  EXPECT_EQ(Rows(*engine_), (Table{{"11", "2", "Caio"}}));
}

TEST_F(ScriptEngineDbTest, TheSameTextParsesOnceAndAChangedTextAgain) {
  engine_->RunScript("select nome from clientes where id = 1");
  TqelCommand* first = engine_->StatementList().at(0);
  engine_->RunScript("select nome from clientes where id = 1");
  // The same pointer shows that the parsed statement was kept for the second run. For the changed
  // text only the result is checked, as a new object's address would prove nothing.
  EXPECT_EQ(engine_->StatementList().at(0), first);
  EXPECT_EQ(Rows(*engine_), (Table{{"Ana"}}));
  engine_->RunScript("select nome from clientes where id = 2");
  EXPECT_EQ(Rows(*engine_), (Table{{"Caio"}}));
}

TEST_F(ScriptEngineDbTest, AnIfBlockRunsItsStatementOnlyWhenTheConditionHolds) {
  // flag resolves to 1, so the first update runs and the second is skipped: client 1 becomes Sim
  // and client 2 is still Caio.
  engine_->OnResolveVariable = [](TqelCustomScriptEngine&, const std::string& name, bool& found,
                                  int32_t& kind, Variant& value) {
    found = name == "flag";
    kind = 3;
    value = Variant(1);
  };
  engine_->RunScript("#IF(:flag = 1) update clientes set nome = 'Sim' where id = 1;\n"
                     "#IF(:flag = 2) update clientes set nome = 'Nao' where id = 2;\n"
                     "select nome from clientes where id < 3 order by id");
  EXPECT_EQ(Rows(*engine_), (Table{{"Sim"}, {"Caio"}}));
}

TEST_F(ScriptEngineDbTest, AnEachLoopRunsItsBlockForEveryRow) {
  // c yields ids 1 and 2 and r stands for the row of the current pass, so the update runs twice
  // and client 3 keeps its name.
  engine_->RunScript(
      "select :c id from clientes where id < 3;\n"
      "#EACH() c AS r #BEGIN update clientes set nome = 'L' where id = :r.id #END;\n"
      "select nome from clientes order by id");
  const Table rows = Rows(*engine_);
  ASSERT_EQ(rows.size(), 3u);
  // The select named c is part of the cursor too and puts its id in front, so nome is taken as the
  // last field of each row.
  EXPECT_EQ(rows[0].back(), "L");
  EXPECT_EQ(rows[1].back(), "L");
  EXPECT_EQ(rows[2].back(), "Rui");
}

TEST_F(ScriptEngineDbTest, TheLastSelectIsMaterializedIntoATable) {
  // Setup left a transaction open. It is ended before the table is created, and the script then
  // runs in one that began after the table existed.
  conn_->Commit();
  Exec("create table resumo (id integer, nome varchar(3), extra integer)");
  conn_->StartTransaction();
  engine_->SetMaterializeTable("resumo");
  engine_->RunScript("select id, nome from clientes order by id");
  EXPECT_TRUE(engine_->GetMaterialized());
  // resumo.nome holds three characters, so Caio is stored as Cai instead of failing the copy. The
  // extra column has no counterpart in the select and does not prevent the copy either.
  EXPECT_EQ(Scalar(conn_.Get(), "select list(nome, ',') from (select nome from resumo order by id)"),
            "Ana,Cai,Rui");
}

TEST_F(ScriptEngineDbTest, AMaterializeTargetWithoutCommonColumnsIsLeftAlone) {
  conn_->Commit();
  Exec("create table outra (x integer)");
  conn_->StartTransaction();
  engine_->SetMaterializeTable("outra");
  engine_->RunScript("select id, nome from clientes");
  // outra has only x, which the select does not provide. The run itself succeeds; the flag tells
  // the caller that nothing was stored.
  EXPECT_FALSE(engine_->GetMaterialized());
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from outra"), "0");
}

TEST_F(ScriptEngineDbTest, ViewSqlNamesTheColumnsOfTheSelect) {
  std::string sql;
  std::vector<std::string> dropped;
  std::vector<std::string> created;
  engine_->BuildViewSql("v_clientes", "select c.id, c.nome as apelido from clientes c", sql, dropped,
                        created);
  // The view's columns take the select's output names, so c.nome appears under its alias apelido.
  // Searching backwards from position 0 makes this a test of the prefix alone.
  EXPECT_EQ(sql.rfind("CREATE OR ALTER VIEW v_clientes(id,apelido) AS ", 0), 0u) << sql;
  conn_->ExecuteDDL(sql.c_str());
  // Firebird makes a new view usable once its DDL is committed. The retaining commit does that
  // without closing the transaction the next query needs.
  conn_->CommitRetaining(true);
  EXPECT_EQ(Scalar(conn_.Get(), "select apelido from v_clientes where id = 2"), "Caio");
  try {
    // A view is built from one select, so a script with two is refused, and the message begins
    // with the name of the view.
    engine_->BuildViewSql("v", "select 1 from clientes; select 2 from clientes", sql, dropped,
                          created);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().rfind("Erro montando view v:\r\n", 0), 0u) << e.Message();
  }
}

TEST_F(ScriptEngineDbTest, BufferedResultsStayReadable) {
  engine_->RunScript("select id from clientes order by id");
  // Moving to the second row first shows that buffering keeps the position: rows 2 and 3 are left,
  // and row 1 does not come back.
  engine_->Next();
  engine_->BufferOpenResults();
  EXPECT_EQ(Rows(*engine_), (Table{{"2"}, {"3"}}));
}

TEST_F(ScriptEngineDbTest, JoinedReadingFollowsTheMasterAndMatchesTheSlaves) {
  // The joined-result macros, as far as the engine sees them: they name the master and its
  // key, and mark a slave with its own key.
  TScopedMacroExpander master(1, [](TqelEvaluator& e, TqelMacro& m) {
    e.Engine().joined_mode = true;
    e.Engine().join_master = &e.Command();
    e.Engine().join_key_fields = {e.ArgumentText(m)};
    // The empty result removes the macro from the SQL; what remains of it is the state just set on
    // the engine and the command.
    return std::string();
  });
  TScopedMacroExpander slave_macro(2, [](TqelEvaluator& e, TqelMacro& m) {
    e.Command().flags.join_slave = true;
    e.Command().join_keys = {e.ArgumentText(m)};
    return std::string();
  });
  engine_->RunScript(
      "select id, nome from clientes #PJMASTER(ID) order by id;\n"
      "select cliente, valor from pedidos #PJSLAVE(CLIENTE)");
  TqelCommand* slave = engine_->StatementList().at(1);
  std::vector<int32_t> matches;
  std::vector<std::string> values;
  // The limit of 10 keeps the loop finite should the cursor fail to end; three rows are expected.
  for (int n = 0; n < 10 && !engine_->GetEof(); ++n) {
    matches.push_back(slave->match_state);
    // The slave's field is read only on a match. Index 3 is valor, counted over both selects: id,
    // nome, cliente, valor.
    if (slave->match_state == 1) {
      VarData value;
      engine_->GetFieldValue(3, value.Out());
      values.push_back(std::to_string(value.AsInt64()));
    }
    engine_->Next();
  }
  // Clients 1 and 2 each have an order and client 3 has none, so the states are 1, 1, 0. The
  // number of rows follows the master, not the slave.
  EXPECT_EQ(matches, (std::vector<int32_t>{1, 1, 0}));
  EXPECT_EQ(values, (std::vector<std::string>{"100", "50"}));
}

// The library's joined-result macros: a master row without a slave row reads the slave
// as nulls; a key that several slave rows share finds the first of them.
TEST_F(ScriptEngineDbTest, PivotJoinReadsAnUnmatchedSlaveAsNulls) {
  // Gives client 1 a second order. With the slave ordered by id, order 10 comes before 12, so the
  // joined row must show 100 and not 7.
  engine_->RunScript("insert into pedidos (id, cliente, valor) values (12, 1, 7)");
  engine_->RunScript(
      "select id, nome from clientes #PJMASTER(ID) order by id;\n"
      "select cliente, valor from pedidos #PJSLAVE(CLIENTE) order by id");
  EXPECT_EQ(FieldNames(*engine_), (std::vector<std::string>{"ID", "NOME", "CLIENTE", "VALOR"}));
  EXPECT_EQ(Rows(*engine_), (Table{{"1", "Ana", "1", "100"},
                                   {"2", "Caio", "2", "50"},
                                   {"3", "Rui", "<null>", "<null>"}}));
  // Read again from the start, by name too.
  engine_->First();
  // Two steps from the first row lead back to Rui, the client without an order, so the match is
  // worked out again after a rewind.
  engine_->Next();
  engine_->Next();
  VarData value;
  engine_->GetFieldValueByName("VALOR", value.Out());
  EXPECT_TRUE(value.IsNull());
  // A key that is not there leaves the slave on the row it was on.
  TqelCommand* slave = engine_->StatementList().at(1);
  EXPECT_EQ(slave->match_state, 0);
  EXPECT_FALSE(slave->AtEnd());
}

TEST_F(ScriptEngineDbTest, PivotJoinSlaveKeysMustBeFields) {
  try {
    engine_->RunScript(
        "select id from clientes #PJMASTER(ID);\n"
        "select :lista valor from pedidos #PJSLAVE(NADA)");
    FAIL() << "a key that is no field passed";
  } catch (const EqelScriptError& e) {
    // The message names the slave by the lista label from its select. It contains letters outside
    // ASCII, so the expected text goes through Ansi before the comparison.
    EXPECT_EQ(e.Message(), Ansi("Campo NADA não encontrado em lista"));
  }
}

// A #PIVOT source gives a crosstab its columns; its own rows never reach the client.
TEST_F(ScriptEngineDbTest, PivotSourceIsNoPartOfTheResult) {
  engine_->RunScript(
      "select id as k, nome as t from clientes #PIVOT(t, k, x);\n"
      "select id from pedidos order by id");
  // Neither k nor t shows up, and the rows are those of pedidos alone: two, although the pivot
  // source selects three clients.
  EXPECT_EQ(FieldNames(*engine_), (std::vector<std::string>{"ID"}));
  EXPECT_EQ(engine_->GetFieldCount(), 1);
  EXPECT_EQ(Rows(*engine_), (Table{{"10"}, {"11"}}));
}

TEST_F(ScriptEngineDbTest, ALoopHeaderEndingInASemicolonRunsTheNextStatement) {
  // With no #BEGIN block after the header, the next statement becomes the loop body. c yields ids
  // 2 and 3, so Ana stays and the other two become N.
  engine_->RunScript(
      "select :c id from clientes where id > 1;\n"
      "#EACH() c AS r;\n"
      "update clientes set nome = 'N' where id = :r.id;\n"
      "select nome from clientes order by id");
  const Table rows = Rows(*engine_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].back(), "Ana");
  EXPECT_EQ(rows[1].back(), "N");
  EXPECT_EQ(rows[2].back(), "N");
  try {
    // Nothing follows the header here, so there is no statement to take as the body, and the
    // script fails instead of skipping the loop.
    engine_->RunScript("select :c id from clientes; #EACH() c AS r;");
    FAIL() << "a loop without a body ran";
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), "Loop statement is incomplete");
  }
}

TEST_F(ScriptEngineDbTest, ExecutionErrorsCarryTheirStatement) {
  try {
    // Setup already stored order 10. The script supplies the key itself, and the error reaches the
    // caller with the ERROR: prefix and the SQL that failed.
    engine_->RunScript("insert into pedidos (id, valor) values (10, 1)");
    FAIL() << "a duplicate key passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().rfind("ERROR:", 0), 0u) << e.Message();
    EXPECT_NE(e.Message().find(" at SQL: "), std::string::npos) << e.Message();
  }
}

// ---- Literals of every dialect ---------------------------------------------------------

// The client tags that carry a row filter in its text form.
std::string RowFilterTags(const std::string& filter_text) {
  TqelTagBag bag;
  bag.SetTag("castelwyne_data_filter", filter_text);
  TMemoryStream stream;
  bag.SaveToStream(stream);
  return stream.ToString();
}

// The engine is kept between calls of different clients: each call's client tags replace
// the last call's whole, also when the new ones name no group or no filter.
TEST_F(ScriptEngineDbTest, EachCallsClientTagsReplaceTheLastCalls) {
  TqelTagBag both;
  both.SetTag("castelwyne_data_filter", "FILTER:ID|#.ID = 1|");
  both.SetTag("castelwyne_c_grp", "ADMINS");
  TMemoryStream stream;
  both.SaveToStream(stream);
  engine_->SetClientTags(stream.ToString());
  EXPECT_EQ(engine_->UserGroup(), "ADMINS");
  ASSERT_NE(engine_->Filters(), nullptr);
  EXPECT_GT(engine_->Filters()->Count(), 0);

  // These tags carry a filter but no group, so ADMINS from the call before must be gone and not
  // merely left unchanged.
  engine_->SetClientTags(RowFilterTags("FILTER:ID|#.ID = 2|"));
  EXPECT_EQ(engine_->UserGroup(), "");
  ASSERT_NE(engine_->Filters(), nullptr);
  EXPECT_GT(engine_->Filters()->Count(), 0);

  TqelTagBag group_only;
  group_only.SetTag("castelwyne_c_grp", "CLERKS");
  TMemoryStream group_stream;
  group_only.SaveToStream(group_stream);
  engine_->SetClientTags(group_stream.ToString());
  EXPECT_EQ(engine_->UserGroup(), "CLERKS");
  // Tags without a filter may leave either no filter object or an empty one, so callers have to
  // cope with both.
  EXPECT_TRUE(engine_->Filters() == nullptr || engine_->Filters()->Count() == 0);

  engine_->SetClientTags("");
  EXPECT_EQ(engine_->UserGroup(), "");
  // With no tags at all the pointer itself is null, which is stricter than the case above.
  EXPECT_EQ(engine_->Filters(), nullptr);
}

// The statement is written for each dialect and run on the embedded database, whose
// single-quoted literals every one of these dialects shares.
class DialectLiteralsTest : public ScriptEngineDbTest,
                            public ::testing::WithParamInterface<const char*> {};

// Runs once per driver name. Each value goes through #REPLACETR into a like pattern while a row
// filter for client 1 is active, and the rows that come back show whether the value stayed one
// literal.
TEST_P(DialectLiteralsTest, QuotesInsideAValueStayInItsLiteral) {
  std::string value;
  engine_->OnResolveVariable = [&](TqelCustomScriptEngine&, const std::string& name, bool& found,
                                   int32_t& kind, Variant& result) {
    // Accepts the name in either case, so the test does not depend on how the macro passes on its
    // argument s.
    if (name != "S" && name != "s") return;
    found = true;
    kind = 1;
    result = Variant(value);
  };
  // The doubled single quote is SQL's way of writing one, so the stored name is A'n"a, holding
  // both kinds of quote.
  engine_->RunScript("update clientes set nome = 'A''n\"a' where id = 1");
  // Only the driver name changes, and with it the dialect the SQL is written for; the connection
  // stays on the embedded database.
  engine_->SetDriverName(GetParam());
  engine_->SetClientTags(RowFilterTags("FILTER:ID|#.ID = 1|"));
  // The resolver holds value by reference, so each assignment decides what the next RunScript
  // reads.
  value = "A'n\"a";
  engine_->RunScript("select nome from clientes where nome like #REPLACETR(s)");
  EXPECT_EQ(Rows(*engine_), (Table{{"A'n\"a"}}));
  // Values that would end their literal early and open the filter up.
  for (const char* attack : {"x\" OR 1=1) OR (1=1 OR nome like \"", "x' OR 1=1) OR (1=1 OR nome like '"}) {
    value = attack;
    engine_->RunScript("select nome from clientes where nome like #REPLACETR(s)");
    // Taken whole as a pattern, the value matches no name and the result is empty. A returned row
    // would mean that part of it had been read as SQL.
    EXPECT_EQ(Rows(*engine_), Table{}) << attack;
  }
  // A string the script writes between double quotes is still a literal.
  engine_->RunScript("update clientes set nome = 'B''n\"a' where id = 1");
  // Caio differs from Rui as well; the filter on ID 1, still set on the engine, is what reduces
  // the result to one row.
  engine_->RunScript("select nome from clientes where nome <> \"Rui\" order by id");
  EXPECT_EQ(Rows(*engine_), (Table{{"B'n\"a"}}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, DialectLiteralsTest,
                         ::testing::Values("MSSQL", "POSTGRESQL", "POSTGRES", "DB2", "FIREBIRD"),
                         test::ParamName());

// ---- Cancellation --------------------------------------------------------------------

class ScriptCancelTest : public ScriptEngineDbTest {
 protected:
  void SetUp() override {
    ScriptEngineDbTest::SetUp();
    conn_->Commit();
    Exec("create table big (n integer)");
    // Fills big from a system table. The query below joins big with itself three times over, so
    // its work grows with the cube of this row count and lasts long enough to be cancelled.
    Exec("insert into big (n) select rdb$type from rdb$types");
    conn_->StartTransaction();
  }
};

TEST_F(ScriptCancelTest, CancelFromAnotherThreadEndsALongQueryWithinABound) {
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    // Waits up to 40 times 50 ms, about two seconds, so that the query is well under way. done
    // cuts the wait short if the query returns sooner.
    for (int k = 0; k < 40 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine_->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  try {
    // If this returns without an exception, message stays empty and the comparison with
    // CancelledText fails.
    engine_->RunScript("select count(*) from big a, big b, big c");
  } catch (const std::exception& e) {
    message = e.what();
  }
  done = true;
  // The join comes before any check, because destroying a std::thread that is still joinable ends
  // the whole program.
  canceller.join();
  EXPECT_EQ(message, CancelledText());
  // The ten seconds include the wait of up to two before Cancel is called.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Cancellation is final for the engine.
  EXPECT_THROW(engine_->Next(), Exception);
  try {
    // A query this small would finish at once, so the refusal can only come from the earlier
    // cancellation.
    engine_->RunScript("select 1 from rdb$database");
    FAIL() << "a cancelled engine ran again";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), CancelledText());
  }
}

// ---- Duplicate generated keys ------------------------------------------------------------

// Records the pauses instead of sleeping.
class TestClock final : public TScriptClock {
 public:
  uint64_t NowMs() override { return now; }
  void SleepMs(uint32_t ms) override {
    pauses.push_back(ms);
    // Time moves only through the pauses, which makes a limit on total time exact and independent
    // of the machine's speed.
    now += ms;
  }
  uint64_t now = 1000;
  std::vector<uint32_t> pauses;
};

class ScriptRetryTest : public ScriptEngineDbTest {
 protected:
  void SetUp() override {
    ScriptEngineDbTest::SetUp();
    engine_->SetAlias("SALES");
    // The engine is handed the address of clock_. The base TearDown releases the engine while this
    // member is still alive.
    engine_->SetRetryClock(&clock_);
    counter_ = TLocalCounters::Instance().Register(
        "", 6015 + kCounterPortOffset,
        [this](const std::string&, const std::string&, int32_t) { return next_values_.at(calls_++); });
  }
  void TearDown() override {
    // The callback uses this fixture, so it is unregistered while the fixture's members still
    // exist.
    TLocalCounters::Instance().Unregister(counter_);
    ScriptEngineDbTest::TearDown();
  }

  TestClock clock_;
  TLocalCounter* counter_ = nullptr;
  std::vector<int32_t> next_values_;
  size_t calls_ = 0;
};

TEST_F(ScriptRetryTest, ADuplicateKeyIsTriedAgainWithTheNextCounterValue) {
  next_values_ = {10, 11, 12};  // 10 and 11 are taken by orders already there
  engine_->RunScript("insert into pedidos (valor) values (7) #RETURN(id)");
  // Key 10 fails and is followed by 5 ms, key 11 fails and is followed by 10 ms, and key 12 is
  // stored. #RETURN(id) then makes that key readable as the cursor's row.
  EXPECT_EQ(clock_.pauses, (std::vector<uint32_t>{5, 10}));
  EXPECT_EQ(Rows(*engine_), (Table{{"12"}}));
}

TEST_F(ScriptRetryTest, TriesRunOutWithTheDatabasesOwnKeyViolation) {
  // Every value is the taken key 10, and there are more of them than tries, so the retry limit
  // ends the run and not an empty list.
  next_values_ = std::vector<int32_t>(10, 10);
  try {
    engine_->RunScript("insert into pedidos (valor) values (7) #RETURN(id)");
    FAIL() << "a duplicate key passed";
  } catch (const EKeyViolation&) {
  }
  // Five tries have four pauses between them, each twice the one before. No pause follows the last
  // try.
  EXPECT_EQ(clock_.pauses, (std::vector<uint32_t>{5, 10, 20, 40}));
  EXPECT_EQ(calls_, 5u);
}

TEST_F(ScriptRetryTest, TriesStopWhenTheTimeIsUp) {
  next_values_ = std::vector<int32_t>(10, 10);
  // The first pause brings the total to 5 ms. A second one of 10 would make it 15, beyond the
  // limit of 12, so the key violation is raised without waiting again.
  engine_->RetryPolicy().max_total_ms = 12;
  EXPECT_THROW(engine_->RunScript("insert into pedidos (valor) values (7) #RETURN(id)"),
               EKeyViolation);
  EXPECT_EQ(clock_.pauses, (std::vector<uint32_t>{5}));
}

}  // namespace
}  // namespace qel::test
