/*
 * Turns a finished call into transaction log records. RecordTransaction filters the call, settles
 * the user and group it is booked under and hands it to WriteCallRecords, which writes a record
 * per parameter row and unpacks the call carried inside an extension execute. Rows are picked by
 * moving the current row of the caller's own recordsets, so their position has changed afterwards.
 * Exceptions are caught only in RecordTransaction; a direct caller of WriteCallRecords gets them.
 */
#include "server/translog/transaction_recording.h"

#include "contract/interface.h"
#include "contract/interface_registry.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "recordset/blob_stream.h"
#include "recordset/recordset.h"
#include "recordset/tag_bag.h"
#include "server/pipeline/client_data.h"
#include "server/pipeline/request_tags.h"
#include "server/server.h"
#include "server/sessions/session.h"
#include "server/translog/transaction_log.h"

namespace qel {
namespace {

uint8_t ContractType(const std::string& method) {
  TQELInterfaces& interfaces = QELInterfaces();
  TQELInterface* found = interfaces.FindInterface(method);
  if (found == nullptr) return 0;
  return interfaces.ReadInterface(*found, method, [](TQELInterface& intf) { return intf.GetContractType(); });
}

constexpr char kExtensionExecute[] = "qelsystem.extensions.execute";

// The recordset kept in a field of the current row (a nested recordset, or a blob holding
// a recordset's stream form); null when the field is missing, null or empty.
std::unique_ptr<TqelRecordset> FormInField(TqelRecordset& owner, const char* name) {
  // The index and the row count are tested first, because the null test needs an existing field
  // and a current row.
  const int32_t index = owner.GetFieldIndex(name);
  if (index < 0 || owner.GetRecordCount() == 0 || owner.IsFieldNull(index)) return nullptr;
  std::unique_ptr<TqelRecordset> form;
  if (owner.GetFieldDef(index).Format() == 'R') {
    form = GetNestedRecordset(owner, name);
  } else {
    const std::unique_ptr<TqelBlobStream> stream = CreateBlobStream(owner, name, TqelBlobStream::kReadMode);
    if (!stream || stream->Size() == 0) return nullptr;
    form = std::make_unique<TqelRecordset>();
    form->LoadFromStream(*stream, true);
  }
  // A form without fields counts as none, so the caller falls back to the outer call. The name
  // matters because the caller looks up the contract by it: the form's own name wins, then its
  // structure name, then the field's record type name.
  if (form->GetFieldCount() == 0) return nullptr;
  if (form->GetName().empty()) form->SetName(form->GetStructureName());
  if (form->GetName().empty()) form->SetName(owner.GetFieldDef(index).RecordTypeName());
  return form;
}

// Write is given the whole recordset, so the row to record is chosen by making it current. No rows
// means no records; the result stays on the row the caller chose.
void WriteRows(TqelTransactionLog& log, const std::string& user, const std::string& group, TqelRecordset& params,
               TqelRecordset* result, uint8_t contract_type, TDateTime when) {
  for (int32_t row = 0; row < params.GetRecordCount(); ++row) {
    params.SetRecNo(row);
    log.Write(user, group, params, result, contract_type, when);
  }
}

}  // namespace

void WriteCallRecords(TqelTransactionLog& log, const std::string& method, const std::string& user,
                      const std::string& group, TqelRecordset& params, TqelRecordset* result,
                      uint8_t contract_type, TDateTime when) {
  // Write gets no method argument, so a recordset without a name takes the method's here; an
  // existing name is kept.
  if (params.GetName().empty()) params.SetName(method);
  if (!AnsiSameText(method, kExtensionExecute)) {
    WriteRows(log, user, group, params, result, contract_type, when);
    return;
  }
  // Each outer row may carry a recordset of its own: two outer rows with three inner rows each
  // give six records.
  for (int32_t row = 0; row < params.GetRecordCount(); ++row) {
    params.SetRecNo(row);
    std::unique_ptr<TqelRecordset> inner = FormInField(params, "PARAMS_DATA");
    if (!inner) {
      log.Write(user, group, params, result, contract_type, when);
      continue;
    }
    std::unique_ptr<TqelRecordset> inner_result;
    if (result != nullptr && result->GetRecordCount() > 0) {
      // Result rows are paired with parameter rows by number, and row 0 stands in when there are
      // fewer: with three parameter rows and two result rows, the third parameter row uses result
      // row 0.
      result->SetRecNo(row < result->GetRecordCount() ? row : 0);
      inner_result = FormInField(*result, "DATA");
    }
    if (inner->GetName().empty()) inner->SetName(method);
    const uint8_t inner_type = ContractType(inner->GetName());
    // The parts the inner call lacks come from the outer one: its result when "DATA" held none,
    // its contract type when the inner name is not a registered method.
    WriteRows(log, user, group, *inner, inner_result ? inner_result.get() : result,
              inner_type != 0 ? inner_type : contract_type, when);
  }
}

// Other types, including the 0 of an unregistered method, are recorded only when the result is
// tagged as having changed data.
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
    // Without context text the bag stays empty, and only the session can name the application.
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
    // A context replaces both user and group, even with empty values, and a missing user becomes
    // "SYSTEM". The exclusion above looked at the call's own user, so it does not apply to this
    // name.
    if (!call.request->ContextText().empty()) {
      user = context.GetTag(request_tags::kClientUserName);
      group = context.GetTag(request_tags::kClientUserGroup);
      if (user.empty()) user = "SYSTEM";
    }
    // The time is taken once, so all records of one call carry the same date.
    WriteCallRecords(*log, method, user, group, params, call.result, contract_type, Now());
  } catch (const std::exception& error) {
    WriteLog(0, std::string("TRANSACTION_LOG_WRITE_ERROR ") + error.what(), "FAULTS");
  } catch (...) {
    WriteLog(0, "TRANSACTION_LOG_WRITE_ERROR", "FAULTS");
  }
}

}  // namespace qel
