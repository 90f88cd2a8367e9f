// Reads and writes the items of interface library files over a byte stream: fixed-width
// little-endian integers and length-prefixed strings whose prefix width depends on the
// library's format version. Below version 8 every prefix is a 4-byte integer; from 8 on a
// "short" string has a 1-byte prefix, a "medium" one 2 bytes and a "long" one 4 bytes.
//
// Reading never trusts the file: a length outside 0 to 102400, or any item that runs past
// the end of the stream, raises the corrupt-library error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"

namespace qel {

class TQELLibraryStream {
 public:
  static constexpr int32_t kMaxStringSize = 102400;

  TQELLibraryStream(TStream& stream, int format_version);

  int FormatVersion() const { return format_version_; }
  TStream& Stream() { return stream_; }

  uint8_t ReadByte();
  uint16_t ReadWord();
  int32_t ReadInteger();
  std::string ReadShortString() { return ReadString(ShortWidth()); }
  std::string ReadMediumString() { return ReadString(MediumWidth()); }
  std::string ReadLongString() { return ReadString(4); }
  void SkipLongString();
  void SkipBytes(int64_t count);

  void WriteByte(uint8_t value);
  void WriteWord(uint16_t value);
  void WriteInteger(int32_t value);
  // Raise TQELInterfaceError when the text does not fit its prefix (or 102400 bytes).
  void WriteShortString(std::string_view text) { WriteString(text, ShortWidth()); }
  void WriteMediumString(std::string_view text) { WriteString(text, MediumWidth()); }
  void WriteLongString(std::string_view text) { WriteString(text, 4); }

 private:
  int ShortWidth() const { return format_version_ < 8 ? 4 : 1; }
  int MediumWidth() const { return format_version_ < 8 ? 4 : 2; }
  int32_t ReadLength(int width);
  std::string ReadString(int width);
  void WriteString(std::string_view text, int width);
  void ReadExactly(void* buffer, int64_t count);

  TStream& stream_;
  int format_version_;
};

// The stream's position as a library offset (raises TQELInterfaceError past 2 GB).
int32_t LibraryOffset(TStream& file);

}  // namespace qel
