/*
 * Computes a 32-byte digest of a byte string in one call. Ripemd256 feeds whole 64-byte blocks to
 * Compress, then one or two padded blocks holding the rest and the bit length, and finally writes
 * out the eight state words in little-endian order. Compress runs two separate lines of four
 * registers over the same block and exchanges one register between them after each round.
 */
#include "security/ripemd256.h"

#include <cstring>

namespace qel {
namespace {

// The four tables are indexed by step, 16 * round + i: the word tables choose the message word and
// the shift tables the rotation. Changing a single entry changes the digests.
constexpr uint8_t kLeftWord[64] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8, 9,  10, 11, 12, 13, 14, 15, 7, 4,  13, 1,  10, 6,
    15, 3, 12, 0,  9,  5,  2,  14, 11, 8, 3,  10, 14, 4,  9,  15, 8, 1,  2,  7,  0,  6,
    13, 11, 5, 12, 1,  9,  11, 10, 0, 8,  12, 4,  13, 3,  7,  15, 14, 5, 6,  2};
constexpr uint8_t kRightWord[64] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,  0,  13,
    5,  10, 14, 15, 8, 12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,  11, 8,  12, 2,
    10, 0,  4,  13, 8, 6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr uint8_t kLeftShift[64] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8, 7,  6,  8,  13, 11, 9,
    7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9, 13, 15, 14, 8,  13, 6,
    5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6, 8,  6,  5,  12};
constexpr uint8_t kRightShift[64] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,  12, 8,
    9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14,
    13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
constexpr uint32_t kLeftConstant[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
constexpr uint32_t kRightConstant[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

// n must lie between 1 and 31, as a shift by 32 is undefined. The shift tables stay within 5 to
// 15.
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Case 1 takes each bit from y where x is set and from z elsewhere; the default case takes it from
// x where z is set and from y elsewhere.
constexpr uint32_t Mix(int round, uint32_t x, uint32_t y, uint32_t z) {
  switch (round) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    default: return (x & z) | (y & ~z);
  }
}

void Compress(uint32_t state[8], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
           uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
  }
  // Left line a..d, right line e..h (a', b', c', d').
  uint32_t l[4] = {state[0], state[1], state[2], state[3]};
  uint32_t r[4] = {state[4], state[5], state[6], state[7]};
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 16; ++i) {
      const int j = round * 16 + i;
      uint32_t t = Rotl(l[0] + Mix(round, l[1], l[2], l[3]) + x[kLeftWord[j]] +
                            kLeftConstant[round],
                        kLeftShift[j]);
      l[0] = l[3];
      l[3] = l[2];
      l[2] = l[1];
      l[1] = t;
      // The right line uses the mixing functions in reverse order, so round 0 calls Mix with 3
      // while the left line calls it with 0.
      t = Rotl(r[0] + Mix(3 - round, r[1], r[2], r[3]) + x[kRightWord[j]] +
                   kRightConstant[round],
               kRightShift[j]);
      r[0] = r[3];
      r[3] = r[2];
      r[2] = r[1];
      r[1] = t;
    }
    // After each round one register changes sides: a after the first, d after the last.
    const uint32_t swap = l[round];
    l[round] = r[round];
    r[round] = swap;
  }
  // Adding the old state keeps the step from being undone by running the rounds backwards.
  for (int i = 0; i < 4; ++i) {
    state[i] += l[i];
    state[4 + i] += r[i];
  }
}

}  // namespace

TRipemd256Digest Ripemd256(std::string_view data) {
  uint32_t state[8] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                       0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567};
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left >= 64) {
    Compress(state, bytes);
    bytes += 64;
    left -= 64;
  }
  uint8_t tail[128] = {};
  std::memcpy(tail, bytes, left);
  tail[left] = 0x80;
  // The marker byte and the 8-byte length need 9 bytes: 55 left over fill one block exactly, while
  // 56 would need 65 and so take two.
  const size_t tail_size = left < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // The length goes in the last 8 bytes, low byte first: for 3 bytes of data, tail[56] is 24 and
  // the rest stay 0.
  for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  Compress(state, tail);
  if (tail_size == 128) Compress(state, tail + 64);

  TRipemd256Digest digest;
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<uint8_t>(state[i] >> (8 * b));
  }
  return digest;
}

}  // namespace qel
