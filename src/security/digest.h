// The digest text that security records sign (SHA-1 as 40 upper-case hexadecimal
// characters) and the hexadecimal text format the record cipher can read and write.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// Upper-case hexadecimal, two characters per byte.
std::string HexText(std::string_view bytes);
// The bytes of a hexadecimal text (either case); raises Exception on an odd length or a
// character that is not a hexadecimal digit.
std::string HexBytes(std::string_view text);

std::string Sha1Digest(std::string_view bytes);  // 20 raw bytes
std::string DigestText(std::string_view bytes);  // HexText(Sha1Digest(bytes))

}  // namespace qel
