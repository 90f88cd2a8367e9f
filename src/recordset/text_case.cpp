/*
 * Builds a lower-casing table once by inverting FoldChar, then orders and equates texts byte by
 * byte through it. Upper-casing goes straight through FoldChar, so both directions rest on the
 * same case pairs.
 */
#include "recordset/text_case.h"

#include <algorithm>
#include <array>

#include "foundation/fast_strings.h"

namespace qel {

namespace {

// The inverse of the system's upper-casing table.
std::array<unsigned char, 256> MakeLowerTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
  for (int c = 0; c < 256; ++c) {
    const auto upper = static_cast<unsigned char>(FoldChar(static_cast<char>(c)));
    // Bytes that are no other byte's upper form keep the identity entry; if two bytes fold to one
    // upper form, the higher byte wins.
    if (upper != c) table[upper] = static_cast<unsigned char>(c);
  }
  return table;
}

const std::array<unsigned char, 256>& LowerTable() {
  static const std::array<unsigned char, 256> table = MakeLowerTable();
  return table;
}

}  // namespace

char LowerChar(char c) {
  return static_cast<char>(LowerTable()[static_cast<unsigned char>(c)]);
}

std::string UpperText(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = FoldChar(c);
  return upper;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareTextNoCase(a, b) == 0;
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
  const auto& lower = LowerTable();
  const std::size_t common = std::min(a.size(), b.size());
  // Lower case puts '_' (0x5F) before 'a' (0x61); comparing upper case would put it after 'A'
  // (0x41).
  for (std::size_t i = 0; i < common; ++i) {
    const int ca = lower[static_cast<unsigned char>(a[i])];
    const int cb = lower[static_cast<unsigned char>(b[i])];
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace qel
