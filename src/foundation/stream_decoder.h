// Decoding of the three text encodings that defaults and mail-like payloads arrive in:
// uuencode lines, base64 and quoted-printable. Each decoding step reads one unit from the
// source (a character, a base64 group, a uuencode line) and writes its bytes to the
// target at once, so a caller can watch the progress of a long stream.
//
// What arrives here comes from files and peers: a uuencode line is at most
// kMaxUULineLength characters and may not announce more bytes than its groups hold, and
// ReadNumber refuses numbers outside the 32-bit range; both raise instead of guessing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"
#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EDecodeError, Exception);

enum class TDecodeMode : int32_t { kUUEncode = 0, kBase64 = 1, kQuotedPrintable = 2 };

// Told before each step: the user data, the source's position and its size.
using TDecodeProgress = void (*)(void* user, int64_t position, int64_t size);

// Characters of one uuencode line, its length character included, line break excluded.
inline constexpr int32_t kMaxUULineLength = 256;

// Decodes from the source's position to its end and appends to the target. Raises
// EDecodeError for a mode outside 0-2 and for a uuencode line that is too long or claims
// more bytes than it holds (what the lines before it gave is already written).
void DecodeStream(TStream& source, TStream& target, int32_t mode, TDecodeProgress progress,
                  void* user);
// The decoding of a whole text, for callers that hold it in memory.
std::string DecodeText(std::string_view text, TDecodeMode mode);
// A character of the base64 alphabet (A-Z, a-z, 0-9, "+", "/"), padding excluded: for
// callers that refuse what base64 decoding would pass over.
bool IsBase64Character(char c);

// Without leading and trailing spaces (only the space character counts).
std::string TrimBlanks(std::string_view text);
// After trimming and dropping leading "0"s: "$" and hexadecimal digits (any other
// character gives 0), else a decimal integer with an optional sign. Raises EDecodeError
// for a decimal text that is no integer and for a number outside the 32-bit range.
int32_t ReadNumber(std::string_view text);

}  // namespace qel
