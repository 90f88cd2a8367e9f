// How a request's session comes to be: a login ("/api/login", answering the session's
// JSON), a Basic login of a broker user or of a mapped system account (PAM) for one
// request, a token's session, a desktop client's broker session joined by its ticket; the
// security store the logins read runs its methods through the gateway. Failed logins are
// slowed per user and per address; a store that could not decide answers 503, uncounted.
#include <cstdlib>
#include <memory>
#include <string>

#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/exception.h"
#include "foundation/failure_class.h"
#include "foundation/json.h"
#include "foundation/stream_decoder.h"
#include "foundation/trimmed.h"
#include "gateway/gateway_internal.h"
#include "gateway/http_gateway.h"
#include "gateway/pam_login.h"
#include "gateway/routes.h"
#include "http/http_text.h"
#include "http/odata_writer.h"
#include "recordset/recordset.h"
#include "recordset/tag_bag.h"
#include "script/filters.h"
#include "security/qel_storage.h"
#include "security/trust_anchor.h"
#include "security/verified_login.h"
#include "server/pipeline/request_tags.h"
#include "server/sessions/broker_login.h"

namespace qel {

namespace {

// A credential sent as UTF-8 in the broker's encoding, all of its bytes. One the encoding
// cannot hold (or that is no UTF-8) would become other bytes, perhaps another's password,
// so it is refused.
std::string CredentialText(const std::string& utf8) {
  std::string ansi = Utf8ToAnsi(utf8);
  if (AnsiToUtf8(ansi) == utf8) return ansi;
  WipeText(ansi);
  throw Exception("Login refused: the name or password holds characters the server cannot keep");
}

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

}  // namespace

std::unique_ptr<TqelRecordset> TqelHTTPGatewayStorage::Invoke(const std::string& method,
                                                              TqelRecordset& params) {
  if (!data_source_.empty()) params.Tags().SetTag(request_tags::kDefaultDataSource, data_source_);
  params.SetName(method);
  params.First();
  std::unique_ptr<TqelRecordset> result;
  try {
    result = ReadOnly() ? gateway_.ExecuteStoreRead(params) : gateway_.ExecuteMethod(nullptr, params);
  } catch (...) {
    failed_ = true;
    throw;
  }
  // The login decision's refusal is a verdict on the password, and so is a value of the
  // client's the database refused (a name longer than its column); any other method's
  // error is the store's failure.
  if (!result || (result->GetError() && !TqelBrokerLogin::IsLoginMethod(method) &&
                  ClassOfFailure({}, result->GetErrorMessage()) != FailureClass::kValueRefused))
    failed_ = true;
  if (!result) throw Exception("No answer from " + method);
  if (result->GetError()) throw Exception(result->GetErrorMessage());
  return result;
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
  storage.SetReadOnly(true);  // a login only reads the security records
  try {
    const TPublicKey anchor = LoginTrustAnchor();
    OpenUserSession(VerifyLogin(storage, anchor, user_name, std::move(password)), app_name,
                    session);
    RememberSecurityStoreKey(anchor);
  } catch (const std::exception& e) {
    RefuseLogin(storage, e);
  }
}

void TqelHTTPGateway::RefuseLogin(const TqelHTTPGatewayStorage& storage, const std::exception& error) {
  if (dynamic_cast<const EqelLoginUnavailable*>(&error) != nullptr)
    throw EqelLoginUnavailable(std::string(kLoginUnavailableText) + ": " + error.what());
  // A method of the security store failed (its database is away), or a file or library of
  // the server: no verdict on the password, and an error of the gateway, not a refusal.
  if (storage.Failed() || IsServerFault(error))
    throw EqelLoginUnavailable(std::string(kLoginUnavailableText) + ": " + error.what());
  throw Exception(Ansi("PERMISSÃO NEGADA:\r\r") + error.what());
}

void TqelHTTPGateway::LoginMappedSession(const std::string& user_name, TqelHTTPSession& session) {
  std::lock_guard guard(session.LoginLock());
  if (session.LoggedIn()) return;
  TqelHTTPGatewayStorage storage(*this, config_.security_data_source);
  storage.SetReadOnly(true);
  try {
    OpenUserSession(VerifyVouchedUser(storage, LoginTrustAnchor(), user_name), {},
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
  TLoginAttempt attempt(*logins_, user_name, request.remote_ip);
  if (!attempt.Started()) throw Exception("Too many failed logins; try again later");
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
      LoginSession(CredentialText(user_name), CredentialText(password), {}, *made);
    }
  } catch (const EqelLoginUnavailable&) {
    throw;  // not a failed login
  } catch (...) {
    attempt.Failed();
    throw;
  }
  attempt.Succeeded();
  request.context.auth_status = THttpAuthStatus::kAuthBasic;
  request.context.auth_user = user_name;
  return RegisterSession(made);
}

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

std::shared_ptr<TqelHTTPSession> TqelHTTPGateway::TokenSession(TqelHttpServerRequest& request) {
  // The id is random like every other, never the token: the token is a credential and
  // the session list is no place to look it up. Its user is not the client's to name.
  static constexpr char kTokenUser[] = "Token";
  const std::string throttle_key = "token:" + request.remote_ip;
  if (!throttle_.Allowed(throttle_key, request.remote_ip)) return nullptr;
  std::string alias;
  std::string method;
  gateway_internal::SplitDataSource(request.method_path, alias, method);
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
    gateway_internal::PostRow(parameters);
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
  const std::string sent_name = credentials.substr(0, slash);
  const std::string user_name = Utf8ToAnsi(sent_name);
  std::string password = slash == std::string::npos ? std::string() : credentials.substr(slash + 1);
  WipeText(credentials);
  std::string app_name = request.Header("QEL-AppName");
  try {
    if (!app_name.empty() && config_.data_sources.count(LowerText(app_name)) == 0)
      throw Exception("Application " + app_name + " is not available");
    TLoginAttempt attempt(*logins_, user_name, request.remote_ip);
    if (!attempt.Started())
      throw Exception(Ansi("PERMISSÃO NEGADA:\r\rToo many failed logins; try again later"));
    auto session = std::make_shared<TqelHTTPSession>();
    session->SetClientIP(request.remote_ip);
    try {
      LoginSession(CredentialText(sent_name), CredentialText(password), app_name, *session);
    } catch (const EqelLoginUnavailable&) {
      throw;  // not a failed login
    } catch (...) {
      attempt.Failed();
      throw;
    }
    WipeText(password);
    attempt.Succeeded();
    RegisterSession(session);
    context.reply_body = SessionReplyJson(*session);
    std::shared_ptr<TqelHTTPSession> held = session;
    sessions_->ReleaseSession(held);
    return 200;
  } catch (const EqelLoginUnavailable& e) {
    WipeText(password);
    Log(1, std::string("LOGIN_UNAVAILABLE:") + e.what());
    context.reply_body = ODataErrorJSON(AnswerText(e.what()), 503);
    context.reply_headers += "Retry-After: " + std::to_string(kLoginRetryAfterSeconds) + "\r\n";
    return 503;
  } catch (const std::exception& e) {
    WipeText(password);
    context.reply_body = ODataErrorJSON(e.what(), 401);
    return 401;
  }
}

}  // namespace qel
