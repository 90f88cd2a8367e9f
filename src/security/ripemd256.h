// RIPEMD-256, the digest that turns a record cipher's password into its 256-bit key.
// The cryptographic library at hand has RIPEMD-160 only, so the two-line compression
// with its register swaps is written out here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qel {

using TRipemd256Digest = std::array<uint8_t, 32>;

TRipemd256Digest Ripemd256(std::string_view data);

}  // namespace qel
