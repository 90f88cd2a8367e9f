// How soon the guard starts a broker again after its process ended. A broker that ran
// for a while is started again at once. One that keeps ending soon after its start (a
// broken setting, a missing file) is started again once at once, then after a delay that
// doubles with every further quick end, up to a limit, so that it cannot make the guard
// spin; a broker that then runs long enough clears the count.
#pragma once

#include <cstdint>

namespace qel {

class TRestartSpacing {
 public:
  // A broker that ended within this many milliseconds of its start ended at once.
  static constexpr uint64_t kQuickEnd = 10000;
  static constexpr uint64_t kFirstDelay = 1000;
  static constexpr uint64_t kLongestDelay = 60000;

  // The broker was started at `now` (milliseconds of a steady clock).
  void Started(uint64_t now) { started_ = now; }
  // The broker was found ended at `now`: answers how long to wait before starting it.
  uint64_t DelayAfterEnd(uint64_t now);
  int32_t QuickEnds() const { return quick_ends_; }

 private:
  uint64_t started_ = 0;
  int32_t quick_ends_ = 0;
};

}  // namespace qel
