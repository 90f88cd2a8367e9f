#include "server/translog/transaction_recording.h"

#include "contract/interface.h"
#include "contract/interface_registry.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "recordset/recordset.h"
#include "recordset/tag_bag.h"
#include "server/client_data.h"
#include "server/request_tags.h"
#include "server/server.h"
#include "server/session.h"
#include "server/translog/transaction_log.h"

namespace qel {
namespace {

uint8_t ContractType(const std::string& method) {
  TQELInterfaces& interfaces = QELInterfaces();
  TQELInterface* found = interfaces.FindInterface(method);
  if (found == nullptr) return 0;
  return interfaces.ReadInterface(*found, method, [](TQELInterface& intf) { return intf.GetContractType(); });
}

}  // namespace

bool IsRecordedContractType(uint8_t contract_type) {
  return contract_type == 1 || contract_type == 2 || contract_type == 3 || contract_type == 17;
}

void RecordTransaction(const TTransactionCall& call) {
  if (call.server == nullptr || call.request == nullptr) return;
  TqelTransactionLog* log = call.server->TransactionLog();
  if (log == nullptr) return;
  if (call.user_name.empty() || AnsiSameText(call.user_name, "SYSTEM") ||
      AnsiSameText(call.user_name, "SCHEDULLER"))
    return;
  try {
    TqelTagBag context;
    if (!call.request->ContextText().empty()) context.LoadFromString(call.request->ContextText());
    const bool application = !context.GetTag(request_tags::kClientAppName).empty() ||
                             (call.session != nullptr && !call.session->AppName().empty());
    if (!application) return;
    TqelRecordset& params = call.request->Parameters();
    const std::string method = call.request->Header().MethodName();
    const uint8_t contract_type = ContractType(method);
    const bool changed = call.result != nullptr &&
                         call.result->Tags().GetTag(request_tags::kTransactionUsed) == "1";
    if (!IsRecordedContractType(contract_type) && !changed) return;
    std::string user = call.user_name;
    std::string group = call.user_group;
    if (!call.request->ContextText().empty()) {
      user = context.GetTag(request_tags::kClientUserName);
      group = context.GetTag(request_tags::kClientUserGroup);
      if (user.empty()) user = "SYSTEM";
    }
    if (params.GetName().empty()) params.SetName(method);
    const TDateTime when = Now();
    for (int32_t row = 0; row < params.GetRecordCount(); ++row) {
      params.SetRecNo(row);
      log->Write(user, group, params, call.result, contract_type, when);
    }
  } catch (const std::exception& error) {
    WriteLog(0, std::string("TRANSACTION_LOG_WRITE_ERROR ") + error.what(), "FAULTS");
  } catch (...) {
    WriteLog(0, "TRANSACTION_LOG_WRITE_ERROR", "FAULTS");
  }
}

}  // namespace qel
