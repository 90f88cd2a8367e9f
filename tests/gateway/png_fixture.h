// PNG pictures for the picture tests, written with zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "platform/device_context.h"

namespace qel::testing {

// Builds whole PNG files in memory. Both MakePng overloads lay out the raw rows, compress them
// with zlib and put the result between the eight signature bytes and an empty IEND chunk. PngChunk
// frames a chunk's data, and PngBe32 writes the sizes that go into IHDR.
inline std::string PngChunk(const std::string& type, const std::string& data) {
  std::string out;
  const auto length = static_cast<uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  // The checksum covers type and data but not the length, so the two are joined before crc32 runs;
  // the length counts the data alone.
  const std::string body = type + data;
  out += body;
  const auto crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int i = 3; i >= 0; --i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
  return out;
}

inline std::string PngBe32(uint32_t value) {
  std::string out;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// An RGB PNG of one colour (its red part given).
inline std::string MakePng(uint32_t width, uint32_t height, unsigned char red = 0xC8) {
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    // A row starts with its filter byte, 0 for none, so a row of 2 RGB pixels takes 1 + 2 * 3 = 7
    // bytes.
    raw += '\0';
    for (uint32_t x = 0; x < width; ++x) raw += std::string{static_cast<char>(red), 0x28, 0x5A};
  }
  // compressBound gives the worst case; compress then sets size to the bytes written, and the
  // resize below cuts off the unused tail.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
  packed.resize(size);
  // The five bytes after the sizes hold NULs, so their length is given; without it the string
  // would end after \x02.
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         PngChunk("IHDR", PngBe32(width) + PngBe32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
         PngChunk("IDAT", packed) + PngChunk("IEND", "");
}

// A PNG of the pixels: with an alpha channel when they have one (colour type 6), else RGB.
inline std::string MakePng(const platform::PixelBuffer& pixels) {
  std::string raw;
  for (int32_t y = 0; y < pixels.height; ++y) {
    raw += '\0';
    for (int32_t x = 0; x < pixels.width; ++x) {
      const size_t at = pixels.Offset(x, y);
      // The fourth byte is left out without alpha. This choice must agree with the colour type
      // below, from which a reader works out the row length.
      raw.append(reinterpret_cast<const char*>(&pixels.rgba[at]), pixels.has_alpha ? 4 : 3);
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
  packed.resize(size);
  const char type = pixels.has_alpha ? '\x06' : '\x02';
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         PngChunk("IHDR", PngBe32(static_cast<uint32_t>(pixels.width)) + PngBe32(static_cast<uint32_t>(pixels.height)) +
                              std::string{'\x08', type, '\0', '\0', '\0'}) +
         PngChunk("IDAT", packed) + PngChunk("IEND", "");
}

}  // namespace qel::testing
