/*
 * Reads and writes the basic values of stored records: integers, length-prefixed strings,
 * signatures and big numbers. Numbers are put together byte by byte, lowest first, so the stored
 * form does not depend on the host's byte order. Each reader must take fields in the order and
 * width its writer used, as the stream carries no tags.
 */
#include "security/record_primitives.h"

#include <vector>

#include "foundation/exception.h"

namespace qel {

uint8_t ReadByte(TStream& stream) {
  uint8_t value = 0;
  stream.ReadBuffer(&value, 1);
  return value;
}

uint16_t ReadWord(TStream& stream) {
  uint8_t bytes[2];
  stream.ReadBuffer(bytes, 2);
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// The bytes are widened to unsigned first, so that shifting the top one by 24 can't overflow a
// signed int. FF FF FF FF gives -1.
int32_t ReadInt32(TStream& stream) {
  uint8_t bytes[4];
  stream.ReadBuffer(bytes, 4);
  return static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                              uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
}

void WriteByte(TStream& stream, uint8_t value) { stream.WriteBuffer(&value, 1); }

void WriteWord(TStream& stream, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  stream.WriteBuffer(bytes, 2);
}

void WriteInt32(TStream& stream, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  stream.WriteBuffer(bytes, 4);
}

// On false the length has been consumed but the text has not, and value is unchanged; the stream
// then stands at the start of the refused text.
bool ReadShortString(TStream& stream, std::string& value, size_t max_length) {
  const uint16_t length = ReadWord(stream);
  if (length > max_length) return false;
  std::string text(length, '\0');
  if (length > 0) stream.ReadBuffer(text.data(), length);
  value = std::move(text);
  return true;
}

void WriteShortString(TStream& stream, const std::string& value) {
  const auto length = static_cast<uint16_t>(value.size() & 0xFFFF);
  WriteWord(stream, length);
  if (length > 0) stream.WriteBuffer(value.data(), length);
}

void ReadSignature(TStream& stream, TSignature& signature) {
  ReadShortString(stream, signature.a);
  ReadShortString(stream, signature.b);
}

void WriteSignature(TStream& stream, const TSignature& signature) {
  WriteShortString(stream, signature.a);
  WriteShortString(stream, signature.b);
}

// A sign byte of 0 means negative, as WriteBigInt writes it. The one-byte count limits the read to
// 255 words, or 2040 bytes.
void ReadBigInt(TStream& stream, BigInt& value) {
  const uint8_t sign = ReadByte(stream);
  const uint8_t count = ReadByte(stream);
  std::vector<uint64_t> words(count);
  for (auto& word : words) {
    uint8_t bytes[8];
    stream.ReadBuffer(bytes, 8);
    word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
  }
  if (!value.AssignWords(sign == 0, words)) throw Exception("Invalid stored number");
}

void WriteBigInt(TStream& stream, const BigInt& value) {
  const std::vector<uint64_t> words = value.ToWords();
  // The count is stored in one byte, where 256 would become 0.
  if (words.size() > 255) throw Exception("Number too large to store");
  WriteByte(stream, value.Negative() ? 0 : 1);
  WriteByte(stream, static_cast<uint8_t>(words.size()));
  for (const uint64_t word : words) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    stream.WriteBuffer(bytes, 8);
  }
}

}  // namespace qel
