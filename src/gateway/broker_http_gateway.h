// The gateway inside the broker: its ports follow the broker's (base port + 2, and the
// secure port), and every method runs in-process through a server command, so an HTTP call
// meets the same pipeline, admission limits and logs as a call on the binary port. An
// admission refusal answers 401. A desktop client's broker session can be joined over HTTP.
#pragma once

#include <memory>

#include "gateway/http_gateway.h"

namespace qel {

class TqelServer;

class TqelBrokerHTTPGateway : public TqelHTTPGateway {
 public:
  TqelBrokerHTTPGateway(TqelServer& server, bool fixed_ports);
  ~TqelBrokerHTTPGateway() override;

  std::unique_ptr<TqelRecordset> ExecuteMethod(TqelHTTPSession* session,
                                               TqelRecordset& params) override;
  std::unique_ptr<TqelRecordset> ExecuteOwnCall(TqelHTTPSession& session,
                                                TqelRecordset& params) override;
  std::unique_ptr<TqelRecordset> ExecuteStoreRead(TqelRecordset& params) override;

 protected:
  int32_t HandleError(TqelHttpServerRequest& request, const std::exception& error,
                      TODataParams& params) override;
  // A desktop client's session is joined by its login ticket, never by its key (which the
  // client names itself): the HTTP request then runs as the user the broker logged in.
  bool FindDesktopLogin(const std::string& ticket, std::string& broker_key,
                        TVerifiedLogin& login) override;
  // The ticket's holder may end the session it opens: the broker session goes when the
  // requests that hold it end.
  bool EndDesktopLogin(const std::string& ticket) override;
  // A user's maximum of logins counts the sessions the broker logged the user in on.
  int32_t CountOtherLogins(const std::string& user_name) override;

 private:
  std::unique_ptr<TqelRecordset> Run(TqelHTTPSession* session, TqelRecordset& params,
                                     bool own_call, bool reads_only = false);

  TqelServer& server_;
};

// Installs the broker's gateway as the program's HTTP gateway.
void RegisterBrokerHttpGateway();

}  // namespace qel
