// The gateway object: its configuration and start (the plain and the secure port, a
// self-signed certificate made when none exists), the request object each request is
// handled through, the log, and how a method runs (a client call to the configured broker;
// the broker's own gateway runs it in-process). The dispatch, the logins, the method calls
// and the replies have files of their own.
#include "gateway/http_gateway.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"
#include "gateway/gateway_internal.h"
#include "gateway/image_container.h"
#include "gateway/interface_libraries.h"
#include "gateway/server_universe.h"
#include "http/gateway_log.h"
#include "http/odata_writer.h"
#include "http/self_signed_certificate.h"
#include "multidim/bound/universe_pool.h"
#include "platform/command_line.h"
#include "platform/debug_output.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "server/server_errors.h"
#include "wire/client_recordset.h"

namespace qel {

// Set only around the method call that a request's reply answers.
thread_local THttpServerRequest* gateway_internal::t_call_reply_context = nullptr;

// Two case-insensitive tests decide it: the security library is matched as a prefix, the
// pass-through word anywhere in the name. "Castelwyn.Users.Login" stops at the first test and
// "lib.PassThrough" at the second. Callers read an empty result as permission to go on, so a new
// reason must return a non-empty text.
std::string ReservedMethodReason(std::string_view method) {
  if (AnsiStartsText(method, "castelwyn.users.")) {
    // The static is a reference bound on the first refusal and reused by later ones on any thread,
    // so the string it refers to has to last as long as the program.
    static const std::string& message =
        LastingAnsi("PERMISSÃO NEGADA: os métodos de segurança não são servidos por HTTP: ");
    return message + std::string(method);
  }
  // Covers "qelsystem.direct.passthrough" as well.
  constexpr std::string_view kPassThrough = "passthrough";
  // Slides an 11-character window over the name: "lib.passthrough" has 15 characters, so the start
  // runs from 0 to 4 and matches at 4. The length is added to the start instead of subtracted from
  // the size, which is unsigned and would wrap for a name shorter than the word.
  for (size_t at = 0; at + kPassThrough.size() <= method.size(); ++at) {
    if (AnsiSameText(method.substr(at, kPassThrough.size()), kPassThrough)) {
      static const std::string& message =
          LastingAnsi("PERMISSÃO NEGADA: os métodos de passagem direta não são servidos por HTTP: ");
      return message + std::string(method);
    }
  }
  return {};
}

// Keeps references into the context, which must therefore outlive this object. An exception raised
// while the URL is rewritten, split or decoded leaves the constructor, and HandleRequest answers
// it with 400.
TqelHttpServerRequest::TqelHttpServerRequest(THttpServerRequest& context_in,
                                             const std::vector<TRouteTemplate>& routes)
    : context(context_in),
      method(context_in.method),
      decoded_path(context_in.path),
      url(ApplyRouteTemplates(routes, context_in.url)) {
  // The query is cut off before decoding, so an encoded question mark ("%3F") stays part of the
  // file name. Without a "?" the find gives npos and the whole URL is taken.
  file_path = url == context.url ? decoded_path : DecodeURLText(url.substr(0, url.find('?')));
  // Tests the rewritten URL, so a route template can bring a request under "/api/". For other
  // requests the method path and the query lists stay empty, and Query finds nothing.
  if (AnsiStartsText(url, "/api/")) {
    SplitRequestURL(url, method_path, query_names, query_values);
    // The path and the names are the system's text from here on (a key, a parameter's
    // name), as the values are once decoded.
    method_path = Utf8ToAnsi(method_path);
    for (std::string& name : query_names) name = Utf8ToAnsi(name);
  }
  remote_ip = Header("RemoteIP");
  accepts_deflate = AcceptsDeflateValue(FindHeaderValue(context.headers, "Accept-Encoding"));
}

// Read from the context's header text each time: a request asks for a few headers only.
std::string TqelHttpServerRequest::Header(std::string_view name) const {
  return std::string(FindHeaderValue(context.headers, name));
}

// The two lists run in parallel, one value for each name. Names compare exactly, case included,
// and the first of a repeated name wins: for "a=1&a=2" the result is "1". An absent name and one
// with an empty value look the same to the caller.
std::string TqelHttpServerRequest::Query(std::string_view name) const {
  for (size_t i = 0; i < query_names.size(); ++i)
    if (query_names[i] == name) return query_values[i];
  return {};
}

TqelHTTPGateway::TqelHTTPGateway(int32_t port, int32_t secure_port, bool fixed_ports,
                                 std::string log_name, int32_t workers)
    : log_name_(std::move(log_name)), console_(platform::CommandLine::FindSwitch("nosvc")) {
  // Receives the errors of both calls below, so a cache folder that cannot be made or restricted
  // does not keep the gateway from being constructed.
  std::error_code ignored;
  // Scaled pictures of one user are kept there: owner-only.
  const std::string cache_folder = platform::ProgramFolder() + "content_cache";
  std::filesystem::create_directories(cache_folder, ignored);
  // Needed even after the creation above, which leaves the mode of an existing folder alone;
  // "replace" also removes rights that group or others already had.
  std::filesystem::permissions(cache_folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
  // These three are assigned before the load, which works on the same config_; assigned after it,
  // they would overwrite what the load left there.
  config_.port = port;
  config_.secure_port = secure_port;
  config_.workers = workers;
  LoadGatewayConfig(GatewayConfigFileName(), fixed_ports, config_);
  CopyInterfaceLibraries(config_.library_folder, platform::ProgramFolder());
  SetImageFetchPolicy({std::vector<std::string>(config_.picture_hosts.begin(), config_.picture_hosts.end()),
                       config_.picture_max_bytes, config_.picture_timeout_ms});
  // The idle limit is handed over in days, 1440 minutes being 1. A configured maximum of 0
  // sessions becomes 1.
  sessions_ = std::make_unique<TqelHTTPSessionList>(
      config_.idle_minutes / (24 * 60), config_.max_sessions == 0 ? 1 : config_.max_sessions);
  universes_ = std::make_unique<TqelUniversePool>(
      [this] { return std::make_unique<TqelHTTPServerUniverse>(*this); });
}

TqelHTTPGateway::~TqelHTTPGateway() {
  platform::OutputDebugText("TqelHTTPGateway shutting down");
  // The server goes first because requests under way still use the sessions and the universes.
  // Left to the members' own reverse order, the universes would be destroyed before the server.
  // After EndServing this reset does nothing.
  server_.reset();
  sessions_.reset();
}

void TqelHTTPGateway::Log(int32_t level, const std::string& text) const {
  GatewayLog(level, text, log_name_);
}

void TqelHTTPGateway::Show(const std::string& text, std::string_view utf8_tail) const {
  if (!console_) return;
  // Only the text is converted; the tail is UTF-8 already and a second conversion would garble its
  // accented letters. The line is built whole and written in one call, so that lines of several
  // threads do not mix.
  const std::string line = AnsiToUtf8(text) + std::string(utf8_tail) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

THttpServerRequest* TqelHTTPGateway::TakeCallReplyContext() {
  return std::exchange(gateway_internal::t_call_reply_context, nullptr);
}

void TqelHTTPGateway::AddAfterReply(THttpServerRequest& context, std::function<void()> action) {
  if (!context.after_reply) {
    context.after_reply = std::move(action);
    return;
  }
  // Both captures are moved out before the assignment replaces the member, so the earlier work is
  // kept. A third action wraps this wrapper, and the three still run in the order queued. If the
  // first raises, the next does not run.
  context.after_reply = [first = std::move(context.after_reply), then = std::move(action)] {
    first();
    then();
  };
}

void TqelHTTPGateway::StartupFailed(const std::string& line) {
  Log(1, line);
  // Open prepares the certificate before it tries the ports, so when both the certificate and the
  // plain port fail, the certificate's line is the one kept.
  if (startup_failure_.empty()) startup_failure_ = line;
}

void TqelHTTPGateway::Start() {
  Open();
  Serve();
}

void TqelHTTPGateway::Open() {
  THttpServerSettings settings;
  // One thread more than the workers, up to kMaxThreads: 4 workers ask for 5 threads, and a
  // negative count is taken as 0 and asks for 1.
  settings.threads = std::min<int32_t>(1 + std::max(0, config_.workers), THttpApi2Server::kMaxThreads);
  settings.listen_address = config_.listen_address;
  settings.max_body_size = config_.max_body_size;
  settings.max_inflated_body_size = config_.max_body_size;
  settings.max_connections = std::max(1, config_.max_connections);
  settings.max_connections_per_address = std::max(1, config_.max_connections_per_address);
  // Clamped before the multiplication: 0 seconds becomes 1000 ms, and the largest value,
  // 86,400,000 ms, still fits 32 bits.
  settings.idle_timeout_ms = static_cast<int32_t>(std::clamp(config_.idle_seconds, 1, 86400) * 1000);
  settings.max_unchecked_body_size = config_.login_body_size;
  settings.body_budget = config_.body_budget;
  // A name starting with "/" is used as it stands; another is appended to the program's folder
  // with no separator added.
  const auto beside = [](const std::string& name) {
    return !name.empty() && name[0] == '/' ? name : platform::ProgramFolder() + name;
  };
  settings.certificate_file = beside(config_.certificate_file);
  settings.private_key_file = beside(config_.private_key_file);
  bool secure_ready = config_.secure_port > 0;
  if (secure_ready) {
    struct stat info {};
    // One missing file is enough to have the pair made, since a certificate works only with its
    // own key.
    if (::stat(settings.certificate_file.c_str(), &info) != 0 ||
        ::stat(settings.private_key_file.c_str(), &info) != 0) {
      try {
        for (const std::string& file : {settings.certificate_file, settings.private_key_file}) {
          const std::filesystem::path folder = std::filesystem::path(file).parent_path();
          // Only a folder made here is narrowed to its owner; an existing one keeps the rights it
          // has.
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
    // Reached only when both registrations succeeded; if either raises, the port stays 0 and the
    // secure port is still tried.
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
  // The callbacks hold this gateway's address, so the server must end before the gateway does.
  // They are set here, before Serve starts the answering.
  server_->SetRequestCallback([this](THttpServerRequest& context) { return HandleRequest(context); });
  server_->SetHeadCheck([this](const THttpRequestHead& head) { return HeadNamesSession(head); });
  server_->SetAuthenticationSchemes(14);
}

void TqelHTTPGateway::Serve() {
  if (!server_) return;
  Log(1, "HTTP_CLONING");
  Log(1, "HTTP_RESUMING");
  server_->Start();
  Log(1, "HTTP_RUNNIG");
}

void TqelHTTPGateway::BeginStop() {
  // Raised before the server starts refusing, so that HandleRequest already sees the stop when a
  // call fails because of it.
  stopping_ = true;
  if (server_) server_->RefuseNewRequests(kStoppingRetryAfter);
}

int32_t TqelHTTPGateway::HandleRequest(THttpServerRequest& context) {
  std::optional<TqelHttpServerRequest> request;
  try {
    request.emplace(context, config_.routes);
  } catch (const std::exception& e) {
    // The message may repeat parts of the URL, so it goes out as plain text, and "nosniff" keeps a
    // browser from reading it as HTML.
    context.reply_body = e.what();
    context.reply_content_type = "text/plain; charset=utf-8";
    context.reply_headers = "X-Content-Type-Options: nosniff\r\n";
    return 400;
  }
  const int32_t status = DispatchRequest(*request);
  // During a stop a 200 still goes out unchanged, while a 404 or a 500 goes on to the checks below
  // and may become 503.
  if (status < 400 || !stopping_.load()) return status;
  // A call whose work may have been committed is told so, stop or not: "try again" could
  // make it run twice.
  if (SaysOutcomeUnknown(context.reply_body)) return status;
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

std::unique_ptr<TqelRecordset> TqelHTTPGateway::ExecuteMethod(TqelHTTPSession* session,
                                                              TqelRecordset& params) {
  (void)session;
  // A row still being appended is posted first, so that its values are part of the recordset the
  // call sends.
  if (params.AppendPending()) params.Post();
  auto call = std::make_unique<TqelClientRecordset>();
  call->SetLoadBlobs(true);
  call->SetStructure(config_.target_address + "@" + params.GetName());
  params.First();
  call->Execute(&params);
  return call;
}

}  // namespace qel
