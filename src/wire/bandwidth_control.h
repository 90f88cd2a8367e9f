// Throttling of package writers to the configured bandwidth. The process has one limit
// (kbit/s, 0 = unlimited; the master's server object sets it from max_bandwidth, workers
// leave it 0) shared by the transfers in progress: each writer keeps to the budget divided
// by the number of active transfers.
#pragma once

#include <cstdint>

namespace qel {

// The process-wide limit in kbit/s; 0 switches throttling off for writers made afterwards.
void SetMaxBandwidth(int32_t kbits_per_second);
int32_t GetMaxBandwidth();

// The count of transfers in progress that share the limit.
void AddTransfer();
void RemoveTransfer();
int32_t ActiveTransfers();

// Milliseconds to sleep (0 to 500) while counted bytes in elapsed seconds run above the
// share of the budget (bytes per second) that one of the active transfers gets, or -1 once
// they do not. No active transfer counts as one.
int32_t ThrottleDelay(int64_t counted, double elapsed_seconds, int32_t budget,
                      int32_t active_transfers);

class TBandWidthControl {
 public:
  // Takes its budget from the process-wide limit: limit x 1.03 / 8 x 1024 bytes per second.
  TBandWidthControl();

  int32_t Budget() const { return budget_; }
  // Restarts the meter.
  void Start();
  // Counts n bytes put on the wire and sleeps while the transfer runs above its share.
  // Does nothing without a budget.
  void Throttle(int64_t n);

 private:
  int64_t start_ = 0;
  int64_t last_ = 0;
  int64_t overhead_ = 0;
  int32_t budget_ = 0;
  int64_t counted_ = 0;
};

}  // namespace qel
