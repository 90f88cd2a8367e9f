// Caption dictionary: loading the word list and rendering identifiers and paths.
#include "foundation/macro_caption.h"

#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"

namespace qel {
namespace {

// Each character of the first text becomes the one at its position in the second;
// then a-z are upper-cased.
std::array<char, 256> MakeFolding() {
  // Both texts are walked byte by byte, so each letter here must be a single byte for the
  // positions to match; the final comma pairs with the blank.
  static const std::string& from = LastingAnsi("àâêôûãõáéíóúçüÀÂÊÔÛÃÕÁÉÍÓÚÇÜ,");
  static constexpr std::string_view to = "aaeouaoaeioucuAAEOUAOAEIOUCU ";
  std::array<char, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<char>(i);
  for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
    table[static_cast<unsigned char>(from[i])] = to[i];
  }
  // This runs over the table's values after the accents are replaced, so a cedilla that became c
  // ends as C. Run earlier, it would leave those letters in lower case.
  for (char& c : table) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return table;
}

// The parts are views into the text, which must outlive them. Empty parts are kept: "a;;b" gives
// three, and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view TrimBlanks(std::string_view s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

bool HasLowerAscii(std::string_view text) {
  for (const char c : text) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

}  // namespace

TQelMacroCaption::TQelMacroCaption(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return;
  LoadFromText(std::string(std::istreambuf_iterator<char>(in), {}));
}

void TQelMacroCaption::LoadFromText(std::string_view text) {
  for (std::string_view line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = Split(line, ';');
    // Lines without a semicolon or with more than one are skipped, blank lines among them: "a;b;c"
    // has three fields.
    if (fields.size() != 2) continue;
    entries_.emplace(NormalizeWord(TrimBlanks(fields[0])), std::string(TrimBlanks(fields[1])));
  }
}

std::string TQelMacroCaption::NormalizeWord(std::string_view word) {
  static const std::array<char, 256> folding = MakeFolding();
  std::string out(word);
  // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
  for (char& c : out) c = folding[static_cast<unsigned char>(c)];
  return out;
}

std::string TQelMacroCaption::Caption(std::string_view text, CaptionMode mode) const {
  return mode == CaptionMode::kPath ? PathCaption(text) : IdentifierCaption(text);
}

std::string TQelMacroCaption::IdentifierCaption(std::string_view text) const {
  std::string result;
  for (const std::string_view word : Split(text, ' ')) {
    // Runs of blanks give empty words; skipping them leaves one blank between captions.
    if (word.empty()) continue;
    if (!result.empty()) result += ' ';
    const auto it = entries_.find(NormalizeWord(word));
    result += it == entries_.end() ? std::string(word) : it->second;
  }
  result = std::string(TrimBlanks(result));
  // A text of blanks alone comes back unchanged, as does an empty one.
  if (result.empty()) return std::string(text);
  // The case of the original text decides: with the entry "nome;Nome", "nome" gives "Nome" but
  // "NOME" gives "NOME".
  return HasLowerAscii(text) ? result : AnsiUpperCase(result);
}

std::string TQelMacroCaption::PathCaption(std::string_view text) const {
  std::string result;
  bool first = true;
  for (std::string_view part : Split(text, '\\')) {
    if (!first) result += '\\';
    first = false;
    const std::size_t start = part.find_first_not_of(' ');
    part = start == std::string_view::npos ? std::string_view{} : part.substr(start);
    result += IdentifierCaption(part);
  }
  const bool ends_with_backslash = !text.empty() && text.back() == '\\';
  if (!ends_with_backslash && !result.empty() && result.back() == '\\') result.pop_back();
  return result;
}

void TQelMacroCaption::GetCaption(std::string_view text, CaptionMode mode, std::string& caption) {
  // Built on the first call and constant afterwards, so later changes to the file are not seen.
  static const TQelMacroCaption dictionary(kFileName);
  caption = dictionary.Caption(text, mode);
}

}  // namespace qel
