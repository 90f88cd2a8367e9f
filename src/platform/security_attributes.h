// The attributes a named object shared between processes (a mutex, event, semaphore,
// mapping, pipe or table of the runtime folder) is created with. CreateSecurityAttributes
// is the one place that decides them: the broker, its workers and the guard run as one
// user, so such objects are owner-only rather than open to all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace qel::platform {

struct TSecurityAttributes {
  uint32_t length = sizeof(TSecurityAttributes);
  bool inherit_handle = false;
  mode_t mode = 0600;  // permissions of the object's segment, socket or file
};

using PSecurityAttributes = std::unique_ptr<TSecurityAttributes>;

// Attributes for objects the system's own processes share: not inheritable, owner-only.
PSecurityAttributes CreateSecurityAttributes();
// Releases the record and leaves the variable empty.
void FreeSecurityAttributes(PSecurityAttributes& attributes);

// The permissions of a new object: those of the record, or of CreateSecurityAttributes
// when none is given.
mode_t ObjectMode(const TSecurityAttributes* attributes);

}  // namespace qel::platform
