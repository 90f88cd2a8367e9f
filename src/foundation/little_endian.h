// Fixed-width little-endian integers in byte buffers, written and read byte by byte so
// that stored and wire layouts never depend on the host.
#pragma once

#include <cstdint>

namespace qel {

inline void StoreInt32(uint8_t* at, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  at[0] = static_cast<uint8_t>(bits);
  at[1] = static_cast<uint8_t>(bits >> 8);
  at[2] = static_cast<uint8_t>(bits >> 16);
  at[3] = static_cast<uint8_t>(bits >> 24);
}

inline int32_t LoadInt32(const uint8_t* at) {
  const uint32_t bits = uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 |
                        uint32_t{at[3]} << 24;
  return static_cast<int32_t>(bits);
}

inline void StoreInt32(char* at, int32_t value) {
  StoreInt32(reinterpret_cast<uint8_t*>(at), value);
}
inline int32_t LoadInt32(const char* at) {
  return LoadInt32(reinterpret_cast<const uint8_t*>(at));
}

}  // namespace qel
