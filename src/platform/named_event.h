// An auto-reset event shared by name between processes of one user: a process-shared
// mutex, condition and flag in a named shared-memory object. The process that creates it
// owns the name (it is removed when that object goes); others open it while it lives.
// Setting it releases one waiter, or the next one to wait when none waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/security_attributes.h"
#include "platform/shared_memory.h"

namespace qel::platform {

class NamedEvent {
 public:
  // Creates the event, not signalled, replacing a stale one of the name. Raises
  // std::system_error on failure.
  static std::unique_ptr<NamedEvent> Create(const std::string& name,
                                            const TSecurityAttributes* attributes = nullptr);
  // Opens an existing event; none when nobody holds one of the name.
  static std::unique_ptr<NamedEvent> Open(const std::string& name);
  // Removes the name of an event whose creator died without removing it; false when none
  // was there.
  static bool Remove(const std::string& name);
  // Whether the process holds the event of the name mapped, as its creator does for as
  // long as the event lives: an ended process (a zombie too) and another process that
  // took its pid again do not. True when the process's mappings cannot be read (another
  // user's), where only the pid can tell.
  static bool HeldBy(const std::string& name, int32_t pid);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  void Set();
  // Clears the signal without waiting.
  void Reset();
  // True when the event was set within the time (and is reset again by this wait).
  bool WaitFor(uint32_t milliseconds);

 private:
  struct Shared;
  explicit NamedEvent(std::unique_ptr<TSharedMemory> memory);
  Shared& State() const;

  std::unique_ptr<TSharedMemory> memory_;
};

}  // namespace qel::platform
