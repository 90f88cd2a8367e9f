// Load driver of the multidimensional road: one question of the sample's universe over
// HTTP ("/api/sample/customers" with $select and $filter: the customers of Porto), beside
// the same question asked through the script road over HTTP (the sample's hand-written
// "sample.customers.list" with CITY=Porto), on the real broker's gateway, from the same
// client threads, each logged in as the sample's administrator (the universe road answers
// logged-in users only). At 1 and 16 connections the universe's calls per second are
// printed against the script road's; the roads take turns in five rounds, every scenario
// bounded in calls and in time.
//
//   universe_driver [seconds per scenario, default 2] [calls per scenario, default 200000]
//                   [road: universe or script; both when "" or absent]
//                   [process mode: single (the sample's, when absent) or default (workers)]
//
// Naming one road runs it alone (for a profile of the broker under that road).
//
// Before anything else asks for the universe, the fresh broker's first round is measured:
// 16 connections, made beforehand, each ask the universe question once at the same
// moment (every one finds no loaded universe), then the same round again warm, several
// times; the first round's calls per second and its server CPU per call are printed
// beside the warm rounds' (their median) as ratios. Rounds of the script road come first,
// so that the broker's own start (in the default mode, its workers') is not counted as
// the universe's. QEL_BENCH_ROUNDS, when set, prints each warm round.
//
// QEL_BENCH_BASE_PORT, when set, is the first loopback port of those the broker and its
// gateway take, each the next free one up from it; otherwise they are free ports the
// system picks.
#include <algorithm>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "foundation/process.h"
#include "gateway_login.h"
#include "http_client.h"
#include "sample_broker.h"

namespace qel {
namespace {

using namespace bench;

constexpr char kUniversePath[] =
    "/api/sample/customers?$select=id,name,city&$filter=customers/city%20eq%20%27Porto%27&$format=json";
constexpr char kScriptPath[] = "/api/sample/customers/list?CITY=Porto&$format=json";

// How many rows of Porto a reply lists (its "CITY"/"city" values).
int PortoRows(const std::string& body) {
  int count = 0;
  for (size_t at = body.find("Porto"); at != std::string::npos; at = body.find("Porto", at + 1)) ++count;
  return count;
}

struct RoundFigures {
  double seconds = 0;      // from the go to the last answer
  double cpu_per_call_us = 0;  // of the broker's processes
  bool failed = false;
};

// One round: `connections` clients connect, then each asks the path once at the same
// moment.
RoundFigures OneRound(int32_t http_port, pid_t broker, int connections, const std::string& path,
                      const std::string& headers) {
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int c = 0; c < connections; ++c) clients.push_back(std::make_unique<HttpClient>(http_port));
  std::latch ready(connections + 1);
  std::latch go(1);
  std::atomic<bool> failed{false};
  std::vector<Clock::time_point> finished(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      ::pthread_setname_np(::pthread_self(), kClientThreadName);
      ready.count_down();
      go.wait();
      std::string body;
      if (!clients[static_cast<size_t>(c)]->Get(path, &body, headers) || PortoRows(body) == 0)
        failed.store(true);
      finished[static_cast<size_t>(c)] = Clock::now();
    });
  }
  ready.arrive_and_wait();
  const ThreadCosts before = ProcessTreeCosts(broker);
  const auto start = Clock::now();
  go.count_down();
  for (auto& thread : threads) thread.join();
  const ThreadCost spent = CostBetween(before, ProcessTreeCosts(broker));
  RoundFigures figures;
  figures.seconds = std::chrono::duration<double>(*std::max_element(finished.begin(), finished.end()) - start).count();
  figures.cpu_per_call_us = spent.cpu_ns / 1000.0 / connections;
  figures.failed = failed.load();
  return figures;
}

// The universe's first round on a fresh broker against the median of warm rounds of the
// same shape. The broker's processes are warmed first with rounds of the script road (in
// the default mode they start the workers, whose start is no cost of the universe's), and
// the universe's warm rounds come after a few rounds that are not measured.
bool FirstRound(int32_t http_port, pid_t broker, const std::string& headers) {
  constexpr int kConnections = 16;
  constexpr int kSettleRounds = 20;
  constexpr int kWarmRounds = 7;
  const bool show = std::getenv("QEL_BENCH_ROUNDS") != nullptr;
  bool failed = false;
  for (int i = 0; i < kSettleRounds; ++i) failed = OneRound(http_port, broker, kConnections, kScriptPath, headers).failed || failed;
  const RoundFigures first = OneRound(http_port, broker, kConnections, kUniversePath, headers);
  failed = failed || first.failed;
  for (int i = 0; i < kSettleRounds; ++i) failed = OneRound(http_port, broker, kConnections, kUniversePath, headers).failed || failed;
  std::vector<RoundFigures> warm;
  for (int i = 0; i < kWarmRounds; ++i) {
    warm.push_back(OneRound(http_port, broker, kConnections, kUniversePath, headers));
    if (show) std::printf("  warm round %d: %.4f s, %.1f us CPU per call\n", i, warm.back().seconds, warm.back().cpu_per_call_us);
    failed = failed || warm.back().failed;
  }
  const auto median = [&warm](double RoundFigures::*field) {
    std::vector<double> values;
    for (const RoundFigures& round : warm) values.push_back(round.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double warm_seconds = median(&RoundFigures::seconds);
  const double warm_cpu = median(&RoundFigures::cpu_per_call_us);
  std::printf("first round   connections=%d calls/s=%10.0f server CPU/call=%9.1f us%s\n", kConnections,
              kConnections / first.seconds, first.cpu_per_call_us, first.failed ? " FAILED" : "");
  std::printf("warm rounds   connections=%d calls/s=%10.0f server CPU/call=%9.1f us (median of %d)\n",
              kConnections, kConnections / warm_seconds, warm_cpu, kWarmRounds);
  PrintRatio(kRatioWidth, "universe first round calls/s / warm round calls/s", warm_seconds / first.seconds, ">=", 0.5);
  PrintRatio(kRatioWidth, "universe warm round CPU per call / first round's", warm_cpu / std::max(first.cpu_per_call_us, 1.0),
             ">=", 0.5);
  std::fflush(stdout);
  return !failed;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  using namespace qel::bench;
  const auto [seconds, max_calls] = bench::ReadBounds(argc, argv);
  const std::string only_road = argc > 3 ? argv[3] : "";
  const std::string process_mode = argc > 4 ? argv[4] : "single";
  if (process_mode != "single" && process_mode != "default") {
    std::fprintf(stderr, "the process mode is single or default, not %s\n", process_mode.c_str());
    return 2;
  }
  const auto runs = [&](const char* road) { return only_road.empty() || only_road == road; };
  std::string settings = bench::SampleFolder::kSettings;
  if (process_mode == "default") {
    const std::string line = "multi_process_mode=1";
    settings.replace(settings.find(line), line.size(), "multi_process_mode=2");
  }
  bench::SampleFolder folder(settings);
  if (!folder.Made()) {
    std::fprintf(stderr, "the sample folder or its database could not be made\n");
    return 1;
  }
  folder.AddFile(QEL_SECURITY_LIBRARY);
  fs::copy(QEL_SAMPLE_MDMETA, folder.Path() / "mdmeta", fs::copy_options::recursive);
  const std::string password = MakeUsers(folder);
  if (password.empty()) {
    std::fprintf(stderr, "qelmkusers made no administrator\n");
    return 1;
  }
  TProcess broker;
  const int32_t http_port = bench::FreePort();
  folder.WriteGatewayConfig(http_port, "");
  if (folder.StartBroker(broker) == 0) return 1;
  const std::string session = LogInOnceUp(broker, http_port, password);
  if (session.empty()) {
    std::fprintf(stderr, "the administrator's login through the gateway failed: %s\n",
                 bench::ReadText(folder.Path() / "stderr.txt").c_str());
    return 1;
  }
  const std::string headers = "QEL-Session: " + session + "\r\n";
  if (runs("universe") && !FirstRound(http_port, broker.ProcessId(), headers)) {
    std::fprintf(stderr, "the universe's first rounds failed\n");
    broker.Stop(5000, true);
    return 1;
  }
  {
    HttpClient client(http_port);
    // The second universe answer comes of the query the first one prepared: the same bytes.
    std::string universe_rows, again_rows, script_rows;
    const bool universe_ok = client.Get(kUniversePath, &universe_rows, headers) &&
                             client.Get(kUniversePath, &again_rows, headers);
    const bool script_ok = client.Get(kScriptPath, &script_rows, headers);
    if (!universe_ok || !script_ok || PortoRows(universe_rows) == 0 || again_rows != universe_rows ||
        PortoRows(universe_rows) != PortoRows(script_rows)) {
      std::fprintf(stderr, "the two roads do not answer the same rows:\nuniverse: %s\nscript: %s\n",
                   universe_rows.c_str(), script_rows.c_str());
      broker.Stop(5000, true);
      return 1;
    }
  }
  const auto caller = [&](const char* path) {
    return [&, path] {
      auto client = std::make_shared<HttpClient>(http_port);
      return [client, path, &headers] { return client->Get(path, nullptr, headers); };
    };
  };

  constexpr int kRounds = 5;
  const int counts[2] = {1, 16};
  CallFigures universe[2], script[2];
  for (int i = 0; i < 2; ++i) {
    Sample universe_sample, script_sample;
    for (int round = 0; round < kRounds; ++round) {
      const double slice = seconds / kRounds;
      const int64_t calls = std::max<int64_t>(max_calls / kRounds, 1);
      if (runs("universe")) Measure(universe_sample, counts[i], slice, calls, caller(kUniversePath));
      if (runs("script")) Measure(script_sample, counts[i], slice, calls, caller(kScriptPath));
    }
    universe[i] = universe_sample.Summary();
    Print("universe", counts[i], universe[i]);
    script[i] = script_sample.Summary();
    Print("script", counts[i], script[i]);
  }
  if (only_road.empty()) std::printf("ratios (universe calls/s / script road calls/s):\n");
  for (int i = 0; i < 2 && only_road.empty(); ++i) {
    std::printf("  %d connection%s: %.2f\n", counts[i], counts[i] == 1 ? "" : "s",
                universe[i].calls_per_second / std::max(script[i].calls_per_second, 1.0));
  }
  broker.Stop(5000, true);
  bool failed = false;
  for (int i = 0; i < 2; ++i) failed = failed || universe[i].failed || script[i].failed;
  return failed ? 1 : 0;
}
