// Load driver of the JavaScript bridge: the sample's sample.jsdemo.numbers (COUNT rows
// built in a node child of the broker and sent back over its line protocol) beside the
// same rows from sample.native.numbers (the sample's C++ extension library, run in the
// broker's own process), called over TCP on the real broker program with 1 and with 1,000
// rows, at 1 and at 64 connections. Both methods take turns in five rounds so that they
// see the same drift of the machine; the JavaScript figures are printed as a ratio of the
// native ones. Every scenario is bounded in calls and in time.
//
//   js_driver [seconds per scenario, default 2] [calls per scenario, default 200000]
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/process.h"
#include "sample_broker.h"
#include "wire_call_client.h"

namespace qel {
namespace {

using namespace bench;

std::string NumbersRequest(const std::string& method, int32_t count) {
  return RequestPackage(method, "COUNT", count,
                        {Definition("N", 'N', 4, 0), Definition("SQUARE", 'N', 4, 0),
                         Definition("LABEL", 'A', 20, 0)});
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const auto [seconds, max_calls] = bench::ReadBounds(argc, argv);
  SampleFolder folder;
  if (!folder.Made()) {
    std::fprintf(stderr, "the sample folder or its database could not be made\n");
    return 1;
  }
  for (const char* file : {QEL_NODE_ENTRY_SCRIPT, QEL_SAMPLE_EXTENSION, QEL_SAMPLE_JAVASCRIPT})
    folder.AddFile(file);
  TProcess broker;
  const int32_t port = folder.StartBroker(broker);
  if (port == 0) return 1;
  const char* methods[2] = {"sample.native.numbers", "sample.jsdemo.numbers"};
  const char* names[2] = {"native", "js"};
  const int32_t row_counts[2] = {1, 1000};
  for (const char* method : methods) {
    const std::string answer = RecordedAnswer(port, NumbersRequest(method, 1000));
    if (answer.find("n=1000") == std::string::npos) {
      std::fprintf(stderr, "%s did not answer its rows\n", method);
      return 1;
    }
  }

  constexpr int kRounds = 5;
  const int counts[2] = {1, 64};
  Figures figures[2][2][2];  // [rows][connections][method]
  bool failed = false;
  for (int r = 0; r < 2; ++r) {
    std::string requests[2];
    for (int m = 0; m < 2; ++m) requests[m] = NumbersRequest(methods[m], row_counts[r]);
    for (int c = 0; c < 2; ++c) {
      Sample samples[2];
      for (int round = 0; round < kRounds; ++round) {
        const double slice = seconds / kRounds;
        const int64_t calls = std::max<int64_t>(max_calls / kRounds, 1);
        for (int m = 0; m < 2; ++m) {
          Measure(samples[m], counts[c], slice, calls, [&, m] {
            auto connection = std::make_shared<Connection>(port);
            return [connection, &requests, m] { return BrokerCall(*connection, requests[m]); };
          });
        }
      }
      for (int m = 0; m < 2; ++m) {
        figures[r][c][m] = samples[m].Summary();
        std::printf("rows=%-5d ", row_counts[r]);
        Print(names[m], counts[c], figures[r][c][m]);
        failed = failed || figures[r][c][m].failed;
      }
    }
  }
  std::printf("ratios:\n");
  const double limits[2] = {0.1, 0.2};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) {
      const std::string what = std::to_string(row_counts[r]) + " row(s), " + std::to_string(counts[c]) +
                               " connection(s): js calls/s / native calls/s";
      PrintRatio(kRatioWidth, what.c_str(),
                 figures[r][c][1].calls_per_second / std::max(figures[r][c][0].calls_per_second, 1.0), ">=",
                 limits[r]);
    }
  }
  broker.Stop(5000, true);
  return failed ? 1 : 0;
}
