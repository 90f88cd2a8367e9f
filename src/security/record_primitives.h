// The byte-level pieces of stored groups and users: short strings (16-bit length and the
// bytes), stored signatures (two short strings) and stored big integers (sign byte, word
// count byte, then 64-bit words). All little-endian. Readers never read past what the
// stream holds: a short read raises EReadError.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/byte_stream.h"
#include "security/big_int.h"
#include "security/elgamal.h"

namespace qel {

// False, after consuming only the two length bytes and leaving value unchanged, when the
// length exceeds max_length.
bool ReadShortString(TStream& stream, std::string& value, size_t max_length = 65535);
// Writes the low 16 bits of the length and as many bytes.
void WriteShortString(TStream& stream, const std::string& value);

void ReadSignature(TStream& stream, TSignature& signature);
void WriteSignature(TStream& stream, const TSignature& signature);

// Raises Exception ("Invalid stored number") when the words are not a valid number.
void ReadBigInt(TStream& stream, BigInt& value);
// Raises Exception when the number needs more than 255 words.
void WriteBigInt(TStream& stream, const BigInt& value);

// Little-endian fixed widths over a stream.
uint8_t ReadByte(TStream& stream);
uint16_t ReadWord(TStream& stream);
int32_t ReadInt32(TStream& stream);
void WriteByte(TStream& stream, uint8_t value);
void WriteWord(TStream& stream, uint16_t value);
void WriteInt32(TStream& stream, int32_t value);

}  // namespace qel
