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
// QEL_BENCH_BASE_PORT, when set, is the first loopback port of those the broker and its
// gateway take, each the next free one up from it; otherwise they are free ports the
// system picks.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "foundation/process.h"
#include "http_client.h"
#include "sample_broker.h"

namespace qel {
namespace {

using namespace bench;

constexpr char kUniversePath[] =
    "/api/sample/customers?$select=id,name,city&$filter=customers/city%20eq%20%27Porto%27&$format=json";
constexpr char kScriptPath[] = "/api/sample/customers/list?CITY=Porto&$format=json";

// The sample's users (qelmkusers) and the administrator's password, empty when not made.
std::string MakeUsers(const SampleFolder& folder) {
  const fs::path users = folder.Path() / "sample_users.txt";
  const std::string command = std::string("'") + QEL_MKUSERS_PROGRAM + "' '" + folder.Database() +
                              "' '" + users.string() + "' '" + QEL_SAMPLE_METHODS + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  const std::string text = ReadText(users);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.rfind("admin=", 0) == 0) return line.substr(6);
  }
  return {};
}

// The session of an administrator's login through the gateway, empty when it failed.
std::string LogIn(int32_t http_port, const std::string& password) {
  HttpClient client(http_port);
  std::string body;
  if (!client.Get("/api/login", &body, "QEL-Authorization: admin/" + password + "\r\n")) return {};
  const size_t at = body.find("\"session\":\"");
  if (at == std::string::npos) return {};
  return body.substr(at + 11, body.find('"', at + 11) - at - 11);
}

// How many rows of Porto a reply lists (its "CITY"/"city" values).
int PortoRows(const std::string& body) {
  int count = 0;
  for (size_t at = body.find("Porto"); at != std::string::npos; at = body.find("Porto", at + 1)) ++count;
  return count;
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
  std::string session;
  for (int i = 0; i < 300 && broker.IsRunning() && session.empty(); ++i) {
    session = LogIn(http_port, password);
    if (session.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (session.empty()) {
    std::fprintf(stderr, "the administrator's login through the gateway failed: %s\n",
                 bench::ReadText(folder.Path() / "stderr.txt").c_str());
    return 1;
  }
  const std::string headers = "QEL-Session: " + session + "\r\n";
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
