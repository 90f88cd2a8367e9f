// Fixed-width little-endian integers in byte buffers, written and read byte by byte so
// that stored and wire layouts never depend on the host.
#pragma once

#include <cstdint>
#include <string>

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

inline void AppendInt32(std::string& out, int32_t value) {
  char bytes[4];
  StoreInt32(bytes, value);
  out.append(bytes, 4);
}

inline void AppendUInt16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
inline uint16_t LoadUInt16(const char* at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(at[0]) | (static_cast<uint8_t>(at[1]) << 8));
}

}  // namespace qel
