// Windows-1252 <-> UTF-8. Bytes below 0x80 and from 0xA0 are the same code points as
// Latin-1; 0x80..0x9F carry the typographic characters listed below.
#include "foundation/ansi.h"

#include <array>
#include <cstdint>

namespace qel {
namespace {

constexpr char32_t kUnassigned = 0xFFFD;

// Indexed by byte - 0x80, so byte 0x80 gives the first entry, 0x20AC. The order is the mapping in
// both directions: ByteOf turns a found index back into a byte.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, kUnassigned, 0x201A, 0x0192, 0x2026, 0x2020, 0x2021, 0x02C6,
    0x2030, 0x0160,      0x2039, 0x0152, kUnassigned, 0x017D, kUnassigned, kUnassigned,
    kUnassigned, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122,      0x0161, 0x203A, 0x0153, kUnassigned, 0x017E, 0x0178};

char32_t CodePointOf(unsigned char byte) {
  if (byte >= 0x80 && byte < 0xA0) return kHighControls[byte - 0x80];
  return byte;
}

char ByteOf(char32_t cp, char unmapped) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    // The holes in the table hold U+FFFD too. Without the second test that character would match
    // the first hole and come out as byte 0x81 rather than as unmapped.
    if (kHighControls[i] == cp && cp != kUnassigned) return static_cast<char>(0x80 + i);
  }
  return unmapped;
}

// Three bytes are enough because CodePointOf answers nothing above 0xFFFD. For example 0x20AC
// becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Utf8ToAnsi(std::string_view utf8, char unmapped) {
  std::string out;
  // Each pass consumes at least one byte and writes exactly one, so the result never outgrows
  // this.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // The mask drops the length bits of the lead byte: for 0xE2, extra is 2, the mask is 0x0F and
    // 2 remains. A stray continuation byte (0x80 to 0xBF) has extra 0 and fails the test below.
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    bool valid = lead < 0x80 || extra > 0;
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      if (i + k >= utf8.size()) {
        valid = false;
        break;
      }
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!valid) {
      out += unmapped;
      // Only the lead byte is skipped, so reading resumes at the next byte even when that starts a
      // good character. A text ending in E2 82 therefore gives two unmapped characters.
      ++i;
      continue;
    }
    out += ByteOf(cp, unmapped);
    i += extra + 1;
  }
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size() + ansi.size() / 8);
  for (char c : ansi) AppendUtf8(out, CodePointOf(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace qel
