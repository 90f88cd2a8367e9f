// Running a command again when its execution reports a duplicate generated key: an
// INSERT whose keys come from counters may meet a key another request took meanwhile, and
// another try with fresh counter values cures that. The tries are few and spaced by a
// short, growing pause; when they run out the original key violation is raised, so the
// caller sees the database's own error. The clock is injectable so that the pauses can be
// observed without waiting.
#pragma once

#include <cstdint>

namespace qel {

class TqelCommand;

class TScriptClock {
 public:
  virtual ~TScriptClock() = default;
  // Milliseconds from an arbitrary origin.
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};

// The steady system clock.
TScriptClock& SystemScriptClock();

struct TRetryPolicy {
  int32_t max_tries = 5;             // executions in all, the first included
  uint32_t first_pause_ms = 5;       // doubled after each further try
  uint32_t max_total_ms = 2000;      // no new try starts after this much time
};

// Runs the command's execution step, repeating it while it answers that another try may
// cure a duplicate key. Uses the clock and policy of the command's engine.
void ExecuteWithRetry(TqelCommand& command);
void ExecuteWithRetry(TqelCommand& command, TScriptClock& clock, const TRetryPolicy& policy);

}  // namespace qel
