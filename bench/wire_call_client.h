// The client side the load drivers share to call a broker over the binary port: the
// little-endian bytes, the request package of a method with one integer parameter, a
// blocking loopback connection and one whole call (request, acknowledgements, reply), plus
// call_driver's in-process method answering COUNT rows. Header-only; every driver is one
// program of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/library_method.h"
#include "foundation/server_settings.h"
#include "server/server.h"
#include "server/port/socket_listener.h"

namespace qel::bench {

using Clock = std::chrono::steady_clock;

// --- bytes ----------------------------------------------------------------------------

inline std::string Le32(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

inline std::string Block(const std::string& bytes) {
  return Le32(static_cast<int32_t>(bytes.size())) + bytes;
}

inline int32_t ReadLe32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return static_cast<int32_t>(v);
}

// A compact definition entry (format version 37): name, type, size, flags, decimals,
// record type, calculation, projection, no nested set, source expression.
inline std::string Definition(const std::string& name, char letter, uint16_t size,
                              uint8_t decimals) {
  std::string entry(1, static_cast<char>(name.size()));
  entry += name;
  entry += letter;
  entry += static_cast<char>(size & 0xFF);
  entry += static_cast<char>(size >> 8);
  entry += std::string(2, '\0');
  entry += static_cast<char>(decimals);
  entry += std::string(1, '\0') + std::string(2, '\0') + std::string(1, '\0') +
           std::string(1, '\0') + std::string(2, '\0');
  return entry;
}

inline std::string Definitions(const std::string& method, uint8_t kind,
                               const std::vector<std::string>& entries) {
  std::string defs(1, '\x01');
  defs += Block("") + Block(method);
  defs += std::string("\x00\x00\x25\x00", 4);
  defs += static_cast<char>(kind);
  defs += Le32(static_cast<int32_t>(entries.size()));
  for (const std::string& entry : entries) defs += entry;
  return defs;
}

// "QEL1", one command calling the method with one integer parameter, marker 1004;
// `result_fields` are the definition entries of the result it asks for.
inline std::string RequestPackage(const std::string& method, const std::string& parameter,
                                  int32_t value, const std::vector<std::string>& result_fields) {
  const std::string result_defs = Definitions(method, 0, result_fields);
  const std::string tags = Le32(1) + Block("QELRESULT/REQUESTED/1.0") + Block(result_defs);
  const std::string row = std::string("\x04\x00\x00\x00\x00", 5) + Le32(value);
  std::string form = std::string("\x01\x01", 2) + Block(tags) +
                     Block(Definitions(method, 1, {Definition(parameter, 'N', 4, 0)})) +
                     Block(row) + Block(Le32(0) + Le32(static_cast<int32_t>(row.size())));
  std::string header(132, '\0');
  header[4] = static_cast<char>(method.size());
  header.replace(5, method.size(), method);
  header.replace(108, 4, Le32(-1));
  return "QEL1" + Le32(1002) + Block(header) + Le32(1003) + Block("") + Le32(1001) + form +
         Le32(1004);
}

// --- a blocking loopback connection ------------------------------------------------------

// What a connection does when the port refuses it: end the program (a driver that has
// nothing to measure without it), or carry on and answer it from Connected().
enum class Refused { kKeepGoing, kExit };

class Connection {
 public:
  explicit Connection(int32_t port, Refused refused = Refused::kKeepGoing) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected_ && refused == Refused::kExit) {
      std::perror("connect");
      std::exit(1);
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A broker run under a profiler (see StartBroker) answers far slower.
    const char* wrapper = std::getenv("QEL_BROKER_WRAPPER");
    timeval limit{wrapper != nullptr && *wrapper != '\0' ? 300 : 10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { ::close(fd_); }
  // Takes over a socket already accepted (a server's side of a connection).
  struct Adopt {};
  Connection(Adopt, int fd) : fd_(fd), connected_(true) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool Receive(char* into, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, into + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    if (record_ != nullptr) record_->append(into, n);
    return true;
  }
  // Keeps a copy of every byte received from now on.
  void Record(std::string* into) { record_ = into; }
  bool Skip(size_t n) {
    char buffer[65536];
    while (n > 0) {
      const size_t piece = std::min(n, sizeof buffer);
      if (!Receive(buffer, piece)) return false;
      n -= piece;
    }
    return true;
  }
  int32_t Int32() {
    char bytes[4];
    return Receive(bytes, 4) ? ReadLe32(bytes) : INT32_MIN;
  }
  bool SkipBlock() {
    const int32_t n = Int32();
    return n >= 0 && Skip(static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string* record_ = nullptr;
};

// One call on a broker: request, "RECVOK", the reply package, our "RECVOK".
inline bool BrokerCall(Connection& connection, const std::string& request) {
  char bytes[8];
  if (!connection.Send(request) || !connection.Receive(bytes, 6)) return false;
  if (std::memcmp(bytes, "RECVOK", 6) != 0) return false;
  // A call the broker forwards to a worker is kept alive with "PING" while it waits (a
  // worker's start takes seconds); a bounded number of them is skipped.
  for (int pings = 0;; ++pings) {
    if (pings > 1000 || !connection.Receive(bytes, 4)) return false;
    if (std::memcmp(bytes, "PING", 4) != 0) break;
  }
  if (std::memcmp(bytes, "QEL1", 4) != 0) return false;
  if (connection.Int32() != 1002 || !connection.SkipBlock() || connection.Int32() != 1003 ||
      !connection.SkipBlock()) {
    return false;
  }
  if (connection.Int32() != 1001 || !connection.Receive(bytes, 2)) return false;
  const bool definitions = (bytes[1] & 0x01) != 0;
  if (!connection.SkipBlock() || (definitions && !connection.SkipBlock())) return false;
  if (!connection.SkipBlock() || !connection.SkipBlock()) return false;
  return connection.Int32() == 1004 && connection.Send("RECVOK");
}

// The broker's whole answer (acknowledgement and reply) to one request, byte for byte;
// empty when the exchange failed.
inline std::string RecordedAnswer(int32_t port, const std::string& request,
                                  Refused refused = Refused::kKeepGoing) {
  Connection connection(port, refused);
  std::string answer;
  connection.Record(&answer);
  return connection.Connected() && BrokerCall(connection, request) ? answer : std::string();
}

// --- measuring -----------------------------------------------------------------------------

// What one scenario's calls come to, latencies in microseconds.
struct CallFigures {
  double calls_per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  double max_us = 0;
  int64_t calls = 0;
  bool failed = false;
};

// One client's share of a scenario: calls until the deadline or the budget all clients
// draw from is spent, each one's latency kept in `latencies`, `pause` waited between
// calls. Answers false at the first failed call.
template <typename Call, typename Deadline>
bool TimedCalls(Call& call, const Deadline& deadline, std::atomic<int64_t>& budget,
                std::vector<double>& latencies,
                std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  while (Clock::now() < deadline && budget.fetch_sub(1) > 0) {
    const auto t0 = Clock::now();
    if (!call()) return false;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return true;
}

// Puts every client's latencies together into the figures of `elapsed` seconds of calls.
inline void Summarize(const std::vector<std::vector<double>>& latencies, double elapsed,
                      bool failed, CallFigures& figures) {
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  figures.failed = failed;
  figures.calls = static_cast<int64_t>(all.size());
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  figures.calls_per_second = static_cast<double>(all.size()) / elapsed;
  figures.median_us = all[all.size() / 2];
  figures.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  figures.max_us = all.back();
}

// --- printing ------------------------------------------------------------------------------

// One ratio against its limit; `width` lines up the descriptions of one driver.
inline void PrintRatio(int width, const char* what, double ratio, const char* relation,
                       double limit) {
  const bool met = std::strcmp(relation, ">=") == 0 ? ratio >= limit : ratio <= limit;
  std::printf("  %-*s %6.2f  (limit %s %.2f) %s\n", width, what, ratio, relation, limit,
              met ? "met" : "NOT MET");
}

// --- the in-process method ------------------------------------------------------------------

// Answers COUNT rows of ID, NAME and VALUE; registered as "call.rows".
inline void RowsMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  VarData count;
  input->GetParamValueByName("COUNT", count.Out());
  for (int64_t i = 0; i < count.AsInt64(); ++i) {
    output->SetFieldValue(0, VarData(static_cast<int32_t>(i)).In());
    output->SetFieldValue(1, VarData("customer " + std::to_string(i)).In());
    output->SetFieldValue(2, VarData(i * 1.25).In());
    output->Post();
  }
}

// A broker core in this process, RowsMethod registered as "call.rows" before it is made,
// listening on a free loopback port. Its settings open the method to callers that have
// not logged in (the drivers' clients never log in).
class RowsBroker {
 public:
  RowsBroker() : listener_(&server_) {
    listener_.SetAddress("127.0.0.1");
    listener_.SetPort(0);
    listener_.Open();
  }
  RowsBroker(const RowsBroker&) = delete;
  RowsBroker& operator=(const RowsBroker&) = delete;

  int32_t Port() { return listener_.LocalPort(); }

 private:
  struct Registration {
    Registration() {
      RegisterLibraryMethod("call.rows", RowsMethod);
      std::string folder =
          (std::filesystem::temp_directory_path() / "qelrowsbroker-XXXXXX").string();
      if (::mkdtemp(folder.data()) == nullptr) return;
      std::ofstream(folder + "/qelserver.ini") << "[SERVER]\nanonymous_methods=bench.*\n";
      TqelServerCfg::ReadServerSettings(folder + "/");
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  };
  Registration registration_;
  TqelServer server_;
  TqelSocketListener listener_;
};

// --- arguments -------------------------------------------------------------------------------

// The two bounds every driver takes first: seconds per scenario (default 2) and calls per
// scenario (default 200000).
struct Bounds {
  double seconds = 2.0;
  int64_t max_calls = 200000;
};

inline Bounds ReadBounds(int argc, char** argv) {
  Bounds bounds;
  if (argc > 1) bounds.seconds = std::atof(argv[1]);
  if (argc > 2) bounds.max_calls = std::atoll(argv[2]);
  return bounds;
}

// --- the plain TCP echo and the protocol's floor --------------------------------------------

// Reads each request whole and answers it with fixed bytes: the echo in one send, the
// floor with the broker's recorded acknowledgement and reply in two.
class EchoServer {
 public:
  EchoServer(size_t request_size, size_t answer_size)
      : request_size_(request_size), answer_(answer_size, 'e') {
    Start();
  }
  EchoServer(size_t request_size, std::string ack, std::string reply)
      : request_size_(request_size), ack_(std::move(ack)), answer_(std::move(reply)) {
    Start();
  }

 private:
  void Start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 128);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

 public:
  ~EchoServer() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& thread : workers_) thread.join();
  }
  int32_t Port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      workers_.emplace_back([this, client] { Serve(client); });
    }
  }
  void Serve(int fd) {
    Connection connection(Connection::Adopt{}, fd);
    std::string request(request_size_, '\0');
    char ack[6];
    while (connection.Receive(request.data(), request_size_) &&
           (ack_.empty() || connection.Send(ack_)) && connection.Send(answer_) &&
           connection.Receive(ack, 6)) {
    }
  }

  int fd_ = -1;
  int32_t port_ = 0;
  size_t request_size_;
  std::string ack_;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace qel::bench
