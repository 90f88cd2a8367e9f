// An event inside one process, as the server's operational event and other unnamed events
// are used: manual reset (stays signalled until reset, releases every waiter) or auto
// reset (releases one waiter and resets itself), with bounded waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qel::platform {

class LocalEvent {
 public:
  LocalEvent(bool manual_reset, bool initially_signalled)
      : manual_reset_(manual_reset), signalled_(initially_signalled) {}
  LocalEvent(const LocalEvent&) = delete;
  LocalEvent& operator=(const LocalEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // True when the event was (or became) signalled within the time-out; negative waits
  // without limit. An auto-reset event is reset by the wait that takes it.
  bool WaitFor(int64_t timeout_ms);

 private:
  const bool manual_reset_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool signalled_;
};

}  // namespace qel::platform
