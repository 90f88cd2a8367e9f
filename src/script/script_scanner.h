// The scanner of the script language: a TScanner set up with the language's identifier
// and operator characters and its keyword table, whose positions (0 "#VIEW" to 129 "EXEC")
// the statement parser, the macro expander and the commands switch on. Every script
// engine owns one; it also cuts a script into its top-level statements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/scanner.h"

namespace qel {

// Keyword numbers the script engine's parts switch on; the full table is in the .cpp.
enum TScriptKeyword : int16_t {
  kKwView = 0,
  kKwEach = 9,
  kKwReplace = 10,
  kKwReplaceT = 11,
  kKwReturn = 12,
  kKwSelect = 13,
  kKwTop = 14,
  kKwCheck = 19,
  kKwOptional = 21,
  kKwWhere = 25,
  kKwRpl = 31,
  kKwNoError = 33,
  kKwUser = 34,
  kKwNoFilter = 43,
  kKwIf = 77,
  kKwRecurse = 78,
  kKwBegin = 88,
  kKwEnd = 89,
  kKwSqlSelect = 101,
  kKwSqlUpdate = 102,
  kKwLock = 126,
  kKwCall = 127,
  kKwUnlock = 128,
  kKwExec = 129,
};

// Number of entries of the script keyword table.
inline constexpr int32_t kScriptKeywordCount = 130;

// The keyword at a table position ("" outside the table).
std::string_view ScriptKeyword(int32_t number);

class TScriptScanner : public TScanner {
 public:
  // The "#BEGIN"/"{" nesting while a script is cut into statements.
  int32_t depth = 0;

  // Cuts text at its top-level ";" separators: a ";" inside quotes, a comment, braces or a
  // "#BEGIN" ... "#END" block never ends a statement. Pieces are trimmed and empty ones
  // dropped; blanks and "//" lines before the first statement are skipped. Raises
  // EqelScriptError when the text ends inside a quoted string or a block comment.
  std::vector<std::string> SplitStatements(std::string_view text);

  // Scans text into a token list for the caller; line comments are left out when
  // drop_comments is set. Raises EqelScriptError for a string or block comment that the
  // text ends inside.
  std::unique_ptr<TTokenList> Tokenize(std::string_view text, bool drop_comments);
};

// A new scanner configured for the script language.
std::unique_ptr<TScriptScanner> CreateScriptScanner();

// TScriptScanner::SplitStatements of text, shared: a text always splits the same way, so
// the split of each text is kept in a bounded process-wide cache that any thread may ask.
// Errors are not kept: a text that raises raises again at every call.
std::shared_ptr<const std::vector<std::string>> SplitScriptStatements(std::string_view text);
// Forgets every kept split.
void ClearScriptSplitCache();

}  // namespace qel
