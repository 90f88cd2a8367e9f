// Where the patcher's statements meet the dictionary's texts. A script's statements are
// separated by "^" only outside string literals, quoted names and comments, so a "^" a
// literal holds never ends a statement. Texts that are data (defaults, messages) go into
// statements as literals of the dialect; texts that are SQL by their nature and sit
// inside one of the patcher's statements (a computed column's expression, an index's
// filter) must stay one piece of it. A run checks every text of its dictionary before it
// changes anything (CheckDictionaryTexts).
#pragma once

#include <string>
#include <vector>

#include "foundation/exception.h"
#include "schema/dictionary.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelRefusedDictionaryText, Exception);

// The position of the first "^" from start on that separates statements (outside '...',
// "..." and comments: "--" to the line's end, "/* ... */"); npos when there is none.
size_t NextStatementSeparator(const std::string& script, size_t start);
// The position of the first character wanted from start on outside literals, quoted
// names and comments; npos when there is none.
size_t NextOutsideQuotes(const std::string& text, size_t start, char wanted);

// The text with each comment outside its literals and quoted names made one blank (a
// "--" comment keeps its line end): what the script engine reads of an SQL body. A text
// that ends inside a literal, quoted name or comment is answered as it is.
std::string BlankSqlComments(const std::string& text);

// The script engine reads "..." as a literal, SQL as a quoted name: each quoted name of
// the text (outside literals and comments) is hidden behind a plain identifier of its own
// while the engine reads an SQL body, and shown again in what it wrote. A text that ends
// inside a literal, quoted name or comment is answered as it is, with no name hidden.
std::string HideQuotedNames(const std::string& text, std::vector<std::string>& names);
std::string ShowQuotedNames(const std::string& text, const std::vector<std::string>& names);
// The hidden text with each quoted name that the database reads as the same name unquoted
// (a plain identifier in the case the database folds names to: upper, or lower when
// lower_case) written unquoted, so that the engine finds the column or table it names.
std::string UnquotePlainNames(const std::string& hidden, const std::vector<std::string>& names,
                              bool lower_case);

// The text in upper case outside its string literals, quoted names and comments: a
// literal's value and a quoted name stay as written.
std::string UpperOutsideQuotes(const std::string& text);

// Whether the text is one string literal: '...' with every quote inside doubled.
bool IsStringLiteral(const std::string& text);
// The text as a string literal, its quotes doubled.
std::string StringLiteral(const std::string& text);

// Whether an SQL text stays one piece inside a statement: every literal and quoted name
// closed, and no "^", ";" or comment outside them.
bool IsSingleSqlPiece(const std::string& text);

// Whether a default of a column that holds no text may go into a statement as written: a
// number, a string literal, or one of the words every dialect reads as a value (null,
// the current date and time, the current user, true, false).
bool IsPlainDefault(const std::string& text);

// Refuses, before a run changes anything, the dictionary texts that would not stay what
// they are in its statements: names of tables, fields, indexed fields, triggers, checks,
// views and procedures that are no plain identifiers; defaults of columns without text
// that are no plain values; computed expressions and index filters that are not one
// piece. The message names the object and the text.
void CheckDictionaryTexts(TdicDatabaseDef& dictionary);

}  // namespace qel
