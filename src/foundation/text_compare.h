// Text comparison without case for names the system compares itself (identifiers,
// list keys): only "a" to "z" are folded, so the result never depends on a locale.
#pragma once

#include <string_view>

namespace qel {

// Negative, zero or positive like strcmp; when one text is a prefix of the other,
// the difference of the lengths.
int CompareTextAscii(std::string_view a, std::string_view b);

}  // namespace qel
