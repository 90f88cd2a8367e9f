// Requests per second through the HTTP server on loopback keep-alive connections, each
// answered with the same 1-row JSON document from memory (arguments: connections, serving
// threads), beside the floor measured in the same run: a minimal Beast server (one thread
// per connection, blocking reads and writes) answering the same bytes. "x_floor" is the
// server's rate over the floor's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"

namespace qel {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

const std::string kDocument =
    "{\"odata.metadata\":\"http:\\/\\/127.0.0.1\\/api\\/sample\\/$metadata#sample.SAMPLE_CUSTOMERS_GET\","
    "\"odata.count\":1,\"value\":[{\"id\":1,\"name\":\"Ana\",\"city\":\"Lisboa\"}]}";
constexpr int kRequestsPerConnection = 2000;

// A blocking client connection that sends one request at a time and reads its reply.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  // One round trip; false when the reply did not come whole.
  bool RoundTrip() {
    static const std::string request = "GET /api/sample/customers/get HTTP/1.1\r\nHost: b\r\n\r\n";
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return false;
    for (;;) {
      const size_t head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t at = pending_.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(pending_.substr(at + 16));
        if (pending_.size() >= head + 4 + length) {
          pending_.erase(0, head + 4 + length);
          return true;
        }
      }
      char block[16384];
      const ssize_t got = ::recv(fd_, block, sizeof block, 0);
      if (got <= 0) return false;
      pending_.append(block, static_cast<size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

// Requests per second of `connections` clients each making its round trips at once.
double Rate(int port, int connections) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      Client client(port);
      for (int i = 0; i < kRequestsPerConnection; ++i)
        if (!client.RoundTrip()) {
          ++failures;
          return;
        }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failures ? 0 : connections * kRequestsPerConnection / seconds;
}

// The floor: Beast alone, a thread per connection.
class FloorServer {
 public:
  FloorServer() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        net::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        connections_.emplace_back([s = std::move(socket)]() mutable { Serve(s); });
      }
    });
  }
  ~FloorServer() {
    stopping_ = true;
    { Client wake(port_); }
    accept_thread_.join();
    for (auto& thread : connections_) thread.join();
  }
  int Port() const { return port_; }

 private:
  static void Serve(net::ip::tcp::socket& socket) {
    socket.set_option(net::ip::tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      http::response<http::string_body> reply(http::status::ok, request.version());
      reply.set(http::field::content_type, "application/json");
      reply.body() = kDocument;
      reply.prepare_payload();
      http::write(socket, reply, ec);
      if (ec) return;
    }
  }

  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> connections_;
};

void BM_HttpServerRoundTrips(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  THttpServerSettings settings;
  settings.threads = static_cast<int32_t>(state.range(1));
  THttpApi2Server server(settings);
  server.SetRequestCallback([](THttpServerRequest& context) {
    context.reply_body = kDocument;
    context.reply_content_type = "application/json";
    return 200;
  });
  const int port = server.Listen(0, false);
  server.Start();
  double rate = 0, floor = 0;
  for (auto _ : state) {
    rate = Rate(port, connections);
    FloorServer beast;
    floor = Rate(beast.Port(), connections);
  }
  state.counters["requests_per_s"] = rate;
  state.counters["floor_per_s"] = floor;
  state.counters["x_floor"] = floor > 0 ? rate / floor : 0;
}

BENCHMARK(BM_HttpServerRoundTrips)->Args({1, 4})->Args({16, 4})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qel
