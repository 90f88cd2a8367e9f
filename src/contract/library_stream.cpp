/*
 * Moves single items between a byte stream and memory. Reads end in ReadExactly or SkipBytes,
 * which turn running out of data into the corrupt-library error. Strings go through ReadString and
 * WriteString with a prefix width chosen from the format version, so a stream has to be read with
 * the prefix widths it was written with.
 */
#include "contract/library_stream.h"

#include "foundation/little_endian.h"
#include "contract/library_errors.h"

namespace qel {

TQELLibraryStream::TQELLibraryStream(TStream& stream, int format_version)
    : stream_(stream), format_version_(format_version) {}

void TQELLibraryStream::ReadExactly(void* buffer, int64_t count) {
  if (count <= 0) return;
  if (stream_.Read(buffer, count) != count) RaiseCorruptLibrary();
}

uint8_t TQELLibraryStream::ReadByte() {
  uint8_t b = 0;
  ReadExactly(&b, 1);
  return b;
}

uint16_t TQELLibraryStream::ReadWord() {
  uint8_t b[2];
  ReadExactly(b, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

int32_t TQELLibraryStream::ReadInteger() {
  uint8_t b[4];
  ReadExactly(b, 4);
  return LoadInt32(b);
}

int32_t TQELLibraryStream::ReadLength(int width) {
  switch (width) {
    case 1:
      return ReadByte();
    case 2:
      return ReadWord();
    default:
      return ReadInteger();
  }
}

std::string TQELLibraryStream::ReadString(int width) {
  const int32_t length = ReadLength(width);
  // A 4-byte prefix is signed and can come out negative; the 1-byte and 2-byte ones cannot.
  if (length < 0 || length > kMaxStringSize) RaiseCorruptLibrary();
  // Checked before the string is made, so that a false length costs no allocation.
  if (length > stream_.Size() - stream_.Position()) RaiseCorruptLibrary();
  std::string text(static_cast<std::size_t>(length), '\0');
  ReadExactly(text.data(), length);
  return text;
}

void TQELLibraryStream::SkipLongString() {
  const int32_t length = ReadLength(4);
  if (length < 0 || length > kMaxStringSize) RaiseCorruptLibrary();
  SkipBytes(length);
}

void TQELLibraryStream::SkipBytes(int64_t count) {
  if (count <= 0) return;
  // Measured first, so that the seek cannot land past the end.
  if (count > stream_.Size() - stream_.Position()) RaiseCorruptLibrary();
  stream_.Seek(count, SeekOrigin::kCurrent);
}

void TQELLibraryStream::WriteByte(uint8_t value) {
  stream_.WriteBuffer(&value, 1);
}

void TQELLibraryStream::WriteWord(uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  stream_.WriteBuffer(b, 2);
}

void TQELLibraryStream::WriteInteger(int32_t value) {
  uint8_t b[4];
  StoreInt32(b, value);
  stream_.WriteBuffer(b, 4);
}

void TQELLibraryStream::WriteString(std::string_view text, int width) {
  // A 1-byte prefix holds up to 255 and a 2-byte one up to 65535; with 4 bytes the bound is
  // kMaxStringSize, the same one ReadString enforces. The test comes before the first write, so a
  // refused text leaves the stream as it was.
  const std::size_t limit = width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF;
  if (text.size() > limit || text.size() > static_cast<std::size_t>(kMaxStringSize)) {
    throw TQELInterfaceError("Text too long for a library file: " + std::to_string(text.size()) +
                             " bytes");
  }
  const auto length = static_cast<int32_t>(text.size());
  switch (width) {
    case 1:
      WriteByte(static_cast<uint8_t>(length));
      break;
    case 2:
      WriteWord(static_cast<uint16_t>(length));
      break;
    default:
      WriteInteger(length);
      break;
  }
  stream_.WriteBuffer(text.data(), length);
}

int32_t LibraryOffset(TStream& file) {
  const int64_t position = file.Position();
  // A larger position would not survive the cast to 32 bits and would point elsewhere.
  if (position > INT32_MAX) throw TQELInterfaceError("Library file too large");
  return static_cast<int32_t>(position);
}

}  // namespace qel
