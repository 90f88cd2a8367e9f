// Which finished calls the transaction log records, and the recording itself: a call of a
// client program that names its application, made by a user, at the top of the request,
// whose contract creates, updates or deletes, or whose run changed data. One record per
// parameter row. Nothing here fails the call: a failure is written to "FAULTS".
#pragma once

#include <cstdint>
#include <string>

#include "recordset/date_time.h"

namespace qel {

class TClientData;
class TqelRecordset;
class TqelServer;
class TqelSession;
class TqelTransactionLog;

struct TTransactionCall {
  TqelServer* server = nullptr;
  TClientData* request = nullptr;
  TqelRecordset* result = nullptr;
  TqelSession* session = nullptr;
  std::string user_name;
  std::string user_group;
};

// Whether a contract type is recorded whatever the call did.
bool IsRecordedContractType(uint8_t contract_type);
void RecordTransaction(const TTransactionCall& call);

// Writes the records of one call: one per parameter row. A call of
// "qelsystem.extensions.execute" carries the extension's own call inside it: its records
// are of the parameters in "PARAMS_DATA" and the result in "DATA" (the call's own, when
// those fields are missing or empty), keyed by the extension's contract.
void WriteCallRecords(TqelTransactionLog& log, const std::string& method, const std::string& user,
                      const std::string& group, TqelRecordset& params, TqelRecordset* result,
                      uint8_t contract_type, TDateTime when);

}  // namespace qel
