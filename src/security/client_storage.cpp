/*
 * Sends a method's parameters to the broker through a recordset that is then returned as the
 * answer.
 */
#include "security/client_storage.h"

#include "wire/client_recordset.h"

namespace qel {

std::unique_ptr<TqelRecordset> TqelClientStorage::Invoke(const std::string& method,
                                                         TqelRecordset& params) {
  auto call = std::make_unique<TqelClientRecordset>();
  call->SetLoadBlobs(true);
  // With alias "a": "host:1@a:M"; without one: "host:1@M".
  call->SetStructure(address_ + "@" + (data_source_.empty() ? "" : data_source_ + ":") + method);
  params.First();
  call->Execute(&params);
  return call;
}

}  // namespace qel
