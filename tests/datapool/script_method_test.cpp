// A script method as the server runs it, in-process: the data pool and the script engine
// installed into the server's seams, a context made through them with the call's input as
// caller, the method's script run once per call inside the outermost transaction, and its
// rows read back as the call's result.
#include "datapool/data_pool_fixture.h"
#include "datapool/data_pool_registration.h"
#include "recordset/field_type_code.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "server/pipeline/input.h"
#include "server/pipeline/output.h"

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
        row_counts_.push_back(engine->RowCount());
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
  std::vector<int32_t> row_counts_;  // the engine's row count after each parameter row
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

TEST_F(ScriptMethodTest, RowCountIsTheRowsTheResultGave) {
  AddRow(1, "a");
  AddRow(5, "b");
  AddRow(9, "c");
  EXPECT_EQ(Call("insert into items (id, name) values (:ID, :NAME);"
                 "select id from items where id < :ID order by id"),
            "1;1;5;");
  EXPECT_EQ(row_counts_, (std::vector<int32_t>{0, 1, 2}));
}

// A script's long values reach the call's output recordset whole: a text past 64 KiB and
// a short binary value with bytes 0x00 and 0xFF.
TEST_F(ScriptMethodTest, BlobsOfTheResultReachTheOutputWhole) {
  params_->Append();
  params_->Post();
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const char* name : {"MEMO", "SHORT"}) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    def.SetFormat(name[0] == 'M' ? 'A' : 'I');
    def.SetSize(0);
  }
  TqelRecordset result;
  result.SetFieldDefs(std::move(defs));
  result.SetLoadBlobs(true);
  ComPtr<TqelOutput> output = TqelOutput::Create(result, nullptr);
  ComPtr<IqelDataPool> pool = DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
  pool->SetDefaultAlias(alias_a_.c_str());
  pool->StartTransaction();
  {
    std::unique_ptr<TqelScriptEngine> engine = CreateScriptEngine(pool.Get());
    engine->Execute("select cast(rpad('', 32000, 'm') as blob sub_type text) ||"
                    " rpad('', 32000, 'm') || rpad('', 6000, 'm') as MEMO,"
                    " cast(ascii_char(0) || ascii_char(255) as blob sub_type binary) as SHORT"
                    " from rdb$database");
    output->AddResult(engine->Result().Get());
    output->Flush();
  }
  pool->Commit();
  pool->ReleaseAllData();
  ASSERT_EQ(result.GetRecordCount(), 1);
  result.First();
  EXPECT_EQ(result.GetFieldValue(0).AsString(), std::string(70000, 'm'));
  EXPECT_EQ(result.GetFieldValue(1).AsString(), std::string("\0\xff", 2));
}

// The context hands a caller notification on to its caller's typed parameter read, and
// does nothing without a caller.
TEST_F(ScriptMethodTest, NotifyCallerReadsTheCallersParameter) {
  AddRow(7, "O'Brien");
  params_->SetRecNo(0);
  ComPtr<IqelDataPool> pool = DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
  VarData value;
  int32_t kind = -1;
  pool->NotifyCaller("NAME", value.Out(), &kind);
  EXPECT_EQ(kind, -1);

  ComPtr<TqelInput> input =
      TqelInput::Create(1, *params_, "127.0.0.1", nullptr, "sample.items.add", nullptr, nullptr);
  pool->SetCaller(static_cast<IqelInput*>(input.Get()));
  pool->NotifyCaller("NAME", value.Out(), &kind);
  EXPECT_EQ(value.AsString(), "O'Brien");
  EXPECT_EQ(kind, FieldTypeCodeOf('A', 40, 0));
  pool->NotifyCaller("ID", value.Out(), &kind);
  EXPECT_EQ(value.AsInt64(), 7);
  pool->NotifyCaller("NOPE", value.Out(), &kind);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(kind, 0);
  pool->SetCaller(nullptr);
}

}  // namespace
}  // namespace qel::test
