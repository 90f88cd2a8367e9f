// The rewriter's shared helpers, its setup over the scanner's tokens, the run over a
// statement, and the writing of its output. The statements (sql_rewriter_statements.cpp),
// selects (sql_rewriter_select.cpp), FROM clauses with the row filters
// (sql_rewriter_from.cpp) and expressions (sql_rewriter_expressions.cpp) live beside it.
#include <algorithm>
#include <charconv>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/hash_map.h"
#include "foundation/hash_of_string.h"
#include "script/filters.h"
#include "script/sql_rewriter.h"

#include "script/script_error.h"
#include "script/table_fields.h"

namespace qel::sqlc {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AnsiLowerChar(c);
  return lower;
}

std::string Trimmed(std::string_view text) {
  // Only spaces are removed; tabs and line breaks stay. For text made of spaces alone, begin
  // reaches end, the second loop stops at once and the result is empty.
  size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

bool IsPlainName(std::string_view name) {
  // Must come first, as name[0] and begin() + 1 below need at least one character.
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.';
  });
}

void CheckFilterCondition(const std::string& condition) {
  // A depth of -1 doubles as the mark of refusal. "a=1) or (b=2" is refused although its brackets
  // balance in number, because the first ")" closes one that the condition did not open.
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < condition.size(); ++i) {
    const char c = condition[i];
    if (quote) {
      // A doubled quote inside a string closes it and opens it again at once, so 'it''s' needs no
      // case of its own.
      if (c == quote) quote = 0;
      continue;
    }
    const char next = i + 1 < condition.size() ? condition[i + 1] : '\0';
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) break;
    } else if (c == ';' || (c == '-' && next == '-') || (c == '/' && next == '*')) {
      depth = -1;
      break;
    }
  }
  if (depth != 0 || quote) throw Exception("Invalid row filter condition: " + condition);
}

// The base scanner lets a quoted string or a block comment run silently to the end of the
// text, which would translate a truncated statement; a "//" comment may end the text.
static void CheckScannedToEnd(std::string_view text, int32_t scanned_end) {
  // After the last token only blanks and control characters may remain. The cast to unsigned char
  // keeps bytes above 127 from counting as negative and being skipped.
  size_t i = static_cast<size_t>(std::max(scanned_end, 0));
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  if (i >= text.size()) return;
  // A line break after the "//" would mean that more text follows the comment, so only a comment
  // on the last line is let through.
  if (text.compare(i, 2, "//") == 0 && text.find_first_of("\r\n", i) == std::string_view::npos)
    return;
  throw EqelScriptError("SQLC LAYER ERROR:Statement ends inside a quoted string or a comment at position " +
                        std::to_string(i + 1));
}

TSqlRewriter::TSqlRewriter(TFilterParams& params, std::string_view text, TTranslationLimits* limits)
    : params_(params), opt_(params.options), limits_(limits) {
  scanner_.SetIdentChars("._:$#!");
  scanner_.SetOperatorChars("");
  scanner_.SetMacroPrefix("");
  scanner_.SetDropLineComments(true);
  // Built once and shared by all rewriters. The order of kKeywords must match enum Keyword,
  // because IsKw compares a token's keyword id with the enum's value.
  static const auto keyword_table = std::make_shared<const TKeywordTable>(
      std::vector<std::string>(kKeywords.begin(), kKeywords.end()));
  scanner_.SetKeywordTable(keyword_table);
  int32_t scanned_end = 0;
  scanner_.SetOnToken([&](TCustomScanner& sender, int32_t, bool&, bool&, const TScanToken& t) {
    int32_t end = t.start + t.length;
    // A string token's start and length leave out its quotes, so the closing one is added; a block
    // comment's closing mark is added likewise.
    if (t.kind == TTokenKind::kString) end += 1;
    if (t.kind == TTokenKind::kBlockComment)
      end += static_cast<int32_t>(sender.BlockCommentClose().size());
    scanned_end = end;
  });
  scanner_.SetText(text);
  // The handler refers to the local scanned_end, so it is removed before the constructor returns
  // and that variable is gone.
  scanner_.SetOnToken(nullptr);
  CheckScannedToEnd(text, scanned_end);
  const TTokenList& list = scanner_.Tokens();
  // The tokens hold offsets and not text, so View and Fail cut their pieces from this string.
  text_ = list.Text();
  tokens_.reserve(static_cast<size_t>(list.Count()));
  for (const TScanToken& t : list.Tokens()) {
    tokens_.push_back(Token{t.kind, t.keyword_id, t.start, t.length});
  }
  out_.reserve(text.size() * 3);
  resolve_ = opt_[2] || opt_[3] || opt_[11] || opt_[22];
  // opt_ is the rewriter's own copy, so the caller's options stay as they were.
  if (params.on_table_access) opt_.set(1);
  // The name "ALL", in any case, switches off these filters but not the server filters below.
  filters_on_ = params.filters && params.filters->Count() > 0 && !opt_[14] &&
                std::none_of(params.names.begin(), params.names.end(),
                             [](const std::string& n) { return AnsiSameText(n, "ALL"); });
  server_filters_on_ = params.filters && params.filters->Count() > 0 && !opt_[14];
}

// ---- tokens ----

bool TSqlRewriter::Run() {
  bool first = true;
  while (!AtEnd()) {
    if (Is("create") || Is("drop") || Is("alter")) {
      // A definition goes to the database as written, so nothing else may ride along with
      // it unfiltered.
      if (!first) Fail("Data definition statements must stand alone in their text");
      CheckDefinitionAlone();
      // False tells the caller to pass the text on as written; no output was produced.
      return false;
    }
    first = false;
    if (IsKw(kExec)) {
      ParseExec();
    } else if (IsKw(kSelect)) {
      ParseSelectStatement(nullptr, 0);
    } else if (IsKw(kWith)) {
      ParseWith();
    } else if (Is("update")) {
      ParseUpdate();
    } else if (Is("delete")) {
      ParseDelete();
    } else if (Is("insert")) {
      ParseInsert();
    } else {
      Fail("Keywords expected:select,update,delete,insert,create,drop,alter,with but " +
           TextAt(p_) + " found.");
    }
    // Statements are separated by ";", which the last one may omit.
    if (Is(";"))
      Copy();
    else if (!AtEnd())
      Fail("Keywords expected:; but " + TextAt(p_) + " found.");
  }
  return true;
}

// A procedure or trigger body holds statements of its own between BEGIN and END, and its
// header may declare variables ending in ";". Outside those, a ";" ends the definition and
// must end the text.
void TSqlRewriter::CheckDefinitionAlone() {
  int brackets = 0;
  int blocks = 0;
  for (size_t i = p_; !AtEnd(i); ++i) {
    if (Is(i, "(")) {
      ++brackets;
    } else if (Is(i, ")")) {
      --brackets;
    } else if (Is(i, "begin") || Is(i, "case")) {
      // "case" is counted because it too is closed by "end"; otherwise that "end" would close the
      // enclosing block too early.
      ++blocks;
    } else if (Is(i, "end")) {
      --blocks;
    } else if (Is(i, ";") && brackets <= 0 && blocks <= 0 && !AtEnd(i + 1) &&
               !Is(i + 1, "declare") && !Is(i + 1, "begin") && !Is(i + 1, ";")) {
      // Moved to the token after the ";" so that the message from Fail shows the text that should
      // not be there.
      p_ = i + 1;
      Fail("Data definition statements must stand alone in their text");
    }
  }
}

void TSqlRewriter::Fail(const std::string& message) const {
  std::string text = "SQLC LAYER ERROR:" + message;
  size_t at = text_.size();
  if (!AtEnd()) {
    at = static_cast<size_t>(tokens_[p_].start);
    text += " near position " + std::to_string(at);
  }
  // The message quotes up to 40 characters from 20 before the current token: at position 100 it
  // starts at 80. Past the last token the tail of the text is shown.
  const size_t from = at > 20 ? at - 20 : 0;
  text += ":\r\n" + text_.substr(std::min(from, text_.size()), 40);
  throw Exception(text);
}

void TSqlRewriter::Expect(std::string_view word) {
  // Only checks the word; the caller moves p_ on itself.
  if (!Is(word)) {
    if (word == "(") Fail("( expected");
    if (word == ")") Fail(") expected");
    Fail("Keyword \"" + std::string(word) + "\" expected");
  }
}

// ---- output ----

std::string TSqlRewriter::Since(size_t mark) const {
  if (mark >= out_.size()) return {};
  std::string text = out_.substr(mark);
  // Emit puts a space after each piece, and the last one is taken off here.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void TSqlRewriter::Copy() {
  if (Kind(p_) == TTokenKind::kString) {
    // QuotedString moves p_ past the string itself, so the step at the end of Copy must not run as
    // well.
    Emit(QuotedString());
    return;
  }
  Emit(View(p_));
  ++p_;
}

std::string TSqlRewriter::QuotedString() {
  std::string value(View(p_));
  // The index of the closing quote, as the token's length covers only the content.
  size_t end = static_cast<size_t>(tokens_[p_].start + tokens_[p_].length);
  const char quote = text_[end];
  ++p_;
  // In 'it''s' the first content ends before the quote at index 3 and the next starts at 5, which
  // is 3 + 2: the two strings touch and are one literal. A blank between them would end the loop.
  while (Kind(p_) == TTokenKind::kString && static_cast<size_t>(tokens_[p_].start) == end + 2 &&
         text_[end + 1] == quote) {
    value += quote;
    value += View(p_);
    end = static_cast<size_t>(tokens_[p_].start + tokens_[p_].length);
    ++p_;
  }
  // The result is in single quotes whatever the source used, so "it's" goes out as 'it''s'.
  std::string quoted = "'";
  for (char c : value) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

}  // namespace qel::sqlc
