// The object steps against an embedded Firebird database: check rules that refuse rows
// with their message, triggers, views that make way for a changed table, procedures,
// the clean-up that removes only the patcher's own objects, and a run cut halfway that
// the next run completes. The tests make the dictionary's tables themselves.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/debug_output.h"
#include "schema/object_steps_fixture.h"
#include "schema/patcher_fixture.h"

namespace qel::test {
namespace {

// The check refuses an insert that asks for more than the stock. The trigger turns a missing QTD
// into 1 on insert or update. The tests rely on these values together with the stock of 5 from
// SetUp.
constexpr const char* kStock =
    "table ESTOQUE\n field ID type=3 flags=required\n field SALDO type=3\nend\n"
    "table ITENS\n field ID type=3 flags=required\n field PRODUTO type=3\n field QTD type=3\n"
    " check ITENS_CHK position=0 ba=0 dis=1 body=<<\n"
    "select #CHECK(SALDO, SALDO < :NEW.QTD, 'sem saldo') from ESTOQUE where ID = :NEW.PRODUTO;\n"
    ">>\n"
    " trigger ITENS_BI position=2147483647 ba=0 dis=3 body=<<\n"
    "BEGIN\n  IF (NEW.QTD IS NULL) THEN NEW.QTD = 1;\nEND\n>>\n"
    " depends V_ITENS\n"
    "end\n"
    "view V_ITENS body=<<\ncreate view V_ITENS (ID, QTD) as\nselect ID, QTD from ITENS\n>>\nend\n"
    "procedure P_DOBRO body=<<\n"
    "create or alter procedure P_DOBRO (A integer) returns (B integer) as\n"
    "begin B = A * 2; suspend; end\n>>\nend\n";

class ObjectStepsFbTest : public PatcherFbTest {
 protected:
  // The base's SetUp runs first, as Exec and alias_ come from it. The one ESTOQUE row, product 1
  // with 5 in stock, is the limit the check tests work against.
  void SetUp() override {
    PatcherFbTest::SetUp();
    Exec("create table ESTOQUE (ID integer not null, SALDO integer)");
    Exec("create table ITENS (ID integer not null, PRODUTO integer, QTD integer)");
    Exec("insert into ESTOQUE values (1, 5)");
  }
  // One run of the object steps; false when it ended with an error.
  bool Run(const std::string& dictionary, bool restructure = false,
           std::unique_ptr<IPatcherTableSteps> steps = nullptr) {
    PatcherRun run(dictionary, alias_);
    run.Patcher().SetTableSteps(steps ? std::move(steps) : std::make_unique<TPatcherObjectSteps>());
    const bool done = run.Execute(restructure);
    // The events are copied because the run is gone when this returns, and LastMessage needs them
    // to explain a failed assertion.
    last_events_ = run.events;
    // Reaching the end is not enough: a run that finished with its errors flag set counts as
    // failed.
    return done && !run.Patcher().Errors();
  }
  std::string LastMessage() const {
    return last_events_.empty() ? std::string() : last_events_.back().message;
  }
  // The error of a statement, "" when it runs.
  std::string Failure(const std::string& sql) {
    try {
      Exec(sql);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  std::string Count(const std::string& from_where) { return Scalar("select count(*) from " + from_where); }
  // Firebird stores unquoted names in upper case, so the name must be given that way. The answer
  // is a count as text, "0" or "1".
  std::string Triggers(const std::string& name) {
    return Count("rdb$triggers where rdb$trigger_name = '" + name + "'");
  }
  // Tables and views share rdb$relations; a view is the one with a view definition in
  // rdb$view_blr.
  std::string Views(const std::string& name) {
    return Count("rdb$relations where rdb$view_blr is not null and rdb$relation_name = '" + name + "'");
  }
  std::string Procedures(const std::string& name) {
    return Count("rdb$procedures where rdb$procedure_name = '" + name + "'");
  }
  std::vector<TPatcherEvent> last_events_;
};

TEST_F(ObjectStepsFbTest, CheckRuleRefusesABadRowWithItsMessage) {
  ASSERT_TRUE(Run(kStock)) << LastMessage();
  // The stock of 5 is not below 5, so this row passes; the next asks for 6 and is refused.
  EXPECT_EQ(Failure("insert into ITENS (ID, PRODUTO, QTD) values (1, 1, 5)"), "");
  const std::string refused = Failure("insert into ITENS (ID, PRODUTO, QTD) values (2, 1, 6)");
  EXPECT_NE(refused.find("sem saldo"), std::string::npos) << refused;
  EXPECT_EQ(Count("ITENS"), "1");
  // The exception that carries the message is named after the table and the event, not after the
  // check.
  EXPECT_EQ(Count("rdb$exceptions where rdb$exception_name = 'ITENS_INSERT'"), "1");
}

TEST_F(ObjectStepsFbTest, TriggerViewAndProcedureAreMadeAndRecordedAsThePatchersOwn) {
  std::vector<std::string> debug;
  // The earlier sink is kept so that it can be put back after the run.
  platform::DebugSink earlier = platform::SetDebugSink([&](const std::string& t) { debug.push_back(t); });
  const bool made = Run(kStock);
  // Put back before the assertion: a failed ASSERT leaves the test, and the sink would go on
  // pointing at a vector that no longer exists.
  platform::SetDebugSink(std::move(earlier));
  ASSERT_TRUE(made) << LastMessage();
  EXPECT_NE(std::find(debug.begin(), debug.end(), "VIEW:V_ITENS"), debug.end());
  // QTD is left out, so the trigger sets 1, and the view below shows that value. A stock of 5
  // covers it, so the check lets the row in.
  Exec("insert into ITENS (ID, PRODUTO) values (7, 1)");
  EXPECT_EQ(Scalar("select QTD from V_ITENS where ID = 7"), "1");
  EXPECT_EQ(Scalar("select B from P_DOBRO(21)"), "42");
  EXPECT_EQ(Count("qelsys_activity where code = 101"), "2");  // the trigger and the check
  // Scalar reads one value, so this expects the view's record, in lower case, under code 102;
  // procedures are under 103.
  EXPECT_EQ(Scalar("select tablename from qelsys_activity where code = 102"), "v_itens");
  EXPECT_EQ(Scalar("select tablename from qelsys_activity where code = 103"), "p_dobro");
  // A second run makes them again in place.
  ASSERT_TRUE(Run(kStock)) << LastMessage();
  EXPECT_EQ(Triggers("ITENS_BI"), "1");
  // Making the objects again must not add a second record for each.
  EXPECT_EQ(Count("qelsys_activity where code = 101"), "2");
}

TEST_F(ObjectStepsFbTest, ViewOverAChangedTableIsDroppedAndMadeAgain) {
  // The extra column is added by hand, so that the first view has something to read that the
  // second dictionary no longer has.
  Exec("alter table ITENS add VELHA integer");
  const std::string before =
      "table ITENS\n field ID type=3\n field VELHA type=3\nend\n"
      "view V_ITENS body=<<\ncreate view V_ITENS (ID, VELHA) as select ID, VELHA from ITENS\n>>\nend\n";
  ASSERT_TRUE(Run(before)) << LastMessage();
  EXPECT_EQ(Views("V_ITENS"), "1");
  const std::string after =
      "table ITENS\n field ID type=3\n field QTD type=3\nend\n"
      "view V_ITENS body=<<\ncreate view V_ITENS (ID, QTD) as select ID, QTD from ITENS\n>>\nend\n";
  auto steps = std::make_unique<StepsWithEvolve>();
  std::string view_during_evolve;
  steps->on_evolve = [&](TDatabasePatcher&, const std::string& table) {
    // Later calls are ignored once the count is stored; otherwise the column would be dropped
    // twice and the second attempt would fail.
    if (table != "ITENS" || !view_during_evolve.empty()) return;
    view_during_evolve = Views("V_ITENS");
    Exec("alter table ITENS drop VELHA");  // refused while a view reads the column
  };
  ASSERT_TRUE(Run(after, true, std::move(steps))) << LastMessage();
  // The view was already gone when its table's turn came, which is what lets the column be
  // dropped.
  EXPECT_EQ(view_during_evolve, "0");
  Exec("insert into ITENS (ID, QTD) values (3, 4)");
  EXPECT_EQ(Scalar("select QTD from V_ITENS where ID = 3"), "4");
}

// The objects are made directly in the database, so the patcher has no record of having made them.
// Their absence from the dictionary is no reason to drop them, with a restructure or without.
// QELSYS_MUTEX_BI shows that the same holds for a trigger on a table with the QELSYS prefix.
TEST_F(ObjectStepsFbTest, OtherApplicationsObjectsSurviveEveryClean) {
  Exec("create view V_OUTRA (ID) as select ID from ESTOQUE");
  Exec("create trigger T_OUTRA for ESTOQUE before insert as begin end");
  Exec("create procedure P_OUTRA returns (X integer) as begin X = 1; suspend; end");
  Exec("create table QELSYS_MUTEX (NAME varchar(100))");
  Exec("create trigger QELSYS_MUTEX_BI for QELSYS_MUTEX before insert as begin end");
  ASSERT_TRUE(Run(kStock, true)) << LastMessage();
  ASSERT_TRUE(Run(kStock, false)) << LastMessage();
  EXPECT_EQ(Views("V_OUTRA"), "1");
  EXPECT_EQ(Triggers("T_OUTRA"), "1");
  EXPECT_EQ(Triggers("QELSYS_MUTEX_BI"), "1");
  EXPECT_EQ(Procedures("P_OUTRA"), "1");
}

TEST_F(ObjectStepsFbTest, StaleObjectsThePatcherMadeAreDropped) {
  // One trigger, one view and one procedure that the next dictionary no longer has.
  const std::string old_objects =
      "table ESTOQUE\n field ID type=3\n"
      " trigger ESTOQUE_VELHA position=2147483647 ba=1 dis=0 body=<<\nBEGIN END\n>>\nend\n"
      "view V_VELHA body=<<\ncreate view V_VELHA (ID) as select ID from ESTOQUE\n>>\nend\n"
      "procedure P_VELHA body=<<\ncreate or alter procedure P_VELHA returns (X integer) as "
      "begin X = 1; suspend; end\n>>\nend\n";
  ASSERT_TRUE(Run(old_objects)) << LastMessage();
  EXPECT_EQ(Triggers("ESTOQUE_VELHA"), "1");
  const std::string now = "table ESTOQUE\n field ID type=3\nend\n";
  // An ordinary run drops the stale trigger at its end; views and procedures go with a
  // restructure.
  ASSERT_TRUE(Run(now)) << LastMessage();
  EXPECT_EQ(Triggers("ESTOQUE_VELHA"), "0");
  EXPECT_EQ(Views("V_VELHA"), "1");
  ASSERT_TRUE(Run(now, true)) << LastMessage();
  EXPECT_EQ(Views("V_VELHA"), "0");
  EXPECT_EQ(Procedures("P_VELHA"), "0");
  // The records go with the objects, so later runs have nothing left to look for.
  EXPECT_EQ(Count("qelsys_activity where code in (101, 102, 103)"), "0");
}

// V_TOPO is listed before the V_BASE it reads, so it cannot be made at first. The run must try
// again after V_BASE exists and still end without errors.
TEST_F(ObjectStepsFbTest, AViewOverALaterViewIsMadeInTheNextPass) {
  ASSERT_TRUE(Run("table ESTOQUE\n field ID type=3\n field SALDO type=3\nend\n"
                  "view V_TOPO body=<<\ncreate view V_TOPO (ID) as select ID from V_BASE where ID > 0\n>>\nend\n"
                  "view V_BASE body=<<\ncreate view V_BASE (ID, SALDO) as select ID, SALDO from ESTOQUE\n>>\nend\n"))
      << LastMessage();
  // The one ESTOQUE row has ID 1, which passes V_TOPO's condition ID > 0.
  EXPECT_EQ(Scalar("select ID from V_TOPO"), "1");
}

TEST_F(ObjectStepsFbTest, AFilteredRunMakesOneTablesObjectsAndDropsNoTrigger) {
  ASSERT_TRUE(Run("table ESTOQUE\n field ID type=3\n"
                  " trigger ESTOQUE_VELHA position=2147483647 ba=1 dis=0 body=<<\nBEGIN END\n>>\nend\n"))
      << LastMessage();
  // The third argument limits the run to ITENS. ESTOQUE_VELHA is missing from kStock, so an
  // unfiltered run would drop it as stale; a filtered one has not looked at every table and must
  // leave it.
  PatcherRun run(kStock, alias_, "ITENS");
  run.Patcher().SetTableSteps(std::make_unique<TPatcherObjectSteps>());
  ASSERT_TRUE(run.Execute(false));
  EXPECT_EQ(Triggers("ITENS_BI"), "1");
  EXPECT_EQ(Triggers("ITENS_CHK"), "1");
  EXPECT_EQ(Triggers("ESTOQUE_VELHA"), "1");
}

// Unlike T_OUTRA above, this trigger is named in the dictionary, and with position 0 instead of
// the 2147483647 of the triggers that are kept. The run drops it although it was made by hand.
TEST_F(ObjectStepsFbTest, DictionaryTriggerTheRunMustNotKeepIsDropped) {
  Exec("create trigger ESTOQUE_MANUAL for ESTOQUE before insert as begin end");
  ASSERT_TRUE(Run("table ESTOQUE\n field ID type=3\n"
                  " trigger ESTOQUE_MANUAL position=0 ba=0 dis=1 body=<<\nBEGIN END\n>>\nend\n"))
      << LastMessage();
  EXPECT_EQ(Triggers("ESTOQUE_MANUAL"), "0");
}

// Steps that stop the run once, right after the views.
class CutAfterViews : public TPatcherObjectSteps {
 public:
  // The base is not called, so no procedure is made, while the steps before this one have already
  // done their work.
  void CreateProcedures(TDatabasePatcher&) override { throw Exception("cut"); }
};

TEST_F(ObjectStepsFbTest, RunCutHalfwayIsCompletedByTheNext) {
  // The exception thrown by the step ends as a failed run, not as an exception in the test.
  EXPECT_FALSE(Run(kStock, true, std::make_unique<CutAfterViews>()));
  EXPECT_EQ(Views("V_ITENS"), "1");
  EXPECT_EQ(Procedures("P_DOBRO"), "0");
  // A record written just before its trigger was made, by a run that stopped there.
  Exec("insert into qelsys_activity (tablename, code, data) values ('estoque_cortada', 101, '')");
  // An ordinary run with the plain steps is enough to finish the work; no restructure is needed.
  // It also has to remove the record whose trigger does not exist.
  ASSERT_TRUE(Run(kStock)) << LastMessage();
  EXPECT_EQ(Procedures("P_DOBRO"), "1");
  EXPECT_EQ(Triggers("ITENS_CHK"), "1");
  EXPECT_EQ(Count("qelsys_activity where tablename = 'estoque_cortada'"), "0");
  // The check is at work again: 6 is more than the 5 in stock.
  EXPECT_NE(Failure("insert into ITENS (ID, PRODUTO, QTD) values (2, 1, 6)"), "");
}

TEST_F(ObjectStepsFbTest, AViewThatNeverCompilesIsAskedAboutAndLeavesTheErrorsFlag) {
  // ESTOQUE has no column NADA, so no number of passes can make this view.
  const std::string broken =
      "table ESTOQUE\n field ID type=3\nend\n"
      "view V_ERRADA body=<<\ncreate view V_ERRADA (X) as select NADA from ESTOQUE\n>>\nend\n";
  EXPECT_FALSE(Run(broken));
  bool asked = false;
  for (const TPatcherEvent& e : last_events_) {
    // The failure must reach the user as a question that names the view, not just as a line in the
    // log. Other events may surround it, so the whole list is searched.
    asked |= e.kind == kPatcherQuestion && e.message.find("criando view V_ERRADA") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  // No version hash may be stored after a run that ended with errors.
  EXPECT_EQ(Count("qelsys_activity where tablename = '_version_hash'"), "0");
}

}  // namespace
}  // namespace qel::test
