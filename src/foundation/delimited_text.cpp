/*
 * Reads delimited text into items and writes items back as comma text. The splitter moves a Cursor
 * forward: it skips blanks, takes one quoted or plain item, then consumes at most one delimiter.
 * For example, a, "b""c", gives a, then b"c, then an empty item.
 */
#include "foundation/delimited_text.h"

namespace qel {
namespace {

// Blanks are the bytes 1 to 32; the zero byte ends the text and is never a blank.
bool IsBlank(char c) {
  return c != '\0' && static_cast<unsigned char>(c) <= ' ';
}

class Cursor {
 public:
  // With the text cut at its first zero byte, a '\0' from Peek or PeekNext can only mean the end.
  explicit Cursor(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  char PeekNext() const { return pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0'; }
  void Next() { ++pos_; }
  void SkipBlanks() {
    while (IsBlank(Peek())) Next();
  }

  // At an opening quote: the quoted item, with doubled quotes made single.
  std::string TakeQuoted(char quote) {
    std::string item;
    Next();
    while (!AtEnd()) {
      const char c = Peek();
      Next();
      if (c != quote) {
        item += c;
      } else if (Peek() == quote) {
        // Two quotes in a row give one and the item goes on; a single quote closes it. Without a
        // closing quote the item runs to the end of the text.
        item += quote;
        Next();
      } else {
        break;
      }
    }
    return item;
  }

  // Stops at the delimiter without consuming it. At a delimiter it gives an empty item, which is
  // how "a,,b" gets its middle one; the caller then steps over the delimiter, so the loop still
  // moves on.
  std::string TakePlain(char delimiter) {
    const std::size_t start = pos_;
    while (!AtEnd() && static_cast<unsigned char>(Peek()) > ' ' && Peek() != delimiter) Next();
    return std::string(text_.substr(start, pos_ - start));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::string> SplitDelimitedText(std::string_view text, char delimiter, char quote) {
  std::vector<std::string> items;
  Cursor cursor(text);
  cursor.SkipBlanks();
  while (!cursor.AtEnd()) {
    if (quote != '\0' && cursor.Peek() == quote) {
      items.push_back(cursor.TakeQuoted(quote));
    } else {
      items.push_back(cursor.TakePlain(delimiter));
    }
    cursor.SkipBlanks();
    if (cursor.Peek() == delimiter) {
      // A delimiter as the last byte ends the loop, so its empty item must be added here.
      if (cursor.PeekNext() == '\0') items.emplace_back();
      cursor.Next();
      cursor.SkipBlanks();
    }
  }
  return items;
}

std::string JoinCommaText(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ',';
    // An empty item is written as "", which keeps it apart from no item and makes the text
    // non-empty, so the comma test above works for the next one.
    bool quote = item.empty();
    for (const char c : item) {
      if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"') quote = true;
    }
    if (!quote) {
      text += item;
      continue;
    }
    text += '"';
    for (const char c : item) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

}  // namespace qel
