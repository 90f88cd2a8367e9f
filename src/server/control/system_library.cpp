#include "server/control/system_library.h"

#include <ctime>
#include <memory>
#include <string>

#include "contract/library_method.h"
#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/exception.h"
#include "foundation/log_files.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "server/sessions/broker_login.h"
#include "server/seams/data_pool_services.h"
#include "server/pipeline/input.h"
#include "server/control/mdmeta_methods.h"
#include "server/control/passthrough_method.h"
#include "server/server.h"
#include "server/server_errors.h"
#include "server/control/server_controller.h"
#include "server/control/task_list.h"

namespace qel {
namespace {

constexpr char kTasksList[] = "qelsystem.tasks.list";
constexpr char kTasksCancel[] = "qelsystem.tasks.cancel";
constexpr char kSessionsList[] = "qelsystem.sessions.list";
constexpr char kSessionsCancel[] = "qelsystem.sessions.cancel";
constexpr char kTranslogQuery[] = "qelsystem.users.translogquery";
constexpr char kTranslogBlame[] = "qelsystem.users.translogblame";
constexpr char kSystemNow[] = "qelsystem.system.now";
constexpr char kTraceRefresh[] = "qelsystem.trace.refresh";
constexpr char kDatabaseEvolve[] = "qelsystem.database.evolve";

TqelInput& SystemInput(IqelInput* input) {
  auto* server_input = dynamic_cast<TqelInput*>(input);
  if (server_input == nullptr || server_input->Server() == nullptr)
    throw Exception("System methods run only inside the broker");
  return *server_input;
}

ComPtr<IqelServerController> ControllerOf(TqelInput& input) {
  ComPtr<IUnknown> made;
  input.GetServerController(made.Receive());
  ComPtr<IqelServerController> controller = QueryAs<IqelServerController>(made.Get(), IID_IqelServerController);
  if (!controller) throw Exception("No server controller");
  return controller;
}

// The pipeline writes the checked identity into the request tags ("client_is_admin" is
// "1" only for a login of the administrators' group); the parameter recordset's own tags
// come from the client and are never asked.
bool IsAdministrator(TqelInput& input) {
  return input.RequestTags().GetTag("client_is_admin") == "1";
}

void Refuse(TqelInput& input) {
  static const std::string& message =
      LastingAnsi("PERMISSÃO NEGADA: somente administradores podem chamar ");
  WriteLog(1, "SYSTEM_METHOD_REFUSED " + input.GetFullMethodName() + " USER:" + input.UserName());
  throw Exception(message + input.GetFullMethodName());
}

void RequireAdministrator(TqelInput& input) {
  if (!IsAdministrator(input)) Refuse(input);
}

// Administrators, or everybody when the operator opened the method to callers without a
// login.
void RequireListRight(TqelInput& input, const char* method) {
  if (!IsAdministrator(input) && !TqelBrokerLogin::AnonymousAllowed(method)) Refuse(input);
}

// A parameter by name, or by place when the caller sent it without its name (null when
// neither).
Variant ParamOf(TqelInput& input, const char* name, int32_t place) {
  TqelRecordset& params = input.Params();
  int32_t index = params.GetFieldIndex(name);
  if (index < 0 && place >= 0 && place < params.GetFieldCount() && params.GetFieldCount() == 1)
    index = place;
  if (index < 0 || params.GetRecordCount() == 0) return Variant::Null();
  return params.GetFieldValue(index);
}

std::string TextParam(TqelInput& input, const char* name) {
  const Variant value = ParamOf(input, name, -1);
  return value.IsNull() || value.IsEmpty() ? std::string() : VarToText(value);
}

double DateParam(TqelInput& input, const char* name) {
  const Variant value = ParamOf(input, name, -1);
  if (value.IsNull() || value.IsEmpty()) return 0;
  if (value.IsString() && VarToText(value).empty()) return 0;
  return VarToDateTime(value);
}

// Hands a list the controller made to the output, whose fields it takes.
void AnswerList(IqelOutput* output, const ComPtr<IqelWriteData>& list) {
  if (!list) throw Exception("The server controller answered no list");
  output->SetKeepStructure(true);
  output->AddResult(list.Get());
}

// One row of one integer field.
void AnswerNumber(IqelOutput* output, const char* name, int32_t value) {
  auto row = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  auto defs = std::make_unique<TQELSymbolDefs>();
  TQELSymbolDef& def = defs->AddSymbol(name);
  def.SetFormat('N');
  def.SetSize(4);
  row->SetFieldDefs(std::move(defs));
  row->AppendValues({Variant(value)});
  ComPtr<TqelRecordsetAdapter> adapter(new TqelRecordsetAdapter(std::move(row)));
  output->SetKeepStructure(true);
  output->AddResult(adapter->AsWriteData());
}

void TasksListMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = SystemInput(input);
  RequireListRight(caller, kTasksList);
  ComPtr<IqelWriteData> list;
  ControllerOf(caller)->GetTaskList(list.Receive());
  AnswerList(output, list);
}

// Administrators cancel any task (-1: all of them); others only the tasks of their own
// session (a client cancelling its own call).
void TasksCancelMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = SystemInput(input);
  const Variant id_value = ParamOf(caller, "REQUESTID", 0);
  if (id_value.IsNull() || id_value.IsEmpty()) throw Exception("qelsystem.tasks.cancel needs REQUESTID");
  const int32_t request_id = VarToInteger(id_value);
  const bool administrator = IsAdministrator(caller) || TqelBrokerLogin::AnonymousAllowed(kTasksCancel);
  if (!administrator) {
    if (request_id == -1) Refuse(caller);
    bool own = false;
    TqelTaskList tasks(*caller.Server());
    tasks.Refresh();
    for (int32_t i = 0; i < tasks.Count(); ++i) {
      const TqelTaskItem item = tasks.Item(i);
      if (item.request_id == request_id && !caller.SessionKey().empty() &&
          item.session_key == caller.SessionKey())
        own = true;
    }
    // Another session's task is not even said to exist.
    if (!own) {
      AnswerNumber(output, "RESULT", 0);
      return;
    }
  }
  WriteLog(1, "TASK_CANCEL ID:" + std::to_string(request_id) + " BY:" + caller.UserName());
  AnswerNumber(output, "RESULT", ControllerOf(caller)->CancelTask(request_id));
}

void SessionsListMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = SystemInput(input);
  RequireListRight(caller, kSessionsList);
  ComPtr<IqelWriteData> list;
  ControllerOf(caller)->GetSessionList(list.Receive());
  AnswerList(output, list);
}

// SESSIONKEY names the session to end; without one, the caller's own ends.
void SessionsCancelMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = SystemInput(input);
  const std::string key = TextParam(caller, "SESSIONKEY");
  const ComPtr<IqelServerController> controller = ControllerOf(caller);
  if (key.empty() || key == caller.SessionKey()) {
    controller->EndOwnSession();
  } else {
    if (!IsAdministrator(caller) && !TqelBrokerLogin::AnonymousAllowed(kSessionsCancel)) Refuse(caller);
    controller->EndSession(key.c_str());
  }
  WriteLog(1, "SESSION_CANCEL KEY:" + (key.empty() ? caller.SessionKey() : key) + " BY:" + caller.UserName());
  AnswerNumber(output, "RESULT", 0);
}

// USERNAME, METHOD, DATE_FROM, DATE_TO and FILTER; empty ones match everything.
void TranslogQueryMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = SystemInput(input);
  RequireAdministrator(caller);
  ComPtr<IqelWriteData> list;
  const std::string user = TextParam(caller, "USERNAME");
  const std::string method = TextParam(caller, "METHOD");
  const std::string filter = TextParam(caller, "FILTER");
  ControllerOf(caller)->QueryTransactionLog(user.c_str(), method.c_str(), DateParam(caller, "DATE_FROM"),
                                            DateParam(caller, "DATE_TO"), filter.c_str(), list.Receive());
  AnswerList(output, list);
}

// METHOD and KEY name one data record.
void TranslogBlameMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = SystemInput(input);
  RequireAdministrator(caller);
  const std::string method = TextParam(caller, "METHOD");
  const std::string key = TextParam(caller, "KEY");
  if (method.empty() || key.empty()) throw Exception("qelsystem.users.translogblame needs METHOD and KEY");
  ComPtr<IqelWriteData> list;
  ControllerOf(caller)->QueryTransactionBlame(method.c_str(), key.c_str(), list.Receive());
  AnswerList(output, list);
}

// DATA_SOURCE (or the one parameter by place) names the data source whose "qelsys_trace"
// the next request reads again; none: every data source's.
void TraceRefreshMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = SystemInput(input);
  RequireListRight(caller, kTraceRefresh);
  const Variant alias = ParamOf(caller, "DATA_SOURCE", 0);
  const std::string name = alias.IsNull() || alias.IsEmpty() ? std::string() : VarToText(alias);
  ControllerOf(caller)->RefreshTraceDefinitions(name.c_str());
  AnswerNumber(output, "RESULT", 0);
}

// Brings DATA_SOURCE (or the first parameter) to its dictionary file; TABLE (or the second)
// names one table or "ALL_TABLES", none a full evolution, which pauses the server around
// it. Administrators only; the evolution runs on a data context of the broker's own.
void DatabaseEvolveMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  TqelInput& caller = SystemInput(input);
  RequireAdministrator(caller);
  const Variant alias = ParamOf(caller, "DATA_SOURCE", 0);
  const Variant table = ParamOf(caller, "TABLE", 1);
  auto text = [](const Variant& value) {
    return value.IsNull() || value.IsEmpty() ? std::string() : VarToText(value);
  };
  if (text(alias).empty()) throw Exception("qelsystem.database.evolve needs DATA_SOURCE");
  ComPtr<IqelDataPool> context = DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
  context->EvolveDatabase(text(alias).c_str(), text(table).c_str());
  AnswerNumber(output, "RESULT", 0);
}

void SystemNowMethod(IqelInput*, IqelOutput* output, IqelDataPool*) {
  auto row = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  auto defs = std::make_unique<TQELSymbolDefs>();
  TQELSymbolDef& def = defs->AddSymbol("NOW");
  def.SetFormat('H');
  def.SetSize(8);
  row->SetFieldDefs(std::move(defs));
  row->AppendValues({Variant::Date(Now())});
  ComPtr<TqelRecordsetAdapter> adapter(new TqelRecordsetAdapter(std::move(row)));
  output->SetKeepStructure(true);
  output->AddResult(adapter->AsWriteData());
}

}  // namespace

void RegisterSystemLibrary() {
  // The system's methods name a database they could not reach as such.
  SetLibraryFailureWording([](const std::exception& failure) {
    return DataPoolServices().IsConnectionLost(failure) ? DatabaseUnavailableMessage(failure.what())
                                                       : std::string(failure.what());
  });
  RegisterLibraryMethod(kTasksList, TasksListMethod);
  RegisterLibraryMethod(kTasksCancel, TasksCancelMethod);
  RegisterLibraryMethod(kSessionsList, SessionsListMethod);
  RegisterLibraryMethod(kSessionsCancel, SessionsCancelMethod);
  RegisterLibraryMethod(kTranslogQuery, TranslogQueryMethod);
  RegisterLibraryMethod(kTranslogBlame, TranslogBlameMethod);
  RegisterLibraryMethod(kSystemNow, SystemNowMethod);
  RegisterLibraryMethod(kTraceRefresh, TraceRefreshMethod);
  RegisterMetaStorageMethods();
  RegisterLibraryMethod(kDatabaseEvolve, DatabaseEvolveMethod);
  RegisterPassthroughMethod();
  TqelInput::SetControllerFactory(&TqelServerController::Make);
}

void RequireSystemAdministrator(TqelInput& input) {
  RequireAdministrator(input);
}

}  // namespace qel
