// Load driver of the road of a script method: the sample's "sample.customers.get" (one
// customer by key, a script run through the data pool on an embedded Firebird database)
// called over TCP on the real broker program, started here as a child process over a
// sample database made by qelmkdb in a folder of its own. Beside it, in the same run:
// - "select": the same select by key through the Firebird client library directly on the
//   same database file (prepared once; one execute and fetch per call; each thread with
//   its own attachment);
// - "native": call_driver's in-process method answering one row, on a broker core in
//   this process, called over TCP by the same client as the script method;
// - "extlib": the sample's extension library method answering one row
//   ("sample.native.numbers"), on the same broker program as the script method: the road
//   of a method that is not a script, without a database.
// At one connection the script call's median is held against native + select; at 64
// connections its calls per second against the native method's. The three take turns in
// five rounds, each scenario's time and calls split between them. Every scenario is
// bounded in calls and in time.
//
// Beside each road's figures: the server side's CPU per call (the broker child's threads
// for the script road; this process's threads but the clients for the native road),
// context switches per call and, preloaded with bench's malloc counter
// (LD_PRELOAD=.../libmalloc_counter.so), heap allocations per call (the broker child's
// own count for the script road; this whole process's for the native road). The script
// road also gives the broker's system calls per call (see process_cost.h).
//
//   road_driver [seconds per scenario, default 2] [calls per scenario, default 200000]
//               [script or extlib: measure that road alone, for a profiler on the broker]
//               [with a road, the one count of connections to measure, default 1 and 64]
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
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "direct_select.h"
#include "foundation/process.h"
#include "sample_broker.h"
#include "wire_call_client.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace bench;

// A call of the method with one integer parameter; the result fields it asks for are the
// three fields both methods answer.
std::string RoadRequest(const std::string& method, const std::string& parameter,
                        int32_t value) {
  return RequestPackage(method, parameter, value,
                        {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 60, 0),
                         Definition("CITY", 'A', 40, 0)});
}

// What one road's server side spent over all its rounds.
struct RoadCost {
  double cpu_ns = 0;
  double switches = 0;
  double allocations = 0;
  bool allocations_counted = true;
  double syscalls = -1;
  bool syscalls_counted = false;  // every system call, or reads and writes alone
  bool syscalls_lost = false;     // a turn went uncounted: none is printed
};

// Adds what `pid`'s threads (and the allocation counter `allocations` reads) spent while
// `run` ran.
template <typename Run, typename Allocations>
void AddCost(RoadCost& cost, const std::string& pid, const Allocations& allocations,
             const Run& run) {
  const int64_t allocations_before = allocations();
  const ThreadCosts before = ReadThreadCosts(pid);
  run();
  const ThreadCosts after = ReadThreadCosts(pid);
  const int64_t allocations_after = allocations();
  const ThreadCost spent = CostBetween(before, after);
  cost.cpu_ns += spent.cpu_ns;
  cost.switches += spent.switches;
  if (allocations_before < 0 || allocations_after < 0)
    cost.allocations_counted = false;
  else
    cost.allocations += static_cast<double>(allocations_after - allocations_before);
}

void PrintCost(const char* road, int connections, const RoadCost& cost, int64_t calls) {
  if (calls <= 0) return;
  const double count = static_cast<double>(calls);
  std::printf("  %-7s connections=%-3d server cpu/call=%.1f us switches/call=%.1f", road,
              connections, cost.cpu_ns / 1000.0 / count, cost.switches / count);
  if (cost.allocations_counted) std::printf(" allocations/call=%.1f", cost.allocations / count);
  if (cost.syscalls >= 0 && !cost.syscalls_lost) {
    std::printf(cost.syscalls_counted ? " syscalls/call=%.1f" : " read+write syscalls/call=%.1f",
                cost.syscalls / count);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  using namespace qel::bench;
  const auto [seconds, max_calls] = bench::ReadBounds(argc, argv);
  const std::string alone = argc > 3 ? argv[3] : "";
  if (!alone.empty() && alone != "script" && alone != "extlib") {
    std::fprintf(stderr, "the road measured alone is script or extlib, not %s\n", alone.c_str());
    return 1;
  }

  PrepareEngineRoot();
  // Before the broker starts: it inherits where to publish its allocation count.
  const ChildAllocations child_allocations;
  SampleFolder folder;
  if (!folder.Made()) {
    std::fprintf(stderr, "the sample folder or its database could not be made\n");
    return 1;
  }
  folder.AddFile(QEL_SAMPLE_EXTENSION);
  TProcess broker;
  const int32_t script_port = folder.StartBroker(broker);
  if (script_port == 0) return 1;
  std::fprintf(stderr, "broker pid %d on port %d\n", broker.ProcessId(), script_port);
  const std::string broker_pid = std::to_string(broker.ProcessId());
  const auto broker_allocations = [&] { return child_allocations.Of(broker.ProcessId()); };

  // The customer with key 2 of the sample's seed rows.
  const std::string script_request = RoadRequest("sample.customers.get", "ID", 2);
  const std::string answer = RecordedAnswer(script_port, script_request);
  if (answer.find("Bruno Lima") == std::string::npos) {
    std::fprintf(stderr, "sample.customers.get did not answer its row (%zu bytes): %s\n",
                 answer.size(), ReadText(folder.Path() / "stderr.txt").c_str());
    return 1;
  }
  const auto script_caller = [&] {
    auto connection = std::make_shared<Connection>(script_port);
    return [connection, &script_request] { return BrokerCall(*connection, script_request); };
  };

  const std::string extension_request =
      RequestPackage("sample.native.numbers", "COUNT", 1,
                     {Definition("N", 'N', 4, 0), Definition("SQUARE", 'N', 4, 0),
                      Definition("LABEL", 'A', 20, 0)});
  if (RecordedAnswer(script_port, extension_request).size() <= 6) {
    std::fprintf(stderr, "the extension library method did not answer\n");
    return 1;
  }
  const auto extension_caller = [&] {
    auto connection = std::make_shared<Connection>(script_port);
    return [connection, &extension_request] {
      return BrokerCall(*connection, extension_request);
    };
  };
  if (!alone.empty()) {
    std::vector<int> connection_counts = {1, 64};
    if (argc > 4) connection_counts = {std::max(std::atoi(argv[4]), 1)};
    for (const int connections : connection_counts) {
      Sample sample;
      if (alone == "script")
        Measure(sample, connections, seconds, max_calls, script_caller);
      else
        Measure(sample, connections, seconds, max_calls, extension_caller);
      Print(alone.c_str(), connections, sample.Summary());
    }
    broker.Stop(5000, true);
    return 0;
  }

  bench::RowsBroker rows_broker;
  const int32_t native_port = rows_broker.Port();
  const std::string native_request = RoadRequest("bench.call.rows", "COUNT", 1);
  if (RecordedAnswer(native_port, native_request).size() <= 6) {
    std::fprintf(stderr, "the in-process method did not answer\n");
    return 1;
  }
  const auto native_caller = [&] {
    auto connection = std::make_shared<Connection>(native_port);
    return [connection, &native_request] { return BrokerCall(*connection, native_request); };
  };
  const std::string database = folder.Database();
  const auto select_caller = [&] {
    auto select = std::make_shared<DirectSelect>(database);
    return [select] { return select->Run(2) == 1; };
  };

  // The machine's speed drifts over seconds (other guests of the host, frequency), so the
  // three roads take turns in short rounds and each one's figures gather all its rounds:
  // every road sees the same drift.
  constexpr int kRounds = 5;
  Figures script[2], native[2], extension[2], select[2];
  const int counts[2] = {1, 64};
  for (int i = 0; i < 2; ++i) {
    Sample script_sample, native_sample, extension_sample, select_sample;
    RoadCost script_cost, native_cost, extension_cost;
    // The broker child serves the script and the extension roads in turns: each turn's
    // system calls are counted on their own and added to its road's.
    const auto broker_turn = [&](RoadCost& cost, Sample& sample, const auto& caller,
                                 double slice, int64_t calls) {
      SyscallCount broker_syscalls;
      broker_syscalls.Start("-p", broker_pid);
      const double read_write_before = ReadWriteCalls(broker_pid);
      AddCost(cost, broker_pid, broker_allocations,
              [&] { Measure(sample, counts[i], slice, calls, caller); });
      double syscalls = broker_syscalls.Stop();
      const bool counted = syscalls >= 0;
      if (!counted) {
        const double read_write_after = ReadWriteCalls(broker_pid);
        syscalls = read_write_before >= 0 && read_write_after >= 0
                       ? read_write_after - read_write_before
                       : -1;
      }
      if (syscalls < 0) {
        cost.syscalls_lost = true;
        return;
      }
      cost.syscalls = std::max(cost.syscalls, 0.0) + syscalls;
      cost.syscalls_counted = counted;
    };
    for (int round = 0; round < kRounds; ++round) {
      const double slice = seconds / kRounds;
      const int64_t calls = std::max<int64_t>(max_calls / kRounds, 1);
      broker_turn(script_cost, script_sample, script_caller, slice, calls);
      AddCost(native_cost, "self", OwnAllocations,
              [&] { Measure(native_sample, counts[i], slice, calls, native_caller); });
      broker_turn(extension_cost, extension_sample, extension_caller, slice, calls);
      Measure(select_sample, counts[i], slice, calls, select_caller);
    }
    script[i] = script_sample.Summary();
    Print("script", counts[i], script[i]);
    PrintCost("script", counts[i], script_cost, script[i].calls);
    native[i] = native_sample.Summary();
    Print("native", counts[i], native[i]);
    PrintCost("native", counts[i], native_cost, native[i].calls);
    extension[i] = extension_sample.Summary();
    Print("extlib", counts[i], extension[i]);
    PrintCost("extlib", counts[i], extension_cost, extension[i].calls);
    select[i] = select_sample.Summary();
    Print("select", counts[i], select[i]);
    if (select[i].calls > 0) {
      // The engine runs on the calling threads.
      std::printf("  select  connections=%-3d client threads' cpu/call=%.1f us\n", counts[i],
                  select_sample.client_cpu_ns / 1000.0 / static_cast<double>(select[i].calls));
    }
  }
  std::printf("ratios:\n");
  PrintRatio(kRatioWidth, "1 connection: script median / (native + select medians)",
             script[0].median_us / std::max(native[0].median_us + select[0].median_us, 0.001),
             "<=", 1.15);
  PrintRatio(kRatioWidth, "64 connections: script calls/s / native calls/s",
             script[1].calls_per_second / std::max(native[1].calls_per_second, 1.0), ">=", 0.8);
  std::printf("  the same on the broker program, against its extension library method:\n"
              "    1 connection: script median / (extlib + select medians) %.2f\n"
              "    64 connections: script calls/s / extlib calls/s %.2f\n",
              script[0].median_us / std::max(extension[0].median_us + select[0].median_us, 0.001),
              script[1].calls_per_second / std::max(extension[1].calls_per_second, 1.0));
  std::printf("  64 connections: select calls/s %.0f, script / select %.2f\n",
              select[1].calls_per_second,
              script[1].calls_per_second / std::max(select[1].calls_per_second, 1.0));
  broker.Stop(5000, true);
  const bool failed = script[0].failed || script[1].failed || native[0].failed ||
                      native[1].failed || extension[0].failed || extension[1].failed ||
                      select[0].failed || select[1].failed;
  return failed ? 1 : 0;
}
