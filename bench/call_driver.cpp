// Load driver of the binary port: calls of an in-process method that answers 1 row and
// 1,000 rows, over 1 and 64 concurrent loopback connections, through the whole request
// road (listener, request handler, pipeline, input and output objects), and one paced
// client that waits 200 us between its calls. Each broker figure is printed beside two
// others measured in the same run:
// - "floor": a server that answers every request with the broker's own recorded bytes for
//   that call, in the sends the protocol requires ("RECVOK", then the reply), read by the
//   same client: what the protocol allows on this machine;
// - "echo": a plain TCP echo of the same number of bytes in one send.
// The ratios against the floor, and the limits they are held to, close each scenario.
// Every scenario is bounded in calls and in time.
//
// With 1 row a third count of connections, 200, shows the tail of a busy port (its p99
// beside the median).
//
//   call_driver [seconds per scenario, default 2] [calls per scenario, default 200000]
//               [broker: measure the broker alone, for a profiler [rows [connections]]]
//
// Preloaded with bench's malloc counter (LD_PRELOAD=.../libmalloc_counter.so), every
// broker line also gives the heap allocations per call of the whole process.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/library_method.h"
#include "server/server.h"
#include "server/socket_listener.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// --- bytes ----------------------------------------------------------------------------

std::string Le32(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

std::string Block(const std::string& bytes) {
  return Le32(static_cast<int32_t>(bytes.size())) + bytes;
}

int32_t ReadLe32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return static_cast<int32_t>(v);
}

// A compact definition entry (format version 37): name, type, size, flags, decimals,
// record type, calculation, projection, no nested set, source expression.
std::string Definition(const std::string& name, char letter, uint16_t size, uint8_t decimals) {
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

std::string Definitions(uint8_t kind, const std::vector<std::string>& entries) {
  std::string defs(1, '\x01');
  defs += Block("") + Block("bench.call.rows");
  defs += std::string("\x00\x00\x25\x00", 4);
  defs += static_cast<char>(kind);
  defs += Le32(static_cast<int32_t>(entries.size()));
  for (const std::string& entry : entries) defs += entry;
  return defs;
}

// "QEL1", one command calling bench.call.rows with COUNT = rows, marker 1004.
std::string RequestPackage(int32_t rows) {
  const std::string result_defs = Definitions(
      0, {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 30, 0),
          Definition("VALUE", 'N', 15, 2)});
  const std::string tags = Le32(1) + Block("QELRESULT/REQUESTED/1.0") + Block(result_defs);
  const std::string row = std::string("\x04\x00\x00\x00\x00", 5) + Le32(rows);
  std::string form = std::string("\x01\x01", 2) + Block(tags) +
                     Block(Definitions(1, {Definition("COUNT", 'N', 4, 0)})) + Block(row) +
                     Block(Le32(0) + Le32(static_cast<int32_t>(row.size())));
  std::string header(132, '\0');
  const std::string method = "bench.call.rows";
  header[4] = static_cast<char>(method.size());
  header.replace(5, method.size(), method);
  header.replace(108, 4, Le32(-1));
  return "QEL1" + Le32(1002) + Block(header) + Le32(1003) + Block("") + Le32(1001) + form +
         Le32(1004);
}

// --- a blocking loopback connection ------------------------------------------------------

class Connection {
 public:
  explicit Connection(int32_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { ::close(fd_); }
  struct Adopt {};
  Connection(Adopt, int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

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
    received_ += n;
    if (record_ != nullptr) record_->append(into, n);
    return true;
  }
  // Keeps a copy of every byte received from now on.
  void Record(std::string* into) { record_ = into; }
  size_t Received() const { return received_; }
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
  size_t received_ = 0;
  std::string* record_ = nullptr;
};

// One call on the broker: request, "RECVOK", the reply package, our "RECVOK".
bool BrokerCall(Connection& connection, const std::string& request) {
  char bytes[8];
  if (!connection.Send(request) || !connection.Receive(bytes, 6)) return false;
  if (std::memcmp(bytes, "RECVOK", 6) != 0) return false;
  if (!connection.Receive(bytes, 4) || std::memcmp(bytes, "QEL1", 4) != 0) return false;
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

// The same exchange against the echo server: request out, the same number of bytes of
// acknowledgement and reply back, then our acknowledgement.
struct EchoShape {
  std::string request;
  size_t answer = 0;
};

bool EchoCall(Connection& connection, const EchoShape& shape, std::string& buffer) {
  return connection.Send(shape.request) && connection.Receive(buffer.data(), shape.answer) &&
         connection.Send("RECVOK");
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

// Rows per second of 1,000-row calls over 64 connections before the port was reworked,
// measured with this driver on the development machine (release build).
constexpr double kRowsPerSecondBefore = 9.0e6;

// --- measuring -----------------------------------------------------------------------------

struct Figures {
  double allocations_per_call = -1;
  double server_cpu_us_per_call = 0;
  double switches_per_call = 0;
  double calls_per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  double max_us = 0;
  int64_t calls = 0;
  bool failed = false;
};

// The preloaded malloc counter's total, or -1 without it.
int64_t Allocations() {
  using Counter = uint64_t (*)();
  static const auto counter =
      reinterpret_cast<Counter>(::dlsym(RTLD_DEFAULT, "qel_bench_allocations"));
  return counter != nullptr ? static_cast<int64_t>(counter()) : -1;
}

// CPU time and context switches of every thread of the process but the driver's
// clients: the server side's cost, less at the mercy of a busy machine than calls/s.
struct ServerCost {
  double cpu_ns = 0;
  double switches = 0;
};

ServerCost MeasureServerCost() {
  ServerCost cost;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return cost;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string at = std::string("/proc/self/task/") + entry->d_name + "/";
    char text[256] = {};
    FILE* file = std::fopen((at + "comm").c_str(), "r");
    if (file == nullptr) continue;
    const bool client = std::fgets(text, sizeof text, file) != nullptr &&
                        std::strncmp(text, "driver-client", 13) == 0;
    std::fclose(file);
    if (client) continue;
    if ((file = std::fopen((at + "schedstat").c_str(), "r")) != nullptr) {
      unsigned long long ns = 0;
      if (std::fscanf(file, "%llu", &ns) == 1) cost.cpu_ns += static_cast<double>(ns);
      std::fclose(file);
    }
    if ((file = std::fopen((at + "status").c_str(), "r")) != nullptr) {
      while (std::fgets(text, sizeof text, file) != nullptr) {
        unsigned long long n = 0;
        if (std::sscanf(text, "voluntary_ctxt_switches: %llu", &n) == 1 ||
            std::sscanf(text, "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
          cost.switches += static_cast<double>(n);
        }
      }
      std::fclose(file);
    }
  }
  ::closedir(tasks);
  return cost;
}

template <typename Call>
Figures Measure(int connections, double seconds, int64_t max_calls, const Call& make_caller,
                std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  std::atomic<int64_t> budget{max_calls};
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  // Room for every figure first: the client's own allocations stay out of the count.
  for (auto& mine : latencies) mine.reserve(static_cast<size_t>(max_calls / connections + 1024));
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  const int64_t allocations_before = Allocations();
  const ServerCost cost_before = MeasureServerCost();
  // Each client keeps its connection until the cost is taken: the floor's and the echo's
  // threads end with their connections, and their time with them.
  std::atomic<int> done{0};
  std::atomic<bool> taken{false};
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      ::pthread_setname_np(::pthread_self(), "driver-client");  // apart in a profile
      auto call = make_caller();
      std::vector<double>& mine = latencies[static_cast<size_t>(c)];
      while (Clock::now() < deadline && budget.fetch_sub(1) > 0) {
        const auto t0 = Clock::now();
        if (!call()) {
          failed.store(true);
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      done.fetch_add(1);
      while (!taken.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (done.load() < connections) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t allocations_after = Allocations();
  const ServerCost cost_after = MeasureServerCost();
  taken.store(true);
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  Figures figures;
  figures.failed = failed.load();
  figures.calls = static_cast<int64_t>(all.size());
  if (all.empty()) return figures;
  const auto count = static_cast<double>(all.size());
  figures.server_cpu_us_per_call = (cost_after.cpu_ns - cost_before.cpu_ns) / 1000.0 / count;
  figures.switches_per_call = (cost_after.switches - cost_before.switches) / count;
  if (allocations_before >= 0) {
    figures.allocations_per_call = static_cast<double>(allocations_after - allocations_before) /
                                   static_cast<double>(all.size());
  }
  std::sort(all.begin(), all.end());
  figures.calls_per_second = static_cast<double>(all.size()) / elapsed;
  figures.median_us = all[all.size() / 2];
  figures.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  figures.max_us = all.back();
  return figures;
}

void RowsMethod(IqelInput* input, IqelOutput* output, IqelDataPool*) {
  VarData count;
  input->GetParamValueByName("COUNT", count.Out());
  for (int64_t i = 0; i < count.AsInt64(); ++i) {
    output->SetFieldValue(0, VarData(static_cast<int32_t>(i)).In());
    output->SetFieldValue(1, VarData("customer " + std::to_string(i)).In());
    output->SetFieldValue(2, VarData(i * 1.25).In());
    output->Post();
  }
}

// The broker's answer (acknowledgement and reply) to the request, byte for byte.
std::string RecordedAnswer(int32_t port, const std::string& request) {
  Connection connection(port);
  std::string answer;
  connection.Record(&answer);
  return BrokerCall(connection, request) ? answer : std::string();
}

void PrintRatio(const char* what, double ratio, const char* relation, double limit) {
  const bool met = std::strcmp(relation, ">=") == 0 ? ratio >= limit : ratio <= limit;
  std::printf("  %-52s %6.2f  (limit %s %.2f) %s\n", what, ratio, relation, limit,
              met ? "met" : "NOT MET");
}

void Print(const char* road, int rows, int connections, const Figures& f) {
  std::printf("%-6s rows=%-5d connections=%-3d calls/s=%10.0f median=%8.1f us p99=%8.1f us max=%8.0f us (%lld calls)%s",
              road, rows, connections, f.calls_per_second, f.median_us, f.p99_us, f.max_us,
              static_cast<long long>(f.calls), f.failed ? " FAILED" : "");
  std::printf(" server cpu/call=%.1f us switches/call=%.1f", f.server_cpu_us_per_call,
              f.switches_per_call);
  if (f.allocations_per_call >= 0) std::printf(" allocations/call=%.1f", f.allocations_per_call);
  std::printf("\n");
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int64_t max_calls = argc > 2 ? std::atoll(argv[2]) : 200000;
  const bool broker_only = argc > 3 && std::strcmp(argv[3], "broker") == 0;
  const int only_rows = argc > 4 ? std::atoi(argv[4]) : 0;
  const int only_connections = argc > 5 ? std::atoi(argv[5]) : 0;

  RegisterLibraryMethod("call.rows", RowsMethod);
  TqelServer server;
  TqelSocketListener listener(&server);
  listener.SetAddress("127.0.0.1");
  listener.SetPort(0);
  listener.Open();
  const int32_t port = listener.LocalPort();

  for (const int rows : {1, 1000}) {
    if (only_rows != 0 && rows != only_rows) continue;
    const std::string request = RequestPackage(rows);
    const std::string answer = RecordedAnswer(port, request);
    if (answer.size() <= 6) {
      std::fprintf(stderr, "the broker did not answer the request\n");
      return 1;
    }
    EchoShape shape{request, answer.size()};
    EchoServer echo(shape.request.size(), shape.answer);
    EchoServer floor(request.size(), answer.substr(0, 6), answer.substr(6));
    for (const int connections : {1, 64, 200}) {
      if (connections == 200 && rows != 1) continue;
      if (only_connections != 0 && connections != only_connections) continue;
      const Figures broker = Measure(connections, seconds, max_calls, [&] {
        auto connection = std::make_shared<Connection>(port);
        return [connection, &request] { return BrokerCall(*connection, request); };
      });
      Print("broker", rows, connections, broker);
      if (broker_only) continue;
      const Figures least = Measure(connections, seconds, max_calls, [&] {
        auto connection = std::make_shared<Connection>(floor.Port());
        return [connection, &request] { return BrokerCall(*connection, request); };
      });
      Print("floor", rows, connections, least);
      const Figures plain = Measure(connections, seconds, max_calls, [&] {
        auto connection = std::make_shared<Connection>(echo.Port());
        auto buffer = std::make_shared<std::string>(shape.answer, '\0');
        return [connection, buffer, &shape] { return EchoCall(*connection, shape, *buffer); };
      });
      Print("echo", rows, connections, plain);
      const double throughput = broker.calls_per_second / std::max(least.calls_per_second, 1.0);
      const double latency = broker.median_us / std::max(least.median_us, 0.001);
      std::printf("  rows=%d connections=%d: broker/floor calls/s %.2f, median %.2f\n", rows,
                  connections, throughput, latency);
      if (connections == 200) {
        std::printf("  rows=1 connections=200: p99 against median broker %.1f, floor %.1f\n",
                    broker.p99_us / std::max(broker.median_us, 0.001),
                    least.p99_us / std::max(least.median_us, 0.001));
      }
      if (rows == 1 && connections == 64) {
        PrintRatio("1 row, 64 connections: calls/s against the floor", throughput, ">=", 0.5);
      }
      if (rows == 1 && connections == 1) {
        PrintRatio("1 row, 1 connection: median against the floor", latency, "<=", 1.5);
      }
      if (rows == 1000) {
        const double rows_per_second = broker.calls_per_second * rows;
        std::printf("  rows=1000 connections=%d: %.0f rows/s\n", connections, rows_per_second);
        if (connections == 64) {
          PrintRatio("1000 rows, 64 connections: rows/s against before (x)",
                     rows_per_second / kRowsPerSecondBefore, ">=", 2.0);
        }
      }
    }
    if (rows == 1 && !broker_only) {
      // A client that pauses between its calls against one that does not.
      const auto one_connection = [&] {
        auto connection = std::make_shared<Connection>(port);
        return [connection, &request] { return BrokerCall(*connection, request); };
      };
      const Figures back_to_back = Measure(1, seconds, max_calls, one_connection);
      const Figures paced =
          Measure(1, seconds, max_calls, one_connection, std::chrono::microseconds(200));
      Print("b2b", rows, 1, back_to_back);
      Print("paced", rows, 1, paced);
      PrintRatio("paced (200 us between calls) median against back-to-back",
                 paced.median_us / std::max(back_to_back.median_us, 0.001), "<=", 1.5);
    }
  }
  return 0;
}
