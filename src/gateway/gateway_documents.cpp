// The gateway's documents that run no method: the routes and grants of the session's group
// ("/api/routes"), the EDMX document of a library ("/api/<library>/$metadata"), its help
// pages ("/api/<library>/$help") and the description of one method
// ("/api/<library>/<object>/<method>/$metadata", or "<library>/*" for the library's
// timestamp). A field's "$value" only has its method path cut here.
#include <mutex>
#include <vector>

#include "contract/interface_registry.h"
#include "foundation/ansi_case.h"
#include "gateway/gateway_internal.h"
#include "gateway/help_page.h"
#include "gateway/http_gateway.h"
#include "gateway/routes.h"
#include "gateway/service_metadata.h"
#include "http/http_server_request.h"

namespace qel {
std::vector<std::string> MethodPathSegments(const std::string& method_path) {
  std::vector<std::string> segments;
  size_t start = 0;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i <= method_path.size(); ++i) {
    const char c = i < method_path.size() ? method_path[i] : '.';
    // A dot of a key ("(1.5)", "('a.b')") belongs to its segment.
    if (depth > 0 && c == '\'' && i < method_path.size()) quoted = !quoted;
    if (quoted && i < method_path.size()) continue;
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c != '.' || (depth > 0 && i < method_path.size())) continue;
    if (i > start) segments.push_back(method_path.substr(start, i - start));
    start = i + 1;
  }
  return segments;
}

// A document is read by GET: any other verb is refused before it is written.
bool TqelHTTPGateway::RefusedDocumentVerb(TqelHttpServerRequest& request, TODataParams& params,
                                          const std::string& what, int32_t& status) {
  if (params.Verb == "GET" || params.Verb == "HEAD") return false;
  request.context.reply_headers += "Allow: GET\r\n";
  status = WriteReply(request, "Method not allowed: " + what + " is read by GET, not " + params.Verb, 405, params);
  return true;
}

bool TqelHTTPGateway::AnswerDocument(TqelHttpServerRequest& request, TqelHTTPSession* session,
                                     TODataParams& params, int32_t& status) {
  static std::once_flag registered;
  std::call_once(registered, RegisterServiceDescriptions);
  THttpServerRequest& context = request.context;
  if (AnsiSameText(request.decoded_path, "/api/routes")) {
    ReadODataOptions(request, params);
    if (RefusedDocumentVerb(request, params, "/api/routes", status)) return true;
    // The routes read their own names (appname, grants, key, data), of the options only these.
    if (const std::string unread = gateway_internal::UnreadOption(request, {"$format", "$session"}); !unread.empty()) {
      status = WriteReply(request, gateway_internal::UnreadOptionMessage(unread, "/api/routes"), 400, params);
      return true;
    }
    params.Format = "json";
    context.reply_content_type = "application/json";
    context.reply_body = RoutesReply(*this, session, request);
    status = 200;
    return true;
  }
  // Every other document ends in a "$" segment; any other path is a method call.
  std::string_view path = request.method_path;
  while (!path.empty() && path.back() == '.') path.remove_suffix(1);
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= path.size() || path[dot + 1] != '$') return false;
  const std::vector<std::string> segments = MethodPathSegments(request.method_path);
  if (segments.size() < 2) return false;
  const std::string& last = segments.back();
  if (AnsiSameText(last, "$value") && segments.size() >= 4) {
    // The method runs (CallMethod) with the field named before "$value"; its picture may
    // then be answered from a kept copy (single_value.cpp).
    params.ValueField = segments[segments.size() - 2];
    std::string method;
    for (size_t i = 0; i + 2 < segments.size(); ++i) method += (i == 0 ? "" : ".") + segments[i];
    request.method_path = method;
    return false;
  }
  const bool metadata = AnsiSameText(last, "$metadata");
  const bool help = AnsiSameText(last, "$help");
  if (!metadata && !help) return false;
  ReadODataOptions(request, params);
  if (RefusedDocumentVerb(request, params, last, status)) return true;
  // A name that is no library may name a universe: the multidimensional road answers.
  if (segments.size() == 2 && !InterfaceLibraryExists(segments[0])) return false;
  // A document reads its form, the names' case and the session, nothing else.
  const std::string unread = gateway_internal::UnreadOption(request, {"$format", "$session", "$case"});
  if (segments.size() == 2 && !unread.empty()) {
    status = WriteReply(request, gateway_internal::UnreadOptionMessage(unread, last), 400, params);
    return true;
  }
  if (segments.size() == 2 && help) {
    context.reply_content_type = "text/html;charset=utf-8";
    context.reply_body = WriteHelpPage(segments[0], request.Query("profile"), request.Query("object"),
                                       request.Query("$session"));
    status = 200;
  } else if (segments.size() == 2) {
    context.reply_content_type = "application/xml;charset=utf-8";
    context.reply_body = WriteMetadataEDMX(segments[0], params, SameNameUniverseSets(segments[0], session, params));
    status = 200;
  } else if (metadata) {
    std::string name;
    for (size_t i = 0; i + 1 < segments.size(); ++i) name += (i == 0 ? "" : ".") + segments[i];
    // What nobody may call over HTTP is not described to anybody either.
    if (const std::string reason = ReservedMethodReason(name); !reason.empty()) {
      status = WriteReply(request, reason, 403, params);
      return true;
    }
    context.reply_content_type = "application/json;charset=utf-8";
    context.reply_body = WriteContractOrTimestamp(name, params);
    status = context.reply_body.empty() ? 404 : 200;
    // No such method: the path may name a universe's objects (universe_road.cpp).
    if (status == 404) return false;
    if (!unread.empty()) status = WriteReply(request, gateway_internal::UnreadOptionMessage(unread, last), 400, params);
  } else {
    return false;
  }
  return true;
}

}  // namespace qel
