#include "gateway/broker_http_gateway.h"

#include <cmath>

#include "foundation/failure_class.h"
#include "http/gateway_log.h"
#include "http/http_server.h"
#include "recordset/recordset.h"
#include "security/method_rights.h"
#include "security/user.h"
#include "server/sessions/broker_login.h"
#include "server/sessions/call_rights.h"
#include "recordset/tag_bag.h"
#include "server/pipeline/client_data.h"
#include "server/pipeline/request_tags.h"
#include "server/server.h"
#include "server/pipeline/server_command.h"
#include "server/server_errors.h"

namespace qel {
namespace {

// A call without a session is the gateway's own (its logins' reads of the security
// records); a session's calls are its user's.
TqelCallRights CallRightsOf(const TqelHTTPSession* session) {
  if (session == nullptr) return {TqelCallRights::kBroker, nullptr};
  if (!session->LoggedIn()) return {TqelCallRights::kAnonymous, nullptr};
  std::shared_ptr<const TMethodRights> rights = session->MethodRights();
  if (!rights && session->Value("group_name").empty()) return {TqelCallRights::kAdministrator, nullptr};
  return {TqelCallRights::kUser, std::move(rights)};
}

// The gateway's own "qelsystem.users.login" (a login name holding "@"): decided by the
// broker's login check, in no broker session; the gateway slows failed logins itself.
std::unique_ptr<TqelRecordset> DecideLogin(TqelServer& server, TqelRecordset& params) {
  try {
    TqelSessionIdentity identity =
        TqelBrokerLogin::Check(&server, TqelBrokerLogin::ParamText(params, "username"),
                               TqelBrokerLogin::ParamText(params, "password"));
    return TqelBrokerLogin::Answer(identity);
  } catch (const EqelLoginUnavailable&) {
    throw;  // no verdict: the gateway's login answers an error of its own
  } catch (const std::exception& e) {
    auto refused = std::make_unique<TqelRecordset>();
    refused->SetError(true, e.what());
    return refused;
  }
}

}  // namespace

TqelBrokerHTTPGateway::TqelBrokerHTTPGateway(TqelServer& server, bool fixed_ports)
    : TqelHTTPGateway(server.ListenerPort() + kHttpPortOffset, server.ListenerPort() + kHttpsPortOffset, fixed_ports,
                      kGatewayLogName,
                      static_cast<int32_t>(std::lround(1.5 * server.ConcurrentWorkers()))),
      server_(server) {
  // One count of failed logins per user name, whether they come by HTTP or the binary port.
  ShareLoginThrottle(ProcessLoginThrottle());
  // A session's calls run in the broker session of its workstation id: it ends with it,
  // at once when no call holds it (one made for a request ends after every request). The
  // hook holds the server, not this object: the sessions left at the stop end in the
  // base's destructor, when this object's own part is gone.
  Sessions().SetEndHook([&server](const TqelHTTPSession& session) {
    // A joined desktop session belongs to its client.
    if (session.Joined()) return;
    // The gateway's session has ended whatever the broker answers; a failure is only told.
    try {
      server.EndSession(session.WorkstationId());
    } catch (const std::exception& e) {
      GatewayLog(0, std::string("END_SESSION_ERROR:") + e.what(), kGatewayLogName);
    }
  });
}

// The requests still being served when the gateway goes run this class's calls: they end
// while all of it is still here.
TqelBrokerHTTPGateway::~TqelBrokerHTTPGateway() { EndServing(); }

std::unique_ptr<TqelRecordset> TqelBrokerHTTPGateway::ExecuteMethod(TqelHTTPSession* session,
                                                                    TqelRecordset& params) {
  return Run(session, params, false);
}

std::unique_ptr<TqelRecordset> TqelBrokerHTTPGateway::ExecuteOwnCall(TqelHTTPSession& session,
                                                                     TqelRecordset& params) {
  return Run(&session, params, true);
}

std::unique_ptr<TqelRecordset> TqelBrokerHTTPGateway::ExecuteStoreRead(TqelRecordset& params) {
  return Run(nullptr, params, false, true);
}

std::unique_ptr<TqelRecordset> TqelBrokerHTTPGateway::Run(TqelHTTPSession* session,
                                                          TqelRecordset& params, bool own_call,
                                                          bool reads_only) {
  // The call a reply answers ends after the reply, as on the binary port: its closing
  // line, the release of its data pool and its leaving the running list.
  // A call that comes once the stop has begun would only wait for parts that are going:
  // it fails at once, and the gateway answers it 503.
  if (Stopping()) {
    auto refused = std::make_unique<TqelRecordset>();
    refused->SetError(true, "The broker is stopping; try again later");
    return refused;
  }
  if (params.AppendPending()) params.Post();
  params.First();
  if (session == nullptr && TqelBrokerLogin::IsLoginMethod(params.GetName()))
    return DecideLogin(server_, params);
  THttpServerRequest* const reply_context = TakeCallReplyContext();
  std::string tags = session != nullptr ? session->ClientTags() : std::string();
  if (own_call) {
    TqelTagBag marked;
    if (!tags.empty()) marked.LoadFromString(tags);
    marked.SetTag(request_tags::kBrokerOwnCall, "1");
    tags = marked.SaveToString();
  }
  auto request = std::make_shared<TClientData>(params, tags);
  auto command = std::make_shared<TqelServerCommand>(&server_, TqelServerCommand::TProgressHook(), nullptr, false);
  // The gateway logged the session's user in itself and built its tags; what anonymous
  // callers may reach is its own list.
  command->SetIdentityChecked(true);
  command->SetReadsOnly(reads_only);
  command->SetCallRights(own_call ? TqelCallRights{TqelCallRights::kBroker, nullptr}
                                  : CallRightsOf(session));
  if (session != nullptr) command->SetClientAddress(session->ClientIP());
  command->SetDeferClosingLine(reply_context != nullptr);
  std::unique_ptr<TqelRecordset> result;
  try {
    command->Begin(*request);
    result = command->Execute(*request);
  } catch (const EqelAdmissionError&) {
    command->Unregister();
    throw;
  } catch (const std::exception& e) {
    result = std::make_unique<TqelRecordset>();
    // The gateway reads the text alone: a class the failure has is put in its words.
    result->SetErrorMessage(TextWithClassWords(e));
  }
  if (reply_context != nullptr) {
    AddAfterReply(*reply_context, [command, request] {
      command->ReleaseHeldPool();
      command->WriteClosingLine();
      command->Unregister();
    });
  } else {
    command->Unregister();
  }
  if (!result) result = std::make_unique<TqelRecordset>();
  return result;
}

bool TqelBrokerHTTPGateway::FindDesktopLogin(const std::string& ticket, std::string& broker_key,
                                             TVerifiedLogin& login) {
  TqelSessionIdentity identity;
  if (!server_.FindLogin(ticket, broker_key, identity)) return false;
  login.user = std::make_shared<TUser>();
  login.user->name = identity.user_name;
  login.user->group = identity.group;
  login.user->loaded = true;
  login.administrator = identity.administrator;
  constexpr std::string_view kFilterPrefix = "FILTER:";
  login.data_filter = identity.data_filter.starts_with(kFilterPrefix)
                          ? identity.data_filter.substr(kFilterPrefix.size())
                          : identity.data_filter;
  login.rights = identity.rights;
  return true;
}

bool TqelBrokerHTTPGateway::EndDesktopLogin(const std::string& ticket) {
  std::string broker_key;
  TqelSessionIdentity identity;
  if (!server_.FindLogin(ticket, broker_key, identity)) return false;
  Log(1, "LOGOUT_JOINED_SESSION USER:" + identity.user_name);
  server_.EndSession(broker_key);
  return true;
}

int32_t TqelBrokerHTTPGateway::CountOtherLogins(const std::string& user_name) {
  return server_.CountLoginSessions(user_name);
}

int32_t TqelBrokerHTTPGateway::HandleError(TqelHttpServerRequest& request,
                                           const std::exception& error, TODataParams& params) {
  const int32_t status = dynamic_cast<const EqelAdmissionError*>(&error) != nullptr ? 401 : 400;
  return WriteReply(request, error.what(), status, params);
}

namespace {

class TBrokerGatewayFactory : public THttpGatewayFactory {
 public:
  void RegisterUrls(int32_t http_port, int32_t secure_port) override {
    THttpApi2Server::AddUrlAuthorize("/api", http_port, false, "*", false);
    THttpApi2Server::AddUrlAuthorize("/", http_port, false, "*", false);
    THttpApi2Server::AddUrlAuthorize("/files/web-apps", secure_port, true, "*", false);
    THttpApi2Server::AddUrlAuthorize("/api", secure_port, true, "*", false);
    THttpApi2Server::AddUrlAuthorize("/", secure_port, true, "*", false);
  }
  std::unique_ptr<THttpGateway> Create(TqelServer& server) override {
    auto gateway = std::make_unique<TqelBrokerHTTPGateway>(server, false);
    gateway->Open();
    // A broker without a port its settings ask for is not what they ask for.
    if (!gateway->StartupFailure().empty()) throw Exception(gateway->StartupFailure());
    return gateway;
  }
};

}  // namespace

void RegisterBrokerHttpGateway() {
  RegisterHttpGatewayFactory(std::make_unique<TBrokerGatewayFactory>());
}

}  // namespace qel
