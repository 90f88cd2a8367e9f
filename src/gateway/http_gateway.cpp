#include "gateway/http_gateway.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include "http/http_text.h"
#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/exception.h"
#include "foundation/json.h"
#include "foundation/log_files.h"
#include "foundation/request_end_log.h"
#include "foundation/secret_names.h"
#include "foundation/stream_decoder.h"
#include "foundation/trimmed.h"
#include "gateway/image_container.h"
#include "gateway/interface_libraries.h"
#include "gateway/json_params.h"
#include "gateway/odata_translation.h"
#include "gateway/pam_login.h"
#include "gateway/read_only_methods.h"
#include "gateway/routes.h"
#include "gateway/static_files.h"
#include "http/gateway_log.h"
#include "http/odata_writer.h"
#include "http/self_signed_certificate.h"
#include "gateway/server_universe.h"
#include "gateway/service_metadata.h"
#include "multidim/bound/universe_pool.h"
#include "platform/command_line.h"
#include "platform/debug_output.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "contract/interface.h"
#include "contract/interface_lib.h"
#include "script/filters.h"
#include "security/qel_storage.h"
#include "security/trust_anchor.h"
#include "security/verified_login.h"
#include "server/pipeline/request_tags.h"
#include "server/sessions/broker_login.h"
#include "wire/client_recordset.h"

namespace qel {
namespace {

constexpr std::string_view kRedacted = "*****";

// Replaces the value of the reply's "DataServiceVersion" header line, or adds the line.
void SetDataServiceVersion(std::string& reply_headers, const std::string& version) {
  const std::string line = "DataServiceVersion:" + version + "\r\n";
  const size_t at = reply_headers.find("DataServiceVersion:");
  if (at == std::string::npos) {
    reply_headers += line;
    return;
  }
  const size_t end = reply_headers.find("\r\n", at);
  reply_headers.replace(at, end == std::string::npos ? std::string::npos : end + 2 - at, line);
}

// Set only around the method call that a request's reply answers.
thread_local THttpServerRequest* t_gateway_call_reply_context = nullptr;

// A session made for one request says so to the process that runs its calls, which then
// ends its own broker session with the call (a joined one belongs to its desktop client).
void MarkPerRequest(const TqelHTTPSession& session, TqelTagBag& tags) {
  if (session.PerRequest() && !session.Joined())
    tags.SetTag(request_tags::kSessionPerRequest, "1");
}

// Credentials end at the padding; a character outside the alphabet (a blank or a URL-safe
// one too) refuses them.
std::string DecodeBase64(std::string_view text) {
  text = text.substr(0, text.find('='));
  for (const char c : text)
    if (!IsBase64Character(c)) throw Exception("Incorrect basic login info");
  return DecodeText(text, TDecodeMode::kBase64);
}

// The characters a header value echoed into a reply header may hold.
bool IsTokenList(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == ',' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

// "alias:library.object.method" splits into the alias and the method.
void SplitDataSource(const std::string& name, std::string& alias, std::string& method) {
  const size_t colon = name.find(':');
  if (colon == std::string::npos) {
    alias.clear();
    method = name;
  } else {
    alias = name.substr(0, colon);
    method = name.substr(colon + 1);
  }
}

bool ReservedMethod(std::string_view method) { return !ReservedMethodReason(method).empty(); }

}  // namespace

std::string ReservedMethodReason(std::string_view method) {
  if (AnsiStartsText(method, "castelwyn.users.")) {
    static const std::string message =
        Ansi("PERMISSÃO NEGADA: os métodos de segurança não são servidos por HTTP: ");
    return message + std::string(method);
  }
  // Covers "qelsystem.direct.passthrough" as well.
  constexpr std::string_view kPassThrough = "passthrough";
  for (size_t at = 0; at + kPassThrough.size() <= method.size(); ++at) {
    if (AnsiSameText(method.substr(at, kPassThrough.size()), kPassThrough)) {
      static const std::string message =
          Ansi("PERMISSÃO NEGADA: os métodos de passagem direta não são servidos por HTTP: ");
      return message + std::string(method);
    }
  }
  return {};
}

std::unique_ptr<TqelRecordset> TqelHTTPGatewayStorage::Invoke(const std::string& method,
                                                              TqelRecordset& params) {
  if (!data_source_.empty()) params.Tags().SetTag(request_tags::kDefaultDataSource, data_source_);
  params.SetName(method);
  params.First();
  std::unique_ptr<TqelRecordset> result;
  try {
    result = gateway_.ExecuteMethod(nullptr, params);
  } catch (...) {
    failed_ = true;
    throw;
  }
  // The login decision's refusal is a verdict on the password; any other method's error
  // is the store's failure.
  if (!result || (result->GetError() && !TqelBrokerLogin::IsLoginMethod(method))) failed_ = true;
  if (!result) throw Exception("No answer from " + method);
  if (result->GetError()) throw Exception(result->GetErrorMessage());
  return result;
}

TqelHttpServerRequest::TqelHttpServerRequest(THttpServerRequest& context_in,
                                             const std::vector<TRouteTemplate>& routes)
    : context(context_in),
      method(context_in.method),
      decoded_path(context_in.path),
      url(ApplyRouteTemplates(routes, context_in.url)) {
  file_path = url == context.url ? decoded_path : DecodeURLText(url.substr(0, url.find('?')));
  if (AnsiStartsText(url, "/api/")) SplitRequestURL(url, method_path, query_names, query_values);
  remote_ip = Header("RemoteIP");
  accepts_deflate = AcceptsDeflateValue(FindHeaderValue(context.headers, "Accept-Encoding"));
}

// Read from the context's header text each time: a request asks for a few headers only.
std::string TqelHttpServerRequest::Header(std::string_view name) const {
  return std::string(FindHeaderValue(context.headers, name));
}

std::string TqelHttpServerRequest::Query(std::string_view name) const {
  for (size_t i = 0; i < query_names.size(); ++i)
    if (query_names[i] == name) return query_values[i];
  return {};
}

TqelHTTPGateway::TqelHTTPGateway(int32_t port, int32_t secure_port, bool fixed_ports,
                                 std::string log_name, int32_t workers)
    : log_name_(std::move(log_name)), console_(platform::CommandLine::FindSwitch("nosvc")) {
  std::error_code ignored;
  // Scaled pictures of one user are kept there: owner-only.
  const std::string cache_folder = platform::ProgramFolder() + "content_cache";
  std::filesystem::create_directories(cache_folder, ignored);
  std::filesystem::permissions(cache_folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
  config_.port = port;
  config_.secure_port = secure_port;
  config_.workers = workers;
  LoadGatewayConfig(GatewayConfigFileName(), fixed_ports, config_);
  CopyInterfaceLibraries(config_.library_folder, platform::ProgramFolder());
  SetImageFetchPolicy({std::vector<std::string>(config_.picture_hosts.begin(), config_.picture_hosts.end()),
                       config_.picture_max_bytes, config_.picture_timeout_ms});
  sessions_ = std::make_unique<TqelHTTPSessionList>(
      config_.idle_minutes / (24 * 60), config_.max_sessions == 0 ? 1 : config_.max_sessions);
  universes_ = std::make_unique<TqelUniversePool>(
      [this] { return std::make_unique<TqelHTTPServerUniverse>(*this); });
}

TqelHTTPGateway::~TqelHTTPGateway() {
  platform::OutputDebugText("TqelHTTPGateway shutting down");
  server_.reset();
  sessions_.reset();
}

void TqelHTTPGateway::Log(int32_t level, const std::string& text) const {
  GatewayLog(level, text, log_name_);
}

void TqelHTTPGateway::Show(const std::string& text, std::string_view utf8_tail) const {
  if (!console_) return;
  const std::string line = AnsiToUtf8(text) + std::string(utf8_tail) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

THttpServerRequest* TqelHTTPGateway::TakeCallReplyContext() {
  return std::exchange(t_gateway_call_reply_context, nullptr);
}

void TqelHTTPGateway::AddAfterReply(THttpServerRequest& context, std::function<void()> action) {
  if (!context.after_reply) {
    context.after_reply = std::move(action);
    return;
  }
  context.after_reply = [first = std::move(context.after_reply), then = std::move(action)] {
    first();
    then();
  };
}

void TqelHTTPGateway::StartupFailed(const std::string& line) {
  Log(1, line);
  if (startup_failure_.empty()) startup_failure_ = line;
}

void TqelHTTPGateway::Start() {
  THttpServerSettings settings;
  settings.threads = std::min<int32_t>(1 + std::max(0, config_.workers), THttpApi2Server::kMaxThreads);
  settings.listen_address = config_.listen_address;
  settings.max_body_size = config_.max_body_size;
  settings.max_inflated_body_size = config_.max_body_size;
  settings.max_connections = std::max(1, config_.max_connections);
  settings.max_connections_per_address = std::max(1, config_.max_connections_per_address);
  settings.idle_timeout_ms = static_cast<int32_t>(std::clamp(config_.idle_seconds, 1, 86400) * 1000);
  settings.max_unchecked_body_size = config_.login_body_size;
  settings.body_budget = config_.body_budget;
  const auto beside = [](const std::string& name) {
    return !name.empty() && name[0] == '/' ? name : platform::ProgramFolder() + name;
  };
  settings.certificate_file = beside(config_.certificate_file);
  settings.private_key_file = beside(config_.private_key_file);
  bool secure_ready = config_.secure_port > 0;
  if (secure_ready) {
    struct stat info {};
    if (::stat(settings.certificate_file.c_str(), &info) != 0 ||
        ::stat(settings.private_key_file.c_str(), &info) != 0) {
      try {
        for (const std::string& file : {settings.certificate_file, settings.private_key_file}) {
          const std::filesystem::path folder = std::filesystem::path(file).parent_path();
          if (!std::filesystem::exists(folder)) {
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
          }
        }
        MakeSelfSignedCertificate(settings.certificate_file, settings.private_key_file);
      } catch (const std::exception& e) {
        StartupFailed("HTTPS_STARTUP_FAIL (" + std::to_string(config_.secure_port) + "):" + e.what());
        Show("https service at port " + std::to_string(config_.secure_port) + " not avaliable:" + e.what());
        secure_ready = false;
      }
    }
  }
  server_ = std::make_unique<THttpApi2Server>(settings);
  server_->RegisterMimeType(".js", "application/javascript");
  server_->RegisterMimeType(".mjs", "application/javascript");
  server_->RegisterMimeType(".html", "text/html");
  server_->RegisterMimeType(".json", "application/json");
  server_->RegisterMimeType(".xjson", "application/json");
  server_->SetTimeouts();
  try {
    server_->AddUrl("/api", config_.port, false, "*");
    server_->AddUrl("/", config_.port, false, "*");
    open_port_ = config_.port;
  } catch (const std::exception& e) {
    StartupFailed("HTTP_STARTUP_FAIL (" + std::to_string(config_.port) + "):" + e.what());
    Show("http service at port (" + std::to_string(config_.port) + ") not avaliable:" + e.what());
  }
  if (secure_ready) {
    try {
      server_->AddUrl("/api", config_.secure_port, true, "*");
      server_->AddUrl("/", config_.secure_port, true, "*");
      open_secure_port_ = config_.secure_port;
    } catch (const std::exception& e) {
      StartupFailed("HTTPS_STARTUP_FAIL (" + std::to_string(config_.secure_port) + "):" + e.what());
      Show("https service at port " + std::to_string(config_.secure_port) + " not avaliable:" + e.what());
    }
  }
  server_->RegisterCompress(DeflateCompressor());
  server_->SetRequestCallback([this](THttpServerRequest& context) { return HandleRequest(context); });
  server_->SetHeadCheck([this](const THttpRequestHead& head) { return HeadNamesSession(head); });
  server_->SetAuthenticationSchemes(14);
  Log(1, "HTTP_CLONING");
  Log(1, "HTTP_RESUMING");
  server_->Start();
  Log(1, "HTTP_RUNNIG");
}

void TqelHTTPGateway::BeginStop() {
  stopping_ = true;
  if (server_) server_->RefuseNewRequests(kStoppingRetryAfter);
}

int32_t TqelHTTPGateway::HandleRequest(THttpServerRequest& context) {
  std::optional<TqelHttpServerRequest> request;
  try {
    request.emplace(context, config_.routes);
  } catch (const std::exception& e) {
    context.reply_body = e.what();
    context.reply_content_type = "text/plain; charset=utf-8";
    context.reply_headers = "X-Content-Type-Options: nosniff\r\n";
    return 400;
  }
  const int32_t status = DispatchRequest(*request);
  if (status < 400 || !stopping_.load()) return status;
  // A call the stop cancelled, or that found the broker's parts already going, failed for
  // the stop alone: the client is told so, and when to try again, not the failure's own
  // text. What the call left to run after its reply (its closing line) still runs.
  std::function<void()> after_reply = std::move(context.after_reply);
  context.ResetReply();
  context.after_reply = std::move(after_reply);
  context.reply_content_type = "application/json; charset=utf-8";
  context.reply_headers = "Retry-After: " + std::to_string(kStoppingRetryAfter) + "\r\n";
  context.reply_body = ODataErrorJSON("The broker is stopping; try again later", 503);
  return 503;
}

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

namespace {

// Query names whose values are secrets: a session id, a password and a token.
bool SecretQueryName(const std::string& lower_name) {
  return lower_name == "$session" || IsSecretName(lower_name);
}

}  // namespace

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

std::shared_ptr<TqelHTTPSession> TqelHTTPGateway::RegisterSession(
    std::shared_ptr<TqelHTTPSession> session) {
  sessions_->AddSession(session);
  return session;
}

void TqelHTTPGateway::SetSessionIdentity(const std::string& user_name,
                                         TqelHTTPSession& session) const {
  TqelTagBag tags;
  tags.SetTag(request_tags::kClientUserName, user_name);
  tags.SetTag(request_tags::kClientWorkstationId, session.WorkstationId());
  tags.SetTag(request_tags::kClientIpAddress, session.ClientIP());
  MarkPerRequest(session, tags);
  session.SetClientTags(tags.SaveToString());
  session.SetUserName(user_name);
}

std::string TqelHTTPGateway::SessionReplyJson(const TqelHTTPSession& session) {
  const auto value = [&](const char* name) { return EscapeJSONString(session.Value(name)); };
  return "{\"session\":\"" + session.Id() + "\", " + "\"group_name\":\"" + value("group_name") +
         "\"," + "\"user_name\":\"" + value("user_name") + "\"," + "\"user_employee_id\":\"" +
         value("user_employee_id") + "\"," + "\"user_employee_name\":\"" +
         value("user_employee_name") + "\"," + "\"user_employee_account\":\"" +
         value("user_employee_account") + "\"," + "\"user_email\":\"" +
         value("user_employee_email") + "\"" + "}";
}

void TqelHTTPGateway::DecodeBasicLogin(const std::string& header, std::string& user_name,
                                       std::string& password) {
  // Found in the lower-cased text, decoded from the text as it came: Base64 has case.
  const size_t at = LowerText(header).find("basic ");
  if (at == std::string::npos) throw Exception("Incorrect basic login info");
  std::string decoded = DecodeBase64(Trimmed(header.substr(at + 6)));
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    WipeText(decoded);
    throw Exception("Incorrect basic login info");
  }
  user_name = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  WipeText(decoded);
}

void TqelHTTPGateway::LoginSession(const std::string& user_name, std::string password,
                                   const std::string& app_name, TqelHTTPSession& session) {
  std::lock_guard guard(session.LoginLock());
  if (session.LoggedIn()) {
    WipeText(password);
    return;
  }
  TqelHTTPGatewayStorage storage(*this, config_.security_data_source);
  try {
    const TPublicKey anchor = ReadTrustAnchor(TrustAnchorPath());
    OpenUserSession(VerifyLogin(storage, anchor, user_name, std::move(password)), app_name,
                    session);
    RememberSecurityStoreKey(anchor);
  } catch (const std::exception& e) {
    RefuseLogin(storage, e);
  }
}

void TqelHTTPGateway::RefuseLogin(const TqelHTTPGatewayStorage& storage, const std::exception& error) {
  // A method of the security store failed (its database is away): no verdict on the
  // password, and an error of the gateway rather than a refusal.
  if (storage.Failed()) throw EqelLoginUnavailable(std::string("Login not possible now: ") + error.what());
  throw Exception(Ansi("PERMISSÃO NEGADA:\r\r") + error.what());
}

void TqelHTTPGateway::LoginMappedSession(const std::string& user_name, TqelHTTPSession& session) {
  std::lock_guard guard(session.LoginLock());
  if (session.LoggedIn()) return;
  TqelHTTPGatewayStorage storage(*this, config_.security_data_source);
  try {
    OpenUserSession(VerifyVouchedUser(storage, ReadTrustAnchor(TrustAnchorPath()), user_name), {},
                    session);
  } catch (const std::exception& e) {
    RefuseLogin(storage, e);
  }
}

void TqelHTTPGateway::OpenUserSession(const TVerifiedLogin& login, const std::string& app_name,
                                      TqelHTTPSession& session) {
  const TUser& user = *login.user;
  if (!user.max_logins.empty()) {
    char* end = nullptr;
    long maximum = std::strtol(user.max_logins.c_str(), &end, 10);
    if (end == user.max_logins.c_str()) maximum = 1;
    if (sessions_->CountUserSessions(user.name) + CountOtherLogins(user.name) >= maximum) {
      throw Exception(Ansi("Número de logins de ") + user.name +
                      Ansi(" ultrapassado o máximo de ") + std::to_string(maximum) +
                      " permitidos");
    }
  }
  session.SetMethodRights(login.rights);
  TqelTagBag tags;
  if (!login.data_filter.empty()) {
    TFilters filters;
    TMemoryStream source;
    const std::string line = "FILTER:" + login.data_filter;
    source.WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
    source.SetPosition(0);
    filters.LoadFromStream(source);
    TMemoryStream binary;
    filters.SaveToStream(binary);
    tags.SetTag("castelwyne_data_filter", binary.ToString());
  }
  session.SetValue("user_employee_id", user.employee_id);
  session.SetValue("user_employee_name", user.text2);
  session.SetValue("user_employee_email", user.text4);
  session.SetValue("user_employee_account", user.employee_account);
  session.SetValue("group_name", user.group);
  session.SetValue("user_name", user.name);
  tags.SetTag("client_func_id", user.employee_id);
  tags.SetTag(request_tags::kClientUserName, user.name);
  tags.SetTag(request_tags::kClientUserGroup, user.group);
  tags.SetTag(request_tags::kClientIpAddress, session.ClientIP());
  tags.SetTag(request_tags::kClientWorkstationId, session.WorkstationId());
  tags.SetTag(request_tags::kClientSessionId, "");
  tags.SetTag(request_tags::kClientAppName, app_name);
  MarkPerRequest(session, tags);
  session.SetClientTags(tags.SaveToString());
  session.SetUserName(user.name);
  session.SetLoggedIn();
}

std::shared_ptr<TqelHTTPSession> TqelHTTPGateway::BasicSession(TqelHttpServerRequest& request) {
  std::string user_name;
  std::string password;
  DecodeBasicLogin(request.Header("Authorization"), user_name, password);
  struct Wipe {
    std::string& text;
    ~Wipe() { WipeText(text); }
  } wipe{password};
  if (!throttle_.Allowed(user_name, request.remote_ip))
    throw Exception("Too many failed logins; try again later");
  auto made = std::make_shared<TqelHTTPSession>();
  made->SetClientIP(request.remote_ip);
  made->SetPerRequest();
  try {
    // A system account logs in only as the broker user the settings map it to.
    const auto mapped = config_.pam_accounts.find(user_name);
    if (mapped != config_.pam_accounts.end()) {
      const bool valid = CheckPamLogin(config_.pam_service, config_.pam_config_folder, user_name,
                                       password);
      WipeText(password);
      if (!valid) throw Exception("Basic login of system account " + Utf8ToAnsi(user_name) + " refused");
      LoginMappedSession(Utf8ToAnsi(mapped->second), *made);
    } else {
      LoginSession(Utf8ToAnsi(user_name), Utf8ToAnsi(password), {}, *made);
    }
  } catch (const EqelLoginUnavailable&) {
    throw;  // not a failed login
  } catch (...) {
    throttle_.Failed(user_name, request.remote_ip);
    throw;
  }
  throttle_.Succeeded(user_name, request.remote_ip);
  request.context.auth_status = THttpAuthStatus::kAuthBasic;
  request.context.auth_user = user_name;
  return RegisterSession(made);
}

namespace {

// The decoded value of "$session" in the URL's query, read as the dispatcher reads it, or "".
std::string SessionQueryValue(std::string_view url) {
  try {
    std::string method_path;
    std::vector<std::string> names;
    std::vector<std::string> values;
    SplitRequestURL(url, method_path, names, values);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == "$session") return DecodeURLText(values[i]);
  } catch (const std::exception&) {
  }
  return {};
}

// A method's $select names the fields it answers: they carry the visible flag that the
// OData writer picks fields by, beside those the method's contract shows anyway.
void MarkSelectedFields(TqelRecordset& result, const std::string& select) {
  TQELSymbolDefs* defs = result.GetFieldDefs();
  if (select.empty() || defs == nullptr) return;
  std::vector<std::string> names;
  ODataSelectToList(select, names);
  for (int32_t i = 0; i < defs->GetCount(); ++i) {
    TQELSymbolDef& def = defs->GetItem(i);
    for (const std::string& name : names) {
      if (!AnsiSameText(Trimmed(name), def.Name()) && !AnsiSameText(Trimmed(name), def.GetAlias())) continue;
      def.SetFlags(def.Flags() | kSymbolVisible);
      break;
    }
  }
}

}  // namespace

bool TqelHTTPGateway::HeadNamesSession(const THttpRequestHead& head) {
  std::string id(head.header("QEL-Session"));
  if (id.empty()) id = SessionQueryValue(head.url);
  if (id.empty()) return false;
  std::shared_ptr<TqelHTTPSession> session = sessions_->FindSession(id);
  if (!session) {
    std::string broker_key;
    TVerifiedLogin login;
    return FindDesktopLogin(id, broker_key, login);
  }
  sessions_->ReleaseSession(session);
  return true;
}

std::shared_ptr<TqelHTTPSession> TqelHTTPGateway::JoinedSession(TqelHttpServerRequest& request,
                                                                const std::string& ticket) {
  std::string broker_key;
  TVerifiedLogin login;
  if (!FindDesktopLogin(ticket, broker_key, login)) return nullptr;
  Log(1, "JOIN_SESSION_FOUND USER:" + login.user->name);
  std::shared_ptr<TqelHTTPSession> made = TqelHTTPSession::Joining(std::move(broker_key));
  made->SetClientIP(request.remote_ip);
  OpenUserSession(login, {}, *made);
  return RegisterSession(made);
}

std::unique_ptr<TqelRecordset> TqelHTTPGateway::ExecuteMethod(TqelHTTPSession* session,
                                                              TqelRecordset& params) {
  (void)session;
  if (params.AppendPending()) params.Post();
  auto call = std::make_unique<TqelClientRecordset>();
  call->SetLoadBlobs(true);
  call->SetStructure(config_.target_address + "@" + params.GetName());
  params.First();
  call->Execute(&params);
  return call;
}

int32_t TqelHTTPGateway::WriteReply(TqelHttpServerRequest& request, const std::string& message,
                                    int32_t status, const TODataParams& params) {
  THttpServerRequest& context = request.context;
  context.reply_stream.reset();
  context.reply_as_is = false;
  if (params.Format == "json") {
    context.reply_content_type = "application/json; charset=utf-8";
    context.reply_body = ODataErrorJSON(message, status);
  } else {
    context.reply_content_type = "application/xml; charset=utf-8";
    context.reply_body = ODataErrorXML(message, status);
  }
  if (!params.Callback.empty() && config_.jsonp_enabled && IsPlainCallbackName(params.Callback))
    context.reply_body = params.Callback + "(" + context.reply_body + ")";
  return status;
}

int32_t TqelHTTPGateway::HandleError(TqelHttpServerRequest& request, const std::exception& error,
                                     TODataParams& params) {
  return WriteReply(request, error.what(), 400, params);
}

int32_t TqelHTTPGateway::WriteResult(TqelHttpServerRequest& request, TqelRecordset& result,
                                     bool collection, TqelHTTPSession* session,
                                     TODataParams& params) {
  if (!params.ValueField.empty()) return WriteSingleValueReply(request, result, session, params);
  THttpServerRequest& context = request.context;
  if (params.CountOnly != 0) {
    context.reply_stream.reset();
    context.reply_content_type = "text/plain;charset=utf-8";
    context.reply_body = std::to_string(result.GetRecordCount());
    return 200;
  }
  result.First();
  for (int32_t i = 0; i < params.Skip && !result.GetEof(); ++i) result.Next();
  params.Pages = params.Top > 0 ? result.GetRecordCount() / params.Top : 0;
  TODataDocument document;
  if (params.Format == "atom") {
    document = WriteAtomDocument(result, params);
    context.reply_content_type = "application/atom+xml;charset=utf-8";
  } else if (params.Format != "json") {
    document = WriteXMLDocument(result, params);
    context.reply_content_type = "application/xml;charset=utf-8";
  } else {
    document = WriteJSONDocument(result, params, session, collection);
    context.reply_content_type = params.Version >= 3.0 && params.MetadataMode != 2
                                     ? "application/json;odata=light;charset=utf-8"
                                     : "application/json;charset=utf-8";
    // The document is the light form of version 3.0 whatever version the client named.
    SetDataServiceVersion(context.reply_headers, "3.0");
  }
  if (params.Deflate) context.reply_headers += "Content-Encoding:deflate\r\n";
  if (document.stream) {
    context.reply_stream = std::move(document.stream);
    context.reply_stream->SetPosition(0);
  } else {
    // A document kept in memory is the reply's text, sent as written: the gateway alone
    // decides whether a document is deflated.
    context.reply_stream.reset();
    context.reply_body = std::move(document.text);
    context.reply_as_is = true;
  }
  return 200;
}

void TqelHTTPGateway::ReadODataOptions(TqelHttpServerRequest& request, TODataParams& params) const {
  params.Deflate = request.accepts_deflate ? 1 : 0;
  params.Verb = request.Header("X-HTTP-Method");
  if (params.Verb.empty()) params.Verb = request.method;
  const std::string identifier_case = request.Header("X-IdentifierCase");
  params.IdentifierCase = AnsiSameText(identifier_case, "upper") ? 1
                          : AnsiSameText(identifier_case, "none") ? 2 : 0;
  params.MetadataMode = 0;
  const std::string date_format = request.Header("X-DateFormat");
  params.IsoTzDates = AnsiSameText(date_format, "ISOTZ") || config_.json_date_format == 2;
  params.IsoDates = AnsiSameText(date_format, "ISO") || config_.json_date_format == 1 ||
                    params.IsoTzDates;
  params.BaseUrl = request.context.host + "/api";
  std::string version = request.Header("MaxDataServiceVersion");
  if (const size_t semicolon = version.find(';'); semicolon != std::string::npos)
    version.resize(semicolon);
  params.Version = version.empty() ? 3.0 : std::strtod(version.c_str(), nullptr);
  if (params.Version > 3 || params.Version <= 0) params.Version = 3.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", params.Version);
  // Read once per request: a path tried as a document first and then as a call keeps one.
  std::string& reply_headers = request.context.reply_headers;
  if (reply_headers.find("DataServiceVersion:") == std::string::npos) {
    reply_headers += "DataServiceVersion:";
    reply_headers += text;
    reply_headers += "\r\n";
  }
  params.Format = request.Header("Accept").find("json") != std::string::npos ? "json" : "xml";
  if (request.Header("Content-Type").find("json") != std::string::npos) params.Format = "json";
  for (size_t i = 0; i < request.query_names.size(); ++i) {
    const std::string& name = request.query_names[i];
    const std::string value = Utf8ToAnsi(DecodeQueryText(request.query_values[i]));
    if (name == "$callback") {
      if (config_.jsonp_enabled && IsPlainCallbackName(value)) params.Callback = value;
    } else if (name == "$skip") {
      params.Skip = std::max(0, std::atoi(value.c_str()));
    } else if (name == "$top") {
      params.Top = std::max(0, std::atoi(value.c_str()));
    } else if (name == "$expand") {
      params.Expand = value;
    } else if (name == "$select") {
      params.Select = value;
    } else if (name == "$filter") {
      params.Filter = value;
    } else if (name == "$orderby" || name == "$order") {
      params.Order = value;
    } else if (name == "$format") {
      const size_t semicolon = value.find(';');
      params.Format = LowerText(Trimmed(value.substr(0, semicolon)));
      if (semicolon != std::string::npos) {
        const std::string rest = Trimmed(value.substr(semicolon + 1));
        if (AnsiStartsText(rest, "odata.metadata=")) {
          const std::string mode = Trimmed(rest.substr(15));
          if (AnsiSameText(mode, "full")) params.MetadataMode = 1;
          if (AnsiSameText(mode, "none")) params.MetadataMode = 2;
        }
      }
    } else if (name == "$inlinecount") {
      params.CountTotal = AnsiSameText(value, "allpages") ? 1 : 0;
    } else if (name == "$count") {
      params.CountTotal = AnsiSameText(value, "true") ? 1 : 0;
    } else if (name == "$dateformat") {
      params.IsoTzDates = AnsiSameText(value, "isotz");
      params.IsoDates = AnsiSameText(value, "iso") || params.IsoTzDates;
    } else if (name == "$case") {
      params.IdentifierCase = AnsiSameText(value, "upper") ? 1 : AnsiSameText(value, "none") ? 2 : 0;
    }
  }
}

namespace {

// Writes the row being appended, also when no value was given (every parameter null). A
// method without parameters gets its one empty row too: without a row it would not run.
void PostRow(TqelRecordset& params) {
  if (!params.AppendPending()) return;
  if (!params.RowModified() && params.GetFieldCount() > 0) params.StoreFieldValue(0, Variant::Null());
  params.Post();
  if (params.GetFieldCount() == 0 && params.GetRecordCount() == 0) params.AppendValues({});
}

// "a=1,b='x,y'" as name and value pairs; commas inside quotes belong to the value.
std::vector<std::pair<std::string, std::string>> SplitInlineParameters(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '\'') quoted = !quoted;
    if (i < text.size() && (quoted || text[i] != ',')) continue;
    const std::string pair = Trimmed(text.substr(start, i - start));
    start = i + 1;
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) throw Exception("Parameter without a name: " + pair);
    // Read from the decoded path: escaped again for the query's decoding.
    std::string value;
    for (const char c : Trimmed(pair.substr(equals + 1))) value += c == '%' ? "%25" : c == '+' ? "%2B" : std::string(1, c);
    pairs.emplace_back(Trimmed(pair.substr(0, equals)), value);
  }
  return pairs;
}

// A parameter value as a client writes a literal in the query string: a quoted text
// ('Porto', with '' for a quote) or a typed one (datetime'2020-01-02T00:00') is its text.
std::string LiteralValue(const std::string& value) {
  const size_t quote = value.find('\'');
  if (quote == std::string::npos || value.size() < quote + 2 || value.back() != '\'') return value;
  const std::string prefix = LowerText(value.substr(0, quote));
  if (!prefix.empty() && prefix != "datetime" && prefix != "datetimeoffset" && prefix != "time" &&
      prefix != "guid")
    return value;
  std::string text;
  for (size_t i = quote + 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\'') {
      // A lone quote inside is no literal: the value stays as it came.
      if (i + 2 >= value.size() || value[i + 1] != '\'') return value;
      ++i;
    }
    text += value[i];
  }
  return text;
}

// The contract type a verb asks of an entity set's methods.
uint8_t VerbKind(const std::string& verb) {
  if (verb == "GET") return TQELInterface::kRead;
  if (verb == "POST") return TQELInterface::kCreate;
  if (verb == "PUT" || verb == "MERGE" || verb == "PATCH") return TQELInterface::kUpdate;
  if (verb == "DELETE") return TQELInterface::kDelete;
  return 0;
}

// "library.object" names an entity set when the object has a descriptor: the verb picks
// the method of the set whose contract is the verb's. Any other name comes back as it is.
std::string ResolveVerbMethod(const std::string& verb, const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0) return name;
  const uint8_t kind = VerbKind(verb);
  TQELInterfaces& registry = QELInterfaces();
  TQELInterfaceLib* library = nullptr;
  try {
    library = &registry.LockLibrary(name.substr(0, dot));
  } catch (const std::exception&) {
    return name;
  }
  std::string resolved = name;
  try {
    const std::string descriptor = library->GetDescriptorName(name.substr(dot + 1));
    TQELInterface* set = descriptor.empty() ? nullptr : library->FindInterface(descriptor);
    if (set != nullptr) {
      for (const std::string& method : set->GetDependentInterfaces()) {
        TQELInterface* candidate = registry.FindInterface(method);
        if (candidate != nullptr && candidate->GetContractType() == kind) {
          resolved = method;
          break;
        }
      }
    }
  } catch (...) {
    registry.UnlockLibrary(*library);
    throw;
  }
  registry.UnlockLibrary(*library);
  return resolved;
}

// The names of the method's key parameters (flag bit 4, or the key type "+").
std::vector<std::string> KeyParameters(const std::string& method) {
  std::vector<std::string> names;
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure(method);
  const TQELSymbolDefs* definitions = parameters.GetFieldDefs();
  for (int32_t i = 0; i < definitions->GetCount(); ++i) {
    const TQELSymbolDef& definition = definitions->GetItem(i);
    if ((definition.Flags() & 0x0010) != 0 || definition.Format() == '+')
      names.push_back(definition.Name());
  }
  return names;
}

// The first field of the current row as text: the key of an entity just made.
std::string FirstFieldText(TqelRecordset& result) {
  if (result.GetFieldCount() == 0 || result.GetEof() || result.IsFieldNull(0)) return {};
  return VarToText(result.GetFieldValue(0));
}

}  // namespace

int32_t TqelHTTPGateway::CallMethod(TqelHttpServerRequest& request, TqelHTTPSession* session,
                                    TODataParams& params) {
  ReadODataOptions(request, params);
  // A final "$count" asks how many rows the rest of the path answers.
  if (const size_t dot = request.method_path.rfind('.');
      dot != std::string::npos && AnsiSameText(std::string_view(request.method_path).substr(dot + 1), "$count")) {
    request.method_path.resize(dot);
    params.CountOnly = 1;
  }
  std::string alias;
  std::string method;
  SplitDataSource(request.method_path, alias, method);
  // A final "$params" segment names the method before it.
  if (const size_t dot = method.rfind('.');
      dot != std::string::npos && AnsiSameText(std::string_view(method).substr(dot + 1), "$params"))
    method.resize(dot);
  if (!alias.empty() && config_.data_sources.count(LowerText(alias)) == 0)
    return WriteReply(request, "Data source " + alias + " is not available", 403, params);
  // An entity set, with or without a key in parentheses: the verb picks its method.
  if (!method.empty() && !QELInterfaces().InterfaceExists(method)) {
    std::string set_name = method;
    std::string key;
    bool has_key = false;
    if (const size_t open = method.find('('); open != std::string::npos) {
      set_name = method.substr(0, open);
      key = Trimmed(method.substr(open + 1, method.size() - open - 2));
      has_key = true;
    }
    const std::string resolved = ResolveVerbMethod(params.Verb, set_name);
    if (!ReservedMethod(resolved) && QELInterfaces().InterfaceExists(resolved)) {
      params.EntitySet = set_name;
      method = resolved;
      if (has_key) {
        if (params.Verb == "POST") throw Exception("No entity key is allowed in POST operations");
        // "(2)", "('x')" or by name, "(ID=2)" as clients write a key.
        std::vector<std::pair<std::string, std::string>> named;
        if (key.find('=') != std::string::npos && key.front() != '\'') named = SplitInlineParameters(key);
        for (const std::string& name : KeyParameters(method)) {
          std::string value = key;
          if (!named.empty()) {
            const auto found = std::find_if(named.begin(), named.end(),
                                            [&](const auto& pair) { return AnsiSameText(pair.first, name); });
            if (found == named.end()) throw Exception("The entity key names no value for " + name);
            value = DecodeQueryText(found->second);
          }
          params.ParamNames.push_back(name);
          params.ParamValues.emplace_back(LiteralValue(value));
        }
      } else if (params.Verb == "GET" || params.Verb == "PUT" || params.Verb == "PATCH" ||
                 params.Verb == "MERGE" || params.Verb == "DELETE") {
        throw Exception("An entity key must be passed to process GET, PUT and DELETE operations");
      }
    }
  }
  // A function import of the library's document: "/api/<library>/<import>", its
  // parameters in the query, or between parentheses as "<import>(a=1,b='x')". It answers
  // the collection its document declares, also to a POST.
  bool imported = false;
  if (!method.empty() && !QELInterfaces().InterfaceExists(method)) {
    const std::vector<std::string> segments = MethodPathSegments(method);
    if (segments.size() == 2 && InterfaceLibraryExists(segments[0])) {
      std::string import = segments[1];
      std::string inline_params;
      if (const size_t open = import.find('('); open != std::string::npos && import.back() == ')') {
        inline_params = import.substr(open + 1, import.size() - open - 2);
        import.resize(open);
      }
      const std::string imported_method = FunctionImportMethod(segments[0], import);
      if (!imported_method.empty()) {
        method = imported_method;
        imported = true;
        for (const auto& [name, value] : SplitInlineParameters(inline_params)) {
          request.query_names.push_back(name);
          request.query_values.push_back(value);
        }
      }
    }
  }
  if (const std::string reason = ReservedMethodReason(method); !reason.empty())
    return WriteReply(request, reason, 403, params);
  // A read whose path names no method asks a multidimensional universe.
  if (method.empty() || !QELInterfaces().InterfaceExists(method)) {
    if (alias.empty() && params.Verb == "GET") return AnswerUniverse(request, session, params);
    return WriteReply(request, "Not Found", 404, params);
  }
  // A GET stays a read whatever verb it names.
  if (params.Verb == "GET" || request.method == "GET" || request.method == "HEAD") {
    const std::string reason = WhyGetMayNotRun(method);
    if (!reason.empty()) {
      request.context.reply_headers += "Allow: POST\r\n";
      return WriteReply(request, "Method not allowed by GET: " + reason, 405, params);
    }
  }
  const std::string call_name = alias.empty() ? method : alias + ":" + method;
  const bool merge = !params.EntitySet.empty() && (params.Verb == "PATCH" || params.Verb == "MERGE");

  std::unique_ptr<TqelRecordset> parameters;
  // The entity's key values go over the body's and the query's.
  const auto set_values = [&](TqelRecordset& target) {
    const TQELSymbolDefs* definitions = target.GetFieldDefs();
    for (size_t i = 0; i < params.ParamNames.size(); ++i) {
      const int32_t index = definitions->IndexOf(params.ParamNames[i]);
      if (index < 0) continue;
      target.StoreFieldValue(index,
                             ConvertKeyValue(params.ParamValues[i], definitions->GetItem(index), params));
    }
  };
  // Defaults that call a method run as the request's own calls.
  TJsonFillContext fill{params, method, config_.target_address,
                        [this, session](const std::string& name, TqelRecordset& call) {
                          call.SetName(name);
                          return ExecuteMethod(session, call);
                        }};
  try {
    parameters = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    parameters->SetStructure(method);
    parameters->SetName(call_name);
    // The method fetches the rows "$skip" leaves out as well as those "$top" keeps.
    const int64_t fetch_limit = static_cast<int64_t>(params.Top) + params.Skip;
    parameters->Tags().SetTag(request_tags::kFetchLimit,
                              std::to_string(std::min<int64_t>(fetch_limit, std::numeric_limits<int32_t>::max())));
    parameters->Tags().SetTag(request_tags::kDefaultDataSource, alias);
    // Bodies are UTF-8 whatever the verb.
    std::unique_ptr<TJSONbase> body;
    if (!request.context.body.empty()) body = ParseJSON(DecodeUTF8ToAnsi(request.context.body));
    if (merge) {
      // A partial change starts from the entity as it is.
      const std::string get_method = ResolveVerbMethod("GET", params.EntitySet);
      TqelRecordset fetch(TStructureKind::kParameters);
      fetch.SetStructure(get_method);
      fetch.SetName(alias.empty() ? get_method : alias + ":" + get_method);
      fetch.Tags().SetTag(request_tags::kDefaultDataSource, alias);
      fetch.Append();
      set_values(fetch);
      PostRow(fetch);
      std::unique_ptr<TqelRecordset> entity = ExecuteMethod(session, fetch);
      if (!entity) return WriteReply(request, "No result", 500, params);
      if (entity->GetError()) return WriteReply(request, entity->GetErrorMessage(), 500, params);
      entity->First();
      if (entity->GetEof()) return WriteReply(request, "Not Found", 404, params);
      parameters->Append();
      const TQELSymbolDefs* definitions = parameters->GetFieldDefs();
      for (int32_t i = 0; i < entity->GetFieldCount(); ++i) {
        const int32_t index = definitions->IndexOf(entity->GetFieldDef(i).Name());
        if (index >= 0 && !entity->IsFieldNull(i))
          parameters->StoreFieldValue(index, entity->GetFieldValue(i));
      }
      PostRow(*parameters);
      parameters->First();
      if (body && body->GetKind() == TJSONKind::kObject)
        FillParamsFromJson(*parameters, *body, false, fill, false, 0);
    } else {
      parameters->Append();
      if (body) {
        const bool put = params.Verb == "PUT";
        FillParamsFromJson(*parameters, *body, false, fill, !put && !params.EntitySet.empty(),
                           put ? 0 : -1);
      }
    }
    if (!parameters->AppendPending() && parameters->GetRecordCount() == 0) parameters->Append();
    if (!parameters->AppendPending() && parameters->GetEof()) parameters->Last();
    const TQELSymbolDefs* definitions = parameters->GetFieldDefs();
    for (size_t i = 0; i < request.query_names.size(); ++i) {
      const std::string& name = request.query_names[i];
      if (name.empty() || name[0] == '$') continue;
      const int32_t index = definitions->IndexOf(name);
      if (index < 0) throw Exception("Parameter " + name + " not found in " + method);
      const std::string value = LiteralValue(Utf8ToAnsi(DecodeQueryText(request.query_values[i])));
      try {
        parameters->StoreFieldValue(
            index, ConvertKeyValue(Variant(value), definitions->GetItem(index), params));
      } catch (const std::exception& e) {
        throw Exception("Error in parameter " + name + ":" + e.what());
      }
    }
    set_values(*parameters);
    if (parameters->AppendPending()) {
      PostRow(*parameters);
    } else if (parameters->RowModified()) {
      parameters->UpdateRow();
    }
  } catch (const std::exception& e) {
    return WriteReply(request, std::string("Bad request: ") + e.what(), 400, params);
  }

  std::unique_ptr<TqelRecordset> result;
  {
    struct TCallReplyScope {
      explicit TCallReplyScope(THttpServerRequest& context) { t_gateway_call_reply_context = &context; }
      ~TCallReplyScope() { t_gateway_call_reply_context = nullptr; }
    } scope(request.context);
    result = ExecuteMethod(session, *parameters);
  }
  if (!result) return WriteReply(request, "No result", 500, params);
  if (result->GetError()) return WriteReply(request, result->GetErrorMessage(), 500, params);
  if (params.Verb == "DELETE") return 204;
  if (params.Verb == "PUT" || params.Verb == "PATCH" || params.Verb == "MERGE") return 202;
  MarkSelectedFields(*result, params.Select);
  if (params.Verb == "POST") {
    TQELInterface* intf = QELInterfaces().FindInterface(method);
    const int32_t status = intf != nullptr && intf->GetContractType() == TQELInterface::kCreate ? 201 : 200;
    if (params.EntitySet.empty()) {
      WriteResult(request, *result, imported, session, params);
      return status;
    }
    result->First();
    std::string path = ResolveVerbMethod("GET", params.EntitySet);
    for (char& c : path)
      if (c == '.') c = '/';
    request.context.reply_stream.reset();
    request.context.reply_content_type = "application/json; charset=utf-8";
    request.context.reply_body = "{ \"value\" : { \"uri\": \"" +
                                 EscapeJSONString(params.BaseUrl + "/" + path + "(" +
                                                  FirstFieldText(*result) + ")") +
                                 "\" } }";
    return status;
  }
  if (!params.EntitySet.empty()) {
    result->First();
    if (result->GetEof()) return WriteReply(request, "Not Found", 404, params);
  }
  return WriteResult(request, *result, true, session, params);
}

std::shared_ptr<TqelHTTPSession> TqelHTTPGateway::TokenSession(TqelHttpServerRequest& request) {
  // The id is random like every other, never the token: the token is a credential and
  // the session list is no place to look it up. Its user is not the client's to name.
  static const std::string kTokenUser = "Token";
  const std::string throttle_key = "token:" + request.remote_ip;
  if (!throttle_.Allowed(throttle_key, request.remote_ip)) return nullptr;
  std::string alias;
  std::string method;
  SplitDataSource(request.method_path, alias, method);
  const std::string permissions_method = method.substr(0, method.find('.')) + ".module.permissions";
  if (!QELInterfaces().InterfaceExists(permissions_method)) return nullptr;
  auto made = std::make_shared<TqelHTTPSession>();
  made->SetClientIP(request.remote_ip);
  made->SetPerRequest();
  SetSessionIdentity(kTokenUser, *made);
  RegisterSession(made);
  std::vector<std::string> methods;
  try {
    TqelRecordset parameters(TStructureKind::kParameters);
    parameters.SetStructure(permissions_method);
    parameters.SetName(permissions_method);
    if (!alias.empty() && config_.data_sources.count(LowerText(alias)) != 0)
      parameters.Tags().SetTag(request_tags::kDefaultDataSource, alias);
    parameters.Append();
    const int32_t index = parameters.GetFieldDefs()->IndexOf("token");
    if (index < 0) throw Exception(permissions_method + " has no parameter token");
    parameters.StoreFieldValue(index, Variant(request.Header("QEL-Token")));
    PostRow(parameters);
    const std::unique_ptr<TqelRecordset> result = ExecuteMethod(made.get(), parameters);
    if (!result || result->GetError())
      throw Exception(result ? result->GetErrorMessage() : "No result");
    const int32_t column = result->GetFieldDefs()->IndexOf("METHOD");
    if (column >= 0) {
      for (result->First(); !result->GetEof(); result->Next())
        if (!result->IsFieldNull(column)) methods.push_back(result->GetFieldValue(column).AsString());
    }
  } catch (const std::exception& e) {
    Log(1, std::string("Error processing token:") + e.what());
  }
  if (methods.empty()) {
    throttle_.Failed(throttle_key, request.remote_ip);
  } else {
    throttle_.Succeeded(throttle_key, request.remote_ip);
  }
  made->SetTokenPermissions(std::move(methods));
  return made;
}

int32_t TqelHTTPGateway::Login(TqelHttpServerRequest& request) {
  THttpServerRequest& context = request.context;
  const std::string session_id = request.Header("QEL-Session");
  if (!session_id.empty()) {
    std::shared_ptr<TqelHTTPSession> session = sessions_->FindSession(session_id);
    if (!session) return 401;
    int32_t status = 401;
    if (session->LoggedIn()) {
      context.reply_content_type = "application/json";
      context.reply_body = SessionReplyJson(*session);
      status = 200;
    }
    sessions_->ReleaseSession(session);
    return status;
  }
  context.reply_content_type = "application/json";
  std::string credentials = request.Header("QEL-Authorization");
  const size_t slash = credentials.find('/');
  const std::string user_name = Utf8ToAnsi(credentials.substr(0, slash));
  std::string password = slash == std::string::npos ? std::string() : credentials.substr(slash + 1);
  WipeText(credentials);
  std::string app_name = request.Header("QEL-AppName");
  try {
    if (!app_name.empty() && config_.data_sources.count(LowerText(app_name)) == 0)
      throw Exception("Application " + app_name + " is not available");
    if (!throttle_.Allowed(user_name, request.remote_ip))
      throw Exception(Ansi("PERMISSÃO NEGADA:\r\rToo many failed logins; try again later"));
    auto session = std::make_shared<TqelHTTPSession>();
    session->SetClientIP(request.remote_ip);
    try {
      LoginSession(user_name, Utf8ToAnsi(password), app_name, *session);
    } catch (const EqelLoginUnavailable&) {
      throw;  // not a failed login
    } catch (...) {
      throttle_.Failed(user_name, request.remote_ip);
      throw;
    }
    WipeText(password);
    throttle_.Succeeded(user_name, request.remote_ip);
    RegisterSession(session);
    context.reply_body = SessionReplyJson(*session);
    std::shared_ptr<TqelHTTPSession> held = session;
    sessions_->ReleaseSession(held);
    return 200;
  } catch (const EqelLoginUnavailable& e) {
    WipeText(password);
    context.reply_body = ODataErrorJSON(e.what(), 503);
    return 503;
  } catch (const std::exception& e) {
    WipeText(password);
    context.reply_body = ODataErrorJSON(e.what(), 401);
    return 401;
  }
}

namespace {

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

}  // namespace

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
      if (AnsiSameText(request.decoded_path, "/api/login")) {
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
            context.reply_body = ODataErrorJSON(e.what(), 503);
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
