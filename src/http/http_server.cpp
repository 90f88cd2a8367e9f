// The HTTP server object: its settings and callbacks, its ports (plain and secure) and the
// roots they serve, its start and its stop. A client connection is served in
// http_connection.cpp, the serving threads wait in http_serving_threads.cpp, and
// http_server_impl.h holds the state they share.
#include "http/http_server.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/log_files.h"
#include "http/http_server_impl.h"

namespace qel {
namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
// Blocks from this size on are mapped and unmapped on their own.
constexpr int kMappedBlockSize = 128 * 1024;
// How long a stopping server waits for the requests it serves to be answered.
constexpr int kDrainLimitMs = 5000;

// "/" + root + "/", lower-case, for prefix matching.
std::string NormalizedRoot(std::string_view root) {
  while (!root.empty() && root.front() == ' ') root.remove_prefix(1);
  while (!root.empty() && root.back() == ' ') root.remove_suffix(1);
  std::string normalized = LowerText(root);
  if (normalized.empty() || normalized.front() != '/') normalized.insert(0, "/");
  if (normalized.back() != '/') normalized += '/';
  return normalized;
}

}  // namespace

THttpApi2Server::THttpApi2Server(THttpServerSettings settings)
    : settings_(std::move(settings)), impl_(std::make_unique<TImpl>(*this)) {}

THttpApi2Server::~THttpApi2Server() { Stop(); }

void THttpApi2Server::SetRequestCallback(TRequestCallback callback) {
  impl_->callback = std::move(callback);
}

void THttpApi2Server::SetHeadCheck(THeadCheck check) { impl_->head_check = std::move(check); }

void THttpApi2Server::SetThreadCallbacks(TThreadCallback on_start, TThreadCallback on_end) {
  impl_->on_thread_start = std::move(on_start);
  impl_->on_thread_end = std::move(on_end);
}

void THttpApi2Server::RegisterCompress(THttpCompressor compressor) {
  auto& list = impl_->compressions;
  if (list.size() >= kMaxCompressions) return;
  for (const THttpCompressor& known : list)
    if (known.name == compressor.name) return;
  list.push_back(std::move(compressor));
}

void THttpApi2Server::RegisterMimeType(std::string_view extension, std::string_view content_type) {
  impl_->mime_types.RegisterMimeType(extension, content_type);
}

int32_t THttpApi2Server::Listen(int32_t port, bool https) {
  if (impl_->stopped) throw EHttpApiServer("The HTTP server was stopped");
  if (https && !impl_->ssl_context) {
    try {
      auto& context = impl_->ssl_context.emplace(ssl::context::tls_server);
      context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
      // TLS 1.2 offers forward-secret AEAD suites only (no CBC, no SHA-1), as the usual
      // "intermediate" server profile does; TLS 1.3 keeps its own suites.
      if (SSL_CTX_set_cipher_list(context.native_handle(), kTls12Ciphers) != 1)
        throw EHttpApiServer("No TLS 1.2 cipher suite available");
      context.use_certificate_chain_file(settings_.certificate_file);
      context.use_private_key_file(settings_.private_key_file, ssl::context::pem);
    } catch (const std::exception& e) {
      impl_->ssl_context.reset();
      throw EHttpApiServer(std::string("Certificate for the secure port: ") + e.what());
    }
  }
  auto info = std::make_unique<TPortInfo>();
  info->https = https;
  try {
    const tcp::endpoint endpoint(net::ip::make_address(settings_.listen_address),
                                 static_cast<uint16_t>(port));
    info->acceptor = std::make_unique<tcp::acceptor>(*impl_->io);
    info->acceptor->open(endpoint.protocol());
    info->acceptor->set_option(net::socket_base::reuse_address(true));
    info->acceptor->bind(endpoint);
    info->acceptor->listen(net::socket_base::max_listen_connections);
    info->port = info->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    throw EHttpApiServer("Listen on " + settings_.listen_address + ":" + std::to_string(port) +
                         " failed: " + e.what());
  }
  TPortInfo& added = *info;
  {
    std::unique_lock lock(impl_->ports_lock);
    impl_->ports.push_back(std::move(info));
  }
  impl_->Accept(added);
  WriteLog(1, "HTTP_LISTEN " + settings_.listen_address + ":" + std::to_string(added.port) +
                  (https ? " https" : " http"));
  return added.port;
}

void THttpApi2Server::AddUrl(std::string_view root, int32_t port, bool https,
                             std::string_view domain) {
  const std::string url = HttpUrlOfRoot(root, port, https, domain);
  if (url.empty()) throw EHttpApiServer("HttpAddUrlToUrlGroup failed: no domain for " + std::string(root));
  if (port == 0) port = 80;
  TPortInfo* found = nullptr;
  {
    std::shared_lock lock(impl_->ports_lock);
    for (auto& info : impl_->ports)
      if (info->port == port && info->https == https) found = info.get();
  }
  if (!found) {
    Listen(port, https);
    std::shared_lock lock(impl_->ports_lock);
    found = impl_->ports.back().get();
  }
  std::unique_lock lock(impl_->ports_lock);
  found->roots.push_back(NormalizedRoot(root));
  WriteLog(1, "HTTP_ADD_URL " + url);
}

void THttpApi2Server::Start() {
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  // Bodies and replies of a few hundred kilobytes and more are mapped blocks, unmapped when
  // freed: with the allocator's moving threshold they would come from its heaps after the
  // first large one was freed, and what a burst of them took would stay with the process.
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockSize);
  impl_->work.emplace(impl_->io->get_executor());
  const int32_t count = std::clamp(settings_.threads, 1, kMaxThreads);
  for (int32_t i = 0; i < count; ++i) impl_->threads.emplace_back([this] { impl_->Serve(); });
  for (int32_t i = 0; i < std::min(count, kIoThreads); ++i)
    impl_->io_threads.emplace_back([this] { impl_->RunIo(); });
}

void THttpApi2Server::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->started && impl_->refusing_for.load() > 0) Drain();
  const uint64_t one = 1;
  if (::write(impl_->stop_event, &one, sizeof one) != sizeof one)
    WriteLog(0, std::string("HTTP_STOP_ERROR ") + std::strerror(errno));
  impl_->work.reset();
  impl_->io->stop();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  for (std::thread& thread : impl_->io_threads) thread.join();
  impl_->io_threads.clear();
  // No thread runs now: the ports close, the connections waiting in the serving threads'
  // set or queue go, then those still waiting in Asio go with the handlers that hold them.
  std::unique_lock lock(impl_->ports_lock);
  for (auto& info : impl_->ports) info->acceptor.reset();
  std::vector<std::shared_ptr<TServable>> waiting;
  {
    std::lock_guard parked_lock(impl_->parked_lock);
    for (TServable* parked = impl_->parked_head; parked != nullptr; parked = parked->parked_next)
      waiting.push_back(std::move(parked->parked_self));
    impl_->parked_head = nullptr;
    impl_->parked_count = 0;
  }
  {
    std::lock_guard queue_lock(impl_->queue_lock);
    for (auto& queued : impl_->queue) waiting.push_back(std::move(queued));
    impl_->queue.clear();
  }
  waiting.clear();
  impl_->io.reset();
}

void THttpApi2Server::Drain() {
  // The ports close first, on Asio's threads where their accepts wait: a client that comes
  // now finds the port closed, not a connection that ends under its request. The ones
  // already in a port's queue are taken in first and answered 503 (closing the port would
  // reset them).
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> ports_closed = closed->get_future();
  net::post(*impl_->io, [this, closed] {
    std::shared_lock lock(impl_->ports_lock);
    for (auto& info : impl_->ports) {
      error_code ignored;
      if (!info->acceptor) continue;
      impl_->AdmitQueued(*info);
      info->acceptor->close(ignored);
    }
    closed->set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainLimitMs);
  ports_closed.wait_until(deadline);
  // Every connection still serving a request (reading it, in the queue, writing its reply)
  // ends it: closed with a request unread, it would end in a reset instead of an answer.
  // What is left waits idle for a next request, which nobody sends to a closing server.
  while (impl_->connections.load() > impl_->parked_count.load() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void THttpApi2Server::RefuseNewRequests(int32_t retry_after_seconds) {
  impl_->refusing_for = std::max(1, retry_after_seconds);
}

void THttpApi2Server::SetAuthenticationSchemes(uint32_t mask) {
  auth_schemes_ = mask;
  if (mask != 0) WriteLog(0, "HTTP_AUTH_SCHEMES_IGNORED " + std::to_string(mask));
}

std::string THttpApi2Server::AddUrlAuthorize(std::string_view root, int32_t port, bool https,
                                             std::string_view domain, bool remove) {
  const std::string url = HttpUrlOfRoot(root, port, https, domain);
  if (url.empty()) return "Invalid parameters";
  WriteLog(0, std::string(remove ? "HTTP_URL_RESERVATION_REMOVE " : "HTTP_URL_RESERVATION ") +
                  url + " (nothing to reserve on this platform)");
  return {};
}

int32_t THttpApi2Server::ConnectionCount() const { return impl_->connections.load(); }

int64_t THttpApi2Server::BodyBytesInFlight() const { return impl_->body_bytes.load(); }

}  // namespace qel
