/*
 * Compares byte by byte with "a" to "z" folded to upper case; the first difference decides,
 * otherwise the lengths do.
 */
#include "foundation/text_compare.h"

#include <algorithm>

namespace qel {

namespace {

int Fold(char c) {
  // Unsigned, so bytes from 128 sort after ASCII.
  const auto u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? u - ('a' - 'A') : u;
}

}  // namespace

int CompareTextAscii(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const int difference = Fold(a[i]) - Fold(b[i]);
    if (difference != 0) return difference;
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

}  // namespace qel
