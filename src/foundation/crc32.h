// The standard CRC-32 (reflected polynomial 0xEDB88320), one table step at a time, so
// that callers can checksum data piece by piece. None of these routines inverts the
// result: the caller picks the start value and whether to complement at the end (the
// common checksum of a block is ~UpdateCRC32String(block, 0xFFFFFFFF)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel {

void InitCRC32(uint32_t& crc);
uint32_t UpdateCRC32(uint8_t byte, uint32_t crc);
uint32_t UpdateCRC32String(std::string_view text, uint32_t crc);

// Start 0xFFFFFFFF, every byte of the text, no final inversion: 0xFFFFFFFF for "".
// The hash of the string hash trie and of the server's instance name.
uint32_t CRC32OfString(std::string_view text);

// The common CRC-32 of a block (start 0xFFFFFFFF, complemented at the end), as zlib and
// IEEE 802.3 give it: 0 for no bytes. The checksum of update files and binary diffs.
uint32_t crc32(const void* block, std::size_t length);

}  // namespace qel
