// Load driver of the worker processes: the sample's get-by-key ("sample.customers.get",
// one customer by key, a script run through the data pool on an embedded Firebird
// database) called over TCP on the real broker program, once started in single-process
// mode and once in multi-process mode (every call forwarded to a worker process over its
// pipe), each over a sample database of its own made by qelmkdb. Both run in the same run,
// taking turns in five rounds so that they see the same drift of the machine, at 1, 8 and
// 64 connections; the multi-process figures are printed as a ratio of the single-process
// ones. Every scenario is bounded in calls and in time. Before the rounds at a number of
// connections, the multi-process broker is loaded at that number until its pool of worker
// processes stops growing (at most 120 s): a worker's start is paid once per worker, not per
// call, and is no part of the steady state measured. Beside each figure, what the broker's
// processes (the master and its workers) spent per call: CPU time and context switches.
//
//   worker_driver [seconds per scenario, default 2] [calls per scenario, default 200000]
//                 [connections seconds: only load the multi-process broker, for a profiler]
//
// With the third and fourth arguments the driver loads only the multi-process broker at that
// many connections for that long, after printing the process ids of the master and its
// workers once the pool stopped growing, and measures nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process.h"
#include "sample_broker.h"
#include "wire_call_client.h"

namespace qel {
namespace {

using namespace bench;

// A call of the method with one integer parameter; the result fields it asks for are the
// three fields both methods answer.
std::string RoadRequest(const std::string& method, const std::string& parameter,
                        int32_t value) {
  return RequestPackage(method, parameter, value,
                        {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 60, 0),
                         Definition("CITY", 'A', 40, 0)});
}

int ChildrenOf(pid_t parent) { return static_cast<int>(ChildPidsOf(parent).size()); }

size_t CallsIn(const Sample& sample) {
  size_t calls = 0;
  for (const auto& client : sample.latencies) calls += client.size();
  return calls;
}

// The sample's settings of the other drivers in the process mode asked for.
std::string SettingsFor(int process_mode) {
  std::string settings = SampleFolder::kSettings;
  const std::string mode = "multi_process_mode=1";
  settings.replace(settings.find(mode), mode.size(),
                   "multi_process_mode=" + std::to_string(process_mode));
  return settings;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const auto [seconds, max_calls] = bench::ReadBounds(argc, argv);

  struct Road {
    const char* name;
    int mode;
    std::unique_ptr<SampleFolder> folder;
    TProcess broker;
    int32_t port = 0;
    std::string request;
  };
  Road roads[2] = {{"single", 1, nullptr, {}, 0, {}}, {"multi", 2, nullptr, {}, 0, {}}};
  for (Road& road : roads) {
    road.folder = std::make_unique<SampleFolder>(SettingsFor(road.mode));
    if (!road.folder->Made()) {
      std::fprintf(stderr, "the sample folder or its database could not be made\n");
      return 1;
    }
    road.port = road.folder->StartBroker(road.broker);
    if (road.port == 0) return 1;
    // The customer with key 2 of the sample's seed rows.
    road.request = RoadRequest("sample.customers.get", "ID", 2);
    // The first call of the multi-process broker starts a worker first: it may take
    // longer than one receive's time-out.
    std::string answer;
    for (int attempt = 0; attempt < 6 && answer.find("Bruno Lima") == std::string::npos; ++attempt)
      answer = RecordedAnswer(road.port, road.request);
    if (answer.find("Bruno Lima") == std::string::npos) {
      std::fprintf(stderr, "sample.customers.get did not answer its row on the %s-process broker\n",
                   road.name);
      return 1;
    }
  }
  const auto caller_of = [](const Road& road) {
    return [&road] {
      auto connection = std::make_shared<Connection>(road.port);
      return [connection, &road] { return BrokerCall(*connection, road.request); };
    };
  };

  if (argc > 4) {
    const int connections = std::max(std::atoi(argv[3]), 1);
    const double hold = std::atof(argv[4]);
    const pid_t multi = roads[1].broker.ProcessId();
    for (int steady = 0, workers = -1; steady < 3;) {
      Sample warm_up;
      Measure(warm_up, connections, 1.0, max_calls, caller_of(roads[1]));
      const int now = ChildrenOf(multi);
      steady = now == workers ? steady + 1 : 0;
      workers = now;
    }
    std::printf("master %d workers", static_cast<int>(multi));
    for (const pid_t child : ChildPidsOf(multi)) std::printf(" %d", static_cast<int>(child));
    std::printf("\n");
    std::fflush(stdout);
    Sample held;
    const ThreadCosts before = ProcessTreeCosts(multi);
    const ThreadCosts master_before = ReadThreadCosts(std::to_string(multi));
    Measure(held, connections, hold, std::numeric_limits<int64_t>::max(), caller_of(roads[1]));
    const ThreadCost master = CostBetween(master_before, ReadThreadCosts(std::to_string(multi)));
    const ThreadCost cost = CostBetween(before, ProcessTreeCosts(multi));
    Print("multi", connections, held.Summary());
    const double calls = static_cast<double>(std::max<size_t>(CallsIn(held), 1));
    std::printf("multi   connections=%-3d broker cpu/call=%7.1f us (master %.1f us) "
                "switches/call=%5.2f (master %.2f)\n",
                connections, cost.cpu_ns / 1000.0 / calls, master.cpu_ns / 1000.0 / calls,
                cost.switches / calls, master.switches / calls);
    for (Road& road : roads) road.broker.Stop(5000, true);
    return 0;
  }

  constexpr int kRounds = 5;
  constexpr int kCounts = 3;
  Figures figures[2][kCounts];
  const int counts[kCounts] = {1, 8, 64};
  // The least share of the single-process calls/s the multi-process broker answers.
  const double least[kCounts] = {0.5, 0.8, 0.8};
  for (int i = 0; i < kCounts; ++i) {
    {
      // The multi-process broker's pool grows to what this load keeps busy.
      const pid_t multi = roads[1].broker.ProcessId();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      int workers = ChildrenOf(multi);
      for (int steady = 0; steady < 3 && std::chrono::steady_clock::now() < until;) {
        Sample warm_up;
        Measure(warm_up, counts[i], 1.0, max_calls, caller_of(roads[1]));
        const int now = ChildrenOf(multi);
        steady = now == workers ? steady + 1 : 0;
        workers = now;
      }
      std::printf("multi   connections=%-3d %d worker processes after the warm-up\n", counts[i],
                  workers);
    }
    Sample samples[2];
    ThreadCost spent[2];
    for (int round = 0; round < kRounds; ++round) {
      const double slice = seconds / kRounds;
      const int64_t calls = std::max<int64_t>(max_calls / kRounds, 1);
      for (int r = 0; r < 2; ++r) {
        const pid_t broker = roads[r].broker.ProcessId();
        const ThreadCosts before = ProcessTreeCosts(broker);
        Measure(samples[r], counts[i], slice, calls, caller_of(roads[r]));
        const ThreadCost round_cost = CostBetween(before, ProcessTreeCosts(broker));
        spent[r].cpu_ns += round_cost.cpu_ns;
        spent[r].switches += round_cost.switches;
      }
    }
    for (int r = 0; r < 2; ++r) {
      figures[r][i] = samples[r].Summary();
      Print(roads[r].name, counts[i], figures[r][i]);
      const double calls = static_cast<double>(std::max<size_t>(CallsIn(samples[r]), 1));
      std::printf("%-7s connections=%-3d broker cpu/call=%7.1f us switches/call=%5.2f\n",
                  roads[r].name, counts[i], spent[r].cpu_ns / 1000.0 / calls,
                  spent[r].switches / calls);
    }
  }
  std::printf("ratios:\n");
  for (int i = 0; i < kCounts; ++i) {
    const std::string label = std::to_string(counts[i]) +
                              (counts[i] == 1 ? " connection" : " connections") +
                              ": multi calls/s / single calls/s";
    PrintRatio(kRatioWidth, label.c_str(),
               figures[1][i].calls_per_second / std::max(figures[0][i].calls_per_second, 1.0),
               ">=", least[i]);
  }
  bool failed = false;
  for (Road& road : roads) {
    road.broker.Stop(5000, true);
    for (const Figures& f : figures[road.mode - 1]) failed = failed || f.failed;
  }
  return failed ? 1 : 0;
}
