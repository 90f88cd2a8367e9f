// Load driver of the request cache: the sample's "sample.customers.get" (one customer by
// key, a script over an embedded Firebird database) called over TCP on the real broker
// program with the cache on, so that every call after the first is answered from a
// result file; beside it, in the same run:
// - "uncached": the same call on a second broker with the cache off, over a database of
//   its own;
// - "floor": a server that answers every request with the cached broker's recorded bytes
//   for that call ("RECVOK", then the reply), read by the same client: what the protocol
//   allows on this machine.
// At 1 and 64 connections the cached call's median and calls per second are printed as
// ratios against the floor's and the uncached call's. The three take turns in five rounds;
// every scenario is bounded in calls and in time. First, what the cached broker's
// process spends per hit over a fixed number of calls on one connection: processor time,
// heap allocations (when the driver is preloaded with bench's malloc counter,
// LD_PRELOAD=.../libmalloc_counter.so) and system calls (through perf, see process_cost.h).
//
//   cache_driver [seconds per scenario, default 2] [calls per scenario, default 200000]
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "process_cost.h"
#include "sample_broker.h"
#include "wire_call_client.h"

namespace qel {
namespace {

using namespace bench;

// The sample settings of the other drivers, with the request cache on or off.
std::string Settings(bool cache) {
  std::string settings = SampleFolder::kSettings;
  if (cache) settings.replace(settings.find("cache_enabled=0"), 15, "cache_enabled=1");
  return settings;
}

std::string GetRequest() {
  return RequestPackage("sample.customers.get", "ID", 2,
                        {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 60, 0),
                         Definition("CITY", 'A', 40, 0)});
}

// What the broker's process spent per call over `calls` back-to-back calls on one
// connection.
void PrintHitCost(const TProcess& broker, const ChildAllocations& allocations,
                  const std::string& request, int32_t port, int calls) {
  const std::string pid = std::to_string(broker.ProcessId());
  Connection connection(port);
  SyscallCount syscalls;
  syscalls.Start("-p", pid);
  const int64_t allocations_before = allocations.Of(broker.ProcessId());
  const ThreadCosts before = ReadThreadCosts(pid);
  int done = 0;
  for (; done < calls; ++done) {
    if (!BrokerCall(connection, request)) break;
  }
  const ThreadCosts after = ReadThreadCosts(pid);
  const int64_t allocations_after = allocations.Of(broker.ProcessId());
  const double syscall_count = syscalls.Stop();
  if (done == 0) return;
  const ThreadCost spent = CostBetween(before, after);
  std::printf("cached hit cost (%d calls): server cpu/call=%.1f us switches/call=%.1f", done,
              spent.cpu_ns / 1000.0 / done, spent.switches / done);
  if (allocations_before >= 0 && allocations_after >= 0)
    std::printf(" allocations/call=%.1f",
                static_cast<double>(allocations_after - allocations_before) / done);
  if (syscall_count >= 0) std::printf(" syscalls/call=%.1f", syscall_count / done);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  using namespace qel::bench;
  const auto [seconds, max_calls] = ReadBounds(argc, argv);

  // Before the brokers start: they inherit where to publish their allocation counts.
  const ChildAllocations child_allocations;
  SampleFolder cached_folder(Settings(true));
  SampleFolder uncached_folder(Settings(false));
  if (!cached_folder.Made() || !uncached_folder.Made()) {
    std::fprintf(stderr, "the sample folders or their databases could not be made\n");
    return 1;
  }
  TProcess cached_broker, uncached_broker;
  const int32_t cached_port = cached_folder.StartBroker(cached_broker);
  const int32_t uncached_port = uncached_folder.StartBroker(uncached_broker);
  if (cached_port == 0 || uncached_port == 0) return 1;

  const std::string request = GetRequest();
  // The first call runs the script and keeps its result; the second is a hit.
  RecordedAnswer(cached_port, request);
  const std::string answer = RecordedAnswer(cached_port, request);
  const std::string plain = RecordedAnswer(uncached_port, request);
  if (answer.find("Bruno Lima") == std::string::npos ||
      plain.find("Bruno Lima") == std::string::npos) {
    std::fprintf(stderr, "sample.customers.get did not answer its row (%zu bytes cached, %zu not)\n",
                 answer.size(), plain.size());
    return 1;
  }
  size_t results = 0;
  for (const auto& entry : fs::directory_iterator(cached_folder.Path() / "cache"))
    results += entry.path().extension() == ".che" ? 1 : 0;
  if (results != 1) {
    std::fprintf(stderr, "expected one cached result, found %zu\n", results);
    return 1;
  }
  PrintHitCost(cached_broker, child_allocations, request, cached_port, 3000);
  EchoServer floor(request.size(), answer.substr(0, 6), answer.substr(6));

  const auto caller = [&request](int32_t port) {
    return [port, &request] {
      auto connection = std::make_shared<Connection>(port);
      return [connection, &request] { return BrokerCall(*connection, request); };
    };
  };
  const auto cached_caller = caller(cached_port);
  const auto uncached_caller = caller(uncached_port);
  const auto floor_caller = caller(floor.Port());

  constexpr int kRounds = 5;
  Figures cached[2], uncached[2], bottom[2];
  const int counts[2] = {1, 64};
  for (int i = 0; i < 2; ++i) {
    Sample cached_sample, uncached_sample, floor_sample;
    for (int round = 0; round < kRounds; ++round) {
      const double slice = seconds / kRounds;
      const int64_t calls = std::max<int64_t>(max_calls / kRounds, 1);
      Measure(cached_sample, counts[i], slice, calls, cached_caller);
      Measure(uncached_sample, counts[i], slice, calls, uncached_caller);
      Measure(floor_sample, counts[i], slice, calls, floor_caller);
    }
    cached[i] = cached_sample.Summary();
    Print("cached", counts[i], cached[i]);
    uncached[i] = uncached_sample.Summary();
    Print("uncache", counts[i], uncached[i]);
    bottom[i] = floor_sample.Summary();
    Print("floor", counts[i], bottom[i]);
  }
  std::printf("ratios:\n");
  PrintRatio(kRatioWidth, "1 connection: cached median / floor median",
             cached[0].median_us / std::max(bottom[0].median_us, 0.001), "<=", 1.5);
  PrintRatio(kRatioWidth, "1 connection: cached median / uncached median",
             cached[0].median_us / std::max(uncached[0].median_us, 0.001), "<=", 1.0);
  PrintRatio(kRatioWidth, "64 connections: cached calls/s / floor calls/s",
             cached[1].calls_per_second / std::max(bottom[1].calls_per_second, 1.0), ">=", 0.3);
  PrintRatio(kRatioWidth, "64 connections: cached calls/s / uncached calls/s",
             cached[1].calls_per_second / std::max(uncached[1].calls_per_second, 1.0), ">=", 1.0);
  cached_broker.Stop(5000, true);
  uncached_broker.Stop(5000, true);
  bool failed = false;
  for (int i = 0; i < 2; ++i) failed = failed || cached[i].failed || uncached[i].failed || bottom[i].failed;
  return failed ? 1 : 0;
}
