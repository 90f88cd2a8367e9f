/*
 * Runs a broker core in process behind a loopback listener and gives it small methods whose
 * results a test can predict. The handler made by the listener's factory carries a request to a
 * registered method, which reads parameters from the input, fills output fields by index and sends
 * a row with a Post. Two of the methods call others through the input's Caller, so one request can
 * cross the pipeline twice. The request builders at the end make the matching wire requests and
 * attach the wanted result columns as a tag. Settings and the last-handler pointer are
 * process-wide, so construction and destruction keep a fixed order.
 */
#include "server/pipeline_fixture.h"

#include <chrono>
#include <thread>

#include "contract/library_method.h"
#include "foundation/byte_stream.h"
#include "foundation/server_settings.h"
#include "recordset/recordset.h"
#include "recordset/tag_bag.h"
#include "recordset/var_data.h"
#include "server/pipeline/input.h"
#include "server/listener_fixture.h"
#include "server/port/pack_server_client.h"
#include "wire/caller.h"
#include "wire/package.h"

namespace qel::test {

std::atomic<TqelPackServerClient*> g_last_handler{nullptr};

namespace {

// Parameter i goes to output field i whatever their names, so a request must ask for result fields
// in the order of its parameters.
void EchoMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  const int32_t count = input->GetParamCount();
  for (int32_t i = 0; i < count; ++i) {
    VarData value;
    input->GetParamValue(i, value.Out());
    output->SetFieldValue(i, value.In());
  }
  output->Post();
}

// Fills the columns of RowsFields() by position: row 2 becomes 2, "row 2", 3.0. A count of zero or
// less posts nothing, which NestedMethod relies on when it passes -1.
void WriteRows(IqelOutput* output, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    output->SetFieldValue(0, VarData(static_cast<int32_t>(i)).In());
    output->SetFieldValue(1, VarData("row " + std::to_string(i)).In());
    output->SetFieldValue(2, VarData(i * 1.5).In());
    output->Post();
  }
}

void RowsMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  VarData count;
  input->GetParamValueByName("COUNT", count.Out());
  WriteRows(output, count.AsInt64());
}

void FailMethod(IqelInput*, IqelOutput*, IqelDataPool*) {
  throw Exception("the method failed");
}

// Polls every 5 ms. The deadline keeps a missed cancellation from hanging the test run; in that
// case the method returns normally without rows, and the second CanContinue check raises the error
// just for a real cancellation.
void WaitMethod(IqelInput* input, IqelOutput*, IqelDataPool*) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (input->CanContinue() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!input->CanContinue()) throw Exception("Request aborted");
}

// Answers with as many fresh rows as the inner call returned instead of passing its rows on: COUNT
// 4 gives four rows, a missing result none.
void NestedMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  VarData count;
  input->GetParamValueByName("COUNT", count.Out());
  auto* server_input = dynamic_cast<TqelInput*>(input);
  TqelRecordset params(TStructureKind::kParameters);
  auto defs = std::make_unique<TQELSymbolDefs>();
  TQELSymbolDef& field = defs->AddSymbol("COUNT");
  field.SetFormat('N');
  field.SetSize(4);
  // A secret passed down, which the trace of the nested call must not show.
  TQELSymbolDef& secret = defs->AddSymbol("USER_PASSWORD");
  secret.SetFormat('A');
  secret.SetSize(30);
  params.SetFieldDefs(std::move(defs));
  params.SetName("test.pipe.rows");
  FormShape structure;
  structure.kind = 0;
  structure.fields = RowsFields();
  params.Tags().SetTag("QELRESULT/REQUESTED/1.0", DefinitionsForm(structure));
  params.Append();
  params.SetFieldValue(0, Variant(static_cast<int32_t>(count.AsInt64())));
  params.SetFieldValue(1, Variant(std::string(kNestedSecret)));
  params.Post();
  TqelSession* session = nullptr;
  std::unique_ptr<TqelRecordset> result;
  server_input->Caller()->Invoke(params, {}, false, session, result);
  WriteRows(output, result ? result->GetRecordCount() : -1);
}

// One row: NAME holds the user name, the row filter and the ticket the call runs with.
void WhoAmIMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  auto* server_input = dynamic_cast<TqelInput*>(input);
  output->SetFieldValue(0, VarData(int32_t{0}).In());
  // Without a login all three parts are empty and the field reads "||".
  output->SetFieldValue(1, VarData(server_input->UserName() + "|" +
                                   server_input->LookupTag("castelwyne_data_filter") + "|" +
                                   server_input->LookupTag("castelwyne_ticket"))
                               .In());
  output->Post();
}

// Calls "test.pipe.whoami" with a context text that claims another identity; answers one
// row: ID 1 when the call handed back the session it ran in, NAME what the callee saw.
void ClaimsMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  auto* server_input = dynamic_cast<TqelInput*>(input);
  TqelRecordset params(TStructureKind::kParameters);
  auto defs = std::make_unique<TQELSymbolDefs>();
  TQELSymbolDef& field = defs->AddSymbol("A");
  field.SetFormat('N');
  field.SetSize(4);
  params.SetFieldDefs(std::move(defs));
  params.SetName("test.pipe.whoami");
  FormShape structure;
  structure.kind = 0;
  structure.fields = RowsFields();
  params.Tags().SetTag("QELRESULT/REQUESTED/1.0", DefinitionsForm(structure));
  params.AppendValues({Variant(int32_t{1})});
  TqelTagBag claims;
  // A nested call that believed these tags would show the claimed user, filter and ticket in the
  // row that whoami answers.
  claims.SetTag("client_username", "admin");
  claims.SetTag("client_usergroup", "root");
  claims.SetTag("castelwyne_data_filter", "FILTER:CITY|#.CITY = 'Lisboa'");
  claims.SetTag("castelwyne_ticket", std::string(32, 'A'));
  claims.SetTag("client_appname", "kept");
  TMemoryStream text;
  claims.SaveToStream(text);
  TqelSession* session = nullptr;
  std::unique_ptr<TqelRecordset> result;
  server_input->Caller()->Invoke(params, text.ToString(), false, session, result);
  result->First();
  // The pointer was null before Invoke, so a non-null value here can only have been set by the
  // call.
  output->SetFieldValue(0, VarData(int32_t{session != nullptr ? 1 : 0}).In());
  output->SetFieldValue(1, FromVariant(result->GetFieldValue(1)).In());
  output->Post();
}

void PingMethod(IqelInput*, IqelOutput* output, IqelDataPool*) {
  if (TqelPackServerClient* handler = g_last_handler.load()) handler->KeepAlive();
  WriteRows(output, 1);
}

}  // namespace

// The order must match the field indexes used by WriteRows: ID at 0, NAME at 1, VALUE at 2.
std::vector<FieldShape> RowsFields() {
  return {{"ID", 'N', 4, 0}, {"NAME", 'A', 30, 0}, {"VALUE", 'N', 15, 2}};
}

// The initializer of a function-local static runs once even with concurrent callers, so each
// PipelineServer may call this again.
void RegisterTestMethods() {
  static const bool registered = [] {
    RegisterLibraryMethod("pipe.echo", EchoMethod);
    RegisterLibraryMethod("pipe.rows", RowsMethod);
    RegisterLibraryMethod("pipe.fail", FailMethod);
    RegisterLibraryMethod("pipe.wait", WaitMethod);
    RegisterLibraryMethod("pipe.nested", NestedMethod);
    RegisterLibraryMethod("pipe.ping", PingMethod);
    RegisterLibraryMethod("pipe.whoami", WhoAmIMethod);
    RegisterLibraryMethod("pipe.claims", ClaimsMethod);
    return true;
  }();
  (void)registered;
}

PipelineServer::PipelineServer(const std::string& open_methods, const std::string& settings) {
  // The file has to be read before the server is built below. The extra lines follow
  // anonymous_methods directly and so belong to section SERVER; with an empty open_methods they
  // are not used.
  if (!open_methods.empty()) {
    settings_ = std::make_unique<testing::TempFolder>();
    testing::WriteFile(*settings_ / "qelserver.ini",
                       "[SERVER]\nanonymous_methods=" + open_methods + "\n" + settings);
    TqelServerCfg::ReadServerSettings(settings_->Path());
  }
  RegisterTestMethods();
  server_ = std::make_unique<TqelServer>();
  listener_ = std::make_unique<TqelSocketListener>(server_.get());
  listener_->SetHandlerFactory(
      kSigPackage, [](TqelServer* server, const std::string& detail, const std::string& text) {
        auto handler = std::make_unique<TqelPackServerClient>(server, false, detail, text);
        g_last_handler.store(handler.get());
        return std::unique_ptr<TqelBasicPackServerClient>(std::move(handler));
      });
  // Opened last, so that the first connection already finds the handler factory in place.
  OpenOnLoopback(*listener_);
}

PipelineServer::~PipelineServer() {
  // The listener was built on a raw pointer to the server and therefore goes first. Reading an
  // empty folder at the end replaces the settings this fixture loaded, so they do not reach the
  // next test.
  listener_.reset();
  g_last_handler.store(nullptr);
  server_.reset();
  if (settings_) {
    testing::TempFolder none;
    TqelServerCfg::ReadServerSettings(none.Path());
  }
}

RequestSpec MethodRequest(const std::string& method, const std::vector<FieldShape>& params,
                          const Row& row, const std::vector<FieldShape>& result_fields,
                          int32_t call_id,
                          const std::vector<std::pair<std::string, std::string>>& tags) {
  FormShape result;
  result.kind = 0;
  result.fields = result_fields;
  FormShape form;
  form.full_name = method;
  form.fields = params;
  form.rows = {row};
  form.tags = tags;
  // Goes after the caller's own tags. The method name is stored twice, in the form and in the
  // request, so changing request.method later leaves the form's name as it was.
  form.tags.emplace_back("QELRESULT/REQUESTED/1.0", DefinitionsForm(result));
  RequestSpec request;
  request.call_id = call_id;
  request.method = method;
  request.form = RecordsetForm(form);
  return request;
}

RequestSpec RowsRequest(int32_t count, int32_t call_id, bool compressed) {
  RequestSpec request =
      MethodRequest("test.pipe.rows", {{"COUNT", 'N', 4, 0}}, {IntValue(count)}, RowsFields(),
                    call_id);
  request.compressed = compressed;
  return request;
}

}  // namespace qel::test
