// The broker on PostgreSQL beside pgbench, in one run against one private server
// (scripts/pg_test_server.sh): the sample's get-by-key ("sample.customers.get", a script
// run through the data pool on a POSTGRES data source) called over TCP on the real broker
// program from 64 connections, and "pgbench -S -M prepared" (select-only, prepared
// statements) from 64 clients. Both read one row by a random key of 100,000: the sample's
// customers grown to 100,000 rows, pgbench's accounts made at scale 1. They take turns in
// rounds so that they see the same drift of the machine; the broker's calls per second are
// printed as a ratio of pgbench's transactions per second, against an aim of one half (the
// broker adds its protocol, a script, the data pool and a transaction per call). Every
// scenario is bounded in calls and in time.
//
// Before the rounds, a probe of kProbeCalls calls from one connection tells what a call
// (the get-by-key, and a removal that finds nothing) costs the server: the statements its
// backends run, by step (parse, bind, execute, or a simple-protocol statement) and first
// word, from the server's own log of every statement (turned on for the probe only), and
// its round trips, counted as the times the backends waited for their clients (their
// voluntary context switches; each round trip ends with one, and messages the client
// sends before it waits may save one). "pgbench -S -M prepared" makes one execute and one
// round trip.
//
//   pg_road_driver [seconds per round, default 2] [calls per round, default 200000]
//                  [connections, default 64]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process.h"
#include "odbc/pg_server_fixture.h"
#include "pgbench.h"
#include "sample_broker.h"
#include "wire_call_client.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace bench;
using test::PgServer;

constexpr int kDefaultConnections = 64;
constexpr int kRows = 100000;
constexpr int kRounds = 3;
constexpr int kKeys = 1024;
constexpr int kProbeCalls = 200;

// The waits between two readings, of the backends seen in the second (one that began
// between them counts from zero).
double WaitsBetween(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  double waits = 0;
  for (const auto& [pid, now] : after) {
    const auto then = before.find(pid);
    waits += now - (then != before.end() ? then->second : 0);
  }
  return waits;
}

// The statement lines the server logged after byte `from` of its log, counted by step and
// first word ("execute SELECT", "statement BEGIN", ...); the lines of psql (which turns
// the log on and off) are left out.
std::map<std::string, int> LoggedStatements(std::streamoff from) {
  std::ifstream log(PgServer::ClusterDir() + "/server.log");
  log.seekg(from);
  std::map<std::string, int> counts;
  std::string line;
  while (std::getline(log, line)) {
    if (line.rfind("psql|", 0) == 0) continue;
    // "... LOG:  duration: 0.042 ms  execute S_1: select ..." (the step's name, if any,
    // before the colon); a simple-protocol statement says "statement: ...".
    const size_t at = line.find(" ms  ");
    if (line.find("duration: ") == std::string::npos || at == std::string::npos) continue;
    const std::string rest = line.substr(at + 5);
    const size_t colon = rest.find(": ");
    if (colon == std::string::npos) continue;
    std::string step = rest.substr(0, rest.find_first_of(" :"));
    std::istringstream words(rest.substr(colon + 2));
    std::string first;
    words >> first;
    for (char& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ++counts[step + " " + first];
  }
  return counts;
}

std::streamoff LogSize() {
  std::error_code ignored;
  const auto size = fs::file_size(PgServer::ClusterDir() + "/server.log", ignored);
  return ignored ? 0 : static_cast<std::streamoff>(size);
}

std::string KeyRequest(int32_t key) {
  return RequestPackage("sample.customers.get", "ID", key,
                        {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 60, 0),
                         Definition("CITY", 'A', 40, 0)});
}

// What `kProbeCalls` calls of the requests from one connection cost the server, printed:
// round trips first (the statement log adds waits of its own), then the statements.
void Probe(int32_t port, const char* method, const std::vector<std::string>& requests) {
  Connection connection(port);
  for (int k = 0; k < kWarmUpCalls; ++k) BrokerCall(connection, requests[static_cast<size_t>(k)]);
  const auto waits_before = BackendWaits();
  int probed = 0;
  for (; probed < kProbeCalls; ++probed)
    if (!BrokerCall(connection, requests[static_cast<size_t>(probed) % requests.size()])) break;
  const double waits = WaitsBetween(waits_before, BackendWaits());
  // Each line begins with the client's application name.
  PgServer::Psql("alter system set log_min_duration_statement = 0;\n"
                 "alter system set log_line_prefix = '%a|';\nselect pg_reload_conf();\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::streamoff from = LogSize();
  int logged_calls = 0;
  for (; logged_calls < kProbeCalls; ++logged_calls)
    if (!BrokerCall(connection, requests[static_cast<size_t>(logged_calls) % requests.size()])) break;
  PgServer::Psql("alter system reset log_min_duration_statement;\n"
                 "alter system reset log_line_prefix;\nselect pg_reload_conf();\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::map<std::string, int> statements = LoggedStatements(from);
  int total = 0;
  // A statement runs once per execute (extended protocol) or simple-protocol text; its
  // parse and bind are steps of it.
  for (const auto& [what, count] : statements)
    if (what.rfind("execute ", 0) == 0 || what.rfind("statement ", 0) == 0) total += count;
  std::printf("server per %s call (%d calls, 1 connection): round trips=%.2f statements=%.2f\n", method,
              probed, probed > 0 ? waits / probed : 0.0,
              logged_calls > 0 ? static_cast<double>(total) / logged_calls : 0.0);
  for (const auto& [what, count] : statements)
    std::printf("  %-40s %6.2f\n", what.c_str(),
                logged_calls > 0 ? static_cast<double>(count) / logged_calls : 0.0);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const auto [seconds, max_calls] = bench::ReadBounds(argc, argv);
  const int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : kDefaultConnections;
  const std::string pgbench = FindPgbench();
  if (pgbench.empty()) {
    std::fprintf(stderr, "pgbench not found (postgresql-15, scripts/install_deps.sh)\n");
    return 1;
  }
  if (!PgServer::Start()) {
    std::fprintf(stderr, "PostgreSQL server not started: %s\n", PgServer::Error().c_str());
    return 1;
  }
  // The sample's schema with 100,000 customers, and pgbench's tables at scale 1 (100,000
  // accounts) in the same database.
  std::ifstream schema_file(QEL_SAMPLE_SCHEMA_POSTGRES);
  const std::string schema((std::istreambuf_iterator<char>(schema_file)), std::istreambuf_iterator<char>());
  const std::string loaded = PgServer::Psql(
      "drop schema public cascade; create schema public;\n" + schema +
      "\ninsert into CUSTOMERS (ID, NAME, CITY) select n, 'Customer ' || n, 'City ' || (n % 50)"
      " from generate_series(4, " + std::to_string(kRows) + ") as n;\nanalyze CUSTOMERS;\n");
  if (loaded.find("ERROR") != std::string::npos) {
    std::fprintf(stderr, "the sample's schema was not loaded:\n%s\n", loaded.c_str());
    return 1;
  }
  std::string output;
  if (!RunCommand(PgbenchCommand(pgbench, "-i -q -s 1"), output)) {
    std::fprintf(stderr, "pgbench -i failed:\n%s\n", output.c_str());
    return 1;
  }

  SampleFolder folder(SampleFolder::kSettings, PgServer::DataSourceEntry());
  if (!folder.Made()) {
    std::fprintf(stderr, "the sample folder could not be made\n");
    return 1;
  }
  TProcess broker;
  const int32_t port = folder.StartBroker(broker);
  if (port == 0) return 1;
  if (RecordedAnswer(port, KeyRequest(2)).find("Bruno Lima") == std::string::npos) {
    std::fprintf(stderr, "sample.customers.get did not answer its row on PostgreSQL\n");
    broker.Stop(5000, true);
    return 1;
  }
  // Random keys of the whole table, the same list for every caller from its own start.
  std::vector<std::string> requests;
  std::mt19937 random(47);
  for (int k = 0; k < kKeys; ++k)
    requests.push_back(KeyRequest(static_cast<int32_t>(random() % kRows) + 1));
  std::atomic<size_t> next_start{0};
  const auto make_caller = [&] {
    auto connection = std::make_shared<Connection>(port);
    size_t at = next_start.fetch_add(97) % requests.size();
    return [connection, &requests, at]() mutable {
      at = (at + 1) % requests.size();
      return BrokerCall(*connection, requests[at]);
    };
  };

  Probe(port, "sample.customers.get", requests);
  // A change beside it: the removal of customers that do not exist (a transaction that
  // runs a delete and changes nothing, so that it can be repeated).
  std::vector<std::string> removals;
  for (int k = 0; k < kProbeCalls + kWarmUpCalls; ++k)
    removals.push_back(RequestPackage("sample.customer.remove", "ID", kRows + 1 + k, {}));
  Probe(port, "sample.customer.remove", removals);

  Sample broker_sample;
  double pgbench_tps = 0;
  // The broker's own CPU, context switches and system calls over its turns (the server's
  // backends are not in them), to set beside the Firebird road's figures of road_driver;
  // the broker is idle during pgbench's turns.
  const std::string broker_pid = std::to_string(broker.ProcessId());
  double broker_cpu_ns = 0, broker_switches = 0;
  SyscallCount broker_syscalls;
  broker_syscalls.Start("-p", broker_pid);
  for (int round = 0; round < kRounds; ++round) {
    const ThreadCosts before = ReadThreadCosts(broker_pid);
    Measure(broker_sample, connections, seconds, std::max<int64_t>(max_calls, 1), make_caller);
    const ThreadCost spent = CostBetween(before, ReadThreadCosts(broker_pid));
    broker_cpu_ns += spent.cpu_ns;
    broker_switches += spent.switches;
    pgbench_tps += PgbenchRound(pgbench, seconds, connections) / kRounds;
  }
  const double syscalls = broker_syscalls.Stop();
  const Figures figures = broker_sample.Summary();
  Print("broker", connections, figures);
  if (figures.calls > 0) {
    const double calls = static_cast<double>(figures.calls);
    std::printf("broker  cpu/call=%.1f us switches/call=%.1f", broker_cpu_ns / 1000.0 / calls,
                broker_switches / calls);
    if (syscalls >= 0) std::printf(" syscalls/call=%.1f", syscalls / calls);
    std::printf("\n");
  }
  std::printf("pgbench connections=%-3d tps=%10.0f (-S -M prepared, scale 1)\n", connections,
              pgbench_tps);
  std::printf("ratios:\n");
  const std::string what =
      std::to_string(connections) + " connections: broker get-by-key calls/s / pgbench -S tps";
  PrintRatio(kRatioWidth, what.c_str(),
             figures.calls_per_second / std::max(pgbench_tps, 1.0), ">=", 0.5);
  broker.Stop(5000, true);
  PgServer::Stop();
  return figures.failed || pgbench_tps == 0 ? 1 : 0;
}
