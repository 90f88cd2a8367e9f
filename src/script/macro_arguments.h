// How a macro reads its arguments: the argument text (what stands between the macro's
// parentheses) is scanned with the script scanner and cut at its top-level "," (and ")"
// or ":" operators) into the raw texts the macro then expands or uses as written.
// Macros that take parameter references such as ":total" as one argument scan with ":"
// as an identifier character; the others treat ":" as an operator that ends an argument.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/scanner.h"

namespace qel {

class TScriptScanner;

class TMacroArguments {
 public:
  // keyword is the macro as the keyword table writes it (for error messages).
  TMacroArguments(TScriptScanner& scanner, std::string_view keyword, std::string_view text,
                  bool colon_names);

  // The raw source text of the next argument (a quoted string keeps its quotes); the
  // delimiter after it is skipped. An empty argument raises EqelScriptError
  // "Error in macro <keyword>: parameter count mismatch".
  std::string Next();
  bool AtEnd() const { return position_ >= tokens_->Count(); }

  int32_t TokenCount() const { return tokens_->Count(); }
  const TTokenList& Tokens() const { return *tokens_; }
  int32_t Position() const { return position_; }
  void SetPosition(int32_t position) { position_ = position; }
  // The token's text as written: quotes and braces included.
  std::string SourceAt(int32_t index) const;
  // The source from the first character of token first to the last of token last.
  std::string SourceBetween(int32_t first, int32_t last) const;
  bool IsOperator(int32_t index, char c) const;
  const std::string& Text() const { return tokens_->Text(); }
  [[noreturn]] void RaiseCountMismatch() const;

 private:
  int32_t SourceStart(int32_t index) const;
  int32_t SourceEnd(int32_t index) const;

  std::string keyword_;
  std::unique_ptr<TTokenList> tokens_;
  int32_t position_ = 0;
  bool colon_names_;
};

// Scans text with the script scanner, its identifier characters set to "#_.|:!" (":name"
// one identifier) or "#_.|!" for the call and restored afterwards.
std::unique_ptr<TTokenList> ScanMacroText(TScriptScanner& scanner, std::string_view text,
                                          bool colon_names);

// Whether the quoted or braced source text of a token: "'abc'" -> abc, "{x}" -> x.
std::string StripQuotes(std::string_view text);

}  // namespace qel
