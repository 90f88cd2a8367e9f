// The scanner's state machine. State 0 sits between tokens; each other state consumes
// the characters of one kind of token and ends in a final state whose entry in
// kKindOfState names the token kind. The character 0 (past the last character) always
// ends a scan, so a comment or quoted text that the text ends inside gives no token.
#include "foundation/scanner.h"

#include <array>
#include <limits>

#include "foundation/exception.h"
#include "foundation/hash_list.h"

namespace qel {
namespace {

constexpr int kStates = 31;

// States left out keep the enum's zero value, which must be kNone: NextToken goes on stepping for
// as long as it sees that kind. A new final state needs an entry here and a number below kStates.
constexpr std::array<TTokenKind, kStates> MakeKindTable() {
  std::array<TTokenKind, kStates> kinds{};
  kinds[2] = TTokenKind::kIdentifier;
  kinds[4] = TTokenKind::kInteger;
  kinds[6] = TTokenKind::kFloat;
  kinds[8] = TTokenKind::kString;
  kinds[10] = TTokenKind::kOperator;
  kinds[12] = TTokenKind::kBlockComment;
  kinds[15] = TTokenKind::kHex;
  kinds[17] = TTokenKind::kLineComment;
  kinds[19] = TTokenKind::kComparison;
  kinds[29] = TTokenKind::kInvalid;
  kinds[30] = TTokenKind::kEnd;
  return kinds;
}
constexpr std::array<TTokenKind, kStates> kKindOfState = MakeKindTable();

// A plain char may be signed; without the cast a byte above 127 would become a huge index into the
// character sets.
inline unsigned char Byte(char c) {
  return static_cast<unsigned char>(c);
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// Only a to z are folded, so letters outside ASCII match by exact byte.
inline char FoldAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}
bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// Gives an empty view for a token that is empty or starts outside the text; substr cuts a length
// that runs past the end.
std::string_view Span(const std::string& text, const TScanToken& token) {
  if (token.start < 0 || token.length <= 0 || static_cast<size_t>(token.start) >= text.size()) {
    return {};
  }
  return std::string_view(text).substr(static_cast<size_t>(token.start),
                                       static_cast<size_t>(token.length));
}

bool SpanIs(const std::string& text, const TScanToken* token, std::string_view other) {
  if (token == nullptr || static_cast<size_t>(token->length) != other.size()) return false;
  const std::string_view span = Span(text, *token);
  // The size is tested again because Span may have cut the token at the end of the text.
  return span.size() == other.size() && SameTextAscii(span, other);
}

// Compares up to n characters, reading the text from the token's start on without stopping at the
// token's own length. With other "BEGIN" and n 3 only "BEG" counts. An other shorter than n
// matches only if the text ends just as early. With n of 0 or less, any token that is not null
// matches.
bool SpanStartsWith(const std::string& text, const TScanToken* token, std::string_view other,
                    int32_t n) {
  if (token == nullptr || n <= 0) return token != nullptr;
  std::string_view own;
  if (token->start >= 0 && static_cast<size_t>(token->start) < text.size()) {
    own = std::string_view(text).substr(static_cast<size_t>(token->start));
  }
  const size_t count = static_cast<size_t>(n);
  return SameTextAscii(own.substr(0, count), other.substr(0, count));
}

std::string SpanText(const std::string& text, const TScanToken* token) {
  if (token == nullptr) return {};
  return std::string(Span(text, *token));
}

void SetLetters(TCustomScanner::CharSet& set) {
  set.reset();
  for (int c = 'A'; c <= 'Z'; ++c) set.set(static_cast<size_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) set.set(static_cast<size_t>(c));
}

std::string Members(const TCustomScanner::CharSet& set, bool skip_letters) {
  std::string out;
  // Starts at 1 because character 0 marks the end of the text and is kept out of the sets by their
  // setters.
  for (int c = 1; c < 256; ++c) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (set.test(static_cast<size_t>(c)) && !(skip_letters && letter)) {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// ---- TTokenList ----

const TScanToken& TTokenList::Get(int32_t index) const {
  if (index < 0 || index >= Count()) throw Exception("Token index out of bounds");
  return tokens_[static_cast<size_t>(index)];
}

bool TTokenList::TokenIs(const TScanToken* token, std::string_view text) const {
  return SpanIs(text_, token, text);
}

bool TTokenList::TokenStartsWith(const TScanToken* token, std::string_view text,
                                 int32_t n) const {
  return SpanStartsWith(text_, token, text, n);
}

std::string TTokenList::TokenText(const TScanToken* token) const {
  return SpanText(text_, token);
}

// Finds the bracket that closes the first opening one at or after start, moves start to that
// opening one and sets count to the commas directly inside plus one. For "F(a, G(b, c), d)" from
// token 0, start becomes 1, the comma at depth 2 is passed over, count ends at 3 and the result is
// 12. Empty brackets also give a count of 1. On -1, count holds only what was seen so far.
int32_t TTokenList::FindClosing(int32_t& start, int32_t& count, char closing,
                                char opening) const {
  count = 1;
  int32_t depth = 0;
  bool opened = false;
  for (int32_t i = start < 0 ? 0 : start; i < Count(); ++i) {
    const TScanToken& token = tokens_[static_cast<size_t>(i)];
    if (token.length != 1) continue;
    // A bracket or comma inside quotes or a comment is text, not structure.
    if (token.kind == TTokenKind::kString || token.kind == TTokenKind::kBlockComment ||
        token.kind == TTokenKind::kLineComment) {
      continue;
    }
    const char c = text_[static_cast<size_t>(token.start)];
    // Tested before closing, so the two must differ: with the same character for both, depth would
    // only grow and the result would be -1.
    if (c == opening) {
      if (!opened) start = i;
      opened = true;
      ++depth;
    } else if (c == closing) {
      if (!opened) return -1;
      --depth;
    } else if (c == ',' && depth == 1) {
      ++count;
    }
    if (opened && depth == 0) return i;
  }
  return -1;
}

void TTokenList::Clear() {
  tokens_.clear();
  text_.clear();
}

// ---- TKeywordTable ----

TKeywordTable::TKeywordTable(std::vector<std::string> keywords) : keywords_(std::move(keywords)) {
  // Tokens carry the keyword id as an int16_t, so the list is limited to 32767 words, ids 0 to
  // 32766.
  if (keywords_.size() > static_cast<size_t>(std::numeric_limits<int16_t>::max())) {
    throw Exception("Too many keywords");
  }
  hash_ = std::make_unique<THashList>(static_cast<int32_t>(keywords_.size()));
  hash_->SetCaseInsensitive(true);
  for (size_t i = 0; i < keywords_.size(); ++i) {
    // The word's place in the list is its id, stored in the pointer itself. Id 0 becomes a null
    // pointer, so Find must go by the returned bool and not by the pointer.
    hash_->Add(keywords_[i], reinterpret_cast<void*>(static_cast<intptr_t>(i)));
  }
}

TKeywordTable::~TKeywordTable() = default;

int32_t TKeywordTable::Find(std::string_view word) const {
  void* id = nullptr;
  if (!hash_->Find(word, id)) return -1;
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(id));
}

// ---- TCustomScanner ----

TCustomScanner::TCustomScanner() {
  SetLetters(ident_chars_);
}

TCustomScanner::~TCustomScanner() = default;

// Replaces the earlier extra characters; the letters A to Z and a to z are put back each time and
// cannot be taken out.
void TCustomScanner::SetIdentChars(std::string_view chars) {
  SetLetters(ident_chars_);
  for (const char c : chars) {
    if (c != '\0') ident_chars_.set(Byte(c));
  }
}

std::string TCustomScanner::GetIdentChars() const {
  return Members(ident_chars_, true);
}

void TCustomScanner::SetOperatorChars(std::string_view chars) {
  operator_chars_.reset();
  for (const char c : chars) {
    if (c != '\0') operator_chars_.set(Byte(c));
  }
}

std::string TCustomScanner::GetOperatorChars() const {
  return Members(operator_chars_, false);
}

int32_t TCustomScanner::AddKeyword(std::string_view keyword) {
  // A finished table is const and may be shared with other scanners, so its words are taken back
  // into the own list and the table is dropped. SetText then builds a new one. Ids given out
  // before stay right, since words are only added at the end.
  if (keyword_table_) {
    keywords_ = keyword_table_->Keywords();
    keyword_table_.reset();
  }
  if (keywords_.size() >= static_cast<size_t>(std::numeric_limits<int16_t>::max())) {
    throw Exception("Too many keywords");
  }
  keywords_.emplace_back(keyword);
  return static_cast<int32_t>(keywords_.size() - 1);
}

void TCustomScanner::ClearKeywords() {
  keywords_.clear();
  keyword_table_.reset();
}

void TCustomScanner::SetKeywordTable(std::shared_ptr<const TKeywordTable> table) {
  keywords_.clear();
  // A null table gives an empty one, made from the list just cleared, so identifiers are then
  // never turned into keywords.
  keyword_table_ = table ? std::move(table) : std::make_shared<const TKeywordTable>(keywords_);
}

// Makes the scanner ready for a new text. The two steps that can refuse, building the keyword
// table and checking the length, come first, so a refusal leaves the previous text and position as
// they were. The hex prefix, macro prefix and sign context are taken over here, so a change to
// them counts from the next SetText on.
void TCustomScanner::SetText(std::string_view text) {
  // A list that is still raising (a duplicate) stays the scanner's own, to raise again.
  if (!keyword_table_) keyword_table_ = std::make_shared<const TKeywordTable>(keywords_);
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 2)) {
    throw Exception("Text too long to scan");
  }
  hex_char_ = hex_prefix_.empty() ? '$' : hex_prefix_[0];
  macro_char_ = macro_prefix_.empty() ? '\0' : macro_prefix_[0];
  sign_context_ = operator_text_ + ",(";
  text_.assign(text);
  length_ = static_cast<int32_t>(text_.size());
  token_start_ = 0;
  last_ = '\0';
  line_ = 1;
  column_ = 1;
  in_comment_ = false;
  operand_expected_ = true;
  Reset();
}

void TCustomScanner::Reset() {
  comment_depth_ = 0;
  end_of_text_ = false;
  position_ = 0;
}

// Notes the end as soon as the last character is consumed, so that the next NextToken reports the
// end without taking a step.
void TCustomScanner::AdvanceWithEndTest() {
  ++position_;
  if (position_ >= length_) end_of_text_ = true;
}

// Comparing with the remaining length avoids a sum that could overflow. When n reaches the end
// exactly, end_of_text_ stays unset and the next scan stops on character 0 instead.
void TCustomScanner::AdvanceBy(int32_t n) {
  if (n <= length_ - position_) {
    position_ += n;
  } else {
    position_ = length_;
    end_of_text_ = true;
  }
}

bool TCustomScanner::TextAtIs(std::string_view marker) const {
  // An empty marker never matches, so leaving a comment marker empty turns that kind of comment
  // off.
  if (marker.empty() || position_ < 0 || position_ >= length_) return false;
  return std::string_view(text_).substr(static_cast<size_t>(position_)).starts_with(marker);
}

// Chooses the token kind from its first character, and the order of the tests decides conflicts.
// Identifier characters win over everything else, so a hex prefix that is also one starts an
// identifier. Comment markers come after quotes, digits and comparison characters, so a marker
// starting with one of those is never seen, but before operators, so "--" can open a comment even
// when "-" is an operator.
int TCustomScanner::StateBetweenTokens(char c) {
  if (end_of_text_) return 30;
  if (ident_chars_.test(Byte(c))) {
    token_start_ = position_;
    Advance();
    return 1;
  }
  if (c == '"' || c == '\'') {
    token_start_ = position_;
    AdvanceWithEndTest();
    return c == '"' ? 9 : 7;
  }
  if (IsDigit(c)) {
    token_start_ = position_;
    Advance();
    return c == '0' ? 13 : 3;
  }
  if (c == '<' || c == '=' || c == '>' || c == '|') {
    token_start_ = position_;
    // A comparison character that is also listed as an operator stands alone: with "<" listed,
    // "<=" gives "<" and then "=".
    if (operator_chars_.test(Byte(c))) {
      Advance();
      return 10;
    }
    // Nothing is consumed yet, because state 20 looks at this character again together with the
    // next one.
    return 20;
  }
  if (c == hex_char_) {
    token_start_ = position_;
    Advance();
    return 16;
  }
  if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
    AdvanceWithEndTest();
    return 0;
  }
  if (TextAtIs(line_comment_)) {
    token_start_ = position_;
    AdvanceBy(static_cast<int32_t>(line_comment_.size()));
    return 11;
  }
  if (TextAtIs(block_open_)) {
    // Between tokens the depth is always 0, so this comment is the outermost.
    comment_depth_ = 1;
    in_comment_ = true;
    token_start_ = position_;
    AdvanceBy(static_cast<int32_t>(block_open_.size()));
    return 18;
  }
  token_start_ = position_;
  // A sign joins the number only where a value may start and a digit follows directly: "(-5" gives
  // "(" and "-5", while "7-5" gives three tokens. Going to state 3 and not 13 means that a signed
  // number is never hex: "-0x1F" stops after "-0".
  if ((c == '+' || c == '-') && operand_expected_ && IsDigit(CharAt(position_ + 1))) {
    Advance();
    return 3;
  }
  Advance();
  return operator_chars_.test(Byte(c)) ? 10 : 29;
}

int TCustomScanner::Step(int state, char c) {
  switch (state) {
    case 0:
      return StateBetweenTokens(c);
    case 1:  // identifier
      // The macro character ends an identifier even when it is an identifier character itself.
      // With "&" as both, "A&B" gives "A" and "&B".
      if (macro_char_ != '\0' && c == macro_char_ && position_ > token_start_) return 2;
      if (ident_chars_.test(Byte(c)) || (digits_in_identifiers_ && IsDigit(c))) {
        Advance();
        return 1;
      }
      return 2;
    case 3:  // integer
      // The look-ahead leaves a dot without a following digit outside the number: "1..5" begins
      // with the integer "1" and then a dot.
      if (c == '.' && IsDigit(CharAt(position_ + 1))) {
        Advance();
        return 5;
      }
      if (IsDigit(c)) {
        Advance();
        return 3;
      }
      return 4;
    case 5:  // fraction
      if (IsDigit(c)) {
        Advance();
        return 5;
      }
      return 6;
    case 7:  // in single quotes: a line end cuts the text into an invalid token
      // The line end is not consumed; it is skipped as blank space before the next token.
      if (c == '\0' || c == '\n' || c == '\r') return 29;
      // A doubled quote is no escape: 'it''s' gives the two strings "it" and "s".
      if (c == '\'') {
        AdvanceWithEndTest();
        return 8;
      }
      Advance();
      return 7;
    case 9:  // in double quotes: line ends allowed
      if (c == '\0') return 29;
      if (c == '"') {
        AdvanceWithEndTest();
        return 8;
      }
      Advance();
      return 9;
    case 11:  // line comment
      if (c == '\n' || c == '\r') {
        // The line end becomes part of the token, which also keeps its opening marker. After
        // "\r\n" only the "\r" is taken and the "\n" is skipped as a blank.
        AdvanceWithEndTest();
        return 17;
      }
      Advance();
      return 11;
    case 13:  // after "0"
      // Unlike state 3 this takes the dot without looking further, so "0." alone is a float while
      // "1." is an integer and a dot.
      if (c == '.') {
        Advance();
        return 5;
      }
      if (IsDigit(c)) {
        Advance();
        return 3;
      }
      if (c == 'x' || c == 'X') {
        Advance();
        return 14;
      }
      return 4;
    case 14:  // hex digits
      if (IsHexDigit(c)) {
        Advance();
        return 14;
      }
      // A hex prefix that is also an operator character wins as operator: the digits already read
      // are given back, so "$1F" gives "$" and then scans "1F" afresh.
      if (operator_chars_.test(Byte(hex_char_))) {
        position_ = token_start_ + 1;
        return 10;
      }
      return 15;
    case 16:  // after the hex prefix
      if (IsHexDigit(c)) {
        Advance();
        return 14;
      }
      if (operator_chars_.test(Byte(hex_char_))) return 10;
      // The character after the prefix goes into the invalid token as well, so "$z" is one token
      // of two characters.
      Advance();
      return 29;
    case 18:  // in a block comment; comments nest
      if (TextAtIs(block_close_)) {
        if (--comment_depth_ == 0) {
          in_comment_ = false;
          AdvanceBy(static_cast<int32_t>(block_close_.size()));
          return 12;
        }
        Advance();
        return 18;
      }
      if (TextAtIs(block_open_)) ++comment_depth_;
      Advance();
      return 18;
    case 20: {  // comparison
      const char next = CharAt(position_ + 1);
      // The pairs are "<=", "<>", ">=" and "||". Anything else is one character long, so "=="
      // gives two tokens and a lone "|" is a comparison too.
      const bool two = (c == '<' && (next == '=' || next == '>')) || (c == '>' && next == '=') ||
                       (c == '|' && next == '|');
      AdvanceBy(two ? 2 : 1);
      return 19;
    }
    default:
      return 30;
  }
}

// Steps the state machine until a final state names a kind, then trims the token, looks up
// keywords and notes whether a value may follow. Returns false with an empty range at the end of
// the text. An invalid token returns true, so callers must look at the kind.
bool TCustomScanner::NextToken(TScanToken& token) {
  token.keyword_id = -1;
  TTokenKind kind = TTokenKind::kEnd;
  if (!end_of_text_) {
    int state = 0;
    for (;;) {
      const char c = CharAt(position_);
      const char before = c;
      state = Step(state, c);
      kind = kKindOfState[static_cast<size_t>(state)];
      // The step on character 0 is the last one. It lets a token that reaches the end finish, as
      // "12" does in state 4, while anything unfinished or invalid counts as the end.
      if (before == '\0') {
        if (kind == TTokenKind::kNone || kind == TTokenKind::kInvalid) kind = TTokenKind::kEnd;
        break;
      }
      if (kind != TTokenKind::kNone) break;
    }
  }
  last_ = CharAt(position_ - 1);

  int32_t start = token_start_;
  int32_t length = position_ - token_start_;
  if (kind == TTokenKind::kEnd || (length == 0 && kind != TTokenKind::kString)) {
    token.kind = kind;
    token.start = 0;
    token.length = 0;
    return false;
  }
  if (kind == TTokenKind::kString) {
    // Leaves out the quotes: 'ab' at position 4 has raw length 4 and becomes start 5, length 2.
    // Empty quotes become a token of length 0 that is still returned.
    start += 1;
    length -= 2;
  } else if (kind == TTokenKind::kBlockComment) {
    start += static_cast<int32_t>(block_open_.size());
    length -= static_cast<int32_t>(block_open_.size() + block_close_.size());
  }
  if (length < 0 || start + length > length_) throw Exception("Inconsistent Parse");
  token.kind = kind;
  token.start = start;
  token.length = length;

  // Only identifiers are looked up, so a keyword in quotes or in a comment stays text.
  if (kind == TTokenKind::kIdentifier && keyword_table_ && keyword_table_->Count() > 0) {
    const int32_t id = keyword_table_->Find(Span(text_, token));
    if (id >= 0) {
      token.kind = TTokenKind::kKeyword;
      token.keyword_id = static_cast<int16_t>(id);
    }
  }

  // Decides how StateBetweenTokens reads a following "+" or "-". After a keyword it may belong to
  // a number; after a number or quoted text it is a character of its own.
  switch (token.kind) {
    case TTokenKind::kKeyword:
      operand_expected_ = true;
      break;
    case TTokenKind::kBlockComment:
    case TTokenKind::kInteger:
    case TTokenKind::kFloat:
    case TTokenKind::kString:
    case TTokenKind::kLineComment:
      operand_expected_ = false;
      break;
    default:
      // The whole token must occur as one piece in sign_context_, so "(" and "," allow a signed
      // number next.
      operand_expected_ = sign_context_.find(Span(text_, token)) != std::string::npos;
      break;
  }
  return true;
}

bool TCustomScanner::TokenIs(const TScanToken* token, std::string_view text) const {
  return SpanIs(text_, token, text);
}

bool TCustomScanner::TokenStartsWith(const TScanToken* token, std::string_view text,
                                     int32_t n) const {
  return SpanStartsWith(text_, token, text, n);
}

std::string TCustomScanner::TokenText(const TScanToken* token) const {
  return SpanText(text_, token);
}

TScannerBookmark TCustomScanner::SaveBookmark() const {
  TScannerBookmark mark;
  mark.comment_depth = comment_depth_;
  mark.end_of_text = end_of_text_;
  mark.operand_expected = operand_expected_;
  mark.in_comment = in_comment_;
  mark.position = position_;
  mark.token_start = token_start_;
  mark.line = line_;
  mark.column = column_;
  mark.current = CharAt(position_);
  mark.last = last_;
  return mark;
}

// The mark holds neither the text nor the settings, so it fits only the text it was taken from.
// Its current character is not put back, because NextToken reads that afresh from position_.
void TCustomScanner::RestoreBookmark(const TScannerBookmark& bookmark) {
  comment_depth_ = bookmark.comment_depth;
  end_of_text_ = bookmark.end_of_text;
  operand_expected_ = bookmark.operand_expected;
  in_comment_ = bookmark.in_comment;
  position_ = bookmark.position;
  token_start_ = bookmark.token_start;
  line_ = bookmark.line;
  column_ = bookmark.column;
  last_ = bookmark.last;
}

// ---- TScanner ----

TScanner::TScanner() : tokens_(std::make_unique<TTokenList>()) {}

TScanner::~TScanner() = default;

// Scans the whole text at once, so the text and the settings must be in place before this runs.
void TScanner::Reset() {
  tokens_->Clear();
  TCustomScanner::Reset();
  Tokenize();
}

// Fills the list until the text ends or the callback sets stop. The callback sees dropped line
// comments too and can overrule keep. Its index counts dropped tokens, so it can run ahead of the
// place in the list.
void TScanner::Tokenize() {
  tokens_->SetText(Text());
  TScanToken token;
  int32_t index = 0;
  bool stop = false;
  while (!stop && NextToken(token)) {
    bool keep = !(drop_line_comments_ && token.kind == TTokenKind::kLineComment);
    if (on_token_) on_token_(*this, index, stop, keep, token);
    ++index;
    // Stop is looked at only on the next turn, so the token that stops the scan is still added
    // when keep holds.
    if (keep) tokens_->Add(token);
  }
}

// Goes by the list's text and not the scanner's own, because an attached list may come from
// another text.
bool TScanner::TokenIs(const TScanToken* token, std::string_view text) const {
  return tokens_->TokenIs(token, text);
}

bool TScanner::TokenStartsWith(const TScanToken* token, std::string_view text,
                               int32_t n) const {
  return tokens_->TokenStartsWith(token, text, n);
}

std::string TScanner::TokenText(const TScanToken* token) const {
  return tokens_->TokenText(token);
}

// Out of range gives null, which the text functions accept: TokenTextAt then gives an empty text
// and TokenIsAt false. The pointer leads into the current list and must not be used after a Reset.
const TScanToken* TScanner::TokenAt(int32_t index) const {
  if (index < 0 || index >= tokens_->Count()) return nullptr;
  return &tokens_->Tokens()[static_cast<size_t>(index)];
}

std::string TScanner::TokenTextAt(int32_t index) const {
  return tokens_->TokenText(TokenAt(index));
}

bool TScanner::TokenIsAt(int32_t index, std::string_view text) const {
  return tokens_->TokenIs(TokenAt(index), text);
}

std::unique_ptr<TTokenList> TScanner::DetachTokens() {
  auto detached = std::move(tokens_);
  // A new empty list takes the place of the old one, because the other methods use tokens_ without
  // testing for null.
  tokens_ = std::make_unique<TTokenList>();
  return detached;
}

// Replaces and frees the current list, so pointers from TokenAt end here; null gives an empty
// list.
void TScanner::AttachTokens(std::unique_ptr<TTokenList> tokens) {
  tokens_ = tokens ? std::move(tokens) : std::make_unique<TTokenList>();
}

}  // namespace qel
