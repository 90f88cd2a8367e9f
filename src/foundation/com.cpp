/*
 * Converts GUIDs between text and their four fields. Parse reads the hex digits into 16 bytes in
 * the order written and packs those into the fields; ToString writes the fields back, always with
 * braces and in upper case, so text in lower case or without braces comes back changed in form.
 */
#include "foundation/com.h"

#include <cstdio>

#include "foundation/exception.h"

namespace qel {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TGUID TGUID::Parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    throw Exception("Invalid GUID: " + std::string(text));
  }
  uint8_t bytes[16];
  std::size_t pos = 0;
  for (uint8_t& b : bytes) {
    if (text[pos] == '-') ++pos;
    const int hi = HexDigit(text[pos]), lo = HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) throw Exception("Invalid GUID: " + std::string(text));
    b = static_cast<uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  TGUID g;
  // The first byte written is the highest, whatever the machine's byte order: "64564541" gives
  // 0x64564541.
  g.d1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.d2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.d3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.d4[i] = bytes[8 + i];
  return g;
}

std::string TGUID::ToString() const {
  // The text takes 38 characters and its terminating zero.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2,
                d3, d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
  return buffer;
}

}  // namespace qel
