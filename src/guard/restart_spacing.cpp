/*
 * Counts quick broker ends in a row and turns the count into the wait before the next start.
 */
#include "guard/restart_spacing.h"

#include <algorithm>

namespace qel {

uint64_t TRestartSpacing::DelayAfterEnd(uint64_t now) {
  if (now - started_ >= kQuickEnd) {
    quick_ends_ = 0;
    return 0;
  }
  ++quick_ends_;
  if (quick_ends_ == 1) return 0;
  uint64_t delay = kFirstDelay;
  // The third quick end gives 2000 ms; the eighth reaches 64000, cut to 60000.
  for (int32_t i = 2; i < quick_ends_ && delay < kLongestDelay; ++i) delay *= 2;
  return std::min(delay, kLongestDelay);
}

}  // namespace qel
