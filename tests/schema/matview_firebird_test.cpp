// The sample's materialized view on an embedded Firebird database: the generation run
// inside a patcher run (the steps here create what the run added to the dictionary: the
// target table, the triggers on ORDERS, the view and the procedures), then eight
// connections change ORDERS at once and after every batch the view equals the aggregate
// query over ORDERS; compaction, reload and the reload of an emptied target keep it so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/ansi_case.h"
#include "schema/materialized/matview_generator.h"
#include "schema/matview_workload_fixture.h"
#include "schema/patcher_fixture.h"

namespace qel::test {
namespace {

// Creates what a generation run added to the dictionary, as the table steps will.
class GeneratedObjectSteps : public TNoTableSteps {
 public:
  // The generator appends its views and procedures to the dictionary, so the counts taken before
  // it mark where the generated ones begin. CreateViews starts from these counts and must
  // therefore run later. The target tables are created at once, because the objects made in
  // CreateViews refer to them.
  void CreateMaterializedViews(TDatabasePatcher& patcher, const std::string& filter) override {
    TdicDatabaseDef& dictionary = patcher.Dictionary();
    views_before_ = dictionary.Views.Count();
    procedures_before_ = dictionary.Procedures.Count();
    GenerateMaterializedViews(patcher, filter, tables);
    for (const std::string& table : tables) CreateTable(patcher, table);
  }
  void CreateViews(TDatabasePatcher& patcher) override {
    TdicDatabaseDef& dictionary = patcher.Dictionary();
    // Starting at the earlier count leaves out the views the dictionary already had. Views come
    // first, then procedures, then triggers: Firebird resolves names when a body is created, so
    // whatever a body names has to exist by then.
    for (int32_t i = views_before_; i < dictionary.Views.Count(); ++i) {
      patcher.ExecScript(dictionary.Views.GetView(i).Body, dictionary.Views.GetView(i).Name);
    }
    for (int32_t i = procedures_before_; i < dictionary.Procedures.Count(); ++i) {
      patcher.ExecScript(dictionary.Procedures.GetProc(i).Body, dictionary.Procedures.GetProc(i).Name);
    }
    for (const std::string& table : dictionary.Tables.GetTableNames()) {
      // Selects the table that GetTableDef returns on the next line; without it the loop would
      // keep reading whichever table was selected before.
      dictionary.Tables.SetTableName(table);
      for (const TdicTriggerDef& trigger : dictionary.Tables.GetTableDef().Triggers) {
        // The position tells generated triggers from the dictionary's own, which are not created
        // here.
        if (trigger.Position != kGeneratedTriggerPosition) continue;
        // DIS 0 means delete, 1 insert and anything else update. BA 0 means before and anything
        // else after.
        const char* event = trigger.DIS == 0 ? "delete" : trigger.DIS == 1 ? "insert" : "update";
        patcher.ExecScript("create or alter trigger " + trigger.Name + " for " + table +
                               " active " + (trigger.BA == 0 ? "before " : "after ") + event +
                               " position 32000 as " + trigger.Body,
                           trigger.Name);
        ++triggers;
      }
    }
  }
  std::vector<std::string> tables;
  int triggers = 0;

 private:
  void CreateTable(TDatabasePatcher& patcher, const std::string& table) {
    TdicTablesDef& tables_def = patcher.Dictionary().Tables;
    tables_def.SetTableName(table);
    // A copy, so the statements below do not depend on which table stays selected in the
    // dictionary.
    const TdicTableDef definition = tables_def.GetTableDef();
    std::vector<std::string> fields;
    for (const TdicFieldDef& field : definition.Fields) {
      fields.push_back(field.Name + " " +
                       FieldTypeText(patcher, field.Datatype, field.Size, false, field.Precision) +
                       (HasFlag(field.Flags, kFieldRequired) ? " not null" : ""));
    }
    patcher.ExecScript("create table " + table + " (" + JoinText(fields, ", ") + ")", table);
    for (const TdicIndexDef& index : definition.Indexes) {
      std::string columns = index.Fields;
      // The dictionary separates index columns with semicolons and SQL with commas: "A;B" becomes
      // "(A,B)".
      for (char& c : columns) c = c == ';' ? ',' : c;
      patcher.ExecScript(std::string("create ") +
                             (HasFlag(index.Flags, kIndexUnique) ? "unique " : "") + "index " +
                             index.Name + " on " + table + " (" + columns + ")",
                         index.Name);
    }
  }
  int32_t views_before_ = 0;
  int32_t procedures_before_ = 0;
};

// One session is one database connection with one transaction, so several sessions really compete
// for rows on the server. Exec works inside the transaction opened by Start, and its changes stay
// invisible to other sessions until Commit.
class FbSession : public TWorkloadSession {
 public:
  explicit FbSession(std::unique_ptr<TIBDatabase> db) : db_(std::move(db)), tr_(*db_) {}
  void Start() override { tr_.StartTransaction(); }
  void Exec(const std::string& sql) override {
    TIBSQL q(*db_, &tr_);
    q.SetSQL(sql);
    q.ExecQuery();
  }
  void Commit() override { tr_.Commit(); }
  void Rollback() override {
    // Checked first so that Rollback may also be called when no transaction is open, for instance
    // after a commit.
    if (tr_.InTransaction()) tr_.Rollback();
  }

 private:
  // Declared before tr_, which is built on it: members are constructed in this order and destroyed
  // in reverse, so the transaction goes before its connection.
  std::unique_ptr<TIBDatabase> db_;
  TIBTransaction tr_;
};

class MatViewFirebirdTest : public PatcherFbTest {
 protected:
  void SetUp() override {
    PatcherFbTest::SetUp();
    // The table steps in these tests create only generated tables, so the source table must exist
    // before the run.
    Exec(kOrdersTable);
  }
  // Reads through a new connection, so only committed data counts. Each row becomes one string
  // with its fields joined by "|", and rows keep the query's order, so two results compare equal
  // only when their order matches as well.
  std::vector<std::string> Rows(const std::string& sql) {
    std::unique_ptr<TIBDatabase> db = Attach();
    TIBTransaction tr(*db);
    tr.StartTransaction();
    TIBSQL q(*db, &tr);
    q.SetSQL(sql);
    q.ExecQuery();
    std::vector<std::string> rows;
    while (!q.Eof()) {
      std::string row;
      for (size_t i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.FieldAsString(i);
      rows.push_back(row);
      q.Next();
    }
    q.Close();
    tr.Commit();
    return rows;
  }
  void Generate(GeneratedObjectSteps*& steps, PatcherRun& run) {
    auto owned = std::make_unique<GeneratedObjectSteps>();
    // The patcher takes ownership, so this pointer is valid only as long as the caller's run
    // exists.
    steps = owned.get();
    run.Patcher().SetTableSteps(std::move(owned));
    const bool ok = run.Execute();
    // Errors are turned into test failures before the assertion below, so the object and message
    // that caused a failed run are reported with it.
    for (const TPatcherEvent& e : run.events) {
      if (e.kind == kPatcherError) ADD_FAILURE() << e.object << ": " << e.message;
    }
    ASSERT_TRUE(ok);
  }
  void ExpectViewEqualsOrders(const std::string& when) {
    // The two queries run in separate transactions, so this is meaningful only while no writer is
    // active, as between batches.
    EXPECT_EQ(Rows(kViewRows), Rows(kAggregateRows)) << when;
  }
};

TEST_F(MatViewFirebirdTest, SampleViewStaysEqualToItsQueryUnderConcurrentWriters) {
  OrdersWorkload workload(WorkloadSeed(), 8);
  {
    // The inner block closes the seeding connection before the patcher runs, since an open
    // connection using ORDERS could get in the way of creating triggers on it.
    FbSession seed_session(Attach());
    workload.Seed(seed_session, 25);
  }
  PatcherRun run(SampleDictionaryText(), alias_);
  GeneratedObjectSteps* steps = nullptr;
  Generate(steps, run);
  EXPECT_EQ(steps->tables, std::vector<std::string>{"IV_PRODUCT_MONTHS"});
  EXPECT_EQ(steps->triggers, 4);
  // The rows were seeded before any trigger existed, so only the reload can have brought them in.
  // The check also keeps the comparison below from passing on two empty results.
  ASSERT_NE(Rows(kViewRows).size(), 0u) << "the first run reloads an empty target";
  ExpectViewEqualsOrders("after generation");

  // Each call opens another connection, so no two sessions share one.
  const TSessionMaker maker = [&] { return std::make_unique<FbSession>(Attach()); };
  // The time limit is looked at only between batches. A batch that has begun is finished, and on a
  // slow machine the later batches are skipped along with the compaction or reload tied to them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int batch = 0; batch < 6 && std::chrono::steady_clock::now() < deadline; ++batch) {
    workload.RunBatch(maker);
    ExpectViewEqualsOrders("after batch " + std::to_string(batch));
    if (batch == 2) {
      // Runs after the third batch, when the target holds rows left by many transactions.
      // Compaction may rearrange them but must not change any total, and afterwards no row may
      // still carry a transaction id.
      Exec("execute procedure compact_all");
      EXPECT_EQ(Rows("select count(*) from IV_PRODUCT_MONTHS where trans_id_interno is not null"),
                std::vector<std::string>{"0"});
      ExpectViewEqualsOrders("after compaction");
    }
    if (batch == 4) {
      // Two more batches have passed since the compaction, so the reload rebuilds a target that
      // holds both compacted and newer rows.
      Exec("execute procedure reload_IV_PRODUCT_MONTHS");
      ExpectViewEqualsOrders("after reload");
    }
  }
  // Both counters must have moved. Without commits the view would never have been put to the test,
  // and without cancelled work nothing would show that undone changes leave no trace in it.
  EXPECT_GT(workload.Counts().committed, 0);
  EXPECT_GT(workload.Counts().cancelled, 0);
  Exec("delete from IV_PRODUCT_MONTHS");
  // An empty result proves that the view reads the target table and does not run the query over
  // ORDERS.
  EXPECT_TRUE(Rows(kViewRows).empty());
  Exec("execute procedure reload_IV_PRODUCT_MONTHS");
  ExpectViewEqualsOrders("after the reload of an emptied target");
}

TEST_F(MatViewFirebirdTest, ASecondRunKeepsAFilledTargetAndAddsNoReload) {
  {
    FbSession session(Attach());
    OrdersWorkload(1, 1).Seed(session, 5);
  }
  PatcherRun first(SampleDictionaryText(), alias_);
  GeneratedObjectSteps* steps = nullptr;
  Generate(steps, first);
  EXPECT_EQ(Rows("select count(*) from qelsys_upd where scriptname starting with 'matview_'"),
            std::vector<std::string>{"1"})
      << "the run that made the view's objects marks its definition applied";
  // The second run only generates: the objects of the first are in place.
  struct ScriptNames : TNoTableSteps {
    void CreateMaterializedViews(TDatabasePatcher& patcher, const std::string& filter) override {
      std::vector<std::string> tables;
      GenerateMaterializedViews(patcher, filter, tables);
      TdicSpDef& scripts = patcher.Dictionary().Scripts;
      // Only the names are noted and nothing is executed, so the check sees exactly what the
      // generator would have asked for.
      for (int32_t i = 0; i < scripts.Count(); ++i) names.push_back(scripts.GetProc(i).Name);
    }
    std::vector<std::string> names;
  };
  PatcherRun second(SampleDictionaryText(), alias_);
  auto owned = std::make_unique<ScriptNames>();
  // Moving the unique_ptr below hands over ownership but does not move the object, so this
  // reference stays valid as long as the second run exists.
  const std::vector<std::string>& names = owned->names;
  second.Patcher().SetTableSteps(std::move(owned));
  ASSERT_TRUE(second.Execute());
  EXPECT_EQ(names, (std::vector<std::string>{"tid_iv_product_months", ""}))
      << "the sequence, compact_all, and no reload of a filled target";
  ExpectViewEqualsOrders("after the second run");
}

// A filter naming a view that is not materialized generates nothing but an empty
// "compact_all"; the view of that name stays the dictionary's own.
TEST_F(MatViewFirebirdTest, FilterOfAPlainViewGeneratesNothing) {
  struct FilteredRun : TNoTableSteps {
    void CreateMaterializedViews(TDatabasePatcher& patcher, const std::string&) override {
      GenerateMaterializedViews(patcher, "v_order_totals", tables);
      TdicSpDef& scripts = patcher.Dictionary().Scripts;
      for (int32_t i = 0; i < scripts.Count(); ++i) bodies.push_back(scripts.GetProc(i).Body);
      views = patcher.Dictionary().Views.Count();
    }
    // Filled beforehand to show that the generator clears the list even when it has nothing to
    // add.
    std::vector<std::string> tables{"stale"};
    std::vector<std::string> bodies;
    int32_t views = 0;
  };
  PatcherRun run(SampleDictionaryText(), alias_);
  auto owned = std::make_unique<FilteredRun>();
  // Taken before the move, and usable after it because the patcher inside run keeps the object
  // alive.
  FilteredRun& seen = *owned;
  run.Patcher().SetTableSteps(std::move(owned));
  ASSERT_TRUE(run.Execute());
  EXPECT_TRUE(seen.tables.empty());
  EXPECT_EQ(seen.bodies,
            std::vector<std::string>{"create or alter procedure compact_all\r\nas\r\nbegin\r\nend"});
  EXPECT_EQ(seen.views, 2);
}

// Without [newaggregation] the triggers add into and subtract from the target's rows: two
// writers of one group wait for each other, and the later one is refused, never lost.
TEST_F(MatViewFirebirdTest, ViewWithoutTransactionModeStaysEqualToItsQuery) {
  std::string text = SampleDictionaryText();
  const size_t mark = text.find("[newaggregation]\n");
  // Without the mark, erase would be called with npos and throw, so a changed sample is reported
  // here in clear terms.
  ASSERT_NE(mark, std::string::npos);
  text.erase(mark, std::string("[newaggregation]\n").size());
  // A different seed from the other workload test, so the two do not replay the same sequence of
  // changes.
  OrdersWorkload workload(WorkloadSeed() + 1, 8);
  {
    FbSession seed_session(Attach());
    workload.Seed(seed_session, 10);
  }
  PatcherRun run(text, alias_);
  GeneratedObjectSteps* steps = nullptr;
  Generate(steps, run);
  // Without the mark the target bears the view's own name, whereas with it the target was
  // IV_PRODUCT_MONTHS. The delete and the reload further down therefore address V_PRODUCT_MONTHS.
  EXPECT_EQ(steps->tables, std::vector<std::string>{"V_PRODUCT_MONTHS"});
  EXPECT_EQ(steps->triggers, 4);
  ExpectViewEqualsOrders("after generation");
  const TSessionMaker maker = [&] { return std::make_unique<FbSession>(Attach()); };
  for (int batch = 0; batch < 3; ++batch) {
    workload.RunBatch(maker);
    ExpectViewEqualsOrders("after batch " + std::to_string(batch));
  }
  // Writers may be refused here, so the test makes sure that at least some work went through;
  // otherwise the comparisons would only repeat the one after generation.
  EXPECT_GT(workload.Counts().committed, 0);
  Exec("delete from V_PRODUCT_MONTHS");
  Exec("execute procedure reload_V_PRODUCT_MONTHS");
  ExpectViewEqualsOrders("after the reload of an emptied target");
}

}  // namespace
}  // namespace qel::test
