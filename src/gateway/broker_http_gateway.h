// The gateway inside the broker: its ports follow the broker's (base port + 2, and the
// secure port), and every method runs in-process through a server command, so an HTTP call
// meets the same pipeline, admission limits and logs as a call on the binary port. An
// admission refusal answers 401.
#pragma once

#include <memory>

#include "gateway/http_gateway.h"

namespace qel {

class TqelServer;

class TqelBrokerHTTPGateway : public TqelHTTPGateway {
 public:
  TqelBrokerHTTPGateway(TqelServer& server, bool fixed_ports);

  std::unique_ptr<TqelRecordset> ExecuteMethod(TqelHTTPSession* session,
                                               TqelRecordset& params) override;

 protected:
  int32_t HandleError(TqelHttpServerRequest& request, const std::exception& error,
                      TODataParams& params) override;

 private:
  TqelServer& server_;
};

// Installs the broker's gateway as the program's HTTP gateway.
void RegisterBrokerHttpGateway();

}  // namespace qel
