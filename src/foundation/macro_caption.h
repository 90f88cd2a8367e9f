// The caption dictionary: users see captions, not the technical words that name fields,
// parameters and methods. A process-wide dictionary from words to captions is read once
// from "qelMacroCaption.bin" in the current folder (one "word;caption" entry a line),
// and identifiers and backslash paths are rendered through it word by word.
// Words are looked up without accents and without case, so "codigo" and "Código" both
// find the entry CODIGO. Texts are Windows-1252.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qel {

enum class CaptionMode {
  kIdentifier = 0,  // words separated by blanks
  kPath = 1,        // parts separated by "\", each rendered as an identifier
};

class TQelMacroCaption {
 public:
  static constexpr const char* kFileName = "qelMacroCaption.bin";

  TQelMacroCaption() = default;
  // Reads the dictionary file; a missing or unreadable file gives an empty dictionary.
  explicit TQelMacroCaption(const std::string& file_name);

  // The caption of a text through the process-wide dictionary, read from kFileName in
  // the current folder on first use.
  static void GetCaption(std::string_view text, CaptionMode mode, std::string& caption);

  std::string Caption(std::string_view text, CaptionMode mode) const;
  // Entries from text in the file's format; the first entry of a word wins.
  void LoadFromText(std::string_view text);
  std::size_t Count() const { return entries_.size(); }

  // Accents dropped from the Portuguese letters, a comma made a blank, a-z upper-cased.
  static std::string NormalizeWord(std::string_view word);

 private:
  std::string IdentifierCaption(std::string_view text) const;
  std::string PathCaption(std::string_view text) const;

  std::unordered_map<std::string, std::string> entries_;
};

}  // namespace qel
