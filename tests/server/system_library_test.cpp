// The system's own methods over the server controller, run as the pipeline runs them: who
// may list and cancel tasks, end sessions and read the transaction log, judged from the
// identity the pipeline checked and never from tags the client put on its parameters; and
// the task list's rows with the figures of the process that runs each call.
#include "server/control/system_library.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contract/lib_entry.h"
#include "contract/library_method.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "platform/program.h"
#include "server/pipeline/input.h"
#include "server/pipeline/output.h"
#include "server/pipeline/running_command.h"
#include "server/server.h"
#include "server/control/server_controller.h"
#include "server/server_fixture.h"
#include "server/control/task_list.h"

namespace qel {
namespace {

// A running request as the server lists it, of a given session.
class ListedCommand final : public TRunningCommand {
 public:
  ListedCommand(int32_t id, std::string session_key, int32_t worker_pid = -1)
      : id_(id), session_key_(std::move(session_key)), worker_pid_(worker_pid) {}
  int32_t RequestId() const override { return id_; }
  std::string ClientAddress() const override { return "10.1.1.1"; }
  uint32_t StartTick() const override { return start_; }
  std::string Description() const override { return "shop.orders.slow"; }
  std::string MethodName() const override { return "shop.orders.slow"; }
  bool IsSystemMethod() const override { return false; }
  void Cancel() override { cancelled_ = true; }
  TRunningCommandDetails Details() const override {
    TRunningCommandDetails details;
    details.user_name = "ana";
    details.user_group = "root\\sales";
    details.session_key = session_key_;
    details.current_command = "shop.orders.slow";
    details.cancelled = cancelled_;
    details.state = 2;
    details.worker_pid = worker_pid_;
    details.output_size = 10;
    return details;
  }
  bool cancelled_ = false;

 private:
  int32_t id_;
  std::string session_key_;
  int32_t worker_pid_;
  uint32_t start_ = platform::GetTickCount() - 1500;
};

// What one call answered: empty error when it ran.
struct SystemCallOutcome {
  std::string error;
  std::unique_ptr<TqelRecordset> result;
};

class SystemLibraryTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    test::ServerFixture::SetUp();
    RegisterSystemLibrary();
    server_ = std::make_unique<TqelServer>();
  }
  void TearDown() override {
    for (ListedCommand* command : listed_) server_->RemoveRunningCommand(command);
    server_.reset();
    TqelInput::SetControllerFactory(nullptr);
    test::ServerFixture::TearDown();
  }

  ListedCommand& List(int32_t id, const std::string& session_key) {
    auto& command = commands_.emplace_back(std::make_unique<ListedCommand>(id, session_key));
    server_->AddRunningCommand(command.get());
    listed_.push_back(command.get());
    return *command;
  }

  // Runs the method with one parameter row (names and texts) as a caller of the
  // workstation "PC1" whose checked identity is administrative or not; claimed tags go on
  // the parameter recordset, as a client may put them.
  SystemCallOutcome Run(const std::string& method, bool administrator,
                        const std::vector<std::pair<std::string, std::string>>& params = {},
                        const std::vector<std::pair<std::string, std::string>>& claimed = {}) {
    TqelRecordset parameters(TStructureKind::kParameters);
    auto defs = std::make_unique<TQELSymbolDefs>();
    std::vector<Variant> values;
    for (const auto& [name, value] : params) {
      TQELSymbolDef& def = defs->AddSymbol(name);
      def.SetFormat('A');
      def.SetSize(60);
      values.emplace_back(value);
    }
    if (params.empty()) {
      TQELSymbolDef& def = defs->AddSymbol("UNUSED");
      def.SetFormat('A');
      def.SetSize(1);
      values.emplace_back("");
    }
    parameters.SetFieldDefs(std::move(defs));
    parameters.SetName(method);
    parameters.AppendValues(values);
    for (const auto& [name, value] : claimed) parameters.Tags().SetTag(name, value);
    TqelTagBag tags;
    tags.SetTag("client_username", administrator ? "admin" : "ana");
    tags.SetTag("client_wsid", "PC1");
    tags.SetTag("client_is_admin", administrator ? "1" : "");
    const ComPtr<TqelInput> input =
        TqelInput::Create(5, parameters, "127.0.0.1", &tags, method, server_.get(), nullptr);
    SystemCallOutcome outcome;
    outcome.result = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
    outcome.result->SetName(method);
    const ComPtr<TqelOutput> output = TqelOutput::Create(*outcome.result);
    char error[kLibErrorBufferSize] = {};
    if (InvokeLibraryMethod(method.c_str(), input.Get(), output.Get(), nullptr, error) != kLibResultOk) {
      outcome.error = error;
      return outcome;
    }
    output->Flush();
    return outcome;
  }

  std::unique_ptr<TqelServer> server_;
  std::vector<std::unique_ptr<ListedCommand>> commands_;
  std::vector<ListedCommand*> listed_;
};

bool Refused(const SystemCallOutcome& outcome) {
  return outcome.error.find("PERMISS") != std::string::npos;
}

TEST_F(SystemLibraryTest, OnlyTheCheckedIdentityOpensTheAdministrativeMethods) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> params;
  };
  const std::vector<Case> cases{{"qelsystem.tasks.list", {}},
                                {"qelsystem.sessions.list", {}},
                                {"qelsystem.users.translogquery", {{"METHOD", "shop.orders.slow"}}},
                                {"qelsystem.users.translogblame", {{"METHOD", "shop.orders.slow"}, {"KEY", "1"}}},
                                {"qelsystem.tasks.cancel", {{"REQUESTID", "-1"}}},
                                {"qelsystem.sessions.cancel", {{"SESSIONKEY", "PC2"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_TRUE(Refused(Run(c.method, false, c.params))) << Run(c.method, false, c.params).error;
    // A claim on the parameters is the client's own word, never the broker's.
    EXPECT_TRUE(Refused(Run(c.method, false, c.params, {{"client_is_admin", "1"}})));
    EXPECT_FALSE(Refused(Run(c.method, true, c.params))) << Run(c.method, true, c.params).error;
  }
}

TEST_F(SystemLibraryTest, TheTaskListShowsEachRunningCallWithItsProcessFigures) {
  List(41, "PC1");
  const SystemCallOutcome listed = Run("qelsystem.tasks.list", true);
  ASSERT_EQ(listed.error, "");
  TqelRecordset& rows = *listed.result;
  ASSERT_EQ(rows.GetRecordCount(), 1);
  rows.First();
  EXPECT_EQ(VarToInteger(rows.GetFieldValueByName("REQUESTID")), 41);
  EXPECT_EQ(VarToText(rows.GetFieldValueByName("CLIENTDESC")), "10.1.1.1");
  EXPECT_EQ(VarToText(rows.GetFieldValueByName("REQUESTDESC")), "shop.orders.slow");
  EXPECT_GE(VarToInteger(rows.GetFieldValueByName("ELLAPSEDTIME")), 1500);
  EXPECT_EQ(VarToText(rows.GetFieldValueByName("USERNAME")), "ana");
  EXPECT_EQ(VarToText(rows.GetFieldValueByName("USERGROUP")), "root\\sales");
  EXPECT_EQ(VarToText(rows.GetFieldValueByName("SESSIONKEY")), "PC1");
  EXPECT_FALSE(VarToBoolean(rows.GetFieldValueByName("CANCELLED")));
  EXPECT_EQ(VarToInteger(rows.GetFieldValueByName("STATE")), 2);
  // No worker: it runs in this process, whose figures it shows.
  EXPECT_TRUE(VarToBoolean(rows.GetFieldValueByName("SHARED")));
  EXPECT_GT(VarToDouble(rows.GetFieldValueByName("MEM_USAGE")), 0.0);
  EXPECT_GE(VarToDouble(rows.GetFieldValueByName("CPU_USAGE")), 0.0);
  EXPECT_EQ(VarToInteger(rows.GetFieldValueByName("OUTPUT_SIZE")), 10);
}

TEST_F(SystemLibraryTest, ACallerCancelsOnlyItsOwnSessionsTasks) {
  ListedCommand& own = List(7, "PC1");
  ListedCommand& other = List(8, "PC2");
  EXPECT_EQ(Run("qelsystem.tasks.cancel", false, {{"REQUESTID", "8"}}).error, "");
  EXPECT_FALSE(other.cancelled_);
  EXPECT_EQ(Run("qelsystem.tasks.cancel", false, {{"REQUESTID", "7"}}).error, "");
  EXPECT_TRUE(own.cancelled_);
  // The client's own cancel names the id by place, without a name.
  EXPECT_EQ(Run("qelsystem.tasks.cancel", true, {{"ID_BY_PLACE", "8"}}).error, "");
  EXPECT_TRUE(other.cancelled_);
}

TEST_F(SystemLibraryTest, TheTransactionLogMustBeOnForItsQueries) {
  const SystemCallOutcome query = Run("qelsystem.users.translogquery", true);
  EXPECT_NE(query.error.find("transaction log is off"), std::string::npos) << query.error;
}

TEST_F(SystemLibraryTest, TheMethodsAnswerOnlyUnderTheSystemsName) {
  EXPECT_TRUE(LibraryMethodExists("qelsystem.tasks.list"));
  EXPECT_FALSE(LibraryMethodExists("tasks.list"));
}

}  // namespace
}  // namespace qel
