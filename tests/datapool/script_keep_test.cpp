// The data command of a script method waits with its connection for the next call of the
// same script, its statements parsed; these tests hold it to what may change
// between calls: the method and its parameters, the schema, a definition statement of the
// script itself and a reopened connection each make the next call parse again.
#include "datapool/custom_data.h"
#include "datapool/data_pool_fixture.h"
#include "datapool/data_pool_registration.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "script/table_fields.h"
#include "server/pipeline/input.h"
#include "wire/resource_versioner.h"

namespace qel::test {
namespace {

// What one call left behind: its rows, and the runs and parses of the data command that
// ran it.
struct TKeptCallOutcome {
  std::string rows;
  int32_t runs = 0;
  int32_t parses = 0;
  int32_t translations_reused = 0;
  std::string versions;  // of the tables the call read, with a versioner
};

class ScriptKeepTest : public DataPoolTest {
 protected:
  void SetUp() override {
    DataPoolTest::SetUp();
    RegisterDataPool();
    UseParameters({"ID"});
  }
  void TearDown() override {
    RegisterScriptEngine({});
    RegisterDataPoolServices(nullptr);
    DataPoolTest::TearDown();
  }
  // Parameters of integer fields of these names; SetId gives them their one row.
  void UseParameters(const std::vector<std::string>& names) {
    names_ = names;
    SetId(0);
  }
  // One parameter row, every field of the value id.
  void SetId(int32_t id) {
    auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
    defs->SetFullName("sample.items.get");
    for (const std::string& name : names_) {
      TQELSymbolDef& def = defs->AddSymbol(name);
      def.SetFormat('N');
      def.SetSize(8);
    }
    params_ = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    params_->SetFieldDefs(std::move(defs));
    params_->Append();
    for (int32_t i = 0; i < params_->GetFieldCount(); ++i) params_->WriteField(i, Variant(id));
    params_->Post();
  }
  // One call of the method as the server runs it: context, caller, the script, commit.
  // `caller`: the client's tags, as its session and its request carry them.
  TKeptCallOutcome Call(const std::string& script, const std::string& method = "sample.items.get",
                        TqelRVersioner* versioner = nullptr, const TqelTagBag* caller = nullptr) {
    ComPtr<IqelDataPool> pool = DataPoolServices().CreateDataPool(nullptr, versioner, 0);
    pool->SetDefaultAlias(alias_a_.c_str());
    if (caller != nullptr) {
      TMemoryStream blob;
      caller->SaveToStream(blob);
      pool->SetSessionBlob(blob.Memory(), static_cast<int32_t>(blob.Size()));
    }
    ComPtr<TqelInput> input =
        TqelInput::Create(1, *params_, "127.0.0.1", caller, method, nullptr, nullptr);
    pool->SetCaller(static_cast<IqelInput*>(input.Get()));
    TKeptCallOutcome outcome;
    pool->StartTransaction();
    try {
      std::unique_ptr<TqelScriptEngine> engine = CreateScriptEngine(pool.Get());
      params_->SetRecNo(0);
      engine->Execute(script);
      ComPtr<IqelData> result = engine->Result();
      for (; result && !result->GetEof(); result->Next()) {
        for (int32_t i = 0; i < result->GetFieldCount(); ++i) {
          VarData value;
          result->GetFieldValue(i, value.Out());
          outcome.rows += (i ? "," : "") + VarToText(ToVariant(value.Raw()));
        }
        outcome.rows += ";";
      }
      if (const auto* data = dynamic_cast<const TqelCustomScriptEngine*>(result.Get())) {
        outcome.runs = data->RunCount();
        outcome.parses = data->ParseCount();
        outcome.translations_reused = data->TranslationsReused();
      }
      result.Reset();
      engine.reset();
      ComPtr<IqelString> versions;
      pool->GetPendingVersions(versions.Receive());
      outcome.versions = ToStdString(versions.Get());
      pool->Commit();
    } catch (...) {
      pool->Rollback();
      pool->ReleaseAllData();
      throw;
    }
    pool->ReleaseAllData();
    return outcome;
  }
  size_t ParkedOnAlias() {
    TqelPooledConnectionFactory* factory = TqelFactoryPool::Instance().Find(alias_a_);
    if (factory == nullptr) return 0;
    TqelConnectionItem* item = nullptr;
    factory->Aquire(this, alias_a_, item, 0);
    if (item == nullptr) return 0;
    const size_t count = item->ParkedCount();
    factory->Release(item);
    return count;
  }
  void Seed() {
    RunOnA("insert into items (id, name) values (1, 'pen')");
    RunOnA("insert into items (id, name) values (2, 'ink')");
  }
  // A statement of its own attachment on database A, committed.
  void RunOnA(const std::string& sql) {
    TIBTransaction tr(*db_);
    tr.StartTransaction();
    TIBSQL q(*db_, &tr);
    q.SetSQL(sql);
    q.ExecQuery();
    q.Close();
    tr.Commit();
  }

  std::vector<std::string> names_;
  std::unique_ptr<TqelRecordset> params_;
};

constexpr char kGetItem[] = "select id, name from items where id = :ID";

TEST_F(ScriptKeepTest, TheNextCallOfTheSameScriptRunsTheKeptStatements) {
  Seed();
  SetId(1);
  TKeptCallOutcome first = Call(kGetItem);
  EXPECT_EQ(first.rows, "1,pen;");
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(ParkedOnAlias(), 1u);
  SetId(2);
  TKeptCallOutcome second = Call(kGetItem);
  EXPECT_EQ(second.rows, "2,ink;");  // the kept statement bound the new value
  EXPECT_EQ(second.runs, 2);
  EXPECT_EQ(second.parses, 1);
  // Another script never takes it.
  TKeptCallOutcome other = Call("select name from items where id = :ID");
  EXPECT_EQ(other.rows, "ink;");
  EXPECT_EQ(other.runs, 1);
  EXPECT_EQ(ParkedOnAlias(), 2u);
}

// The same text under another method, or with parameters of other names, is parsed again:
// what the parse and the binding read of the call is not the kept one's.
TEST_F(ScriptKeepTest, AnotherMethodOrParameterShapeParsesAgain) {
  Seed();
  SetId(1);
  ASSERT_EQ(Call(kGetItem).parses, 1);
  TKeptCallOutcome renamed = Call(kGetItem, "sample.items.fetch");
  EXPECT_EQ(renamed.rows, "1,pen;");
  EXPECT_EQ(renamed.parses, 2);
  UseParameters({"ID", "EXTRA"});
  SetId(2);
  TKeptCallOutcome reshaped = Call(kGetItem, "sample.items.fetch");
  EXPECT_EQ(reshaped.rows, "2,ink;");
  EXPECT_EQ(reshaped.parses, 3);
  TKeptCallOutcome same = Call(kGetItem, "sample.items.fetch");
  EXPECT_EQ(same.parses, 3);
  EXPECT_EQ(same.runs, 4);
}

// Each caller of a gateway comes with a workstation and an address of its own: a script
// that does not write them into its text serves every caller from the kept statements; one
// that writes the workstation (#WSID) parses again for another workstation, and a caller
// of another user group always does.
TEST_F(ScriptKeepTest, OnlyWhatTheParseReadOfTheCallerMakesItParseAgain) {
  Seed();
  SetId(1);
  const auto caller = [](const std::string& workstation, const std::string& address,
                         const std::string& group) {
    TqelTagBag tags;
    tags.SetTag("client_wsid", workstation);
    tags.SetTag("client_ipaddress", address);
    tags.SetTag("client_username", "Anonymous");
    if (!group.empty()) tags.SetTag("castelwyne_c_grp", group);
    return tags;
  };
  const TqelTagBag first = caller("5fac0847", "127.0.0.1", "");
  const TqelTagBag second = caller("e0e0a104", "127.0.0.2", "");
  const TqelTagBag grouped = caller("e0e0a104", "127.0.0.2", "sales");
  ASSERT_EQ(Call(kGetItem, "sample.items.get", nullptr, &first).parses, 1);
  TKeptCallOutcome other = Call(kGetItem, "sample.items.get", nullptr, &second);
  EXPECT_EQ(other.rows, "1,pen;");
  EXPECT_EQ(other.runs, 2);
  EXPECT_EQ(other.parses, 1);
  EXPECT_EQ(Call(kGetItem, "sample.items.get", nullptr, &grouped).parses, 2);

  const std::string by_workstation = "select id, #WSID() from items where id = :ID";
  struct Case {
    const TqelTagBag* caller;
    const char* rows;
    int32_t parses;
  };
  for (const Case& c : {Case{&first, "1,5fac0847;", 1}, Case{&first, "1,5fac0847;", 1},
                        Case{&second, "1,e0e0a104;", 2}, Case{&grouped, "1,e0e0a104;", 3}}) {
    const TKeptCallOutcome outcome = Call(by_workstation, "sample.items.get", nullptr, c.caller);
    EXPECT_EQ(outcome.rows, c.rows);
    EXPECT_EQ(outcome.parses, c.parses) << c.rows;
  }
}

// A schema change (the evolution clears the translation cache) makes the kept statements
// stale: the next call parses again and sees the table as it now is.
TEST_F(ScriptKeepTest, ASchemaChangeRetiresTheKeptStatements) {
  Seed();
  SetId(1);
  ASSERT_EQ(Call("select * from items where id = :ID").rows, "1,pen;");
  // The connection's prepared query holds the table; the change goes through once the
  // connections are closed.
  TqelFactoryPool::Instance().Find(alias_a_)->CloseAll();
  RunOnA("alter table items add price integer");
  RunOnA("update items set price = 7");
  ClearSqlTranslationCache();
  TKeptCallOutcome after = Call("select * from items where id = :ID");
  EXPECT_EQ(after.rows, "1,pen,7;");
  EXPECT_EQ(after.runs, 1);

  const uint64_t generation = TableFieldsGeneration();
  ClearSqlTranslationCache();
  EXPECT_GT(TableFieldsGeneration(), generation);
  TKeptCallOutcome again = Call("select * from items where id = :ID");
  EXPECT_EQ(again.rows, "1,pen,7;");
  EXPECT_EQ(again.runs, 2);    // the same command ...
  EXPECT_EQ(again.parses, 2);  // ... parsed again
}

// The kept statement binds again without translating again, and the call's context hears
// of the same tables read as before (the result cache's versions); a schema change makes
// the next call translate anew.
TEST_F(ScriptKeepTest, AKeptStatementUsesItsTranslationAgainAndStillTellsItsTables) {
  TqelRVersioner versioner;
  versioner.Open((scratch_.Path() / "resource.idx").string());
  Seed();
  SetId(1);
  const TKeptCallOutcome first = Call(kGetItem, "sample.items.get", &versioner);
  EXPECT_EQ(first.rows, "1,pen;");
  EXPECT_EQ(first.translations_reused, 0);
  SetId(2);
  const TKeptCallOutcome second = Call(kGetItem, "sample.items.get", &versioner);
  EXPECT_EQ(second.rows, "2,ink;");
  EXPECT_EQ(second.parses, 1);
  EXPECT_EQ(second.translations_reused, 1);
  EXPECT_EQ(second.versions, first.versions);

  ClearSqlTranslationCache();
  const TKeptCallOutcome after = Call(kGetItem, "sample.items.get", &versioner);
  EXPECT_EQ(after.rows, "2,ink;");
  EXPECT_EQ(after.parses, 2);
  EXPECT_EQ(after.translations_reused, 1);  // translated anew
  EXPECT_EQ(after.versions, first.versions);
  versioner.Close();
}

// A script that changes the database's objects is not kept, and what every connection
// kept was translated under the old schema: the translation cache is cleared.
TEST_F(ScriptKeepTest, ADefinitionStatementIsNotKeptAndRetiresTranslations) {
  const uint64_t generation = TableFieldsGeneration();
  TKeptCallOutcome created = Call("create table keep_probe(id integer)");
  EXPECT_EQ(created.runs, 1);
  EXPECT_GT(TableFieldsGeneration(), generation);
  EXPECT_EQ(ParkedOnAlias(), 0u);
  EXPECT_EQ(ScalarA("select count(*) from rdb$relations where rdb$relation_name = 'KEEP_PROBE'"),
            "1");
}

// A connection marked for cleaning (a flush of the pools) or closed keeps nothing: the next
// call makes its command anew.
TEST_F(ScriptKeepTest, AFlushedOrClosedConnectionKeepsNothing) {
  Seed();
  SetId(1);
  ASSERT_EQ(Call(kGetItem).runs, 1);
  FlushDataPools(true);
  TKeptCallOutcome flushed = Call(kGetItem);
  EXPECT_EQ(flushed.rows, "1,pen;");
  EXPECT_EQ(flushed.runs, 1);
  // That call's command went with the cleaning as the connection came back.
  EXPECT_EQ(Call(kGetItem).runs, 1);
  EXPECT_EQ(Call(kGetItem).runs, 2);
  TqelFactoryPool::Instance().Find(alias_a_)->CloseAll();
  TKeptCallOutcome closed = Call(kGetItem);
  EXPECT_EQ(closed.rows, "1,pen;");
  EXPECT_EQ(closed.runs, 1);
}

// A failing call leaves nothing kept: its statements may be half way.
TEST_F(ScriptKeepTest, AFailedCallIsNotKept) {
  SetId(1);
  RunOnA("insert into items (id, name) values (1, 'pen')");
  const char* insert = "insert into items (id, name) values (:ID, 'again')";
  EXPECT_THROW(Call(insert), Exception);
  EXPECT_EQ(ParkedOnAlias(), 0u);
  SetId(3);
  TKeptCallOutcome fine = Call(insert);
  EXPECT_EQ(fine.runs, 1);
  EXPECT_EQ(ScalarA("select count(*) from items"), "2");
}

}  // namespace
}  // namespace qel::test
