// What the first bytes of an XML document tell of its encoding.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// UTF-16 or UTF-32, told by a byte order mark or by the zero bytes around the first '<'.
bool IsWideXmlEncoded(std::string_view bytes);
// The lower-cased value of encoding="..." in a leading XML declaration, or empty.
std::string DeclaredXmlEncoding(std::string_view bytes);
// Whether the bytes are well-formed UTF-8: no overlong form, no surrogate, nothing above
// U+10FFFF, no truncated sequence.
bool IsValidUtf8(std::string_view bytes);
// The offset of the first byte that begins no well-formed UTF-8 sequence (as IsValidUtf8
// reads them), or std::string_view::npos when there is none.
std::size_t FirstNonUtf8Byte(std::string_view bytes);

}  // namespace qel
