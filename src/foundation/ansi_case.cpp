// Windows-1252 upper case. Besides a-z and the Latin-1 letters 0xE0..0xFE (without the
// division sign 0xF7), four letters have their capitals in the 0x80..0x9F block:
// š 0x9A -> 0x8A, œ 0x9C -> 0x8C, ž 0x9E -> 0x8E, ÿ 0xFF -> 0x9F. ß and µ stay as they are.
#include "foundation/ansi_case.h"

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

}  // namespace qel
