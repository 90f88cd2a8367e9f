// What sets the two expression dialects apart: the MDQ language of statements and member
// expressions, and its OData copy with word operators and "/" property paths. The node
// classes and parsers are written once over a dialect type that carries these rules, so
// that each dialect still has node classes of its own.
#pragma once

namespace qel::expr_tree {

struct TExprDialect {
  const char* operator_chars;  // one-character operator tokens
  const char* ident_chars;     // besides letters, and digits after the first character
  // After these words (and "," "(") a sign before a digit starts a number; null keeps the
  // scanner's own.
  const char* sign_context;
  // Comparisons and arithmetic are words (eq, add, ...) rather than symbols.
  bool word_operators;
  // The first constant after the word in and "(" starts a set: in (1, 2).
  bool set_after_in;
  // "between" followed by prompt(...) takes both bounds from the prompt.
  bool between_prompt;
  // The word of a nested list inside a select list.
  const char* sub_select_word;
  // A block of several items inside another is written "(" items ")" options, rather
  // than "((" items ")" options ")".
  bool single_parentheses;
  // The functions a client's text may call, lower case, separated by blanks: aggregates,
  // the query words, arithmetic, dates and texts. Anything else a client calls is refused.
  const char* client_functions;
};

}  // namespace qel::expr_tree
