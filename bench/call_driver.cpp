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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process_cost.h"
#include "wire_call_client.h"

namespace qel {
namespace {

using namespace bench;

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

// Rows per second of 1,000-row calls over 64 connections before the port was reworked,
// measured with this driver on the development machine (release build).
constexpr double kRowsPerSecondBefore = 9.0e6;

// Width of the descriptions in the ratio lines.
constexpr int kRatioWidth = 52;

// --- measuring -----------------------------------------------------------------------------

struct Figures : CallFigures {
  double allocations_per_call = -1;
  double server_cpu_us_per_call = 0;
  double switches_per_call = 0;
  double syscalls_per_call = -1;
  bool syscalls_counted = false;  // by perf; otherwise only the read and write calls
};

// The preloaded malloc counter's total, or -1 without it.
int64_t Allocations() { return OwnAllocations(); }

template <typename Call>
Figures Measure(int connections, double seconds, int64_t max_calls, const Call& make_caller,
                std::chrono::microseconds pause = std::chrono::microseconds(0),
                bool count_syscalls = false) {
  std::atomic<int64_t> budget{max_calls};
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  // Room for every figure first: the client's own allocations stay out of the count.
  for (auto& mine : latencies) mine.reserve(static_cast<size_t>(max_calls / connections + 1024));
  SyscallCount syscalls;
  if (count_syscalls) syscalls.Start("-t", ServerThreadList());
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  const double read_write_before = ReadWriteCalls("self");
  const int64_t allocations_before = Allocations();
  const ThreadCosts cost_before = ReadThreadCosts("self");
  // Each client keeps its connection until the cost is taken: the floor's and the echo's
  // threads end with their connections, and their time with them.
  std::atomic<int> done{0};
  std::atomic<bool> taken{false};
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      ::pthread_setname_np(::pthread_self(), kClientThreadName);  // apart in a profile
      auto call = make_caller();
      if (!TimedCalls(call, deadline, budget, latencies[static_cast<size_t>(c)], pause))
        failed.store(true);
      done.fetch_add(1);
      while (!taken.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (done.load() < connections) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t allocations_after = Allocations();
  const ThreadCosts cost_after = ReadThreadCosts("self");
  const double counted_syscalls = syscalls.Stop();
  const double read_write_after = ReadWriteCalls("self");
  taken.store(true);
  for (auto& thread : threads) thread.join();
  Figures figures;
  Summarize(latencies, elapsed, failed.load(), figures);
  if (figures.calls == 0) return figures;
  const auto count = static_cast<double>(figures.calls);
  const ThreadCost spent = CostBetween(cost_before, cost_after);
  figures.server_cpu_us_per_call = spent.cpu_ns / 1000.0 / count;
  figures.switches_per_call = spent.switches / count;
  if (counted_syscalls >= 0) {
    figures.syscalls_per_call = counted_syscalls / count;
    figures.syscalls_counted = true;
  } else if (count_syscalls && read_write_before >= 0 && read_write_after >= 0) {
    // The whole process's, clients included: an upper bound of the server's.
    figures.syscalls_per_call = (read_write_after - read_write_before) / count;
  }
  if (allocations_before >= 0) {
    figures.allocations_per_call =
        static_cast<double>(allocations_after - allocations_before) / count;
  }
  return figures;
}

void Print(const char* road, int rows, int connections, const Figures& f) {
  std::printf("%-6s rows=%-5d connections=%-3d calls/s=%10.0f median=%8.1f us p99=%8.1f us max=%8.0f us (%lld calls)%s",
              road, rows, connections, f.calls_per_second, f.median_us, f.p99_us, f.max_us,
              static_cast<long long>(f.calls), f.failed ? " FAILED" : "");
  std::printf(" server cpu/call=%.1f us switches/call=%.1f", f.server_cpu_us_per_call,
              f.switches_per_call);
  if (f.allocations_per_call >= 0) std::printf(" allocations/call=%.1f", f.allocations_per_call);
  if (f.syscalls_per_call >= 0) {
    std::printf(f.syscalls_counted ? " syscalls/call=%.1f" : " read+write syscalls/call=%.1f",
                f.syscalls_per_call);
  }
  std::printf("\n");
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const auto [seconds, max_calls] = bench::ReadBounds(argc, argv);
  const bool broker_only = argc > 3 && std::strcmp(argv[3], "broker") == 0;
  const int only_rows = argc > 4 ? std::atoi(argv[4]) : 0;
  const int only_connections = argc > 5 ? std::atoi(argv[5]) : 0;

  bench::RowsBroker rows_broker;
  const int32_t port = rows_broker.Port();

  for (const int rows : {1, 1000}) {
    if (only_rows != 0 && rows != only_rows) continue;
    const std::string request = RequestPackage(
        "bench.call.rows", "COUNT", rows,
        {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 30, 0),
         Definition("VALUE", 'N', 15, 2)});
    const std::string answer = RecordedAnswer(port, request, Refused::kExit);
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
      const Figures broker = Measure(
          connections, seconds, max_calls,
          [&] {
            auto connection = std::make_shared<Connection>(port, Refused::kExit);
            return [connection, &request] { return BrokerCall(*connection, request); };
          },
          std::chrono::microseconds(0), true);
      Print("broker", rows, connections, broker);
      if (broker_only) continue;
      const Figures least = Measure(connections, seconds, max_calls, [&] {
        auto connection = std::make_shared<Connection>(floor.Port(), Refused::kExit);
        return [connection, &request] { return BrokerCall(*connection, request); };
      });
      Print("floor", rows, connections, least);
      const Figures plain = Measure(connections, seconds, max_calls, [&] {
        auto connection = std::make_shared<Connection>(echo.Port(), Refused::kExit);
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
        PrintRatio(kRatioWidth, "1 row, 64 connections: calls/s against the floor", throughput,
                   ">=", 0.6);
      }
      if (rows == 1 && connections == 1) {
        PrintRatio(kRatioWidth, "1 row, 1 connection: median against the floor", latency, "<=",
                   1.5);
      }
      if (rows == 1000) {
        const double rows_per_second = broker.calls_per_second * rows;
        std::printf("  rows=1000 connections=%d: %.0f rows/s\n", connections, rows_per_second);
        if (connections == 64) {
          PrintRatio(kRatioWidth, "1000 rows, 64 connections: calls/s against the floor",
                     throughput, ">=", 0.3);
          PrintRatio(kRatioWidth, "1000 rows, 64 connections: rows/s against before (x)",
                     rows_per_second / kRowsPerSecondBefore, ">=", 2.0);
        }
      }
    }
    if (rows == 1 && !broker_only) {
      // A client that pauses between its calls against one that does not.
      const auto one_connection = [&] {
        auto connection = std::make_shared<Connection>(port, Refused::kExit);
        return [connection, &request] { return BrokerCall(*connection, request); };
      };
      const Figures back_to_back = Measure(1, seconds, max_calls, one_connection);
      const Figures paced =
          Measure(1, seconds, max_calls, one_connection, std::chrono::microseconds(200));
      Print("b2b", rows, 1, back_to_back);
      Print("paced", rows, 1, paced);
      PrintRatio(kRatioWidth, "paced (200 us between calls) median against back-to-back",
                 paced.median_us / std::max(back_to_back.median_us, 0.001), "<=", 1.5);
    }
  }
  return 0;
}
