// Names the platform layer matches (settings keys and sections, registry paths, file
// names, command-line switches) compare without regard to ASCII case: one definition
// for every file of the layer.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel::platform {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace qel::platform
