// Trimming as the system trims names, list items and statement parts: every byte up to
// the blank (blanks, tabs, line breaks and other control bytes) goes from both ends.
#pragma once

#include <string>
#include <string_view>

namespace qel {

inline std::string_view TrimmedView(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

inline std::string Trimmed(std::string_view text) { return std::string(TrimmedView(text)); }

}  // namespace qel
