// Load driver of the broker against its peer: the sample's get-by-key
// ("sample.customers.get", a script run through the data pool) called over TCP on the real
// broker program, beside the same select sent by the same number of client threads
// straight to the Firebird server the broker itself uses, reached over TCP on loopback
// (each thread with its own attachment, statement prepared once, one execute and fetch per
// call). The server is a private one (scripts/firebird_server.sh) holding a database made
// from the sample's schema; the broker's data source names it as "127.0.0.1/port:path".
// The two roads take turns in five rounds at 1 and at 64 connections; the broker's calls
// per second against the direct select's close the run, the one at 64 connections held to
// its aim. Beside the broker's figures: its CPU and context switches per call (the broker
// child's threads) and the Firebird server's CPU per call on either road. At 1 connection a
// third line, "paced", runs the direct select with a pause before each call that makes up
// the difference between the two roads' medians: the server's CPU per call grows with the
// gap between calls (each call wakes it from waiting), so the broker's calls are held
// against the same select arriving at their pace. Every scenario is bounded in calls and in
// time.
//
//   peer_driver [seconds per scenario, default 2] [calls per scenario, default 200000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "direct_select.h"
#include "firebird_peer.h"
#include "foundation/process.h"
#include "sample_broker.h"
#include "wire_call_client.h"

namespace qel {
namespace {

using namespace bench;

void PrintCpu(const char* road, const char* whose, int connections, double cpu_ns,
              double switches, int64_t calls) {
  if (calls <= 0) return;
  const double count = static_cast<double>(calls);
  std::printf("  %-7s connections=%-3d %s cpu/call=%.1f us switches/call=%.1f\n", road,
              connections, whose, cpu_ns / 1000.0 / count, switches / count);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  using namespace qel::bench;
  const auto [seconds, max_calls] = bench::ReadBounds(argc, argv);

  PrepareEngineRoot();
  PeerServer server;
  if (!server.Started()) {
    std::fprintf(stderr, "scripts/firebird_server.sh could not start a server\n");
    return 1;
  }
  // The database is made with the embedded engine in the broker's folder and moved where
  // the server keeps its files.
  SampleFolder made;
  if (!made.Made()) {
    std::fprintf(stderr, "the sample database could not be made\n");
    return 1;
  }
  fs::create_directories(server.DataFolder());
  const std::string database = (server.DataFolder() / "sample.fdb").string();
  fs::copy_file(made.Database(), database);
  const std::string remote = "127.0.0.1/" + server.Port() + ":" + database;
  SampleFolder folder(SampleFolder::kSettings, "\"" + remote +
                                                   "\",DBTYPE=FIREBIRD,USER=SYSDBA,PASS=" +
                                                   server.Password());
  if (!folder.Made()) {
    std::fprintf(stderr, "the broker's folder could not be made\n");
    return 1;
  }
  TProcess broker;
  const int32_t port = folder.StartBroker(broker);
  if (port == 0) return 1;
  const std::string broker_pid = std::to_string(broker.ProcessId());
  const std::string server_pid = server.Pid();

  const std::string request =
      RequestPackage("sample.customers.get", "ID", 2,
                     {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 60, 0),
                      Definition("CITY", 'A', 40, 0)});
  const std::string answer = RecordedAnswer(port, request);
  if (answer.find("Bruno Lima") == std::string::npos) {
    std::fprintf(stderr, "sample.customers.get did not answer its row (%zu bytes): %s\n",
                 answer.size(), ReadText(folder.Path() / "stderr.txt").c_str());
    broker.Stop(5000, true);
    return 1;
  }
  const auto broker_caller = [&] {
    auto connection = std::make_shared<Connection>(port);
    return [connection, &request] { return BrokerCall(*connection, request); };
  };
  const std::string password = server.Password();
  const auto direct_caller = [&] {
    auto select = std::make_shared<DirectSelect>(remote, password);
    return [select] { return select->Run(2) == 1; };
  };
  {
    DirectSelect probe(remote, password);
    if (probe.Run(2) != 1) {
      std::fprintf(stderr, "the direct select found no row\n");
      broker.Stop(5000, true);
      return 1;
    }
  }

  constexpr int kRounds = 5;
  const int counts[2] = {1, 64};
  Figures through_broker[2], direct[2], paced;
  for (int i = 0; i < 2; ++i) {
    Sample broker_sample, direct_sample;
    double broker_cpu = 0, broker_switches = 0, server_cpu_broker = 0, server_switches_broker = 0;
    double server_cpu_direct = 0, server_switches_direct = 0;
    for (int round = 0; round < kRounds; ++round) {
      const double slice = seconds / kRounds;
      const int64_t calls = std::max<int64_t>(max_calls / kRounds, 1);
      AddProcessCost(server_cpu_broker, server_switches_broker, server_pid, [&] {
        AddProcessCost(broker_cpu, broker_switches, broker_pid, [&] {
          Measure(broker_sample, counts[i], slice, calls, broker_caller);
        });
      });
      AddProcessCost(server_cpu_direct, server_switches_direct, server_pid,
                     [&] { Measure(direct_sample, counts[i], slice, calls, direct_caller); });
    }
    through_broker[i] = broker_sample.Summary();
    Print("broker", counts[i], through_broker[i]);
    PrintCpu("broker", "broker", counts[i], broker_cpu, broker_switches, through_broker[i].calls);
    PrintCpu("broker", "server", counts[i], server_cpu_broker, server_switches_broker,
             through_broker[i].calls);
    direct[i] = direct_sample.Summary();
    Print("direct", counts[i], direct[i]);
    PrintCpu("direct", "server", counts[i], server_cpu_direct, server_switches_direct,
             direct[i].calls);
    if (counts[i] == 1) {
      const auto pause = std::chrono::microseconds(static_cast<int64_t>(
          std::max(0.0, through_broker[i].median_us - direct[i].median_us)));
      const auto paced_caller = [&] {
        auto select = std::make_shared<DirectSelect>(remote, password);
        return [select, pause] {
          std::this_thread::sleep_for(pause);
          return select->Run(2) == 1;
        };
      };
      Sample paced_sample;
      double server_cpu_paced = 0, server_switches_paced = 0;
      AddProcessCost(server_cpu_paced, server_switches_paced, server_pid, [&] {
        Measure(paced_sample, 1, seconds / kRounds, std::max<int64_t>(max_calls / kRounds, 1),
                paced_caller);
      });
      paced = paced_sample.Summary();
      Print("paced", 1, paced);
      PrintCpu("paced", "server", 1, server_cpu_paced, server_switches_paced, paced.calls);
    }
  }
  std::printf("ratios:\n");
  std::printf("  1 connection: broker calls/s / direct select calls/s %.2f, median %.2f\n",
              through_broker[0].calls_per_second / std::max(direct[0].calls_per_second, 1.0),
              through_broker[0].median_us / std::max(direct[0].median_us, 0.001));
  PrintRatio(kRatioWidth, "64 connections: broker calls/s / direct select calls/s",
             through_broker[1].calls_per_second / std::max(direct[1].calls_per_second, 1.0), ">=",
             2.0);
  broker.Stop(5000, true);
  const bool failed = through_broker[0].failed || through_broker[1].failed || direct[0].failed ||
                      direct[1].failed || paced.failed;
  return failed ? 1 : 0;
}
