// Connection ids become session keys further up, so they must not be guessable: each is
// 64 bits from the operating system's random source.
#pragma once

#include <cstdint>

namespace qel {

// Never 0. Raises EHttpApiServer when the random source fails.
uint64_t NewConnectionId();

}  // namespace qel
