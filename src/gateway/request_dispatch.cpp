// The gateway's dispatcher: every request goes through DispatchRequest, in order the CORS
// preflight, the refusals of what no road serves (a verb HTTP does not define, a verb or an
// option the gateway's own routes do not take), "/api/login" and "/api/logout", static files, the session of an "/api" call
// (named, Basic, token or anonymous, else the challenge), the attachment upload, the
// documents and the method call, and at its end the session of the request is given
// back and a failure logged. What the log keeps of a request is masked here too.
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "foundation/ansi_case.h"
#include "foundation/failure_class.h"
#include "foundation/log_files.h"
#include "foundation/request_end_log.h"
#include "foundation/secret_names.h"
#include "foundation/trimmed.h"
#include "gateway/gateway_internal.h"
#include "gateway/http_gateway.h"
#include "gateway/service_metadata.h"
#include "gateway/static_files.h"
#include "http/gateway_log.h"
#include "http/http_text.h"
#include "http/odata_writer.h"
#include "platform/program.h"
#include "server/sessions/broker_login.h"

namespace qel {

namespace {

constexpr std::string_view kRedacted = "*****";

// The characters a header value echoed into a reply header may hold.
bool IsTokenList(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == ',' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

// Query names whose values are secrets: a session id, a password and a token.
bool SecretQueryName(const std::string& lower_name) {
  return lower_name == "$session" || IsSecretName(lower_name);
}

// The method path's pieces between dots, empty ones left out.
size_t MethodSegments(const TqelHttpServerRequest& request) {
  size_t count = 0;
  size_t start = 0;
  const std::string& path = request.method_path;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    if (dot > start) ++count;
    start = dot + 1;
  }
  return count;
}

// The verbs HTTP defines, and MERGE, which OData clients send for a partial change.
bool KnownVerb(std::string_view verb) {
  static constexpr std::string_view kVerbs[] = {"GET",   "HEAD",    "POST",  "PUT",     "DELETE",
                                                "PATCH", "MERGE",   "OPTIONS", "TRACE", "CONNECT"};
  return std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs);
}

// The verbs the gateway's own routes serve (login, logout, the attachment upload, static
// files) and the "$" options they read; the method and document roads answer by what their
// path names (method_call.cpp, gateway_documents.cpp).
struct TOwnRoute {
  std::string_view allow;
  bool reads_session = false;  // the one option such a route reads, "$session"
};

std::optional<TOwnRoute> OwnRoute(const TqelHttpServerRequest& request) {
  const std::string& path = request.decoded_path;
  if (AnsiSameText(path, "/api/login")) return TOwnRoute{"GET, POST", false};
  if (AnsiSameText(path, "/api/logout")) return TOwnRoute{"GET, POST", true};
  if (AnsiSameText(path, "/api/attach")) return TOwnRoute{"POST", true};
  if (!AnsiStartsText(path, "/api/")) return TOwnRoute{"GET, HEAD", false};
  return std::nullopt;
}

bool VerbAllowed(std::string_view allow, std::string_view verb) {
  size_t start = 0;
  while (start < allow.size()) {
    size_t end = allow.find(',', start);
    if (end == std::string_view::npos) end = allow.size();
    if (Trimmed(allow.substr(start, end - start)) == verb) return true;
    start = end + 1;
  }
  return false;
}

int32_t Refusal(TqelHttpServerRequest& request, const std::string& message, int32_t status) {
  request.context.reply_content_type = "application/json; charset=utf-8";
  request.context.reply_body = ODataErrorJSON(message, status);
  return status;
}

// Before any road runs: a verb HTTP does not define (501); on the gateway's own routes a
// verb they do not serve (405 with "Allow") and an option they do not read or that is
// given twice (400). 0 lets the request go on.
int32_t RefusedBeforeAnyRoad(TqelHttpServerRequest& request) {
  const std::string tunnelled = request.Header("X-HTTP-Method");
  const std::string& verb = tunnelled.empty() ? request.method : tunnelled;
  if (!KnownVerb(request.method) || !KnownVerb(verb))
    return Refusal(request, "Not implemented: " + (KnownVerb(request.method) ? verb : request.method) +
                                " is no method of HTTP", 501);
  const std::optional<TOwnRoute> route = OwnRoute(request);
  if (!route) return 0;
  if (!VerbAllowed(route->allow, verb)) {
    request.context.reply_headers += "Allow: " + std::string(route->allow) + "\r\n";
    return Refusal(request, "Method not allowed: " + request.decoded_path + " answers " + std::string(route->allow) +
                                ", not " + verb, 405);
  }
  if (!AnsiStartsText(request.decoded_path, "/api/")) return 0;
  if (const std::string repeated = gateway_internal::RepeatedOption(request); !repeated.empty())
    return Refusal(request, "Bad request: the option " + repeated + " is given more than once", 400);
  const std::string unread = route->reads_session ? gateway_internal::UnreadOption(request, {"$session"})
                                                  : gateway_internal::UnreadOption(request, {});
  if (!unread.empty())
    return Refusal(request, gateway_internal::UnreadOptionMessage(unread, request.decoded_path), 400);
  return 0;
}

}  // namespace

std::string TqelHTTPGateway::RedactedHeaders(std::string_view header_text) {
  static const char* const kSecret[] = {"authorization", "proxy-authorization", "qel-authorization",
                                        "qel-token", "qel-session", "cookie"};
  std::string out;
  size_t start = 0;
  while (start < header_text.size()) {
    size_t end = header_text.find("\r\n", start);
    if (end == std::string_view::npos) end = header_text.size();
    const std::string_view line = header_text.substr(start, end - start);
    const size_t colon = line.find(':');
    bool secret = false;
    if (colon != std::string_view::npos) {
      const std::string name = LowerText(Trimmed(line.substr(0, colon)));
      for (const char* s : kSecret) secret = secret || name == s;
    }
    if (secret) {
      out.append(line.substr(0, colon + 1));
      out += " ";
      out += kRedacted;
    } else {
      out.append(line);
    }
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

std::string TqelHTTPGateway::RedactedUrl(std::string_view url) {
  const size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, question + 1));
  size_t start = question + 1;
  bool first = true;
  while (start <= url.size()) {
    size_t amp = url.find('&', start);
    if (amp == std::string_view::npos) amp = url.size();
    const std::string_view pair = url.substr(start, amp - start);
    if (!first) out += "&";
    first = false;
    const size_t equal = pair.find('=');
    const std::string name(pair.substr(0, equal));
    if (equal != std::string_view::npos && SecretQueryName(LowerText(DecodeURLText(name)))) {
      out += name + "=" + std::string(kRedacted);
    } else {
      out.append(pair);
    }
    start = amp + 1;
  }
  return out;
}

bool TqelHTTPGateway::OriginAllowed(const std::string& origin) const {
  return !origin.empty() && config_.cors_origins.count(origin) != 0;
}

bool TqelHTTPGateway::AnonymousMethod(const TqelHttpServerRequest& request) const {
  if (!config_.allow_anonymous && config_.anonymous_methods.empty()) return false;
  return config_.anonymous_methods.count(LowerText(request.method_path)) != 0;
}

void TqelHTTPGateway::ChallengeReply(TqelHttpServerRequest& request) const {
  std::string headers = "WWW-Authenticate: basic realm=\"qel\"\r\n";
  const std::string origin = request.Header("Origin");
  if (OriginAllowed(origin)) {
    headers += "Access-Control-Allow-Origin:" + origin +
               "\r\nAccess-Control-Allow-Credentials:true\r\n"
               "Access-Control-Expose-Headers:WWW-Authenticate,Access-Control-Allow-Origin\r\n";
  }
  if (!config_.cors_origins.empty()) headers += "Vary: Origin\r\n";
  headers += "X-Content-Type-Options: nosniff\r\n";
  request.context.reply_headers = headers;
  request.context.reply_content_type = "text/plain; charset=utf-8";
  request.context.reply_body.clear();
}

int32_t TqelHTTPGateway::DispatchRequest(TqelHttpServerRequest& request) {
  THttpServerRequest& context = request.context;
  int32_t status = 404;
  std::shared_ptr<TqelHTTPSession> session;
  bool made_for_request = false;
  TODataParams params;
  try {
    // Taken now, with its time, and queued once the reply is sent.
    if (IsLogLevelEnabled(1)) {
      auto line = std::make_shared<LogEntry>();
      if (CaptureLogLine(1,
                         request.method + "\r\n" + RedactedHeaders(context.headers) + "\r\n" +
                             RedactedUrl(request.url) + "\r\n(" +
                             std::to_string(context.body.size()) + " bytes)",
                         log_name_.empty() ? std::string(kGatewayLogName) : log_name_, *line))
        AddAfterReply(context, [line] { WriteCapturedLine(std::move(*line)); });
    }
    if (config_.deflate_disabled) request.accepts_deflate = false;
    const std::string origin = request.Header("Origin");
    const bool cors = OriginAllowed(origin);
    std::string vary = config_.cors_origins.empty() ? "" : "Vary: Origin\r\n";
    if (request.method == "OPTIONS") {
      std::string headers = vary;
      if (cors) {
        std::string allow_headers = request.Header("Access-Control-Request-Headers");
        std::string allow_method = request.Header("Access-Control-Request-Method");
        if (allow_headers.empty() || !IsTokenList(allow_headers)) allow_headers = "*";
        if (allow_method.empty() || !IsTokenList(allow_method)) allow_method = "*";
        headers += "Access-Control-Allow-Origin:" + origin + "\r\n" +
                   "Access-Control-Allow-Headers: " + allow_headers + "\r\n" +
                   "Access-Control-Allow-Methods:" + allow_method + "\r\n" +
                   "Access-Control-Allow-Credentials:true\r\n"
                   "Access-Control-Expose-Headers:WWW-Authenticate,Access-Control-Allow-Origin\r\n"
                   "Access-Control-Max-Age:86400\r\n";
      }
      context.reply_headers = headers;
      context.reply_content_type = "text/plain; charset=utf-8";
      status = 200;
    } else {
      std::string& headers = context.reply_headers;
      headers = vary;
      headers += "X-Content-Type-Options: nosniff\r\n";
      if (AnsiSameText(FindHeaderValue(context.headers, "Connection"), "keep-alive"))
        headers += "Connection: keep-alive\r\n";
      if (cors) {
        headers += "Access-Control-Allow-Origin:" + origin +
                   "\r\nAccess-Control-Allow-Credentials:true\r\n"
                   "Access-Control-Expose-Headers:DataServiceVersion\r\n";
      }
      const bool anonymous = AnonymousMethod(request);
      if (const int32_t refused = RefusedBeforeAnyRoad(request); refused != 0) {
        status = refused;
      } else if (AnsiSameText(request.decoded_path, "/api/login")) {
        status = Login(request);
      } else if (AnsiSameText(request.decoded_path, "/api/logout")) {
        std::string id = request.Header("QEL-Session");
        if (id.empty()) id = DecodeURLText(request.Query("$session"));
        if (!id.empty()) {
          // Only a session a client could find by its id: not one made for a request.
          std::shared_ptr<TqelHTTPSession> found = sessions_->FindSession(id);
          if (found) {
            sessions_->EndSession(id);
            sessions_->ReleaseSession(found);
          } else {
            // A desktop session joined by its ticket is logged out as a whole.
            EndDesktopLogin(id);
          }
          status = 200;
        } else {
          status = 400;
        }
      } else if (!AnsiStartsText(request.decoded_path, "/api/")) {
        status = ServeStaticFile(context, platform::ProgramFolder(), request.file_path,
                                 request.Header("If-None-Match"),
                                 request.Header("Accept-Encoding").find("gzip") != std::string::npos);
      } else {
        std::string id = request.Header("QEL-Session");
        if (id.empty()) id = DecodeURLText(request.Query("$session"));
        bool done = false;
        if (!id.empty()) {
          session = sessions_->FindSession(id);
          if (!session) {
            try {
              session = JoinedSession(request, id);
            } catch (const std::exception& e) {
              Log(1, std::string("JOIN_SESSION_ERROR:") + e.what());
            }
            made_for_request = session != nullptr;
          }
          if (!session) {
            status = 401;
            done = true;
          }
        } else if (!request.Header("Authorization").empty()) {
          try {
            session = BasicSession(request);
            made_for_request = true;
          } catch (const EqelLoginUnavailable& e) {
            Log(1, std::string("Error processing HTTP authorization:") + e.what());
            context.reply_content_type = "application/json; charset=utf-8";
            context.reply_body = ODataErrorJSON(AnswerText(e.what()), 503);
            context.reply_headers += "Retry-After: " + std::to_string(kLoginRetryAfterSeconds) + "\r\n";
            status = 503;
            done = true;
          } catch (const std::exception& e) {
            Log(1, std::string("Error processing HTTP authorization:") + e.what());
            ChallengeReply(request);
            context.reply_content_type = "application/json; charset=utf-8";
            context.reply_body = ODataErrorJSON(e.what(), 401);
            status = 401;
            done = true;
          }
        } else if (!request.Header("QEL-Token").empty() && MethodSegments(request) >= 2) {
          try {
            session = TokenSession(request);
          } catch (const std::exception& e) {
            context.reply_content_type = "application/json; charset=utf-8";
            context.reply_body = ODataErrorJSON(e.what(), 401);
          }
          if (session) made_for_request = true;
          if (!session || !session->HasTokenPermission(request.method_path)) {
            status = 401;
            done = true;
          }
        } else if (anonymous) {
          auto made = std::make_shared<TqelHTTPSession>();
          made->SetClientIP(request.remote_ip);
          made->SetPerRequest();
          SetSessionIdentity("Anonymous", *made);
          session = RegisterSession(made);
          made_for_request = true;
        } else {
          ChallengeReply(request);
          status = 401;
          done = true;
        }
        if (!done) {
          const TMultidimLookupScope lookups(LookupUniverseLender(session.get()));
          try {
            if (AnsiSameText(request.decoded_path, "/api/attach"))
              status = UploadAttachment(request, session.get());
            else if (!AnswerDocument(request, session.get(), params, status))
              status = CallMethod(request, session.get(), params);
          } catch (const std::exception& e) {
            status = HandleError(request, e, params);
            Log(1, std::string("Exception:") + e.what());
            Show(std::string("Exception:") + e.what());
          }
        }
      }
    }
  } catch (const std::exception& e) {
    status = WriteReply(request, e.what(), 500, params);
    Log(1, std::string("Exception:") + e.what());
    Show(std::string("Exception:") + e.what());
  }
  if (session) {
    if (made_for_request) sessions_->EndSession(session->Id());
    sessions_->ReleaseSession(session);
  }
  if (status > 300 && status != 304) {
    const std::string line = "Error " + std::to_string(status) + " calling " + RedactedUrl(request.url) + ":";
    Log(1, line + context.reply_body);
    Show(line, context.reply_body);
  }
  return status;
}

}  // namespace qel
