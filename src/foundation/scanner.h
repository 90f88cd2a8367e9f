// The one lexical scanner behind every parser of the system: the script language with
// its "#" macros, expressions, data-source strings, OData paths and route templates.
// Each user configures which characters make identifiers and one-character operators,
// the comment markers, the hex prefix and a keyword list; the scanning itself is a small
// state machine over 256-bit character classes. Tokens hold positions into the text and
// cut their text out only when asked.
//
// TCustomScanner hands out one token at a time (NextToken); TSequentialScanner is the
// name parsers use for that pull style; TScanner tokenizes the whole text at SetText into
// a TTokenList that callers index.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class THashList;

enum class TTokenKind : uint8_t {
  kNone = 0,
  kBlockComment = 1,  // span excludes the opening and closing markers
  kEnd = 2,           // end of text; never stored
  kInvalid = 3,       // a character of no class, a single-quoted text cut by a line end, ...
  kHex = 4,           // hex prefix (or "0x") and digits, prefix included
  kIdentifier = 5,
  kInteger = 6,       // decimal digits, signed where an operand is expected
  kKeyword = 7,       // an identifier found in the keyword list
  kFloat = 8,         // digits "." digits
  kOperator = 9,      // one character of the operator set
  kString = 10,       // single or double quotes; span excludes the quotes
  kComparison = 11,   // "<" "<=" "<>" "=" ">" ">=" "|" "||"
  kLineComment = 12,  // from the marker up to and including the first CR or LF
};

struct TScanToken {
  TTokenKind kind = TTokenKind::kNone;
  int16_t keyword_id = -1;  // position in the keyword list for kKeyword, else -1
  int32_t start = 0;        // offset of the first character, from 0
  int32_t length = 0;
};

// A scanning position with its flags, to come back to on the same text.
struct TScannerBookmark {
  int32_t comment_depth = 0;
  bool end_of_text = false;
  bool operand_expected = true;
  bool in_comment = false;
  int32_t position = 0;
  int32_t token_start = 0;
  int32_t line = 1;
  int32_t column = 1;
  char current = 0;
  char last = 0;
};

// The tokens of one text, with its own copy of the text they point into.
class TTokenList {
 public:
  TTokenList() = default;
  virtual ~TTokenList() = default;

  int32_t Count() const { return static_cast<int32_t>(tokens_.size()); }
  // Raises "Token index out of bounds" for an index outside 0 to Count() - 1.
  const TScanToken& Get(int32_t index) const;
  std::string TextAt(int32_t index) const { return TokenText(&Get(index)); }
  bool IsEnd(int32_t index) const { return index >= Count(); }

  bool TokenIs(const TScanToken* token, std::string_view text) const;
  bool TokenStartsWith(const TScanToken* token, std::string_view text, int32_t n) const;
  std::string TokenText(const TScanToken* token) const;

  // From start, finds the token that closes the first `opening` met: answers its index,
  // or -1 when the list ends first or a `closing` comes before any `opening`. start moves
  // to that first opening; count gets the number of top-level comma-separated arguments
  // (1 for empty brackets). Quoted strings and comments never count as brackets or commas.
  int32_t FindClosing(int32_t& start, int32_t& count, char closing, char opening) const;

  virtual void Clear();
  void Add(const TScanToken& token) { tokens_.push_back(token); }
  const std::string& Text() const { return text_; }
  void SetText(std::string text) { text_ = std::move(text); }
  const std::vector<TScanToken>& Tokens() const { return tokens_; }

 private:
  std::vector<TScanToken> tokens_;
  std::string text_;
};

// A keyword list with its case-free lookup, fixed once made. Scanners of one language
// share a single table (any number of threads may scan with it at once) instead of
// hashing the same words again for every scanner.
class TKeywordTable {
 public:
  // Positions in the list are the keyword ids. Two equal keywords raise "Duplicated item: ".
  explicit TKeywordTable(std::vector<std::string> keywords);
  ~TKeywordTable();
  TKeywordTable(const TKeywordTable&) = delete;
  TKeywordTable& operator=(const TKeywordTable&) = delete;

  const std::vector<std::string>& Keywords() const { return keywords_; }
  int32_t Count() const { return static_cast<int32_t>(keywords_.size()); }
  // The id of the keyword equal to word without case (ASCII), or -1.
  int32_t Find(std::string_view word) const;

 private:
  std::vector<std::string> keywords_;
  std::unique_ptr<THashList> hash_;
};

class TCustomScanner {
 public:
  using CharSet = std::bitset<256>;
  // Called by TScanner::Tokenize for each token scanned: index counts the tokens scanned
  // so far; clearing keep leaves the token out of the list; setting stop ends the scan.
  using TokenEvent = std::function<void(TCustomScanner& sender, int32_t index, bool& stop,
                                        bool& keep, const TScanToken& token)>;

  TCustomScanner();
  virtual ~TCustomScanner();
  TCustomScanner(const TCustomScanner&) = delete;
  TCustomScanner& operator=(const TCustomScanner&) = delete;

  // Identifier characters become the letters A-Z, a-z plus the characters of chars.
  void SetIdentChars(std::string_view chars);
  // The identifier characters that are not letters, in character order.
  std::string GetIdentChars() const;
  // Whether decimal digits may continue an identifier (default true).
  void SetDigitsInIdentifiers(bool value) { digits_in_identifiers_ = value; }
  bool DigitsInIdentifiers() const { return digits_in_identifiers_; }
  // Operator characters become exactly the characters of chars (none by default).
  void SetOperatorChars(std::string_view chars);
  std::string GetOperatorChars() const;

  void SetLineComment(std::string value) { line_comment_ = std::move(value); }
  const std::string& LineComment() const { return line_comment_; }
  void SetBlockCommentOpen(std::string value) { block_open_ = std::move(value); }
  const std::string& BlockCommentOpen() const { return block_open_; }
  void SetBlockCommentClose(std::string value) { block_close_ = std::move(value); }
  const std::string& BlockCommentClose() const { return block_close_; }
  // Its first character introduces a hex number; empty means "$".
  void SetHexPrefix(std::string value) { hex_prefix_ = std::move(value); }
  const std::string& HexPrefix() const { return hex_prefix_; }
  // Its first character ends an identifier that already has a character, so it can only
  // start one (as in "#if#x"); empty switches that off. Also known as the character
  // prefix (CharPrefix).
  void SetMacroPrefix(std::string value) { macro_prefix_ = std::move(value); }
  const std::string& MacroPrefix() const { return macro_prefix_; }
  void SetCharPrefix(std::string value) { SetMacroPrefix(std::move(value)); }
  const std::string& CharPrefix() const { return MacroPrefix(); }
  // After a token whose text occurs inside this text followed by ",(", an operand is
  // expected, so a "+" or "-" before a digit starts a signed number. Also known as the
  // sign context text.
  void SetOperatorText(std::string value) { operator_text_ = std::move(value); }
  const std::string& OperatorText() const { return operator_text_; }
  void SetSignContextText(std::string value) { SetOperatorText(std::move(value)); }
  const std::string& SignContextText() const { return OperatorText(); }

  // Appends a keyword and answers its id, its position in the list. Matched without
  // case (ASCII letters); two equal keywords raise "Duplicated item: " at the next SetText.
  int32_t AddKeyword(std::string_view keyword);
  void ClearKeywords();
  // Takes a shared table as the keyword list (null: none); AddKeyword continues it with a
  // list of the scanner's own.
  void SetKeywordTable(std::shared_ptr<const TKeywordTable> table);
  const std::vector<std::string>& Keywords() const {
    return keyword_table_ ? keyword_table_->Keywords() : keywords_;
  }

  void SetOnToken(TokenEvent event) { on_token_ = std::move(event); }

  // Takes a copy of text and starts at its first character; a TScanner tokenizes it all.
  void SetText(std::string_view text);
  const std::string& Text() const { return text_; }

  virtual void Reset();
  // Scans the next token into token; false at the end of the text.
  bool NextToken(TScanToken& token);
  // The token's text equals text without case (ASCII); false for no token.
  virtual bool TokenIs(const TScanToken* token, std::string_view text) const;
  // The n characters of the text from the token's start (fewer when the text ends) equal
  // the first n characters of text, without case.
  virtual bool TokenStartsWith(const TScanToken* token, std::string_view text,
                               int32_t n) const;
  virtual std::string TokenText(const TScanToken* token) const;

  TScannerBookmark SaveBookmark() const;
  void RestoreBookmark(const TScannerBookmark& bookmark);

  int32_t Position() const { return position_; }

 protected:
  TokenEvent on_token_;

 private:
  char CharAt(int32_t index) const {
    return index >= 0 && index < length_ ? text_[static_cast<size_t>(index)] : '\0';
  }
  bool TextAtIs(std::string_view marker) const;
  void Advance() { ++position_; }
  void AdvanceWithEndTest();
  void AdvanceBy(int32_t n);
  int StateBetweenTokens(char c);
  int Step(int state, char c);

  CharSet ident_chars_;
  CharSet operator_chars_;
  bool digits_in_identifiers_ = true;
  std::string line_comment_ = "//";
  std::string block_open_ = "{";
  std::string block_close_ = "}";
  std::string hex_prefix_ = "$";
  std::string macro_prefix_ = "#";
  std::string operator_text_ = "+<>-*/\\><=andornot";
  // The list being changed by AddKeyword; once SetText made a table of it (or a shared one
  // was given), the table is the list and keywords_ is no longer read.
  std::vector<std::string> keywords_;
  std::shared_ptr<const TKeywordTable> keyword_table_;

  std::string text_;
  int32_t length_ = 0;
  std::string sign_context_;  // operator_text_ + ",(" for the text being scanned
  char hex_char_ = '$';
  char macro_char_ = '#';
  char last_ = 0;
  int32_t position_ = 0;
  int32_t token_start_ = 0;
  int32_t comment_depth_ = 0;
  int32_t line_ = 1;
  int32_t column_ = 1;
  bool end_of_text_ = false;
  bool operand_expected_ = true;
  bool in_comment_ = false;
};

// The pull-style scanner the expression parser takes its tokens from.
class TSequentialScanner : public TCustomScanner {};

// Tokenizes the whole text at SetText into its token list.
class TScanner : public TCustomScanner {
 public:
  TScanner();
  ~TScanner() override;

  void Reset() override;
  bool TokenIs(const TScanToken* token, std::string_view text) const override;
  bool TokenStartsWith(const TScanToken* token, std::string_view text,
                       int32_t n) const override;
  std::string TokenText(const TScanToken* token) const override;

  int32_t TokenCount() const { return tokens_->Count(); }
  // The token at index, or nullptr outside 0 to TokenCount() - 1.
  const TScanToken* TokenAt(int32_t index) const;
  // Empty outside the list.
  std::string TokenTextAt(int32_t index) const;
  // False outside the list.
  bool TokenIsAt(int32_t index, std::string_view text) const;
  bool IsEnd(int32_t index) const { return tokens_->IsEnd(index); }

  // Leaves line-comment tokens out of the list (default false).
  void SetDropLineComments(bool value) { drop_line_comments_ = value; }
  bool DropLineComments() const { return drop_line_comments_; }

  const TTokenList& Tokens() const { return *tokens_; }
  void ClearTokens() { tokens_->Clear(); }
  // Hands the current list (with its text copy) to the caller and starts a new empty one.
  std::unique_ptr<TTokenList> DetachTokens();
  // Drops the current list and takes the given one.
  void AttachTokens(std::unique_ptr<TTokenList> tokens);

 private:
  void Tokenize();

  std::unique_ptr<TTokenList> tokens_;
  bool drop_line_comments_ = false;
};

}  // namespace qel
