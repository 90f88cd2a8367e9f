// The longest text a short-text field may hold: the row writer, the row reader and the
// value setters all hold to the one limit.
#pragma once

#include <cstdint>

namespace qel {

inline constexpr int32_t kShortTextLimit = 65535;

}  // namespace qel
