#include "script/script_scanner.h"

#include <array>

#include "foundation/bounded_cache.h"
#include "foundation/trimmed.h"
#include "script/script_error.h"

namespace qel {
namespace {

// The table's positions are the numbers the rest of the engine switches on: append only.
constexpr std::array<std::string_view, kScriptKeywordCount> kKeywords = {
    "#VIEW", "#PJMASTER", "#PJSLAVE", "#CROSS_SUM", "#CROSS_COUNT", "#CROSS_AVG",
    "#CROSS_FIRST", "#CROSSDATA", "#PIVOT", "#EACH",
    "#REPLACE", "#REPLACET", "#RETURN", "#SELECT", "#TOP", "#ROWSET", "#NOW", "#DATE",
    "#TIME", "#CHECK",
    "#OR", "#OPTIONAL", "#STRCAT", "#STRTRUE", "#STRFALSE", "#WHERE", "#FROM", "#INTO",
    "#VALUES", "#NAME",
    "#SUBSTRING", "#RPL", "#PRIVATE", "#NOERROR", "#USER", "#WEEK", "#DAY", "#MONTH",
    "#YEAR", "#SET",
    "#ORDER", "#FETCHALL", "#REPLACETR", "#NOFILTER", "#CREATEVIEW", "#VIEWNAME",
    "#MAKELIST", "#CROSS_SUM_FLD", "#CROSS_COUNT_FLD", "#CROSS_AVG_FLD",
    "#CROSS_FIRST_FLD", "#IIF_D", "#IIF_N", "#IIF_S", "#NULL_TO_Z", "#MAX_NUM", "#MIN_NUM",
    "#NULL_TO_S", "#STR_LEN", "#NULL_TO_N",
    "#TRANSLATE", "#CREATETABLE", "#REPLACEFMT", "#REPLACEUFMT", "#DIV", "#WEEKDAY",
    "#ROUND", "#DATEDIFF", "#USERGROUP", "#WSID",
    "#NOPROTECT", "#MOD", "#SQRT", "#FLOOR", "#CEIL", "#ABS", "#SIGN", "#IF", "#RECURSE",
    "#RECURSEPARAM",
    "#GROUP", "#SQLFILTER", "#LPAD", "#RPAD", "#SUBSTR", "#NOFILTER_SESSION", "#COMPARE",
    "#DATEADD", "#BEGIN", "#END",
    "AND", "BETWEEN", "BY", "DELETE", "FROM", "GROUP", "IN", "INSERT", "INTO", "OR",
    "ORDER", "SELECT", "UPDATE", "WHERE", "VALUES", "UNION", "SOME", "ANY", "ALL", "TRUE",
    "FALSE", "||", "ELSE", "CREATE", "DROP", "#ORD", "#STRPOS", "#TRUNC", "#HOUR",
    "#MINUTE",
    "#SECOND", "#EXTRACTDATE", "#FIRSTDAYMONTH", "#LASTDAYMONTH", "#STRREPLACE", "#CHR",
    "#LOCK", "#CALL", "#UNLOCK", "EXEC",
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where a token's text ends, closing quote or comment marker included.
int32_t TokenEnd(const TScanToken& token, const TCustomScanner& scanner) {
  int32_t end = token.start + token.length;
  if (token.kind == TTokenKind::kString) end += 1;
  if (token.kind == TTokenKind::kBlockComment)
    end += static_cast<int32_t>(scanner.BlockCommentClose().size());
  return end;
}

// The base scanner lets a quoted string or block comment run silently to the end of the
// text; in a script that would drop every statement after it, so it is an error here.
// A "//" comment that the text ends inside (no line end after it) is complete: the base
// scanner only leaves it out of its tokens. Answers where it starts, or -1.
int32_t TrailingLineComment(std::string_view text, int32_t scanned_end) {
  size_t i = static_cast<size_t>(scanned_end);
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (text.compare(i, 2, "//") != 0) return -1;
  if (text.find_first_of("\r\n", i) != std::string_view::npos) return -1;
  return static_cast<int32_t>(i);
}

void CheckScannedToEnd(std::string_view text, int32_t scanned_end) {
  if (TrailingLineComment(text, scanned_end) >= 0) return;
  for (size_t i = static_cast<size_t>(scanned_end); i < text.size(); ++i) {
    if (IsBlank(text[i])) continue;
    RaiseScriptError("Script text ends inside a quoted string or a comment at position " +
                     std::to_string(i + 1));
  }
}

TBoundedCache<std::vector<std::string>>& SplitCache() {
  // Scripts are the methods of the loaded libraries: a few thousand texts of a few
  // kilobytes at most; a text changed by a library reload is simply another key.
  static TBoundedCache<std::vector<std::string>> cache(4096, size_t{32} << 20);
  return cache;
}

}  // namespace

std::string_view ScriptKeyword(int32_t number) {
  if (number < 0 || number >= kScriptKeywordCount) return {};
  return kKeywords[static_cast<size_t>(number)];
}

std::unique_ptr<TScriptScanner> CreateScriptScanner() {
  auto scanner = std::make_unique<TScriptScanner>();
  scanner->SetIdentChars("#_.!");
  scanner->SetOperatorChars("$()*+,-/:;<=>@[]^{}|");
  // Every engine and parser makes scanners: they all share the one table.
  static const auto table = std::make_shared<const TKeywordTable>(
      std::vector<std::string>(kKeywords.begin(), kKeywords.end()));
  scanner->SetKeywordTable(table);
  return scanner;
}

std::vector<std::string> TScriptScanner::SplitStatements(std::string_view text) {
  depth = 0;
  std::vector<int32_t> separators;
  int32_t scanned_end = 0;
  SetOnToken([&](TCustomScanner&, int32_t, bool&, bool& keep, const TScanToken& token) {
    keep = false;
    scanned_end = TokenEnd(token, *this);
    if (token.kind == TTokenKind::kKeyword) {
      if (token.keyword_id == kKwBegin) ++depth;
      if (token.keyword_id == kKwEnd) --depth;
    } else if (token.kind == TTokenKind::kOperator && token.length == 1) {
      const char c = text[static_cast<size_t>(token.start)];
      if (c == '{') ++depth;
      if (c == '}') --depth;
      if (c == ';' && depth == 0) separators.push_back(token.start);
    }
  });
  try {
    SetText(text);
  } catch (...) {
    SetOnToken(nullptr);
    throw;
  }
  SetOnToken(nullptr);
  CheckScannedToEnd(text, scanned_end);

  std::vector<std::string> statements;
  statements.reserve(10);
  size_t start = 0;
  // Blanks and whole "//" lines before the first statement.
  for (;;) {
    while (start < text.size() && IsBlank(text[start])) ++start;
    if (text.compare(start, 2, "//") != 0) break;
    while (start < text.size() && text[start] != '\r' && text[start] != '\n') ++start;
  }
  separators.push_back(static_cast<int32_t>(text.size()));
  for (int32_t separator : separators) {
    const size_t end = static_cast<size_t>(separator);
    if (end > start) {
      std::string_view piece = TrimmedView(text.substr(start, end - start));
      if (!piece.empty()) statements.emplace_back(piece);
    }
    start = end + 1;
  }
  return statements;
}

std::unique_ptr<TTokenList> TScriptScanner::Tokenize(std::string_view text, bool drop_comments) {
  SetDropLineComments(drop_comments);
  int32_t scanned_end = 0;
  SetOnToken([&](TCustomScanner&, int32_t, bool&, bool&, const TScanToken& token) {
    scanned_end = TokenEnd(token, *this);
  });
  try {
    SetText(text);
  } catch (...) {
    SetOnToken(nullptr);
    throw;
  }
  SetOnToken(nullptr);
  CheckScannedToEnd(text, scanned_end);
  std::unique_ptr<TTokenList> tokens = DetachTokens();
  const int32_t comment = TrailingLineComment(text, scanned_end);
  if (comment >= 0 && !drop_comments) {
    TScanToken token;
    token.kind = TTokenKind::kLineComment;
    token.start = comment;
    token.length = static_cast<int32_t>(text.size()) - comment;
    tokens->Add(token);
  }
  return tokens;
}

}  // namespace qel

namespace qel {

std::shared_ptr<const std::vector<std::string>> SplitScriptStatements(std::string_view text) {
  TBoundedCache<std::vector<std::string>>& cache = SplitCache();
  if (auto kept = cache.Find(text)) return kept;
  auto split = std::make_shared<const std::vector<std::string>>(
      CreateScriptScanner()->SplitStatements(text));
  size_t bytes = 0;
  for (const std::string& statement : *split) bytes += statement.size() + sizeof(std::string);
  cache.Store(text, split, bytes);
  return split;
}

void ClearScriptSplitCache() { SplitCache().Clear(); }

}  // namespace qel
