// Which finished calls the transaction log records, and the recording itself: a call of a
// client program that names its application, made by a user, at the top of the request,
// whose contract creates, updates or deletes, or whose run changed data. One record per
// parameter row. Nothing here fails the call: a failure is written to "FAULTS".
#pragma once

#include <string>

namespace qel {

class TClientData;
class TqelRecordset;
class TqelServer;
class TqelSession;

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

}  // namespace qel
