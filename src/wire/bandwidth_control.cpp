/*
 * Holds a writer to its share of the bandwidth by comparing the bytes counted since Start with the
 * time passed. Throttle sleeps in slices until ThrottleDelay returns -1. The limit is read once,
 * at construction, but the transfer count before each slice, so a waiting writer adapts when
 * others begin or end.
 */
#include "wire/bandwidth_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace qel {
namespace {

constexpr int32_t kMostSleep = 500;
constexpr double kTicksPerSecond = 1e9;

std::atomic<int32_t> g_max_bandwidth{0};
std::atomic<int32_t> g_active_transfers{0};

int64_t Ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetMaxBandwidth(int32_t kbits_per_second) {
  g_max_bandwidth.store(kbits_per_second);
}

int32_t GetMaxBandwidth() {
  return g_max_bandwidth.load();
}

void AddTransfer() {
  g_active_transfers.fetch_add(1);
}

void RemoveTransfer() {
  g_active_transfers.fetch_sub(1);
}

int32_t ActiveTransfers() {
  return g_active_transfers.load();
}

int32_t ThrottleDelay(int64_t counted, double elapsed_seconds, int32_t budget,
                      int32_t active_transfers) {
  // At least 1, so the divisions below never divide by zero.
  const int32_t share = std::max(budget / std::max(active_transfers, 1), 1);
  const auto bytes = static_cast<double>(counted);
  if (elapsed_seconds > 0 && bytes / elapsed_seconds <= share) return -1;
  // With 2000 bytes after 0.5 s and a share of 1000, the wait is 1500 ms, cut to 500; the caller's
  // loop then asks again.
  const double wait = std::nearbyint((bytes / share - elapsed_seconds) * 1000.0);
  return static_cast<int32_t>(std::clamp(wait, 0.0, static_cast<double>(kMostSleep)));
}

// A limit of 1000 kbit/s gives 131840 bytes per second.
TBandWidthControl::TBandWidthControl()
    : budget_(static_cast<int32_t>(std::nearbyint(GetMaxBandwidth() * 1.03 / 8 * 1024))) {
  const int64_t first = Ticks();
  // The cost of one clock reading, which Throttle takes off the elapsed time.
  overhead_ = Ticks() - first;
  Start();
}

void TBandWidthControl::Start() {
  start_ = Ticks();
  last_ = start_;
  counted_ = 0;
}

void TBandWidthControl::Throttle(int64_t n) {
  if (budget_ <= 0) return;
  counted_ += n;
  for (;;) {
    last_ = Ticks();
    const double elapsed = static_cast<double>(last_ - start_ - overhead_) / kTicksPerSecond;
    const int32_t delay = ThrottleDelay(counted_, elapsed, budget_, ActiveTransfers());
    if (delay < 0) return;
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

}  // namespace qel
