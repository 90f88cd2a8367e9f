// Load driver of the REST call without a login over many calls: the sample's
// "sample.customers.get" through the real broker's gateway, open to callers that have not
// logged in (each such call gets a session of its own), called again and again on
// keep-alive loopback connections. The calls go in slices; for each slice the broker's CPU
// per call (its process and its worker processes) is printed, and at the end the last
// slice's against the first's: a call must cost the same at its millionth as at its first
// (aim: at most 1.1), in the multi-process mode (the default) and in the single-process one.
//
//   rest_growth_driver [calls, default 1000000] [slice, default 100000]
//                      [connections, default 8] [modes: multi, single or both, default both]
//
// Every slice is bounded in calls and in time (ten minutes).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "http_client.h"
#include "process_cost.h"
#include "sample_broker.h"

namespace qel {
namespace {

using namespace bench;

constexpr char kRestPath[] = "/api/sample/customers/get?ID=2&$format=json";
constexpr double kSliceSeconds = 600;

struct Slice {
  int64_t calls = 0;
  double cpu_us_per_call = 0;
  double calls_per_second = 0;
  bool failed = false;
};

// The sample's settings in one process mode: 1 single-process, 2 multi-process.
std::string Settings(int mode) {
  std::string settings = SampleFolder::kSettings;
  const std::string line = "multi_process_mode=1";
  settings.replace(settings.find(line), line.size(), "multi_process_mode=" + std::to_string(mode));
  return settings;
}

// Runs the calls on a fresh broker in the mode; false when the broker did not start.
bool RunMode(int mode, int64_t total, int64_t slice_calls, int connections,
             std::vector<Slice>& slices) {
  SampleFolder folder(Settings(mode));
  if (!folder.Made()) return false;
  const int32_t http_port = FreePort();
  folder.WriteGatewayConfig(http_port, "sample.customers.get");
  TProcess broker;
  if (folder.StartBroker(broker) == 0) return false;
  bool answered = false;
  for (int i = 0; i < 300 && broker.IsRunning() && !answered; ++i) {
    HttpClient client(http_port);
    std::string body;
    answered = client.Get(kRestPath, &body) && body.find("Bruno Lima") != std::string::npos;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!answered) {
    std::fprintf(stderr, "the REST call did not answer: %s\n",
                 ReadText(folder.Path() / "stderr.txt").c_str());
    broker.Stop(5000, true);
    return false;
  }
  const pid_t pid = broker.ProcessId();
  const auto caller = [http_port] {
    auto client = std::make_shared<HttpClient>(http_port);
    return [client] { return client->Get(kRestPath); };
  };
  for (int64_t done = 0; done < total; done += slice_calls) {
    Sample sample;
    double cpu_ns = 0;
    auto before = std::make_shared<ThreadCosts>();
    const Window window{[&] { *before = ProcessTreeCosts(pid); },
                        [&] { cpu_ns = CostBetween(*before, ProcessTreeCosts(pid)).cpu_ns; }};
    Measure(sample, connections, kSliceSeconds, std::min(slice_calls, total - done), caller, window);
    const CallFigures figures = sample.Summary();
    Slice slice;
    slice.calls = figures.calls;
    slice.failed = figures.failed;
    slice.calls_per_second = figures.calls_per_second;
    slice.cpu_us_per_call = cpu_ns / 1000.0 / std::max<double>(static_cast<double>(figures.calls), 1);
    std::printf("  %s calls %8lld-%-8lld cpu/call=%8.1f us calls/s=%8.0f%s\n",
                mode == 1 ? "single" : "multi ", static_cast<long long>(done),
                static_cast<long long>(done + figures.calls), slice.cpu_us_per_call,
                slice.calls_per_second, slice.failed ? " FAILED" : "");
    std::fflush(stdout);
    slices.push_back(slice);
    if (slice.failed) break;
  }
  broker.Stop(5000, true);
  return true;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  using namespace qel::bench;
  const int64_t total = argc > 1 ? std::max<int64_t>(std::atoll(argv[1]), 1) : 1000000;
  const int64_t slice = argc > 2 ? std::max<int64_t>(std::atoll(argv[2]), 1) : 100000;
  const int connections = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 8;
  const std::string modes = argc > 4 ? argv[4] : "both";
  bool failed = false;
  std::printf("REST calls without a login: %lld calls in slices of %lld, %d connections\n",
              static_cast<long long>(total), static_cast<long long>(slice), connections);
  for (const int mode : {2, 1}) {
    if (modes != "both" && modes != (mode == 2 ? "multi" : "single")) continue;
    std::vector<Slice> slices;
    if (!RunMode(mode, total, slice, connections, slices) || slices.empty()) {
      failed = true;
      continue;
    }
    failed = failed || slices.back().failed;
    const std::string what = std::string(mode == 2 ? "multi-process" : "single-process") +
                             ": cpu/call of the last slice / the first's";
    PrintRatio(kRatioWidth, what.c_str(),
               slices.back().cpu_us_per_call / std::max(slices.front().cpu_us_per_call, 0.001),
               "<=", 1.1);
  }
  return failed ? 1 : 0;
}
