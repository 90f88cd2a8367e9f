/*
 * Decodes uuencoded, base64 and quoted-printable streams, and reads integers from text.
 * DecodeStream picks one decoder by mode; each pulls characters through TDecoderInput, which
 * buffers the source, and writes bytes to the target as they are found, so output written before
 * an error stays there. DecodeText runs the same path over memory streams. Progress is reported
 * once per unit: a character or escape, a group of four, or a line.
 */
#include "foundation/stream_decoder.h"

#include <limits>

namespace qel {
namespace {

// Reads the source in blocks, one character at a time, and keeps the position the
// progress callback is told.
class TDecoderInput {
 public:
  // Decoding starts at the source's current position, so positions told to the callback count from
  // the start of the stream, not of the decoded part.
  TDecoderInput(TStream& source, TDecodeProgress progress, void* user)
      : source_(source), progress_(progress), user_(user), size_(source.Size()),
        position_(source.Position()) {}

  // Refills the block when it is used up, so it must be called before each Peek or Take; those two
  // do not check for themselves.
  bool AtEnd() {
    Fill();
    return next_ >= filled_;
  }
  // The next character without taking it; call only when not at the end.
  char Peek() { return block_[next_]; }
  char Take() {
    ++position_;
    return block_[next_++];
  }
  void Step() {
    if (progress_ != nullptr) progress_(user_, position_, size_);
  }

 private:
  // At the end of the source the read gives 0, which leaves next_ and filled_ both 0, and AtEnd
  // sees them equal.
  void Fill() {
    if (next_ < filled_) return;
    next_ = 0;
    filled_ = static_cast<size_t>(source_.Read(block_, sizeof block_));
  }

  TStream& source_;
  TDecodeProgress progress_;
  void* user_;
  int64_t size_;
  int64_t position_;
  char block_[65536];
  size_t next_ = 0;
  size_t filled_ = 0;
};

void WriteBytes(TStream& target, const uint8_t* bytes, int64_t count) {
  if (count > 0) target.WriteBuffer(bytes, count);
}

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An escape takes the two characters after "=": "=3D" gives the byte 61. A soft line break, "="
// before CR and LF, uses up both and writes nothing.
void DecodeQuotedPrintable(TDecoderInput& in, TStream& target) {
  while (!in.AtEnd()) {
    in.Step();
    const char c = in.Take();
    if (c == '=') {
      char pair[2];
      int got = 0;
      while (got < 2 && !in.AtEnd()) pair[got++] = in.Take();
      // An escape that is cut off by the end or has other characters, lower-case hex digits among
      // them, is dropped without an error.
      if (got == 2 && IsUpperHexDigit(pair[0]) && IsUpperHexDigit(pair[1])) {
        const uint8_t byte = static_cast<uint8_t>(HexValue(pair[0]) * 16 + HexValue(pair[1]));
        WriteBytes(target, &byte, 1);
      }
    } else if (static_cast<unsigned char>(c) >= 32) {
      // Control characters, line breaks and tabs included, do not reach the target. The unsigned
      // comparison lets bytes from 128 up through.
      WriteBytes(target, reinterpret_cast<const uint8_t*>(&c), 1);
    }
  }
}

// The 6-bit value of a base64 character; -1 for padding (any other character).
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Gathers four characters at a time and writes one byte fewer than the values left after trailing
// padding is removed: "TWFu" gives "Man", and "TWE=" has three values and gives "Ma".
void DecodeBase64Groups(TDecoderInput& in, TStream& target) {
  while (!in.AtEnd()) {
    in.Step();
    int values[4];
    int count = 0;
    while (count < 4 && !in.AtEnd()) {
      const char c = in.Take();
      // Blanks and line breaks do not count towards the four, so a group may run across lines.
      if (static_cast<unsigned char>(c) < '!') continue;
      values[count++] = Base64Value(c);
    }
    while (count > 0 && values[count - 1] < 0) --count;
    // A single character carries 6 bits, too few for a byte.
    if (count < 2) continue;
    uint32_t group = 0;
    // Missing places still shift the group, filled with zeros, so the bytes taken from the top
    // stay aligned.
    for (int i = 0; i < 4; ++i) group = (group << 6) | static_cast<uint32_t>(i < count && values[i] > 0 ? values[i] : 0);
    const uint8_t bytes[3] = {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                              static_cast<uint8_t>(group)};
    WriteBytes(target, bytes, count - 1);
  }
}

// The mask makes both the blank (32) and the grave accent (96) stand for 0.
int UUValue(char c) { return (static_cast<unsigned char>(c) - 32) & 0x3F; }

// The first character of a line is its byte count: in "#0V%T" the "#" announces 3 and the rest
// decodes to "Cat". Every line is taken this way, so a closing "end" announces 5 bytes, holds 1
// and raises.
void DecodeUULines(TDecoderInput& in, TStream& target) {
  while (!in.AtEnd()) {
    if (static_cast<unsigned char>(in.Peek()) < '!') {
      in.Take();
      continue;
    }
    in.Step();
    const int announced = UUValue(in.Take());
    std::string line;
    while (!in.AtEnd() && in.Peek() != '\r' && in.Peek() != '\n') {
      if (static_cast<int32_t>(line.size()) + 1 >= kMaxUULineLength)
        throw EDecodeError("A uuencoded line is longer than " + std::to_string(kMaxUULineLength) +
                           " characters");
      line += in.Take();
    }
    // Each character carries 6 bits; a short last group counts only its whole bytes.
    const int holds = static_cast<int>(line.size() * 6 / 8);
    // Characters beyond the announced bytes are allowed and ignored. Since announced never exceeds
    // holds, which is below the limited line length, the buffer that follows cannot overflow.
    if (announced > holds)
      throw EDecodeError("A uuencoded line announces " + std::to_string(announced) +
                         " bytes but holds " + std::to_string(holds));
    uint8_t bytes[kMaxUULineLength];
    int written = 0;
    for (size_t at = 0; written < announced; at += 4) {
      uint32_t group = 0;
      for (size_t i = 0; i < 4; ++i) group = (group << 6) | static_cast<uint32_t>(at + i < line.size() ? UUValue(line[at + i]) : 0);
      for (int shift = 16; shift >= 0 && written < announced; shift -= 8)
        bytes[written++] = static_cast<uint8_t>(group >> shift);
    }
    WriteBytes(target, bytes, written);
  }
}

}  // namespace

void DecodeStream(TStream& source, TStream& target, int32_t mode, TDecodeProgress progress,
                  void* user) {
  if (mode < 0 || mode > 2) throw EDecodeError("Unknown decoding mode " + std::to_string(mode));
  TDecoderInput in(source, progress, user);
  switch (static_cast<TDecodeMode>(mode)) {
    case TDecodeMode::kUUEncode:
      DecodeUULines(in, target);
      break;
    case TDecodeMode::kBase64:
      DecodeBase64Groups(in, target);
      break;
    case TDecodeMode::kQuotedPrintable:
      DecodeQuotedPrintable(in, target);
      break;
  }
}

std::string DecodeText(std::string_view text, TDecodeMode mode) {
  TMemoryStream source;
  source.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Writing left the position at the end, where decoding would find nothing.
  source.SetPosition(0);
  TMemoryStream target;
  DecodeStream(source, target, static_cast<int32_t>(mode), nullptr, nullptr);
  return target.ToString();
}

bool IsBase64Character(char c) { return Base64Value(c) >= 0; }

// Removes spaces only; tabs and line breaks stay and make ReadNumber reject a decimal text.
std::string TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// Reads a decimal number or, after "$", a hexadecimal one: "007" gives 7, "$1F" gives 31 and
// "$FFFFFFFF" gives -1, as the 32 bits are reinterpreted as signed.
int32_t ReadNumber(std::string_view raw) {
  const std::string trimmed = TrimBlanks(raw);
  std::string_view text = trimmed;
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  if (!text.empty() && text.front() == '$') {
    text.remove_prefix(1);
    while (!text.empty() && text.front() == '0') text.remove_prefix(1);
    // Eight digits fill 32 bits exactly. Leading zeros are gone by now, so they do not count
    // towards the limit.
    if (text.size() > 8) throw EDecodeError("Number out of range: " + trimmed);
    uint32_t value = 0;
    for (const char c : text) {
      const int digit = HexValue(c);
      // A wrong hexadecimal digit answers 0, while a wrong decimal digit raises.
      if (digit < 0) return 0;
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return static_cast<int32_t>(value);
  }
  // Nothing is left either because the text was blank, which raises, or because it held only
  // zeros, which is the number 0.
  if (text.empty()) {
    if (trimmed.empty()) throw EDecodeError("'' is not a valid integer value");
    return 0;
  }
  size_t at = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') ++at;
  if (at == text.size()) throw EDecodeError("'" + trimmed + "' is not a valid integer value");
  int64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') throw EDecodeError("'" + trimmed + "' is not a valid integer value");
    value = value * 10 + (c - '0');
    // One above the maximum passes here because -2147483648 needs it; the check after the sign is
    // applied refuses 2147483648. Testing at every digit also keeps the 64-bit value from
    // overflowing on long texts.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
      throw EDecodeError("Number out of range: " + trimmed);
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) throw EDecodeError("Number out of range: " + trimmed);
  return static_cast<int32_t>(value);
}

}  // namespace qel
