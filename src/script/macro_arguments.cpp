/*
 * Scans a macro's argument text once, in the constructor, and then hands out arguments by moving a
 * position along the tokens. The tokens only show where to cut: results are copied from the source
 * by offset, so spacing and quotes inside an argument survive.
 */
#include "script/macro_arguments.h"

#include "script/script_error.h"
#include "script/script_scanner.h"

namespace qel {
namespace {

// Puts the scanner's identifier characters back however the scan ends.
class IdentCharsScope {
 public:
  // The old characters are copied into saved_ before the body replaces them.
  IdentCharsScope(TScriptScanner& scanner, std::string_view chars)
      : scanner_(scanner), saved_(scanner.GetIdentChars()) {
    scanner_.SetIdentChars(chars);
  }
  ~IdentCharsScope() { scanner_.SetIdentChars(saved_); }
  // A copy would restore the characters a second time, perhaps after another scan had set its own.
  IdentCharsScope(const IdentCharsScope&) = delete;
  IdentCharsScope& operator=(const IdentCharsScope&) = delete;

 private:
  TScriptScanner& scanner_;
  std::string saved_;
};

}  // namespace

std::unique_ptr<TTokenList> ScanMacroText(TScriptScanner& scanner, std::string_view text,
                                          bool colon_names) {
  // Lives until the function is left, so the characters return after Tokenize has finished or
  // thrown.
  IdentCharsScope scope(scanner, colon_names ? "#_.|:!" : "#_.|!");
  return scanner.Tokenize(text, false);
}

// Removes one matching outer pair. A lone quote or a mixed pair comes back unchanged, and doubled
// quotes inside stay doubled.
std::string StripQuotes(std::string_view text) {
  if (text.size() >= 2) {
    const char first = text.front();
    const char last = text.back();
    if ((first == '\'' || first == '"') && last == first) return std::string(text.substr(1, text.size() - 2));
    if (first == '{' && last == '}') return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

TMacroArguments::TMacroArguments(TScriptScanner& scanner, std::string_view keyword,
                                 std::string_view text, bool colon_names)
    : keyword_(keyword), tokens_(ScanMacroText(scanner, text, colon_names)),
      colon_names_(colon_names) {}

int32_t TMacroArguments::SourceStart(int32_t index) const {
  const TScanToken& token = tokens_->Get(index);
  // For these kinds start lies after the opening mark, so one is taken off: 'abc' at offset 0 has
  // start 1 and length 3, and its source runs from 0 up to 5.
  if (token.kind == TTokenKind::kString || token.kind == TTokenKind::kBlockComment)
    return token.start - 1;
  return token.start;
}

int32_t TMacroArguments::SourceEnd(int32_t index) const {
  const TScanToken& token = tokens_->Get(index);
  int32_t end = token.start + token.length;
  if (token.kind == TTokenKind::kString || token.kind == TTokenKind::kBlockComment) ++end;
  return end;
}

std::string TMacroArguments::SourceAt(int32_t index) const {
  return SourceBetween(index, index);
}

std::string TMacroArguments::SourceBetween(int32_t first, int32_t last) const {
  // An impossible range gives an empty text, so callers need not check for it.
  if (first < 0 || first > last || last >= tokens_->Count()) return {};
  const int32_t start = SourceStart(first);
  // SourceEnd counts a closing mark for strings and comments; the limit keeps the end inside the
  // text.
  const int32_t end = std::min<int32_t>(SourceEnd(last), static_cast<int32_t>(Text().size()));
  return Text().substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool TMacroArguments::IsOperator(int32_t index, char c) const {
  // Any index is accepted, so callers may look before the first or past the last token.
  if (index < 0 || index >= tokens_->Count()) return false;
  const TScanToken& token = tokens_->Get(index);
  return token.kind == TTokenKind::kOperator && token.length == 1 &&
         Text()[static_cast<size_t>(token.start)] == c;
}

void TMacroArguments::RaiseCountMismatch() const {
  RaiseScriptError("Error in macro " + keyword_ + ": parameter count mismatch");
}

// Only delimiters outside parentheses cut: "a, f(b, c), d" gives "a", "f(b, c)" and "d" in three
// calls.
std::string TMacroArguments::Next() {
  const int32_t first = position_;
  int32_t depth = 0;
  int32_t at = position_;
  for (; at < tokens_->Count(); ++at) {
    if (IsOperator(at, '(')) {
      ++depth;
    } else if (IsOperator(at, ')')) {
      // A ")" with no "(" open in this argument ends it like a comma.
      if (depth == 0) break;
      --depth;
    } else if (depth == 0 && (IsOperator(at, ',') || (!colon_names_ && IsOperator(at, ':')))) {
      break;
    }
  }
  position_ = at < tokens_->Count() ? at + 1 : at;
  // No token before the delimiter means an empty argument. A call after the last argument ends
  // here too, so test AtEnd first where an argument is optional.
  if (at == first) RaiseCountMismatch();
  return SourceBetween(first, at - 1);
}

}  // namespace qel
