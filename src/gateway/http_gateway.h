// The REST/OData gateway: web clients reach the broker's methods over HTTP. It owns the
// HTTP server, its configuration and its sessions; every request goes through
// DispatchRequest: the CORS preflight, login and logout, finding the request's session
// (a logged-in session named by "QEL-Session", a Basic login of a broker user for this
// request alone, or an anonymous call to a configured method), then the method call: its parameters from the
// query string and the JSON body, and its result written as JSON, XML or Atom.
//
// How a method runs is the virtual ExecuteMethod: here a client call to the configured
// broker; the broker's own gateway runs it in-process (broker_http_gateway.h).
//
// Nothing a client sends is logged as it came: credentials headers and "$session" are
// masked and bodies are logged by their length.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/gateway_config.h"
#include "gateway/http_session.h"
#include "gateway/service_metadata.h"
#include "http/http_server.h"
#include "http/odata_params.h"
#include "http/request_url.h"
#include "security/qel_storage.h"
#include "security/user.h"
#include "security/verified_login.h"
#include "server/seams/http_gateway_services.h"

namespace qel {

class TqelRecordset;
class TqelHTTPGatewayStorage;
class TqelUniversePool;
class TMDUniverse;

// The non-empty segments of a dotted method path; the dots of a key between parentheses
// ("orders(1.5)", "customers('a.b')") belong to its segment.
std::vector<std::string> MethodPathSegments(const std::string& method_path);

// Why the gateway serves neither a call nor a description of the method: the security
// library's methods and pass-through methods are the broker's own business. Empty for
// every other method.
std::string ReservedMethodReason(std::string_view method);

// One request while the gateway works on it.
struct TqelHttpServerRequest {
  // The URL goes through the route templates first.
  explicit TqelHttpServerRequest(THttpServerRequest& context,
                                 const std::vector<TRouteTemplate>& routes = {});

  THttpServerRequest& context;
  // The context's own, which the request's handling leaves as they came.
  const std::string& method;
  const std::string& decoded_path;
  // The URL as the route templates made it, and its path decoded: the file a request
  // outside "/api/" names.
  std::string url;
  std::string file_path;
  // The method path and the query's names, decoded into the system's text (Windows-1252);
  // the values as they came, still encoded (UTF-8 once decoded).
  std::string method_path;
  std::vector<std::string> query_names;
  std::vector<std::string> query_values;
  std::string remote_ip;
  bool accepts_deflate = false;

  std::string Header(std::string_view name) const;
  // The query value of the name, not decoded; empty when absent.
  std::string Query(std::string_view name) const;
};

// The method "/api/attach" stores a posted file with: its parameter "anexos" is a nested
// recordset of "file_name" and "stream".
inline constexpr char kAttachmentMethod[] = "castelwyn!ged.ged_anexos.incluir";

class TqelHTTPGateway : public THttpGateway {
 public:
  // Reads the configuration; Start opens the ports.
  TqelHTTPGateway(int32_t port, int32_t secure_port, bool fixed_ports, std::string log_name,
                  int32_t workers);
  ~TqelHTTPGateway() override;
  TqelHTTPGateway(const TqelHTTPGateway&) = delete;
  TqelHTTPGateway& operator=(const TqelHTTPGateway&) = delete;

  // Makes the HTTP server and opens the plain and the secure port (Open), then answers
  // on them (Serve). A port that cannot be opened is logged ("HTTP_STARTUP_FAIL (",
  // "HTTPS_STARTUP_FAIL (") and the other serves; StartupFailure tells it to whoever
  // started the gateway. Between Open and Serve a connection waits to be answered.
  void Start();
  void Open();
  void Serve() override;
  // The first port Start could not open, as its log line says it ("" when every port the
  // configuration asks for is open).
  const std::string& StartupFailure() const { return startup_failure_; }

  // What a client of a stopping gateway is told to wait, in seconds ("Retry-After").
  static constexpr int32_t kStoppingRetryAfter = 5;
  // What a client is told to wait when a call could not reach its database, in seconds.
  static constexpr int32_t kUnavailableRetryAfter = 5;
  void BeginStop() override;
  bool Stopping() const { return stopping_.load(); }
  // Ends the HTTP server: the requests under way finish and no other begins. A derived
  // gateway calls it from its own destructor, since those requests run its code.
  void EndServing() { server_.reset(); }

  const TGatewayConfig& Config() const { return config_; }
  TqelHTTPSessionList& Sessions() { return *sessions_; }
  // The universes of the multidimensional road, loaded once and kept between requests.
  TqelUniversePool& Universes();
  // The ports opened by Start (0 when one failed).
  int32_t OpenPort() const { return open_port_; }
  int32_t OpenSecurePort() const { return open_secure_port_; }

  // The HTTP server's callback.
  int32_t HandleRequest(THttpServerRequest& context);

  // Runs a method for the session (null: the gateway's own calls). A method's failure comes
  // back as the result's error message.
  virtual std::unique_ptr<TqelRecordset> ExecuteMethod(TqelHTTPSession* session,
                                                       TqelRecordset& params);
  // Runs one of the gateway's own reads of the security records (a login's): a call that
  // only reads, which the broker may run again when the process running it ends under it.
  virtual std::unique_ptr<TqelRecordset> ExecuteStoreRead(TqelRecordset& params) {
    return ExecuteMethod(nullptr, params);
  }
  // Runs a method the gateway calls itself on behalf of a logged-in session (the script
  // of a multidimensional query): as the session's user, group and row filters, marked as
  // the broker's own call, which methods kept to administrators let through. Here, beside
  // no broker, a plain call of the session.
  virtual std::unique_ptr<TqelRecordset> ExecuteOwnCall(TqelHTTPSession& session,
                                                        TqelRecordset& params) {
    return ExecuteMethod(&session, params);
  }
  // Logs the session in through the security model; raises "PERMISSÃO NEGADA:" and the
  // reason on failure. A session already logged in stays as it is.
  virtual void LoginSession(const std::string& user_name, std::string password,
                            const std::string& app_name, TqelHTTPSession& session);
  // Logs the session in as the broker user a system account maps to, once PAM has checked
  // the account: the user's record is read with the security store's key, which a login
  // of this gateway opened. Raises as LoginSession.
  void LoginMappedSession(const std::string& user_name, TqelHTTPSession& session);

  // The login reply.
  static std::string SessionReplyJson(const TqelHTTPSession& session);
  // The user and password of a Basic "Authorization" header; raises "Incorrect basic login
  // info" when it is none.
  static void DecodeBasicLogin(const std::string& header, std::string& user_name,
                               std::string& password);
  // The request's header text with credentials masked, for the log.
  static std::string RedactedHeaders(std::string_view header_text);
  // The URL with the value of "$session" masked.
  static std::string RedactedUrl(std::string_view url);

 protected:
  virtual int32_t HandleError(TqelHttpServerRequest& request, const std::exception& error,
                              TODataParams& params);
  int32_t WriteReply(TqelHttpServerRequest& request, const std::string& message, int32_t status,
                     const TODataParams& params);
  int32_t WriteResult(TqelHttpServerRequest& request, TqelRecordset& result, bool collection,
                      TqelHTTPSession* session, TODataParams& params);
  void Log(int32_t level, const std::string& text) const;
  // Logs a port Start could not open and keeps the first such line.
  void StartupFailed(const std::string& line);
  // Also to standard output, for a broker started on a console with the switch "nosvc":
  // the text (8-bit, as the logs) and a tail already in UTF-8 (a reply body).
  void Show(const std::string& text, std::string_view utf8_tail = {}) const;
  bool Console() const { return console_; }
  // The login of a desktop client's broker session named by its login ticket: the user,
  // group, row filters and rights the broker checked, and the session's key. False when
  // none (always, for a gateway beside no broker).
  virtual bool FindDesktopLogin(const std::string& /*ticket*/, std::string& /*broker_key*/,
                                TVerifiedLogin& /*login*/) {
    return false;
  }
  // Logs out the desktop client's broker session named by its login ticket, as a logout
  // of the client itself does; false when no live session holds that ticket (always, for
  // a gateway beside no broker).
  virtual bool EndDesktopLogin(const std::string& /*ticket*/) { return false; }
  // Counts failed logins by user name in the throttle given (a broker's, which its
  // binary port counts in too) instead of the gateway's own. Before Start.
  void ShareLoginThrottle(TLoginThrottle& throttle) { logins_ = &throttle; }
  // The user's logins outside this gateway's sessions (a broker's desktop sessions).
  virtual int32_t CountOtherLogins(const std::string& /*user_name*/) { return 0; }
  // The reply context of the request whose method call is running on this thread, when
  // the end of that call may wait until its reply is sent (null otherwise). Taking it
  // clears it: calls the method makes in turn end as they return.
  static THttpServerRequest* TakeCallReplyContext();
  // Queues work after the work already queued for after the reply.
  static void AddAfterReply(THttpServerRequest& context, std::function<void()> action);

  TGatewayConfig config_;

 private:
  int32_t DispatchRequest(TqelHttpServerRequest& request);
  int32_t Login(TqelHttpServerRequest& request);
  int32_t CallMethod(TqelHttpServerRequest& request, TqelHTTPSession* session,
                     TODataParams& params);
  // "/api/attach" (attachment_upload.cpp): the body stored through kAttachmentMethod.
  int32_t UploadAttachment(TqelHttpServerRequest& request, TqelHTTPSession* session);
  // A document asked by another verb than GET: answered 405 with "Allow", and true.
  bool RefusedDocumentVerb(TqelHttpServerRequest& request, TODataParams& params, const std::string& what,
                           int32_t& status);
  // "/api/routes", a library's "$metadata" and "$help" and a method's "$metadata"
  // (gateway_documents.cpp): false, with nothing done, for any other path.
  bool AnswerDocument(TqelHttpServerRequest& request, TqelHTTPSession* session,
                      TODataParams& params, int32_t& status);
  // The multidimensional road (universe_road.cpp), for a GET (or a POST naming "GET" in
  // "X-HTTP-Method") whose path names no method: the first segment names a universe of
  // "mdmeta", the others its objects and their outriggers with optional keys; answers its
  // entity sets, "$metadata", "$help", or the rows of the query the OData options ask.
  // An unknown universe or object answers 404.
  // Lends the universe of multidimensional look-ups to the descriptions written for the
  // session: held for its logged-in user, as the universe road holds its universes.
  std::function<void(const std::function<void(TMDUniverse&)>&)> LookupUniverseLender(
      TqelHTTPSession* session);
  int32_t AnswerUniverse(TqelHttpServerRequest& request, TqelHTTPSession* session,
                         TODataParams& params);
  // The entity sets a universe named like a library adds to the library's service: none
  // when no such universe exists or the session did not log in (the road answers only them).
  std::vector<TEdmxEntitySet> SameNameUniverseSets(const std::string& name, TqelHTTPSession* session,
                                                   const TODataParams& params);
  int32_t UniverseQuery(TqelHttpServerRequest& request, TqelHTTPSession& session,
                        TODataParams& params, class TqelHTTPServerUniverse& universe,
                        const std::vector<std::string>& segments);
  // The raw value of `ValueField` in the result (single_value.cpp).
  int32_t WriteSingleValueReply(TqelHttpServerRequest& request, TqelRecordset& result,
                                TqelHTTPSession* session, TODataParams& params);
  void ReadODataOptions(TqelHttpServerRequest& request, TODataParams& params) const;
  bool OriginAllowed(const std::string& origin) const;
  bool AnonymousMethod(const TqelHttpServerRequest& request) const;
  void ChallengeReply(TqelHttpServerRequest& request) const;
  std::shared_ptr<TqelHTTPSession> RegisterSession(std::shared_ptr<TqelHTTPSession> session);
  // The registered one-request session of a "QEL-Token" call with the methods the token
  // opens, or null when the path's library has no permissions method.
  std::shared_ptr<TqelHTTPSession> TokenSession(TqelHttpServerRequest& request);
  void SetSessionIdentity(const std::string& user_name, TqelHTTPSession& session) const;
  // The user's group, row filters and tags on the session, now logged in.
  void OpenUserSession(const TVerifiedLogin& login, const std::string& app_name,
                       TqelHTTPSession& session);
  // The registered one-request session of a Basic "Authorization" header: a broker user
  // and password, or a system account that the settings map to a broker user.
  std::shared_ptr<TqelHTTPSession> BasicSession(TqelHttpServerRequest& request);
  // Raises the login's failure: EqelLoginUnavailable when the security store failed,
  // else the refusal.
  [[noreturn]] static void RefuseLogin(const TqelHTTPGatewayStorage& storage, const std::exception& error);
  // The registered one-request session of a request whose "QEL-Session" is the login
  // ticket of a desktop client's broker session, or null.
  std::shared_ptr<TqelHTTPSession> JoinedSession(TqelHttpServerRequest& request,
                                                 const std::string& ticket);
  // The HTTP server's head check: the request names a live session, so its client logged in.
  bool HeadNamesSession(const THttpRequestHead& head);

  const std::string log_name_;
  const bool console_;
  std::unique_ptr<TqelHTTPSessionList> sessions_;
  std::unique_ptr<THttpApi2Server> server_;
  // Loaded universes no request uses (universe_road.cpp).
  std::unique_ptr<TqelUniversePool> universes_;
  TLoginThrottle throttle_;  // of tokens, and of user names unless shared
  TLoginThrottle* logins_ = &throttle_;  // of user names
  int32_t open_port_ = 0;
  int32_t open_secure_port_ = 0;
  std::string startup_failure_;
  std::atomic<bool> stopping_{false};
};

// The security methods, run through the gateway on its security data source.
class TqelHTTPGatewayStorage : public TqelCustomStorage {
 public:
  TqelHTTPGatewayStorage(TqelHTTPGateway& gateway, std::string data_source)
      : gateway_(gateway), data_source_(std::move(data_source)) {}

  std::unique_ptr<TqelRecordset> Invoke(const std::string& method, TqelRecordset& params) override;
  // Whether a method of the store failed (its database was away, its library being
  // replaced): the login it served then decided nothing about the password.
  bool Failed() const { return failed_ || LibraryFailed(); }
  // Answers on the calling thread.
  int32_t InvokeAsync(const std::string& method, std::unique_ptr<TqelRecordset> params,
                      int32_t /*flags*/, TStorageCallEvent callback,
                      std::shared_ptr<IAsyncToken> token) override {
    return InvokeNow(method, std::move(params), callback, std::move(token));
  }

 private:
  TqelHTTPGateway& gateway_;
  std::string data_source_;
  bool failed_ = false;
};

}  // namespace qel
