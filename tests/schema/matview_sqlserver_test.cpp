// SQL Server's materialized views as generated text. No SQL Server runs here, so a run
// without a server answers the probe queries itself (the columns a real server would
// report), and the tests read what the generator added to the dictionary: the target
// table and its indexes, the statement triggers on ORDERS, the view and compaction of
// transaction mode, the reload and the scripts.
#include <gtest/gtest.h>

#include <memory>

#include "schema/dictionary_fixture.h"
#include "schema/matview_serverless_fixture.h"
#include "schema/materialized/matview_generator.h"
#include "schema/materialized/sqlserver_trigger_generator.h"

namespace qel::test {
namespace {

// Holds one generator run and the dictionary it writes into. A test sets the run_ fields (answers,
// options, applied, has_rows) first, then calls Generate, and only then uses the lookups, since
// dictionary_ is null until Generate builds it.
class MatViewSqlServerTest : public ::testing::Test {
 protected:
  // Puts the ORDERS table in front of the view text, so each test states only its view. Errors
  // thrown by the generator pass through to the caller, and the tests for refused definitions rely
  // on that.
  void Generate(const std::string& view) {
    dictionary_ = DictionaryDefOf(std::string(kServerlessOrders) + view);
    run_.Generate(*dictionary_, "", tables_);
  }
  // A missing trigger is recorded as a failure and an empty body comes back. A later check that
  // some text is absent would pass on that empty body, but the test has already failed by then.
  std::string Trigger(const std::string& name) {
    dictionary_->Tables.SetTableName("ORDERS");
    for (const TdicTriggerDef& trigger : dictionary_->Tables.GetTableDef().Triggers) {
      if (trigger.Name == name) return trigger.Body;
    }
    ADD_FAILURE() << "no trigger " << name;
    return "";
  }
  // Unlike Trigger, this reports nothing when the name is missing and returns a default
  // definition. The test that uses it also asks Trigger for the same names, which does report a
  // missing one.
  TdicTriggerDef TriggerDef(const std::string& name) {
    dictionary_->Tables.SetTableName("ORDERS");
    TdicTriggerDef found;
    for (const TdicTriggerDef& trigger : dictionary_->Tables.GetTableDef().Triggers) {
      if (trigger.Name == name) found = trigger;
    }
    return found;
  }
  std::string Procedure(const std::string& name) {
    for (int32_t i = 0; i < dictionary_->Procedures.Count(); ++i) {
      if (dictionary_->Procedures.GetProc(i).Name == name) return dictionary_->Procedures.GetProc(i).Body;
    }
    ADD_FAILURE() << "no procedure " << name;
    return "";
  }
  // Materialized definitions are passed over because the generated plain view can carry the same
  // name as its source definition, as V_PRODUCT_MONTHS does.
  std::string View(const std::string& name) {
    for (int32_t i = 0; i < dictionary_->Views.Count(); ++i) {
      const TdicSimpleDef view = dictionary_->Views.GetView(i);
      if (view.Name == name && !view.Materialized) return view.Body;
    }
    ADD_FAILURE() << "no view " << name;
    return "";
  }
  // Each script as "phase:name:body".
  std::vector<std::string> Scripts() {
    std::vector<std::string> scripts;
    for (int32_t i = 0; i < dictionary_->Scripts.Count(); ++i) {
      const TdicSimpleDef script = dictionary_->Scripts.GetProc(i);
      scripts.push_back(std::to_string(script.Phase) + ":" + script.Name + ":" + script.Body);
    }
    return scripts;
  }
  // Changes which table the dictionary has selected. The trigger lookups select ORDERS again on
  // each call, so they can be mixed freely with this one.
  TdicTableDef Table(const std::string& name) {
    dictionary_->Tables.SetTableName(name);
    return dictionary_->Tables.GetTableDef();
  }
  // Compares the whole "phase:name:body" text, so a script with the right body but another phase
  // or name does not count.
  bool HasScript(const std::string& text) {
    for (const std::string& script : Scripts()) {
      if (script == text) return true;
    }
    return false;
  }

  TServerlessRun run_{"MSSQL"};
  std::unique_ptr<TdicDatabaseDef> dictionary_;
  std::vector<std::string> tables_;
};

// The [newaggregation] section is what sets this view apart from the merged ones below: its
// triggers append change rows instead of updating totals. SALES_MONTH packs year and month into
// one number, so an order of January 2026 gives 2026*100+1 = 202601, and sum(1) counts the orders.
constexpr const char* kMssqlProductMonths = R"(
view V_PRODUCT_MONTHS materialized body=<<
[tables]
ORDERS
[relations]
ORDERS o
[fields]
o.PRODUCT_ID;group;PRODUCT_ID
cast(year(o.CREATED)*100+month(o.CREATED) as integer);group;SALES_MONTH
sum(o.QTY);sum;QTY
sum(1);sum;ORDERS
[newaggregation]
>>
end
)";

// Answers the probe in the order of its select list. In transaction mode the generator's query
// ends with two more columns, trans_id_interno and list_trans_id, so the answer must carry them
// too.
std::vector<TFieldDesc> MssqlProductMonthColumns(bool transaction) {
  std::vector<TFieldDesc> columns{ProbedColumn("PRODUCT_ID", 3), ProbedColumn("SALES_MONTH", 3),
                                  ProbedColumn("QTY", 3), ProbedColumn("ORDERS", 3)};
  if (transaction) {
    columns.push_back(ProbedColumn("trans_id_interno", 3));
    columns.push_back(ProbedColumn("list_trans_id", 1, false, 1));
  }
  return columns;
}

// Follows a change through transaction mode: a trigger appends signed rows under a new sequence
// number, the view sums all rows of a group, and the compaction later folds the numbered rows into
// one row without a number.
TEST_F(MatViewSqlServerTest, TransactionModeNumbersEachChangeAndCompactsThemUnderALock) {
  // Answers are taken by position with at(), so a second probe in this run would throw.
  run_.answers = {MssqlProductMonthColumns(true)};
  Generate(kMssqlProductMonths);
  ASSERT_EQ(run_.probes.size(), 1u);
  // WHERE 0=1 lets the server describe the columns without returning a row.
  EXPECT_EQ(run_.probes[0],
            "SELECT o.PRODUCT_ID as PRODUCT_ID,\r\ncast(year(o.CREATED)*100+month(o.CREATED) as "
            "integer) as SALES_MONTH,\r\nsum(o.QTY) as QTY,\r\nsum(1) as ORDERS  , 0 as "
            "trans_id_interno, null as list_trans_id  FROM ORDERS o  WHERE 0=1       GROUP BY "
            "o.PRODUCT_ID, cast(year(o.CREATED)*100+month(o.CREATED) as integer)");
  // The target takes the name iv_product_months because V_PRODUCT_MONTHS is needed for the view
  // that readers query.
  EXPECT_EQ(tables_, std::vector<std::string>{"iv_product_months"});

  const TdicTableDef table = Table("iv_product_months");
  EXPECT_EQ(table.LockEscalation, "DISABLE");
  ASSERT_EQ(table.Fields.size(), 6u);
  EXPECT_EQ(table.Fields[5].Name, "list_trans_id");
  // The probe reported a text of size 1 for this column, yet the table gets code 16, which the
  // column type cases below map to VARCHAR(MAX). A list of ids has no useful upper length.
  EXPECT_EQ(table.Fields[5].Datatype, 16);
  // Compacted rows hold null in trans_id_interno, so the column must stay optional although the
  // probe reported it as not null.
  EXPECT_FALSE(HasFlag(table.Fields[4].Flags, kFieldRequired));
  ASSERT_EQ(table.Indexes.size(), 2u);
  EXPECT_EQ(table.Indexes[0].Name, "idx_iv_product_months");
  EXPECT_EQ(table.Indexes[0].Fields, "PRODUCT_ID;SALES_MONTH");
  // A group has several rows until it is compacted, so a unique index would refuse the second
  // change.
  EXPECT_FALSE(HasFlag(table.Indexes[0].Flags, kIndexUnique));
  EXPECT_EQ(table.Indexes[1].Name, "idx_tid_iv_product_months");
  EXPECT_EQ(table.Indexes[1].Fields, "trans_id_interno");
  // The filter keeps compacted rows out of this index, so it holds just the changes still waiting.
  EXPECT_EQ(table.Indexes[1].Filter, "where trans_id_interno is not null");

  // New rows count as plus and old rows as minus. Changing QTY from 2 to 6 within one group gives
  // 6-2 = 4 for QTY and 1-1 = 0 for ORDERS. Moving an order of 3 from product 7 to 8 gives -3 and
  // -1 for 7, and 3 and 1 for 8.
  const std::string changed =
      "from ( select o.PRODUCT_ID as PRODUCT_ID,cast(year(o.CREATED)*100+month(o.CREATED) as "
      "integer) as SALES_MONTH,(o.QTY) as QTY,(1) as ORDERS from inserted o \r\nunion all select "
      "o.PRODUCT_ID as PRODUCT_ID,cast(year(o.CREATED)*100+month(o.CREATED) as integer) as "
      "SALES_MONTH,(o.QTY)*-1 as QTY,(1)*-1 as ORDERS from deleted o \r\n ) v\r\n";
  // The Having clause drops groups whose sums are all zero, so an update that touches only NOTE
  // appends nothing.
  EXPECT_EQ(Trigger("UI_iv_product_months_0_0"),
            "BEGIN \r\ninsert into iv_product_months( PRODUCT_ID,SALES_MONTH,QTY,ORDERS, "
            "trans_id_interno )  select v.PRODUCT_ID,v.SALES_MONTH,sum(v.QTY),sum(v.ORDERS), next "
            "value for trans_id_interno_iv_product_months\r\n" + changed +
                "group by v.PRODUCT_ID, v.SALES_MONTH\r\nHaving (sum(v.QTY)<>0) or "
                "(sum(v.ORDERS)<>0)\r\n\r\nend");
  EXPECT_EQ(TriggerDef("UI_iv_product_months_0_0").DIS, 3);
  EXPECT_EQ(TriggerDef("D_iv_product_months_0_0").DIS, 0);
  EXPECT_NE(Trigger("D_iv_product_months_0_0")
                .find("(o.QTY)*-1 as QTY,(1)*-1 as ORDERS from deleted o \r\n ) v"),
            std::string::npos);
  EXPECT_EQ(Trigger("D_iv_product_months_0_0").find("inserted"), std::string::npos);

  // Readers get correct totals before any compaction, because the view adds the waiting change
  // rows to the compacted row of their group.
  EXPECT_EQ(View("V_PRODUCT_MONTHS"),
            "CREATE OR ALTER VIEW V_PRODUCT_MONTHS(PRODUCT_ID,SALES_MONTH,QTY,ORDERS) as \r\n"
            "select PRODUCT_ID,SALES_MONTH,sum(QTY) as QTY,sum(ORDERS) as ORDERS\r\n from "
            "iv_product_months\r\n group by PRODUCT_ID,SALES_MONTH");
  // Tables and views share one set of names within a SQL Server schema, so a table called
  // V_PRODUCT_MONTHS would stand in the way of the view.
  EXPECT_TRUE(HasScript("1::?DROP TABLE V_PRODUCT_MONTHS"));
  const std::string compact = Procedure("compact_iv_product_months");
  // rfind with position 0 matches only at the start, so this checks how the procedure begins.
  EXPECT_EQ(compact.rfind("create or alter procedure compact_iv_product_months as\r\nbegin\r\n"
                          "declare @trans_id_interno as integer,\r\n",
                          0),
            0u);
  // The lock has a timeout of 0, so a second compaction gives up at once and rolls back. A
  // compacted QTY of 5 with changes 3 (number 11) and -2 (number 12) gets the source sum 1 and
  // becomes 6, and the list "11,12" names the rows to delete. Compacted rows whose totals are all
  // 0 go last.
  for (const char* line :
       {"\r\nExec @RC =sp_getapplock @Resource=\"compact_iv_product_months\", "
        "@LockMode=\"Exclusive\", @LockOwner=\"Transaction\", @LockTimeout = 0\r\n",
        "\r\nselect PRODUCT_ID,SALES_MONTH,sum(QTY) as QTY,sum(ORDERS) as ORDERS\r\n"
        ",dbo.GROUP_CONCAT_D(cast(trans_id_interno as varchar(max)),',') as list_trans_id \r\n",
        "\r\non (target.PRODUCT_ID=source.PRODUCT_ID and target.SALES_MONTH=source.SALES_MONTH and "
        "      target.trans_id_interno is null )\r\n",
        "\r\ntarget.PRODUCT_ID=source.PRODUCT_ID,target.SALES_MONTH=source.SALES_MONTH,target.QTY="
        "target.QTY+source.QTY,target.ORDERS=target.ORDERS+source.ORDERS,target.list_trans_id="
        "source.list_trans_id \r\n",
        "from dbo.str_split(cast(@list_delete_trans_id as varchar(max)),',');\r\n",
        "\r\ndelete from iv_product_months where QTY=0 and ORDERS=0 and trans_id_interno is null ;"
        "\r\ncommit transaction; \r\nend\r\nelse begin\r\nrollback transaction;\r\nset @rc = "
        "50000\r\nend\r\nend"}) {
    EXPECT_NE(compact.find(line), std::string::npos) << line;
  }
  // The insert leaves trans_id_interno out, so reloaded rows hold null there and count as already
  // compacted.
  EXPECT_NE(Procedure("reload_iv_product_months")
                .find("delete from iv_product_months;\r\ninsert into iv_product_months(PRODUCT_ID,"
                      "SALES_MONTH,QTY,ORDERS) select \r\no.PRODUCT_ID as PRODUCT_ID,\r\n"),
            std::string::npos);
  EXPECT_TRUE(HasScript("0:reload_iv_product_months:exec reload_iv_product_months"));
  bool compact_all = false, job = false;
  for (const std::string& script : Scripts()) {
    compact_all = compact_all || script.find("execute compact_iv_product_months;") != std::string::npos;
    // The run's database is called shop's, so its quote must be doubled inside the SQL literal.
    job = job || script.find("@database_name = 'shop''s'") != std::string::npos;
  }
  EXPECT_TRUE(compact_all);
  EXPECT_TRUE(job);
}

TEST_F(MatViewSqlServerTest, BuiltInStringAggregationIsUsedWhenTheServerHasIt) {
  run_.answers = {MssqlProductMonthColumns(true)};
  // The 1 is widened before the shift, since shifting a plain int by 32 bits is undefined.
  run_.options = TFilterOptionBits{1} << 32;
  Generate(kMssqlProductMonths);
  const std::string compact = Procedure("compact_iv_product_months");
  EXPECT_NE(compact.find(",STRING_AGG(cast(trans_id_interno"), std::string::npos);
  EXPECT_NE(compact.find("from STRING_SPLIT(cast(@list_delete_trans_id"), std::string::npos);
  // Neither of the two dbo helper functions may be left once the built-in ones are used.
  EXPECT_EQ(compact.find("dbo."), std::string::npos);
}

// Without [newaggregation] the triggers merge straight into the target. The max field cannot be
// kept by adding and subtracting, and the condition holds a subquery, so both need their own
// handling.
constexpr const char* kMssqlProductTotals = R"(
view V_PRODUCT_TOTALS materialized body=<<
[tables]
ORDERS
[relations]
ORDERS o
[fields]
o.PRODUCT_ID;group;PRODUCT_ID
sum(o.QTY);sum;QTY
max(o.ID);max;LAST_ID
[condition]
o.ID in (select ID from ORDERS where NOTE is null)
>>
end
)";

TEST_F(MatViewSqlServerTest, MergeAddsAndRemovesEachGroupsChangeInOneStatement) {
  run_.answers = {{ProbedColumn("PRODUCT_ID", 3), ProbedColumn("QTY", 3), ProbedColumn("LAST_ID", 3)}};
  Generate(kMssqlProductTotals);
  EXPECT_EQ(Table("v_product_totals").Indexes.at(0).Fields, "PRODUCT_ID");
  // Here a group has exactly one row, which the merge finds by PRODUCT_ID, so the index can be
  // unique.
  EXPECT_TRUE(HasFlag(Table("v_product_totals").Indexes.at(0).Flags, kIndexUnique));
  // The condition must stand in both the inserted and the deleted part, or rows that never counted
  // would be subtracted.
  const std::string condition = "  where  (o.ID in (select ID from ORDERS where NOTE is null))";
  // QTY takes the signed sum, while LAST_ID only moves up: a stored 10 becomes 12 when the source
  // brings 12 and stays 10 when it brings 9.
  EXPECT_EQ(Trigger("UI_v_product_totals_0_0"),
            "BEGIN \r\nmerge v_product_totals as target\r\nusing ( select "
            "v.PRODUCT_ID,sum(v.QTY),max(v.ID),max(v.ID_deleted)\r\n"
            "from ( select o.PRODUCT_ID as PRODUCT_ID,(o.QTY) as QTY,(o.ID) as ID,null as "
            "ID_deleted from inserted o" + condition + "\r\nunion all select o.PRODUCT_ID as "
            "PRODUCT_ID,(o.QTY)*-1 as QTY,(o.ID) as ID,(o.ID) as ID_deleted from deleted o" +
                condition + "\r\n ) v\r\ngroup by v.PRODUCT_ID\r\n )\r\n"
                "source( product_id,qty,ID,ID_deleted )\r\n"
                "on ( ( target.PRODUCT_ID = source.PRODUCT_ID))\r\n"
                "when matched then \r\n   update set target.PRODUCT_ID=source.PRODUCT_ID,"
                "target.QTY=target.QTY+source.QTY,target.LAST_ID= case when "
                "target.LAST_ID<source.ID then source.ID else target.LAST_ID end\r\n"
                "when not matched  then\r\n     insert( product_id,qty,last_id)\r\n     values( "
                "source.product_id,source.qty,source.id);\r\nend");
  const std::string removed = Trigger("D_v_product_totals_0_0");
  EXPECT_NE(removed.find("from deleted o" + condition + "\r\n ) v\r\ngroup by v.PRODUCT_ID"),
            std::string::npos)
      << removed;
  EXPECT_EQ(removed.find("inserted"), std::string::npos);
  // A removed extreme is read again from what is left of its group.
  EXPECT_NE(removed.find("target.LAST_ID= case when source.ID_deleted=target.LAST_ID then     "
                         "(select max(ID) from ORDERS o  where (o.PRODUCT_ID = "
                         "source.PRODUCT_ID) ) else     target.LAST_ID end"),
            std::string::npos)
      << removed;
  EXPECT_EQ(removed.find("ANSI_WARNINGS"), std::string::npos);
}

// Fields marked _ are copied without aggregation. The index marked key names the column by which
// triggers find a target row.
constexpr const char* kMssqlBigOrders = R"(
view V_BIG_ORDERS materialized body=<<
[tables]
ORDERS
[relations]
ORDERS o
[fields]
o.ID;_;ORDER_ID
o.QTY;_;QTY
CURRENT_DATE;_;SEEN
[indexes]
ORDER_ID;key
QTY
[condition]
o.QTY > 5
>>
end
)";

// An order whose QTY falls from 9 to 3 must still reach the merge, so that its target row can be
// deleted. A condition inside the using query would hide it, so the test goes into the when
// branches, rewritten from o.QTY to source.QTY.
TEST_F(MatViewSqlServerTest, PlainViewMovesItsConditionIntoTheMergeAndDeletesByKey) {
  run_.answers = {{ProbedColumn("ORDER_ID", 3), ProbedColumn("QTY", 3), ProbedColumn("SEEN", 11)}};
  Generate(kMssqlBigOrders);
  const TdicTableDef table = Table("v_big_orders");
  ASSERT_EQ(table.Indexes.size(), 2u);
  EXPECT_EQ(table.Indexes[0].Fields, "ORDER_ID");
  EXPECT_EQ(table.Indexes[1].Name, "idx_1_v_big_orders");
  const std::string merged = Trigger("UI_v_big_orders_0_0");
  for (const char* part :
       {"using ( select o.id as order_id,o.qty as qty\r\n        from inserted o  )",
        "when matched  and not (source.QTY > 5)then     delete \r\n",
        "when matched  and (source.QTY > 5)then \r\n   update set "
        "target.ORDER_ID=source.ORDER_ID,target.QTY=source.QTY,target.SEEN=getdate()\r\n",
        "when not matched  and (source.QTY > 5) then\r\n     insert( order_id,qty,seen)\r\n     "
        "values( source.order_id,source.qty,getdate());"}) {
    EXPECT_NE(merged.find(part), std::string::npos) << part << "\n" << merged;
  }
  // No condition is needed here: a deleted order that was not in the view matches no key and
  // removes nothing.
  EXPECT_EQ(Trigger("D_v_big_orders_0_0"),
            "BEGIN \r\nSET ANSI_WARNINGS OFF\r\nmerge v_big_orders as target \r\nusing ( select "
            "o.ID as ORDER_ID,\r\no.QTY as QTY,\r\ngetdate() as SEEN from deleted o   )\r\n"
            "source ( ORDER_ID, QTY, SEEN)\r\non ( target.ORDER_ID=source.ORDER_ID)\r\n"
            "when matched then\r\n    delete;\r\nSET ANSI_WARNINGS ON\r\nend");
}

struct ReloadCase {
  const char* label;
  bool applied;
  bool has_rows;
  bool reloads;
};

// Adds the parameter to the same fixture, so the case can set the run's answers before Generate.
class MatViewSqlServerReloadTest : public MatViewSqlServerTest,
                                   public ::testing::WithParamInterface<ReloadCase> {};

// Rows alone do not spare the reload, because they may come from an earlier definition, and an
// applied definition does not either when its target is empty.
TEST_P(MatViewSqlServerReloadTest, ReloadsUnlessAppliedAndFilled) {
  run_.applied = GetParam().applied;
  run_.has_rows = GetParam().has_rows;
  run_.answers = {{ProbedColumn("ORDER_ID", 3), ProbedColumn("QTY", 3), ProbedColumn("SEEN", 11)}};
  Generate(kMssqlBigOrders);
  EXPECT_EQ(HasScript("0:reload_v_big_orders:exec reload_v_big_orders"), GetParam().reloads);
}

INSTANTIATE_TEST_SUITE_P(
    States, MatViewSqlServerReloadTest,
    ::testing::Values(ReloadCase{"NewDefinitionWithRows", false, true, true},
                      ReloadCase{"AppliedAndEmpty", true, false, true},
                      ReloadCase{"AppliedAndFilled", true, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(MatViewSqlServerTest, UnionPartsMustNameTheirFieldsAlike) {
  // The empty second answer keeps a probe of the second part from running past the end of the
  // list, which would throw a different error.
  run_.answers = {{ProbedColumn("PRODUCT_ID", 3), ProbedColumn("QTY", 3)}, {}};
  const std::string two_parts = R"(
view V_U materialized body=<<
[tables]
ORDERS
[relations]
ORDERS o
[fields]
o.PRODUCT_ID;group;PRODUCT_ID
sum(o.QTY);sum;QTY
[union]
[tables]
ORDERS
[relations]
ORDERS o
[fields]
o.PRODUCT_ID;group;PRODUCT_ID
sum(o.QTY);sum;AMOUNT
>>
end
)";
  // Caught by hand because the message is checked as well as the type.
  try {
    Generate(two_parts);
    FAIL() << "no error";
  } catch (const EqelMatViewError& e) {
    EXPECT_STREQ(e.what(), "Field names does not match in union");
  }
}

// The hyphen in X-Y would be read as a minus sign in the generated DDL.
TEST_F(MatViewSqlServerTest, NamesGoingIntoDdlMustBeIdentifiers) {
  run_.answers = {{ProbedColumn("X", 3)}};
  EXPECT_THROW(Generate(R"(
view V_BAD materialized body=<<
[tables]
ORDERS
[relations]
ORDERS o
[fields]
o.ID;group;X-Y
>>
end
)"),
               Exception);
}

class SqlServerColumnTypeTest : public ::testing::TestWithParam<ColumnTypeCase> {};

TEST_P(SqlServerColumnTypeTest, MapsTheFieldTypeCode) {
  EXPECT_EQ(SqlServerColumnType(GetParam().code, GetParam().size), GetParam().type);
}

// 8000 is the largest length SQL Server takes in VARCHAR(n), so 8001 has to switch to MAX. The
// comparison is exact, including the leading space of the Blob type.
INSTANTIATE_TEST_SUITE_P(
    Codes, SqlServerColumnTypeTest,
    ::testing::Values(ColumnTypeCase{"Text", 1, 40, "VARCHAR(40)"},
                      ColumnTypeCase{"TextAtTheLimit", 1, 8000, "VARCHAR(8000)"},
                      ColumnTypeCase{"LongText", 1, 8001, "VARCHAR(MAX)"},
                      ColumnTypeCase{"Integer", 3, 0, "INTEGER"}, ColumnTypeCase{"Flag", 5, 0, "CHAR(1)"},
                      ColumnTypeCase{"Float", 7, 0, "FLOAT"}, ColumnTypeCase{"Time", 11, 0, "DATETIME"},
                      ColumnTypeCase{"Blob", 15, 0, " varbinary(MAX)"},
                      ColumnTypeCase{"Memo", 16, 0, "VARCHAR(MAX)"}, ColumnTypeCase{"Char", 23, 0, "CHAR"}),
    ColumnTypeCaseName);

// An unknown code has to stop the generation instead of yielding a made-up column type.
TEST(SqlServerColumnType, RefusesUnknownCodes) {
  EXPECT_THROW(SqlServerColumnType(99, 0), EqelMatViewError);
}

}  // namespace
}  // namespace qel::test
