// A script method on the broker's road, with the script engine and the data pool filled
// by small stand-ins: the library's command text reaches the engine once per parameter
// row inside the call's transaction, the pool is made with the command's nested-call hook
// and the server's versioner, and a failure of any kind leaves no transaction open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "contract/interface_registry.h"
#include "contract/library_writer.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "server/seams/data_pool_services.h"
#include "server/seams/null_data_pool.h"
#include "server/pipeline_fixture.h"
#include "server/seams/script_engine.h"
#include "wire/caller.h"

namespace qel {
namespace {

using test::IntValue;
using test::WireClient;

// What the stand-ins saw.
struct Seen {
  std::vector<std::string> texts;
  std::vector<int32_t> levels;  // the pool's transaction level at each run
  TqelCaller* caller = nullptr;  // the nested-call hook the pool was made with
  TqelRVersioner* versioner = nullptr;
  // Holding a reference keeps the pool alive after the call has ended, so a test can still read
  // its transaction level.
  ComPtr<IqelDataPool> pool;
  bool fail_with_non_standard = false;
};
// Global because the services and engines are created through registered factories, which gives
// the fixture no object of its own to ask. SetUp resets it for each test.
Seen g_seen;

class RecordingServices final : public TDataPoolServices {
 public:
  void Start() override {}
  // Makes a new pool for each request but remembers only the latest, so the tests look at g_seen
  // right after the call they care about.
  ComPtr<IqelDataPool> CreateDataPool(TqelCaller* caller, TqelRVersioner* versioner,
                                      int32_t) override {
    g_seen.caller = caller;
    g_seen.versioner = versioner;
    g_seen.pool = TqelNullDataPool::Create();
    return g_seen.pool;
  }
  void SetIsWorkerProcess(bool) override {}
  void SetCleanupOnFirstConnection(bool) override {}
  void FlushDataPools(bool) override {}
  void CloseAllPooledConnections() override {}
  void ReopenChangeLogFiles() override {}
  void FlushChangeLogs() override {}
  void CloseChangeLogFiles() override {}
  void AddEvolveListener(INotifyDataPoolEvolve*) override {}
  void RemoveEvolveListener(INotifyDataPoolEvolve*) override {}
};

// Answers COUNT rows of (ID, NAME, VALUE), COUNT read from the call's input, which it
// reaches as the pool's caller.
class CountingEngine final : public TqelScriptEngine {
 public:
  explicit CountingEngine(IqelDataPool* pool) : pool_(pool) {}
  std::string CurrentTable() override { return {}; }
  void SetCurrentTable(const std::string&) override {}
  void Execute(const std::string& text) override {
    // Text and level are recorded before the possible throw, so the failure test can still prove
    // that the engine ran, and at which level.
    g_seen.texts.push_back(text);
    // The level is read from the concrete class, so this engine works only with pools made by
    // RecordingServices above.
    g_seen.levels.push_back(dynamic_cast<TqelNullDataPool*>(pool_)->TransactionLevel());
    // An int does not derive from std::exception, so a handler for standard exceptions misses it;
    // only catch (...) or a handler for int stops it.
    if (g_seen.fail_with_non_standard) throw 42;
    ComPtr<IUnknown> caller;
    pool_->GetCaller(caller.Receive());
    ComPtr<IqelInput> input;
    // Inside this void method ASSERT_EQ returns from Execute alone, not from the test. The result
    // would then stay empty and the call would go on.
    ASSERT_EQ(caller->QueryInterface(IID_IqelInput, reinterpret_cast<void**>(input.Receive())), S_OK);
    VarData count;
    input->GetParamValueByName("COUNT", count.Out());
    auto rows = std::make_unique<TqelRecordset>();
    auto defs = std::make_unique<TQELSymbolDefs>();
    // The columns come from the same RowsFields that the tests send with the request and use for
    // decoding, so the result matches the shape the client expects.
    for (const test::FieldShape& field : test::RowsFields()) {
      TQELSymbolDef& def = defs->AddSymbol(field.name);
      def.SetFormat(field.letter);
      def.SetSize(static_cast<uint16_t>(field.size));
      def.SetDecimals(static_cast<uint8_t>(field.decimals));
    }
    rows->SetFieldDefs(std::move(defs));
    // Numbering starts at 0: COUNT = 3 gives rows 0 to 2, the last being (2, "row 2", 3.0).
    for (int32_t i = 0; i < count.AsInt64(); ++i)
      rows->AppendValues({Variant(i), Variant("row " + std::to_string(i)), Variant(i * 1.5)});
    rows->First();
    result_ = ComPtr<IqelData>(new TqelRecordsetAdapter(std::move(rows)));
  }
  ComPtr<IqelData> Result() override { return result_; }
  int32_t RowCount() override { return 0; }

 private:
  // Not owned: the pool must outlive the engine. Here the reference in g_seen.pool helps to keep
  // it alive.
  IqelDataPool* pool_;
  ComPtr<IqelData> result_;
};

constexpr char kScript[] = "select ID, NAME, VALUE from ROWS_OF(:COUNT)";

class ScriptRoadTest : public ::testing::Test {
 protected:
  // server_ is a member, so the server already exists when this runs. The library file, the
  // services and the engine only have to be in place before the first call.
  void SetUp() override {
    g_seen = Seen{};
    SetCommandTextsEnabled(true);
    TQELLibraryWriter writer;
    TQELLibraryEntry& entry = writer.AddInterface("script", "rows");
    entry.header.command_text = kScript;
    entry.params.AddSymbol("COUNT").SetFormat('N');
    // Item 0 is the COUNT symbol added just above; its format N and size 4 match the parameter
    // shape in the test requests.
    entry.params.GetItem(0).SetSize(4);
    writer.SaveToFile(path_);
    RegisterDataPoolServices(std::make_unique<RecordingServices>());
    RegisterScriptEngine([](IqelDataPool* pool) { return std::make_unique<CountingEngine>(pool); });
  }
  // Undoes the registrations and the switch that SetUp made, as they are not tied to this fixture
  // and would reach later tests. The server is still alive here, since members are destroyed after
  // TearDown.
  void TearDown() override {
    RegisterScriptEngine({});
    RegisterDataPoolServices(nullptr);
    SetCommandTextsEnabled(false);
    g_seen.pool.Reset();
    std::remove(path_.c_str());
  }

  // The process id keeps test processes running side by side from overwriting or deleting each
  // other's library file.
  const std::string library_ = "qelroad" + std::to_string(::getpid());
  // Must stay declared after library_, because members are initialised in declaration order and
  // this one reads it. The file name without its extension is also the first part of the method
  // name in the requests.
  const std::string path_ = platform::ProgramFolder() + library_ + ".qel";
  test::PipelineServer server_;
};

TEST_F(ScriptRoadTest, CommandTextRunsOnTheEngineInsideTheCallsTransaction) {
  WireClient client(server_.Port());
  // One parameter row is sent, so exactly one engine run is expected, and its value 3 sets the
  // number of rows in the reply.
  const auto reply = client.Call(test::MethodRequest(library_ + ".script.rows", {{"COUNT", 'N', 4, 0}},
                                                     {IntValue(3)}, test::RowsFields()));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, 1) << reply->text;
  ASSERT_EQ(reply->form->RowCount(), 3);
  const auto last = test::DecodeRow(reply->form->RowAt(2), test::RowsFields());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)[1], test::TextValue("row 2"));
  EXPECT_EQ(g_seen.texts, std::vector<std::string>{kScript});
  EXPECT_EQ(g_seen.levels, std::vector<int32_t>{1});
  ASSERT_NE(g_seen.caller, nullptr);
  EXPECT_NE(g_seen.caller->Proc(), nullptr);
  EXPECT_EQ(g_seen.versioner, server_.Server().ResourceVersioner());
  // The level was 1 during the run and must be back at 0 by the time the reply has arrived.
  EXPECT_EQ(dynamic_cast<TqelNullDataPool*>(g_seen.pool.Get())->TransactionLevel(), 0);
}

TEST_F(ScriptRoadTest, FailureThatIsNoStandardExceptionRollsBackAndIsAnswered) {
  g_seen.fail_with_non_standard = true;
  WireClient client(server_.Port());
  const auto reply = client.Call(test::MethodRequest(library_ + ".script.rows", {{"COUNT", 'N', 4, 0}},
                                                     {IntValue(1)}, test::RowsFields()));
  ASSERT_TRUE(reply.has_value());
  // Kind 2 is the error answer, where a successful call gives kind 1 with a form. The client must
  // get a reply even though the thrown value carries no message.
  EXPECT_EQ(reply->kind, 2);
  ASSERT_EQ(g_seen.levels, std::vector<int32_t>{1});
  EXPECT_EQ(dynamic_cast<TqelNullDataPool*>(g_seen.pool.Get())->TransactionLevel(), 0);
  // The server goes on serving.
  g_seen.fail_with_non_standard = false;
  // The same client is used again, so this also shows that its connection survived the failed
  // call.
  const auto next = client.Call(test::MethodRequest(library_ + ".script.rows", {{"COUNT", 'N', 4, 0}},
                                                    {IntValue(2)}, test::RowsFields()));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, 1) << next->text;
}

}  // namespace
}  // namespace qel
