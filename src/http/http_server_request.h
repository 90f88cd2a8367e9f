// What the HTTP server hands the gateway for one request, and what the gateway leaves in
// it for the reply: the request context. Each serving thread reuses one context from
// request to request.
//
// The header text holds every request header as "Name: value" CR LF, the well-known ones
// first in a fixed order, then the others as they came, then "RemoteIP: " with the peer's
// address and last "ConnectionID: " with the connection's id as 16 upper-case hex
// digits. Clients cannot send either of the last two themselves: such headers are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"
#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EHttpApiServer, Exception);

// The reply content type that makes the reply body the UTF-8 name of a file to send.
inline constexpr std::string_view kStaticFileContentType = "!STATICFILE";

// Authentication status of a request. Only kAuthNone occurs here: no scheme of the
// platform authenticates requests before the gateway sees them.
enum class THttpAuthStatus : uint8_t {
  kAuthNone = 0,
  kAuthBasic = 1,
  kAuthDigest = 2,
  kAuthNtlm = 3,
  kAuthNegotiate = 4,
  kAuthKerberos = 5,
  kAuthFailed = 6,
};

class THttpServerRequest {
 public:
  // --- The request ---
  std::string url;                // raw path and query, as sent
  std::string method;             // "GET", "POST", ... or the unknown verb as sent
  std::string headers;            // see above
  std::string body;               // inflated when it came with a registered encoding
  std::string body_content_type;  // the "Content-Type" request header
  std::string host;               // "http://" or "https://" and the host
  std::string path;               // the decoded path without "." and ".." segments
  THttpAuthStatus auth_status = THttpAuthStatus::kAuthNone;
  std::string auth_user;
  uint64_t connection_id = 0;

  // --- The reply, filled by the callback ---
  int32_t status = 0;
  std::string reply_body;
  std::string reply_content_type;
  // Extra header lines, each ended by CR LF.
  std::string reply_headers;
  // The text body is sent as the callback wrote it, never compressed by the server: the
  // callback chose its encoding itself (as a stream body always is).
  bool reply_as_is = false;
  // When set, its whole content is the reply body (sent in blocks from position 0).
  std::unique_ptr<TStream> reply_stream;
  // Work the client does not wait for: run once the reply has been sent, or has failed
  // on its way (the connection closed), on the thread that finished the reply.
  std::function<void()> after_reply;

  // Clears the reply before the callback runs.
  void ResetReply() {
    status = 0;
    reply_body.clear();
    reply_content_type.clear();
    reply_headers.clear();
    reply_as_is = false;
    reply_stream.reset();
    after_reply = nullptr;
  }
};

// The text "http://" or "https://", domain, ":", port (80 when 0) and root, with "/"
// before and after the root; empty when the domain is empty. Root and domain are trimmed.
std::string HttpUrlOfRoot(std::string_view root, int32_t port, bool https,
                          std::string_view domain);

}  // namespace qel
