// Byte helpers for the tests of interface library files: hex vectors worked out by hand,
// and the exact error texts the readers raise.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"

namespace qel::testing {

// "40 04 00 61" -> the four bytes; spaces between pairs are optional.
inline std::string Hex(std::string_view text) {
  std::string bytes;
  std::string pair;
  for (char c : text) {
    if (c == ' ') continue;
    pair += c;
    if (pair.size() == 2) {
      bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
      pair.clear();
    }
  }
  return bytes;
}

inline std::string Le16(uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string Le32(uint32_t v) {
  std::string b;
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

// A memory stream holding the bytes, positioned at 0.
inline void Load(TMemoryStream& stream, const std::string& bytes) {
  stream.Clear();
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
}

inline const char* kCorruptText = "Bad string size.The qel file can be corrupt";
inline const char* kAssertionText = "Assertion failure (qelintf)";

// The message of the exception the action raises, "" when it raises none.
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

}  // namespace qel::testing
