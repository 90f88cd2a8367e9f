// Load driver of JavaScript methods under a mixed load of every road: while other clients
// keep the broker busy with a script method over TCP ("sample.customers.get"), the same
// kind of method over HTTP (REST: "/api/sample/customers/list") and the universe road
// over HTTP (the sample's universe), 4 clients call the JavaScript method
// "sample.jsdemo.numbers" (one row) over TCP. The same load runs on a broker in the single
// process mode and on one in the default (multi-process) mode, in alternated rounds, each
// on a fresh broker; the JavaScript calls per second of the default mode are printed as a
// ratio of the single mode's, beside what the other roads answered meanwhile. Every client
// is bounded in calls and in time.
//
//   js_mixed_driver [seconds per round, default 2] [JavaScript calls per round, default 200000]
//                   [seconds of the whole load, JavaScript calls with it, before the
//                    measured ones, default 20]
//
// The whole load runs unmeasured first, so that both modes are measured settled: the
// default mode starts its workers as the load asks for them, and each worker its node
// child at its first JavaScript call, each start taking up to seconds on a loaded machine.
//
// QEL_BENCH_BASE_PORT, when set, is the first loopback port the brokers take.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process.h"
#include "gateway_login.h"
#include "http_client.h"
#include "sample_broker.h"
#include "wire_call_client.h"

namespace qel {
namespace {

using namespace bench;

constexpr char kUniversePath[] =
    "/api/sample/customers?$select=id,name,city&$filter=customers/city%20eq%20%27Porto%27&$format=json";
constexpr char kRestPath[] = "/api/sample/customers/list?CITY=Porto&$format=json";
constexpr int kJsClients = 4;
constexpr int kLoadClientsPerRoad = 4;
// A load client stops after this many calls even if the round goes on.
constexpr int64_t kMaxLoadCalls = 1'000'000;

const char* const kModes[2] = {"single", "default"};

std::string NumbersRequest() {
  return RequestPackage("sample.jsdemo.numbers", "COUNT", 1,
                        {Definition("N", 'N', 4, 0), Definition("SQUARE", 'N', 4, 0),
                         Definition("LABEL", 'A', 20, 0)});
}

std::string GetRequest() {
  return RequestPackage("sample.customers.get", "ID", 2,
                        {Definition("ID", 'N', 4, 0), Definition("NAME", 'A', 60, 0),
                         Definition("CITY", 'A', 40, 0)});
}

// The calls the load clients of each road made in a round.
struct LoadCounts {
  std::atomic<int64_t> tcp{0}, rest{0}, universe{0}, failed{0};
  std::mutex lock;
  std::string first_failure;  // the road and the answer of the first failed call
};

// One round on a fresh broker of the mode: the load runs from before the JavaScript
// clients start until they end.
bool RunRound(int mode, double seconds, int64_t max_calls, double settle_seconds, Sample& js,
              double load_per_second[3]) {
  std::string settings = SampleFolder::kSettings;
  if (mode == 1) {
    const std::string line = "multi_process_mode=1";
    settings.replace(settings.find(line), line.size(), "multi_process_mode=2");
  }
  SampleFolder folder(settings);
  if (!folder.Made()) {
    std::fprintf(stderr, "the sample folder or its database could not be made\n");
    return false;
  }
  for (const char* file : {QEL_NODE_ENTRY_SCRIPT, QEL_SAMPLE_JAVASCRIPT, QEL_SECURITY_LIBRARY}) folder.AddFile(file);
  fs::copy(QEL_SAMPLE_MDMETA, folder.Path() / "mdmeta", fs::copy_options::recursive);
  const std::string password = MakeUsers(folder);
  if (password.empty()) {
    std::fprintf(stderr, "qelmkusers made no administrator\n");
    return false;
  }
  TProcess broker;
  const int32_t http_port = BasePort() > 0 ? TakeBasePorts(1) : FreePort();
  folder.WriteGatewayConfig(http_port, "");
  const int32_t port = folder.StartBroker(broker);
  if (port == 0) return false;
  const std::string session = LogInOnceUp(broker, http_port, password);
  const std::string headers = "QEL-Session: " + session + "\r\n";
  const std::string numbers = NumbersRequest();
  const std::string get = GetRequest();
  {
    HttpClient client(http_port);
    std::string universe_rows;
    if (session.empty() || RecordedAnswer(port, numbers).find("n=1") == std::string::npos ||
        !client.Get(kUniversePath, &universe_rows, headers) || universe_rows.find("Porto") == std::string::npos) {
      std::fprintf(stderr, "the %s broker does not answer every road: %s\n", kModes[mode],
                   ReadText(folder.Path() / "stderr.txt").c_str());
      broker.Stop(5000, true);
      return false;
    }
  }

  LoadCounts counts;
  std::atomic<bool> stop{false};
  const auto load_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(settle_seconds + seconds + 60));
  // A load client's call that fails (a reply later than the client's 10 s, a refusal) is
  // counted and the client goes on from a new connection: the load must not fade.
  const auto loop = [&](const std::function<bool(std::string*)>& call, const std::function<void()>& reconnect,
                        std::atomic<int64_t>& count, const char* road) {
    ::pthread_setname_np(::pthread_self(), kClientThreadName);
    for (int64_t i = 0; i < kMaxLoadCalls && !stop.load() && Clock::now() < load_deadline; ++i) {
      std::string answer;
      if (!call(&answer)) {
        counts.failed.fetch_add(1);
        {
          std::lock_guard guard(counts.lock);
          if (counts.first_failure.empty()) counts.first_failure = std::string(road) + ": " + answer.substr(0, 300);
        }
        reconnect();
        continue;
      }
      count.fetch_add(1);
    }
  };
  std::vector<std::thread> load;
  for (int c = 0; c < kLoadClientsPerRoad; ++c) {
    load.emplace_back([&] {
      auto connection = std::make_unique<Connection>(port);
      std::string recorded;
      connection->Record(&recorded);
      loop(
          [&](std::string* answer) {
            recorded.clear();
            const bool ok = BrokerCall(*connection, get);
            if (!ok) *answer = recorded;
            return ok;
          },
          [&] {
            connection = std::make_unique<Connection>(port);
            connection->Record(&recorded);
          },
          counts.tcp, "tcp script");
    });
    for (const char* path : {kRestPath, kUniversePath}) {
      load.emplace_back([&, path] {
        auto client = std::make_unique<HttpClient>(http_port);
        loop([&](std::string* body) { return client->Get(path, body, headers); },
             [&] { client = std::make_unique<HttpClient>(http_port); }, path == kRestPath ? counts.rest : counts.universe,
             path == kRestPath ? "rest" : "universe");
      });
    }
  }
  const auto js_caller = [&] {
    auto connection = std::make_shared<Connection>(port);
    return [connection, &numbers] { return BrokerCall(*connection, numbers); };
  };
  Sample settling;
  Measure(settling, kJsClients, settle_seconds, max_calls, js_caller);
  int64_t before[3] = {};
  const auto start = Clock::now();
  Measure(js, kJsClients, seconds, max_calls, js_caller,
          Window{[&] {
                   before[0] = counts.tcp.load();
                   before[1] = counts.rest.load();
                   before[2] = counts.universe.load();
                 },
                 {}});
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  load_per_second[0] += static_cast<double>(counts.tcp.load() - before[0]) / elapsed;
  load_per_second[1] += static_cast<double>(counts.rest.load() - before[1]) / elapsed;
  load_per_second[2] += static_cast<double>(counts.universe.load() - before[2]) / elapsed;
  stop.store(true);
  for (auto& thread : load) thread.join();
  broker.Stop(5000, true);
  if (counts.failed.load() > 0)
    std::printf("%-7s %lld load calls failed; the first: %s\n", kModes[mode],
                static_cast<long long>(counts.failed.load()), counts.first_failure.c_str());
  return true;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  using namespace qel::bench;
  const auto [seconds, max_calls] = ReadBounds(argc, argv);
  const double settle_seconds = argc > 3 ? std::atof(argv[3]) : 20.0;
  constexpr int kRounds = 2;
  Sample js[2];
  double load[2][3] = {};
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round)
    for (int mode = 0; mode < 2 && ok; ++mode) ok = RunRound(mode, seconds, max_calls, settle_seconds, js[mode], load[mode]);
  if (!ok) return 1;
  Figures figures[2];
  for (int mode = 0; mode < 2; ++mode) {
    figures[mode] = js[mode].Summary();
    std::printf("%-7s ", kModes[mode]);
    Print("js", kJsClients, figures[mode]);
    std::printf("        beside: tcp script %8.0f calls/s, rest %8.0f calls/s, universe %8.0f calls/s (%d clients each)\n",
                load[mode][0] / kRounds, load[mode][1] / kRounds, load[mode][2] / kRounds, kLoadClientsPerRoad);
  }
  std::printf("ratios:\n");
  PrintRatio(kRatioWidth, "js calls/s under the mixed load: default / single",
             figures[1].calls_per_second / std::max(figures[0].calls_per_second, 1.0), ">=", 0.5);
  return figures[0].failed || figures[1].failed ? 1 : 0;
}
