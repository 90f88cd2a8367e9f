// Windows-1252 upper case. Besides a-z and the Latin-1 letters 0xE0..0xFE (without the
// division sign 0xF7), four letters have their capitals in the 0x80..0x9F block:
// š 0x9A -> 0x8A, œ 0x9C -> 0x8C, ž 0x9E -> 0x8E, ÿ 0xFF -> 0x9F. ß and µ stay as they are.
#include "foundation/ansi_case.h"

#include <algorithm>
#include <array>

namespace qel {

char AnsiUpperChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - 0x20);
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return static_cast<char>(b - 0x20);
  switch (b) {
    case 0x9A:
    case 0x9C:
    case 0x9E:
      return static_cast<char>(b - 0x10);
    case 0xFF:
      return static_cast<char>(0x9F);
    default:
      return c;
  }
}

namespace {

// The inverse of the upper-casing: each capital back to its small letter.
std::array<unsigned char, 256> MakeLowerTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
  for (int c = 0; c < 256; ++c) {
    const auto upper = static_cast<unsigned char>(AnsiUpperChar(static_cast<char>(c)));
    if (upper != c) table[upper] = static_cast<unsigned char>(c);
  }
  return table;
}

const std::array<unsigned char, 256>& LowerTable() {
  static const std::array<unsigned char, 256> table = MakeLowerTable();
  return table;
}

}  // namespace

char AnsiLowerChar(char c) { return static_cast<char>(LowerTable()[static_cast<unsigned char>(c)]); }

int AnsiCompareText(std::string_view a, std::string_view b) {
  const auto& lower = LowerTable();
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const int ca = lower[static_cast<unsigned char>(a[i])];
    const int cb = lower[static_cast<unsigned char>(b[i])];
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string AnsiUpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AnsiUpperChar(c);
  return out;
}

bool AnsiSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AnsiUpperChar(a[i]) != AnsiUpperChar(b[i])) return false;
  }
  return true;
}

bool AnsiStartsText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && AnsiSameText(text.substr(0, prefix.size()), prefix);
}

}  // namespace qel
