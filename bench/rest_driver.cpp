// Load driver of a REST call: the sample's "sample.customers.get" (one customer by key)
// through the real broker's HTTP gateway on keep-alive loopback connections, beside two
// roads measured in the same run:
// - "floor": a minimal Beast server (a thread per connection, blocking reads and writes)
//   answering the very bytes of the gateway's JSON reply from memory: what HTTP alone costs;
// - "binary": the same method on the same broker over the binary port.
// At 1 and 64 connections the REST calls per second are printed against the floor's (aim:
// at least 0.5 at 64 connections) and against the binary port's. The roads take turns in
// five rounds; every scenario is bounded in calls and in time.
//
//   rest_driver [seconds per scenario, default 2] [calls per scenario, default 200000]
//               [road: rest, floor or binary; all three when absent]
//
// Naming one road runs it alone (for a profile of the broker under that road).
//
// The broker's cost of a REST and of a binary call is printed beside the rates: CPU and
// context switches of its threads, system calls (through `perf stat`, when it may attach)
// and, preloaded with bench's malloc counter (LD_PRELOAD=.../libmalloc_counter.so), heap
// allocations.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process.h"
#include "http_client.h"
#include "process_cost.h"
#include "sample_broker.h"
#include "wire_call_client.h"

namespace qel {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace bench;

constexpr char kRestPath[] = "/api/sample/customers/get?ID=2&$format=json";

// The floor: Beast alone, a thread per connection, answering the document from memory.
class FloorServer {
 public:
  explicit FloorServer(std::string document)
      : document_(std::move(document)), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        net::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        connections_.emplace_back([this, s = std::move(socket)]() mutable { Serve(s); });
      }
    });
  }
  ~FloorServer() {
    stopping_ = true;
    { HttpClient wake(port_); }
    accept_thread_.join();
    for (auto& thread : connections_) thread.join();
  }
  int32_t Port() const { return port_; }

 private:
  void Serve(net::ip::tcp::socket& socket) const {
    socket.set_option(net::ip::tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      http::response<http::string_body> reply(http::status::ok, request.version());
      reply.set(http::field::content_type, "application/json;odata=light;charset=utf-8");
      reply.body() = document_;
      reply.prepare_payload();
      http::write(socket, reply, ec);
      if (ec) return;
    }
  }

  const std::string document_;
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  int32_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> connections_;
};

// The broker started in the folder, answering both on its binary port and, through the
// gateway, the REST call; its binary port, 0 when either did not answer in time.
int32_t StartBrokerWithGateway(const SampleFolder& folder, TProcess& broker, int32_t http_port) {
  folder.WriteGatewayConfig(http_port, "sample.customers.get");
  const int32_t port = folder.StartBroker(broker);
  if (port == 0) return 0;
  for (int i = 0; i < 300 && broker.IsRunning(); ++i) {
    HttpClient gateway(http_port);
    std::string body;
    if (gateway.Get(kRestPath, &body)) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  using namespace qel::bench;
  const auto [seconds, max_calls] = bench::ReadBounds(argc, argv);
  const std::string only_road = argc > 3 ? argv[3] : "";
  const auto runs = [&](const char* road) { return only_road.empty() || only_road == road; };
  // Before the broker starts: it inherits where to publish its allocation count.
  const ChildAllocations child_allocations;
  bench::SampleFolder folder;
  if (!folder.Made()) {
    std::fprintf(stderr, "the sample folder or its database could not be made\n");
    return 1;
  }
  TProcess broker;
  const int32_t http_port = bench::FreePort();
  const int32_t binary_port = StartBrokerWithGateway(folder, broker, http_port);
  if (binary_port == 0) {
    std::fprintf(stderr, "the broker or its gateway did not start: %s\n",
                 bench::ReadText(folder.Path() / "stderr.txt").c_str());
    return 1;
  }
  std::string document;
  {
    HttpClient client(http_port);
    if (!client.Get(kRestPath, &document) || document.find("Bruno Lima") == std::string::npos) {
      std::fprintf(stderr, "the REST call did not answer its row: %s\n", document.c_str());
      return 1;
    }
  }
  FloorServer floor(document);
  const std::string binary_request =
      RequestPackage("sample.customers.get", "ID", 2,
                     {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 60, 0),
                      Definition("CITY", 'A', 40, 0)});
  if (RecordedAnswer(binary_port, binary_request).find("Bruno Lima") == std::string::npos) {
    std::fprintf(stderr, "the binary port did not answer the row\n");
    return 1;
  }
  const auto http_caller = [](int32_t port) {
    return [port] {
      auto client = std::make_shared<HttpClient>(port);
      return [client] { return client->Get(kRestPath); };
    };
  };
  const auto binary_caller = [&] {
    auto connection = std::make_shared<Connection>(binary_port);
    return [connection, &binary_request] { return BrokerCall(*connection, binary_request); };
  };

  // What the broker spent per call of each road, read around its rounds.
  const std::string broker_pid = std::to_string(broker.ProcessId());
  struct RoadCost {
    double cpu_ns = 0;
    double switches = 0;
    double allocations = 0;
    bool allocations_counted = true;
    double syscalls = 0;
    bool syscalls_counted = true;
  };
  const auto costed = [&](RoadCost& cost, const auto& run) {
    SyscallCount syscalls;
    syscalls.Start("-p", broker_pid);
    const int64_t allocations_before = child_allocations.Of(broker.ProcessId());
    const ThreadCosts before = ReadThreadCosts(broker_pid);
    run();
    const ThreadCost spent = CostBetween(before, ReadThreadCosts(broker_pid));
    const int64_t allocations_after = child_allocations.Of(broker.ProcessId());
    const double syscall_count = syscalls.Stop();
    cost.cpu_ns += spent.cpu_ns;
    cost.switches += spent.switches;
    if (allocations_before < 0 || allocations_after < 0)
      cost.allocations_counted = false;
    else
      cost.allocations += static_cast<double>(allocations_after - allocations_before);
    if (syscall_count < 0)
      cost.syscalls_counted = false;
    else
      cost.syscalls += syscall_count;
  };
  const auto print_cost = [](const char* road, int connections, const RoadCost& cost,
                             int64_t calls) {
    if (calls <= 0) return;
    const double count = static_cast<double>(calls);
    std::printf("  %-7s connections=%-3d broker cpu/call=%.1f us switches/call=%.1f", road,
                connections, cost.cpu_ns / 1000.0 / count, cost.switches / count);
    if (cost.allocations_counted) std::printf(" allocations/call=%.1f", cost.allocations / count);
    if (cost.syscalls_counted) std::printf(" syscalls/call=%.1f", cost.syscalls / count);
    std::printf("\n");
  };

  constexpr int kRounds = 5;
  const int counts[2] = {1, 64};
  CallFigures rest[2], floor_figures[2], binary[2];
  for (int i = 0; i < 2; ++i) {
    Sample rest_sample, floor_sample, binary_sample;
    RoadCost rest_cost, binary_cost;
    for (int round = 0; round < kRounds; ++round) {
      const double slice = seconds / kRounds;
      const int64_t calls = std::max<int64_t>(max_calls / kRounds, 1);
      if (runs("rest")) {
        costed(rest_cost,
               [&] { Measure(rest_sample, counts[i], slice, calls, http_caller(http_port)); });
      }
      if (runs("floor")) Measure(floor_sample, counts[i], slice, calls, http_caller(floor.Port()));
      if (runs("binary")) {
        costed(binary_cost,
               [&] { Measure(binary_sample, counts[i], slice, calls, binary_caller); });
      }
    }
    rest[i] = rest_sample.Summary();
    Print("rest", counts[i], rest[i]);
    floor_figures[i] = floor_sample.Summary();
    Print("floor", counts[i], floor_figures[i]);
    binary[i] = binary_sample.Summary();
    Print("binary", counts[i], binary[i]);
    print_cost("rest", counts[i], rest_cost, rest[i].calls);
    print_cost("binary", counts[i], binary_cost, binary[i].calls);
  }
  // A road measured alone has nothing to be held against.
  if (only_road.empty()) {
    std::printf("ratios:\n");
    const auto ratio = [](const CallFigures& a, const CallFigures& b) {
      return a.calls_per_second / std::max(b.calls_per_second, 1.0);
    };
    std::printf("  1 connection: rest calls/s / floor calls/s %.2f\n",
                ratio(rest[0], floor_figures[0]));
    PrintRatio(kRatioWidth, "64 connections: rest calls/s / floor calls/s",
               ratio(rest[1], floor_figures[1]), ">=", 0.5);
    std::printf("  rest calls/s / binary calls/s: %.2f at 1 connection, %.2f at 64\n",
                ratio(rest[0], binary[0]), ratio(rest[1], binary[1]));
  }
  broker.Stop(5000, true);
  bool failed = false;
  for (int i = 0; i < 2; ++i) failed = failed || rest[i].failed || floor_figures[i].failed || binary[i].failed;
  return failed ? 1 : 0;
}
