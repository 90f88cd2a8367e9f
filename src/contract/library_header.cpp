/*
 * Converts between a library file's eight opening bytes and their fields, checking the version
 * digits on the way in and the version's range on the way out.
 */
#include "contract/library_header.h"

#include "contract/library_errors.h"

namespace qel {

namespace {

int Digit(char c) {
  if (c < '0' || c > '9') RaiseCorruptLibrary();
  return c - '0';
}

}  // namespace

TQELLibraryHeader TQELLibraryHeader::Parse(std::string_view bytes) {
  if (bytes.size() < kSize) RaiseCorruptLibrary();
  TQELLibraryHeader header;
  header.split = bytes[0] == 'S';
  // The characters "3" and "6" give version 36, while "S" and "9" give 9.
  const char tens = bytes[3] == 'S' ? '0' : bytes[3];
  header.format_version = Digit(tens) * 10 + Digit(bytes[4]);
  // Without the casts to unsigned, a byte of 0x80 or more could be sign-extended and spoil the
  // other half of the count.
  header.interface_count =
      static_cast<uint16_t>(static_cast<uint8_t>(bytes[6]) | (static_cast<uint8_t>(bytes[7]) << 8));
  return header;
}

std::string TQELLibraryHeader::Format() const {
  if (format_version < 0 || format_version > 99) {
    throw TQELInterfaceError("Format version out of range: " + std::to_string(format_version));
  }
  std::string bytes(split ? "SOX" : "VOX");
  bytes += static_cast<char>('0' + format_version / 10);
  bytes += static_cast<char>('0' + format_version % 10);
  // Appended as a character, the zero counts towards the string's length, which comes to 8.
  bytes += '\0';
  bytes += static_cast<char>(interface_count & 0xFF);
  bytes += static_cast<char>(interface_count >> 8);
  return bytes;
}

}  // namespace qel
