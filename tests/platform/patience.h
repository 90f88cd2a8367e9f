// How long a platform test waits, at most, for what must come: long enough for a loaded
// machine, reached only when the code under test fails.
#pragma once

#include <cstdint>

namespace qel::platform {

inline constexpr int64_t kPatience = 10000;  // ms

}  // namespace qel::platform
