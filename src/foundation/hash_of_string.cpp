// SuperFastHash (Paul Hsieh): 16-bit little-endian pairs mixed into a 32-bit state,
// the 1-3 trailing bytes folded in, then a final avalanche.
#include "foundation/hash_of_string.h"

namespace qel {
namespace {

// Built from single bytes, so the result does not depend on the machine's byte order or on
// alignment.
inline uint32_t Get16(const unsigned char* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

}  // namespace

uint32_t HashOfString(std::string_view text) {
  if (text.empty()) return 0;
  auto data = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t len = static_cast<uint32_t>(text.size());
  uint32_t hash = len;
  const uint32_t rem = len & 3;
  // len now counts 4-byte blocks: 11 bytes make two blocks and leave rem = 3.
  for (len >>= 2; len > 0; --len) {
    hash += Get16(data);
    const uint32_t tmp = (Get16(data + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    data += 4;
    hash += hash >> 11;
  }
  switch (rem) {
    case 3:
      hash += Get16(data);
      hash ^= hash << 16;
      // The trailing byte is sign-extended, so 0x80 enters as 0xFFFFFF80. Reading it as unsigned
      // would change the hashes of some non-ASCII texts, and processes that build shared names
      // from them must agree.
      hash ^= uint32_t(static_cast<signed char>(data[2])) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Get16(data);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += static_cast<signed char>(data[0]);
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

}  // namespace qel
