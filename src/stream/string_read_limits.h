// The check and the failure text shared by the readers of length-prefixed strings
// (the typed stream and the free stream functions), so that both fail alike.
#pragma once

#include <cstdint>

namespace qel {

inline constexpr const char* kReadStringError =
    "Invalid string size reading string in TqelStream.ReadString";
inline constexpr int64_t kShortStringLimit = 65535;

}  // namespace qel
