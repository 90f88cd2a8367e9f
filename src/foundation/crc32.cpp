// Table-driven CRC-32; the table is built at compile time from the polynomial.
#include "foundation/crc32.h"

#include <array>

namespace qel {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Entry i is the byte i after eight shifts, lowest bit first, with the polynomial mixed in
// whenever a 1 falls out. For 128, seven shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

void InitCRC32(uint32_t& crc) {
  crc = 0xFFFFFFFFu;
}

uint32_t UpdateCRC32(uint8_t byte, uint32_t crc) {
  // The low byte of the state and the new byte pick the entry; the other three bytes move down.
  return kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

uint32_t UpdateCRC32String(std::string_view text, uint32_t crc) {
  for (const char c : text) crc = UpdateCRC32(static_cast<uint8_t>(c), crc);
  return crc;
}

// Leaves out the final complement, so ~CRC32OfString(text) equals crc32 over the same bytes.
uint32_t CRC32OfString(std::string_view text) {
  return UpdateCRC32String(text, 0xFFFFFFFFu);
}

uint32_t crc32(const void* block, std::size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace qel
