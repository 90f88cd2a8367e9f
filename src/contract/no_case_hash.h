// Hashing and equality of names without regard to Windows-1252 case, usable with
// std::unordered_map for look-ups by std::string_view without building an upper-case
// copy of the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/ansi_case.h"

namespace qel {

struct TNoCaseHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    uint64_t h = 14695981039346656037ull;  // FNV-1a over the upper-case bytes
    for (char c : text) {
      h ^= static_cast<uint8_t>(AnsiUpperChar(c));
      h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
  }
};

struct TNoCaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i] && AnsiUpperChar(a[i]) != AnsiUpperChar(b[i])) return false;
    }
    return true;
  }
};

}  // namespace qel
