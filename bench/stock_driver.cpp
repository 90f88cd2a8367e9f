// Load driver of the sample's stock: against a running broker with the sample (./run.sh),
// many clients place orders beyond the stock, cancel their own, read the products and make
// calls that fail before any SQL runs, while a monitor reads the products once a second
// and reports any stock below zero. At the end the stock must equal the first stock less
// the acknowledged orders still live, and the database must hold exactly those orders.
// Prints calls per second and the outcome; exits 1 when an invariant broke.
//
//   stock_driver <port> [clients, default 200] [seconds, default 240]
//
// Start from a fresh sample database (delete data/sample.fdb beside the program first):
// the orders the driver made in an earlier run are not its own to count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sample_load.h"

namespace qel {
namespace {

using namespace test;
using namespace test::sample_load;

int Run(int32_t port, int32_t clients, int32_t seconds) {
  WireClient reader(port);
  const std::map<int32_t, int32_t> first = Stock(reader);
  if (first.empty()) {
    std::fprintf(stderr, "no products read from port %d\n", port);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<ClientLog> logs(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int32_t c = 0; c < clients; ++c)
    threads.emplace_back(RunClient, port, 7000u + static_cast<uint32_t>(c), until, INT32_MAX,
                         std::ref(logs[static_cast<size_t>(c)]));

  bool broken = false;
  WireClient monitor(port);
  for (int32_t second = 1; std::chrono::steady_clock::now() < until; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    const std::map<int32_t, int32_t> now = Stock(monitor);
    std::string line;
    for (const auto& [product, stock] : now) {
      line += " " + std::to_string(product) + ":" + std::to_string(stock);
      broken = broken || stock < 0;
    }
    std::printf("%4d s stock%s%s\n", second, line.empty() ? " (not read)" : line.c_str(),
                broken ? "  BELOW ZERO" : "");
    std::fflush(stdout);
  }
  for (std::thread& t : threads) t.join();

  int64_t calls = 0;
  int64_t unanswered = 0;
  int64_t unexpected = 0;
  size_t live = 0;
  for (const ClientLog& log : logs) {
    calls += log.calls;
    unanswered += log.unanswered;
    unexpected += static_cast<int64_t>(log.unexpected.size());
    live += log.live.size();
    if (!log.unexpected.empty()) std::printf("unexpected: %s\n", log.unexpected.front().c_str());
    if (!log.negative_stock.empty()) {
      broken = true;
      std::printf("read below zero: %s\n", log.negative_stock.front().c_str());
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%lld calls in %.1f s (%.0f/s), %lld unanswered, %lld unexpected errors\n",
              static_cast<long long>(calls), elapsed, static_cast<double>(calls) / elapsed,
              static_cast<long long>(unanswered), static_cast<long long>(unexpected));
  const std::map<int32_t, int32_t> last = Stock(reader);
  std::map<int32_t, Order> held;
  if (!OrdersHeld(reader, held)) {
    std::printf("the orders could not be read\n");
    broken = true;
  }
  std::printf("acknowledged live orders %zu, in the database %zu\n", live, held.size());
  for (const std::string& rule : CheckStock(first, last, held, logs)) {
    broken = true;
    std::printf("BROKEN: %s\n", rule.c_str());
  }
  std::printf("%s\n", broken ? "INVARIANT BROKEN" : "invariants held");
  return broken ? 1 : 0;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stock_driver <port> [clients] [seconds]\n");
    return 2;
  }
  const int32_t port = std::atoi(argv[1]);
  const int32_t clients = argc > 2 ? std::atoi(argv[2]) : 200;
  const int32_t seconds = argc > 3 ? std::atoi(argv[3]) : 240;
  if (port <= 0 || clients <= 0 || seconds <= 0) {
    std::fprintf(stderr, "port, clients and seconds must be positive\n");
    return 2;
  }
  return qel::Run(port, clients, seconds);
}
