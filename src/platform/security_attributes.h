// The attributes a named object shared between processes (a mutex, event, semaphore,
// mapping or pipe of the runtime folder) is created with. The broker, its workers and
// the guard run as one user, so such objects are owner-only rather than open to all.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qel::platform {

struct TSecurityAttributes {
  uint32_t length = sizeof(TSecurityAttributes);
  bool inherit_handle = false;
  mode_t mode = 0600;  // permissions of the object's segment, socket or file
};

}  // namespace qel::platform
