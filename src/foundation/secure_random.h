// The one source of randomness for everything that must not be guessed: GUIDs, session
// ids, signature values. It reads the operating system's generator (getrandom), which
// blocks only until the kernel's pool is first seeded. Small requests are served from a
// per-thread block of those bytes, each byte handed out once; safe from any thread and
// across fork.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/com.h"

namespace qel {

// Fills the buffer; raises Exception when the system cannot deliver.
void SecureRandomBytes(void* buffer, size_t size);
std::string SecureRandomString(size_t size);
uint64_t SecureRandomUInt64();
// Uniform in [0, bound); bound 0 gives 0.
uint64_t SecureRandomBelow(uint64_t bound);
// A random (version 4) GUID.
TGUID NewGuid();

}  // namespace qel
