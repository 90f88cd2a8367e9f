/*
 * Carries out what a running method asks of the server. A call goes from the controller through
 * its input to the TqelServer, and from there to the task list, session snapshot, transaction log
 * or request cache. Answers that are lists are built or fetched as recordsets, and HandOut passes
 * them to the caller as counted interfaces. TaskList and SessionList are static and take the
 * server directly, so code without a controller can use them too. The controller holds no state
 * but the reference to its input.
 */
#include "server/control/server_controller.h"

#include <tuple>
#include <vector>

#include "contract/interface_registry.h"
#include "foundation/exception.h"
#include "foundation/log_files.h"
#include "recordset/boundary_string.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/symbol_defs.h"
#include "server/control/broker_control.h"
#include "server/control/control_channel.h"
#include "server/pipeline/input.h"
#include "server/cache/request_cache.h"
#include "server/server.h"
#include "server/sessions/session_snapshot.h"
#include "server/control/task_list.h"
#include "server/translog/transaction_log.h"
#include "wire/ip_event.h"

namespace qel {
namespace {

using TControllerFields = std::vector<std::tuple<const char*, char, uint16_t, uint8_t>>;

// The list's fields: the contract's when the repository has it, else the system's own.
std::unique_ptr<TqelRecordset> ControllerList(const char* contract, const TControllerFields& fields) {
  auto list = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  // A repository contract replaces the given fields entirely, so the finished list may lack some
  // of them or hold others. Rows are therefore filled through SetListField and not by fixed
  // positions.
  if (QELInterfaces().InterfaceExists(contract)) {
    list->SetStructure(contract);
  } else {
    auto defs = std::make_unique<TQELSymbolDefs>();
    for (const auto& [name, letter, size, decimals] : fields) {
      TQELSymbolDef& def = defs->AddSymbol(name);
      def.SetFormat(letter);
      def.SetSize(size);
      // Decimals are set just where the table asks for them: CPU_USAGE with {'N', 15, 2} gets 2,
      // REQUESTID with {'N', 4, 0} keeps the definition's own default.
      if (decimals > 0) def.SetDecimals(decimals);
    }
    list->SetFieldDefs(std::move(defs));
  }
  list->SetName(contract);
  return list;
}

// Sets the field of the row being appended when the list has it.
void SetListField(TqelRecordset& list, const char* name, const Variant& value) {
  const int32_t index = list.GetFieldIndex(name);
  // GetFieldIndex is negative for a field the contract leaves out; that value is dropped and the
  // rest of the row still goes in.
  if (index >= 0) list.SetFieldValue(index, value);
}

// Gives the caller a reference of its own, which the caller must release. The added reference is
// needed because the local adapter pointer drops its own on return. With a null result the list is
// simply freed, though the work of building it is already done.
void HandOut(std::unique_ptr<TqelRecordset> list, IqelWriteData** result) {
  if (result == nullptr) return;
  ComPtr<TqelRecordsetAdapter> adapter(new TqelRecordsetAdapter(std::move(list)));
  *result = adapter->AsWriteData();
  (*result)->AddRef();
}

// The server has no log object when logging is off. Throwing here spares the query and blame
// methods a null check and tells the caller which setting matters.
TqelTransactionLog& LogOf(TqelServer& server) {
  TqelTransactionLog* log = server.TransactionLog();
  if (log == nullptr) throw Exception("The transaction log is off (setting transaction_log)");
  return *log;
}

}  // namespace

// The controller made here refers to the input without owning it, so it must not be used after
// that input is gone.
ComPtr<IUnknown> TqelServerController::Make(TqelInput& input) {
  return ComPtr<IUnknown>(static_cast<IqelServerController*>(new TqelServerController(input)));
}

HRESULT TqelServerController::QueryInterface(const TGUID& iid, void** object) {
  // Both ids get the same pointer, as COM's identity rule wants for IUnknown. The reference added
  // below belongs to the caller, and an unknown id leaves null in object.
  if (iid == IID_IUnknown || iid == IID_IqelServerController) {
    *object = static_cast<IqelServerController*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Looks the server up at each call and throws when the input has none, so the methods that use it
// can dereference the result without a check.
TqelServer& TqelServerController::Server() const {
  TqelServer* server = input_.Server();
  if (server == nullptr) throw Exception("No server for the server controller");
  return *server;
}

std::unique_ptr<TqelRecordset> TqelServerController::TaskList(TqelServer& server) {
  auto list = ControllerList(kTaskListContract, {{"REQUESTID", 'N', 4, 0},
                                                 {"CLIENTDESC", 'A', 255, 0},
                                                 {"REQUESTDESC", 'A', 255, 0},
                                                 {"ELLAPSEDTIME", 'N', 4, 0},
                                                 {"SYSTEMCMD", 'B', 1, 0},
                                                 {"USERNAME", 'A', 100, 0},
                                                 {"USERGROUP", 'A', 255, 0},
                                                 {"CANCELLED", 'B', 1, 0},
                                                 {"SESSIONKEY", 'A', 255, 0},
                                                 {"STATE", 'N', 4, 0},
                                                 {"CPU_USAGE", 'N', 15, 2},
                                                 {"MEM_USAGE", 'N', 15, 2},
                                                 {"CURRENT_COMMAND", 'A', 255, 0},
                                                 {"SHARED", 'B', 1, 0},
                                                 {"OUTPUT_SIZE", 'N', 4, 0}});
  // The process figures only go into lists whose contract carries the state.
  const bool with_state = list->GetFieldIndex("STATE") >= 0;
  TqelTaskList tasks(server);
  // The list object is new and private to this call; it is refreshed once, before its items are
  // counted and read.
  tasks.Refresh();
  for (int32_t i = 0; i < tasks.Count(); ++i) {
    const TqelTaskItem item = tasks.Item(i);
    list->Append();
    SetListField(*list, "REQUESTID", Variant(item.request_id));
    SetListField(*list, "CLIENTDESC", Variant(item.client_description));
    SetListField(*list, "REQUESTDESC", Variant(item.request_description));
    SetListField(*list, "ELLAPSEDTIME", Variant(item.elapsed_ms));
    SetListField(*list, "SYSTEMCMD", Variant(item.system_command));
    SetListField(*list, "USERNAME", Variant(item.user_name));
    SetListField(*list, "USERGROUP", Variant(item.user_group));
    SetListField(*list, "CANCELLED", Variant(item.cancelled));
    SetListField(*list, "SESSIONKEY", Variant(item.session_key));
    // STATE decides for the whole group of six: a contract with CPU_USAGE but without STATE gets
    // no CPU_USAGE value either.
    if (with_state) {
      // The braces let the conversion compile only if it cannot narrow the value.
      SetListField(*list, "STATE", Variant(int32_t{item.state}));
      SetListField(*list, "CPU_USAGE", Variant(static_cast<double>(item.processor_use)));
      SetListField(*list, "MEM_USAGE", Variant(static_cast<double>(item.memory_use)));
      SetListField(*list, "CURRENT_COMMAND", Variant(item.current_command));
      SetListField(*list, "SHARED", Variant(item.shared));
      SetListField(*list, "OUTPUT_SIZE", Variant(item.output_size));
    }
    list->Post();
  }
  return list;
}

std::unique_ptr<TqelRecordset> TqelServerController::SessionList(TqelServer& server) {
  auto list = ControllerList(kSessionListContract, {{"SESSIONKEY", 'A', 255, 0},
                                                    {"WSID", 'A', 255, 0},
                                                    {"USERNAME", 'A', 100, 0},
                                                    {"CREATION_TIME", 'H', 8, 0},
                                                    {"ACTIVE", 'B', 1, 0},
                                                    {"SOURCE", 'A', 255, 0}});
  // The snapshot is owned by this call and freed on return; the loop reads it and not the server's
  // sessions.
  const std::unique_ptr<TqelSessionSnapShot> snapshot = server.SessionSnapshot();
  for (int32_t i = 0; i < snapshot->Count(); ++i) {
    const TqelSessionItem item = snapshot->GetItem(i);
    list->Append();
    SetListField(*list, "SESSIONKEY", Variant(item.key));
    SetListField(*list, "WSID", Variant(item.workstation_id));
    SetListField(*list, "USERNAME", Variant(item.user_name));
    SetListField(*list, "CREATION_TIME", Variant::Date(item.created));
    SetListField(*list, "ACTIVE", Variant(item.active));
    SetListField(*list, "SOURCE", Variant(item.client_address));
    list->Post();
  }
  return list;
}

// The bounds go to the log as they come. TranslogQueryMethod sends 0 for a date its caller left
// out, so 0 stands for no bound given.
void TqelServerController::QueryTransactionLog(const char* user_filter, const char* method_filter,
                                               double from, double to,
                                               const char* filter_expression,
                                               IqelWriteData** result) {
  HandOut(LogOf(Server()).Query(std::string(TextArg(user_filter)), std::string(TextArg(method_filter)),
                                from, to, std::string(TextArg(filter_expression)), false),
          result);
}

void TqelServerController::GetTaskList(IqelWriteData** result) {
  HandOut(TaskList(Server()), result);
}

// Passes the id on unchecked, -1 for all tasks included. TasksCancelMethod settles beforehand
// whether the caller may cancel it, and puts the number returned here into its RESULT field.
int32_t TqelServerController::CancelTask(int32_t request_id) {
  return Server().CancelTask(request_id);
}

void TqelServerController::StopServer() {
  // Written before the shutdown is requested, so the log names the method and user behind the
  // stop.
  WriteLog(0, "STOP_REQUESTED_BY_METHOD " + input_.GetFullMethodName() + " USER:" + input_.UserName());
  Server().RequestShutdown();
}

// Goes to the input and not through Server(), so it does not throw for want of a server.
void TqelServerController::EndOwnSession() {
  input_.EndOwnSession();
}

void TqelServerController::GetSessionList(IqelWriteData** result) {
  HandOut(SessionList(Server()), result);
}

// Ends the session with the given key without comparing it to the caller's; SessionsCancelMethod
// sends the caller's own key to EndOwnSession instead.
void TqelServerController::EndSession(const char* session_key) {
  Server().KillSession(std::string(TextArg(session_key)));
}

void TqelServerController::QueryTransactionBlame(const char* method, const char* key,
                                                 IqelWriteData** result) {
  HandOut(LogOf(Server()).Blame(std::string(TextArg(method)), std::string(TextArg(key))), result);
}

void TqelServerController::InvalidateCache(const char* cache_tag) {
  // A server without a request cache has nothing to invalidate, so the call then does nothing.
  if (TRequestCache* cache = Server().RequestCache()) cache->InvalidateTag(std::string(TextArg(cache_tag)));
}

// Resets this process's settings first, then, in a worker, tells the master as well. The local
// reset thus stands even if the master cannot be reached.
void TqelServerController::RefreshTraceDefinitions(const char* alias) {
  const std::string name(TextArg(alias));
  WriteLog(1, "TRACE_DEFINITIONS_REFRESH ALIAS:" + name);
  TqelServer& server = Server();
  server.ResetTraceSettings(name);
  // In any process but a worker the reset above is the whole job.
  if (!server.IsWorker()) return;
  // The master looks the settings up for every request; the channel carries no alias, so
  // it reads every data source's table again.
  try {
    // The master's control target listens on the installation's own channel.
    TIPEvent channel(ControlChannelSuffix());
    int32_t argument = 0;
    int32_t answer = 0;
    channel.SendMessage(kBrokerControlTarget, kControlRefreshTrace, argument, answer);
  } catch (const std::exception& e) {
    // A failed notice is logged and not thrown on, so TraceRefreshMethod still answers 0. The log
    // line is then the sign that the master was not told.
    WriteLog(0, std::string("TRACE_REFRESH_MASTER_NOT_TOLD:") + e.what(), "FAULTS");
  }
}

}  // namespace qel
