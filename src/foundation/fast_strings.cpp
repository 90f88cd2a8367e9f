/*
 * Finds and replaces byte strings, ignoring case through one 256-entry table in which both bytes
 * of a folded comparison are looked up. The public searches turn a 1-based start into a 0-based
 * offset and add 1 to the hit, which leaves 0 free for no hit. Replacing walks from hit to hit and
 * collects the pieces in a separate buffer.
 */
#include "foundation/fast_strings.h"

#include <algorithm>
#include <array>

#include "foundation/assertion.h"

namespace qel {
namespace {

constexpr std::string_view kUnit = "FastStrings";

// Windows-1252 upper-casing: ASCII letters, the accented letters of 0xE0-0xFE (not the
// division sign 0xF7), and the four whose capitals lie elsewhere in the code page.
std::array<unsigned char, 256> MakeFoldTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<unsigned char>(c - 0x20);
  for (int c = 0xE0; c <= 0xFE; ++c) {
    // 0xE9 becomes 0xC9. Without the exception the division sign would fold to 0xD7, the
    // multiplication sign, and the two would compare equal.
    if (c != 0xF7) table[c] = static_cast<unsigned char>(c - 0x20);
  }
  table[0x9A] = 0x8A;  // š
  table[0x9C] = 0x8C;  // œ
  table[0x9E] = 0x8E;  // ž
  table[0xFF] = 0x9F;  // ÿ
  return table;
}

const std::array<unsigned char, 256>& FoldTable() {
  static const std::array<unsigned char, 256> table = MakeFoldTable();
  return table;
}

void RequireStart(int64_t start) {
  // A start of 0 would become the largest size_t once start - 1 is cast to an offset.
  if (start < 1) AssertionFailure(kUnit);
}

bool EqualNoCase(const char* a, const char* b, std::size_t n) {
  const auto& fold = FoldTable();
  for (std::size_t k = 0; k < n; ++k) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could index below the table.
    if (fold[static_cast<unsigned char>(a[k])] != fold[static_cast<unsigned char>(b[k])]) {
      return false;
    }
  }
  return true;
}

// Offset of the first occurrence at or after from, or npos.
std::size_t FindFrom(std::string_view text, std::string_view search, std::size_t from,
                     bool case_sensitive) {
  if (case_sensitive) return text.find(search, from);
  for (std::size_t i = from; i + search.size() <= text.size(); ++i) {
    if (EqualNoCase(text.data() + i, search.data(), search.size())) return i;
  }
  return std::string_view::npos;
}

// The output buffer of ReplaceAllFast: sized ahead, grown by half when it fills.
class GrowingBuffer {
 public:
  explicit GrowingBuffer(std::size_t size) : data_(std::max<std::size_t>(size, 1), '\0') {}

  // The extra 1 lets even a one-byte buffer grow: 1, 2, 4, 7.
  void Append(std::string_view part) {
    while (data_.size() - length_ < part.size()) data_.resize(data_.size() + data_.size() / 2 + 1);
    std::copy(part.begin(), part.end(), data_.begin() + static_cast<std::ptrdiff_t>(length_));
    length_ += part.size();
  }
  std::string Take() {
    data_.resize(length_);
    return std::move(data_);
  }

 private:
  std::string data_;
  std::size_t length_ = 0;
};

std::size_t FirstSize(std::size_t text, std::size_t search, std::size_t replacement) {
  // Room for a text made wholly of matches: 10 bytes with each 2 replaced by 3 give 15. A
  // replacement no longer than the search fits in the text's own size.
  const std::size_t size = replacement > search ? text * replacement / search : text;
  return size != 0 ? size : (text + replacement) * 3 / 2;
}

}  // namespace

char FoldChar(char c) {
  return static_cast<char>(FoldTable()[static_cast<unsigned char>(c)]);
}

int64_t FindCharFrom(std::string_view text, char c, int64_t start) {
  RequireStart(start);
  if (text.empty() || start > static_cast<int64_t>(text.size())) return 0;
  // In "banana", 'a' from start 3 is searched from offset 2, found at offset 3 and answered as 4.
  const std::size_t found = text.find(c, static_cast<std::size_t>(start - 1));
  return found == std::string_view::npos ? 0 : static_cast<int64_t>(found) + 1;
}

int64_t FindTextNoCase(std::string_view text, std::string_view pattern, int64_t text_length,
                       int64_t start, int64_t pattern_length) {
  RequireStart(start);
  text = text.substr(0, static_cast<std::size_t>(std::max<int64_t>(text_length, 0)));
  pattern = pattern.substr(0, static_cast<std::size_t>(std::max<int64_t>(pattern_length, 0)));
  // Tested after the cuts, so a start inside the full text but past text_length finds nothing.
  if (pattern.empty() || start > static_cast<int64_t>(text.size())) return 0;
  const std::size_t found = FindFrom(text, pattern, static_cast<std::size_t>(start - 1), false);
  return found == std::string_view::npos ? 0 : static_cast<int64_t>(found) + 1;
}

void ReplaceAllFast(std::string_view text, std::string_view search, std::string_view replacement,
                    std::string& result, bool case_sensitive) {
  if (text.empty()) {
    result.clear();
    return;
  }
  // An empty search would match without case at the same offset for ever, since from advances by
  // its size.
  if (search.empty()) return;
  // Built aside: result may be the very string the text views.
  GrowingBuffer out(FirstSize(text.size(), search.size(), replacement.size()));
  std::size_t from = 0;
  for (std::size_t at;
       (at = FindFrom(text, search, from, case_sensitive)) != std::string_view::npos;
       from = at + search.size()) {
    out.Append(text.substr(from, at - from));
    out.Append(replacement);
  }
  out.Append(text.substr(from));
  result = out.Take();
}

}  // namespace qel
