// The cipher of security records: Twofish with a 256-bit key that is the RIPEMD-256
// digest of a password text, chained block by block from a feedback that starts as the
// encryption of sixteen 0xFF bytes. Stored groups and users depend on these bytes, so the
// chaining is written out here over the library's Twofish block function.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// How a text crosses the cipher: raw bytes, or upper-case hexadecimal (applied to the
// result when enciphering and to the input when deciphering).
enum class TCipherTextFormat { kRaw = 1, kHex = 16 };

std::string RecordEncipher(std::string_view password, std::string_view plain,
                           TCipherTextFormat format = TCipherTextFormat::kRaw);
// Raises Exception when a hexadecimal input is not hexadecimal.
std::string RecordDecipher(std::string_view password, std::string_view enciphered,
                           TCipherTextFormat format = TCipherTextFormat::kRaw);

}  // namespace qel
