// Small text helpers of the HTTP layer: hexadecimal digits of escapes and lower-cased
// names (headers, file extensions).
#pragma once

#include <string>
#include <string_view>

#include "foundation/ansi_case.h"

namespace qel {

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string LowerText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AnsiLowerChar(c);
  return lower;
}

}  // namespace qel
