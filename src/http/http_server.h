// The gateway's web server, over Boost.Beast and Asio (OpenSSL for secure ports). It keeps
// the shape of the request queue that the gateway was written against: a pool of
// serving threads takes requests, turns each into a request context, calls the request
// callback and sends what the callback left: a text (compressed when it qualifies), a
// stream sent in 64 KB blocks, or a file named by the reply body, with byte ranges.
//
// Connections are served without a thread while they wait: a thread serves a connection
// only while it has a request in hand, so slow or idle clients hold no thread. Every wait
// is bounded: the first byte of the next request (idle time-out), the request head, the
// body, and the sending of the reply each have their own limit, after which the connection
// is closed. Bodies over the size limit, and bodies whose inflated form would pass the
// inflated limit, are answered 413 without being read or inflated further.
//
// What a client can make the server hold is bounded too: a request whose head the head
// check does not vouch for (a client that has not logged in) may send a few kilobytes of
// body only; the bodies being received across all connections share one budget (past it,
// 503); and each client address may hold only so many connections.
//
// URL reservations have no meaning here; the reservation call only logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_compression.h"
#include "http/http_server_request.h"

namespace qel {

struct THttpServerSettings {
  // Serving threads (at most kMaxThreads).
  int32_t threads = 4;
  // The address every port listens on.
  std::string listen_address = "127.0.0.1";
  int64_t max_body_size = 32 * 1024 * 1024;
  int64_t max_inflated_body_size = 32 * 1024 * 1024;
  int32_t max_header_size = 65536;
  // Waiting for the first byte of a request on an open connection.
  int32_t idle_timeout_ms = 120000;
  // Receiving the request line and headers once the first byte is in (and the TLS
  // handshake).
  int32_t header_timeout_ms = 30000;
  int32_t body_timeout_ms = 60000;
  int32_t send_timeout_ms = 60000;
  // Connections past this are closed as soon as they are accepted.
  int32_t max_connections = 4096;
  // The same for the connections of one client address.
  int32_t max_connections_per_address = 64;
  // Bodies (also inflated) of requests the head check does not vouch for.
  int64_t max_unchecked_body_size = 16384;
  // The bytes of all the request bodies being received at once: each request takes its
  // length (the limit that applies to it when the length is not told) until it has been
  // answered; a request that does not fit is answered 503.
  int64_t body_budget = 64 * 1024 * 1024;
  // The "Server" header of replies; none when empty.
  std::string server_name;
  // PEM files for secure ports.
  std::string certificate_file;
  std::string private_key_file;
};

// A request as its head came, before its body is read.
struct THttpRequestHead {
  std::string_view url;
  // A header's value ("" when absent).
  std::function<std::string_view(std::string_view name)> header;
};

class THttpApi2Server {
 public:
  static constexpr int32_t kMaxThreads = 256;
  // Threads of the asynchronous work beside the serving threads (at most this many, and
  // never more than the serving threads).
  static constexpr int32_t kIoThreads = 4;
  static constexpr size_t kMaxCompressions = 32;
  // Smaller text replies go out as they are.
  static constexpr size_t kMinCompressSize = 1024;
  static constexpr size_t kSendBlockSize = 65536;

  // Answers the reply status; the context holds the reply.
  using TRequestCallback = std::function<int32_t(THttpServerRequest& context)>;
  using TThreadCallback = std::function<void(THttpApi2Server& server)>;
  // Whether the request's client is one the server may take a body of up to
  // max_body_size from (one that has logged in); false holds it to
  // max_unchecked_body_size. Runs on the server's own threads: it must not block.
  using THeadCheck = std::function<bool(const THttpRequestHead& head)>;

  explicit THttpApi2Server(THttpServerSettings settings = {});
  // Stops the server: closes the ports and every connection, then joins the threads.
  ~THttpApi2Server();
  THttpApi2Server(const THttpApi2Server&) = delete;
  THttpApi2Server& operator=(const THttpApi2Server&) = delete;

  // Set before Start. Without a callback every request is answered 404.
  void SetRequestCallback(TRequestCallback callback);
  void SetThreadCallbacks(TThreadCallback on_start, TThreadCallback on_end);
  // Set before Start. Without a check every request may send a body of max_body_size.
  void SetHeadCheck(THeadCheck check);
  // Adds an encoding unless one of that name is registered or 32 are; set before Start.
  void RegisterCompress(THttpCompressor compressor);
  // Set before Start; each serving thread copies the table.
  void RegisterMimeType(std::string_view extension, std::string_view content_type);

  // Opens a port (0: one the system picks) on the listen address, secure with the
  // settings' certificate. Answers the port opened. Raises EHttpApiServer.
  int32_t Listen(int32_t port, bool https);
  // Serves the root on the port, opening it when it is not open yet (port 0 is 80). Only
  // requests whose path lies under a root of their port reach the callback; others are
  // answered 404. Raises EHttpApiServer for a root without a domain.
  void AddUrl(std::string_view root, int32_t port, bool https, std::string_view domain);
  // Starts the serving threads.
  void Start();
  // The same as the destructor; the server cannot start again. A server that refuses new
  // requests (RefuseNewRequests) closes its ports first and lets the requests it serves be
  // answered, within a bound, before its connections go.
  void Stop();
  // From now on every request not yet handed to the callback is answered 503 at once,
  // with "Retry-After" the seconds given, and its connection closed: what a service that
  // is stopping answers while the requests it is serving finish.
  void RefuseNewRequests(int32_t retry_after_seconds);

  // Authentication schemes of the platform do not exist here: the mask is kept and logged.
  void SetAuthenticationSchemes(uint32_t mask);
  uint32_t AuthenticationSchemes() const { return auth_schemes_; }
  // Keeps the settings' time-outs.
  void SetTimeouts() {}

  // A URL reservation: logged, nothing else. Answers "" or, for a root without a URL,
  // "Invalid parameters".
  static std::string AddUrlAuthorize(std::string_view root, int32_t port, bool https,
                                     std::string_view domain, bool remove);

  const THttpServerSettings& Settings() const { return settings_; }
  // Connections open now.
  int32_t ConnectionCount() const;
  // Bytes of the body budget taken now.
  int64_t BodyBytesInFlight() const;

  struct TImpl;

 private:
  // Stop's first part for a server that refuses new requests (see Stop).
  void Drain();

  THttpServerSettings settings_;
  uint32_t auth_schemes_ = 0;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace qel
