// A script method as the server runs it, in-process: the data pool and the script engine
// installed into the server's seams, a context made through them with the call's input as
// caller, the method's script run once per call inside the outermost transaction, and its
// rows read back as the call's result.
#include "datapool/data_pool_fixture.h"
#include "datapool/data_pool_registration.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "server/input.h"

namespace qel::test {
namespace {

class ScriptMethodTest : public DataPoolTest {
 protected:
  void SetUp() override {
    DataPoolTest::SetUp();
    RegisterDataPool();
    auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
    defs->SetFullName("sample.items.add");
    TQELSymbolDef& id = defs->AddSymbol("ID");
    id.SetFormat('N');
    id.SetSize(8);
    TQELSymbolDef& name = defs->AddSymbol("NAME");
    name.SetFormat('A');
    name.SetSize(40);
    params_ = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    params_->SetFieldDefs(std::move(defs));
  }
  void TearDown() override {
    RegisterScriptEngine({});
    RegisterDataPoolServices(nullptr);
    DataPoolTest::TearDown();
  }
  void AddRow(int32_t id, const std::string& name) {
    params_->Append();
    params_->WriteField(0, Variant(id));
    params_->WriteField(1, Variant(name));
    params_->Post();
  }
  // What the server does for one call of a script method: context, caller, one run per
  // parameter row inside one transaction, commit (or rollback on failure), release.
  std::string Call(const std::string& script) {
    ComPtr<IqelDataPool> pool = DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
    pool->SetDefaultAlias(alias_a_.c_str());
    ComPtr<TqelInput> input =
        TqelInput::Create(1, *params_, "127.0.0.1", nullptr, "sample.items.add", nullptr, nullptr);
    pool->SetCaller(static_cast<IqelInput*>(input.Get()));
    std::string rows;
    pool->StartTransaction();
    try {
      std::unique_ptr<TqelScriptEngine> engine = CreateScriptEngine(pool.Get());
      for (int32_t row = 0; row < params_->GetRecordCount(); ++row) {
        params_->SetRecNo(row);
        engine->Execute(script);
        ComPtr<IqelData> result = engine->Result();
        for (; result && !result->GetEof(); result->Next()) {
          for (int32_t i = 0; i < result->GetFieldCount(); ++i) {
            VarData value;
            result->GetFieldValue(i, value.Out());
            rows += (i ? "," : "") + VarToText(ToVariant(value.Raw()));
          }
          rows += ";";
        }
      }
      engine.reset();
      pool->Commit();
    } catch (...) {
      pool->Rollback();
      pool->ReleaseAllData();
      throw;
    }
    pool->ReleaseAllData();
    return rows;
  }

  std::unique_ptr<TqelRecordset> params_;
};

TEST_F(ScriptMethodTest, EachParameterRowRunsAndItsRowsComeBack) {
  AddRow(1, "pen");
  AddRow(2, "O'Brien");
  EXPECT_EQ(Call("insert into items (id, name) values (:ID, :NAME);"
                 "select id, name from items where id = :ID"),
            "1,pen;2,O'Brien;");
  EXPECT_EQ(ScalarA("select list(name, '|') from items"), "pen|O'Brien");
}

TEST_F(ScriptMethodTest, AFailingRowRollsBackTheWholeCall) {
  AddRow(1, "pen");
  AddRow(1, "again");  // the same key: the second row fails
  EXPECT_THROW(Call("insert into items (id, name) values (:ID, :NAME)"), Exception);
  EXPECT_EQ(ScalarA("select count(*) from items"), "0");
}

}  // namespace
}  // namespace qel::test
