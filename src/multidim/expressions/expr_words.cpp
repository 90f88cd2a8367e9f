/*
 * Sorts operator and reserved words for the expression parsers and turns floats, texts and aliases
 * back into source form. Two exact-match tables map joined operator texts to codes, which
 * PrecedenceOf ranks; AliasText builds on LowerAscii, IsReservedWord and QuoteText. No state is
 * kept between calls.
 */
#include "multidim/expressions/expr_words.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "multidim/expressions/expr_tree.h"

namespace qel::expr_tree {

// Multiplying operators and "and" rank 0, adding ones and "or" rank 1, comparisons fall to 2;
// kOpNone gets 127, above every other rank.
uint8_t PrecedenceOf(uint8_t code) {
  switch (code) {
    case kOpNone:
      return 127;
    case kOpDivide:
    case kOpModulo:
    case kOpMultiply:
    case kOpAnd:
      return 0;
    case kOpAdd:
    case kOpSubtract:
    case kOpOr:
      return 1;
    default:
      return 2;
  }
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  // Other bytes pass through unchanged, so UTF-8 text keeps its length and its accented letters.
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  return lower;
}

bool IsReservedWord(std::string_view lower) {
  static constexpr std::array<std::string_view, 19> kWords = {
      "not",      "or",       "and",   "begin", "end", "true", "false",   "select", "serialize", "delete",
      "distinct", "where",    "with",  "is",    "in",  "null", "between", "mod",    "exists"};
  for (const std::string_view word : kWords) {
    if (word == lower) return true;
  }
  return false;
}

uint8_t ComparisonCode(const std::string& joined, std::string& stored) {
  struct Entry {
    const char* text;
    uint8_t code;
    const char* stored;
  };
  // The symbols are MDQ's, the two-letter words OData's; a dialect's token classes let
  // only its own reach this table.
  static constexpr std::array<Entry, 17> kTable = {{
      {"=", kOpEqual, "="},         {"<", kOpLess, "<"},           {">", kOpGreater, ">"},
      {">=", kOpGreaterEqual, ">="}, {"<=", kOpLessEqual, "<="},    {"<>", kOpNotEqual, "<>"},
      {"eq", kOpEqual, "eq"},       {"lt", kOpLess, "lt"},         {"gt", kOpGreater, "gt"},
      {"ge", kOpGreaterEqual, "ge"}, {"le", kOpLessEqual, "le"},    {"ne", kOpNotEqual, "ne"},
      {"in", kOpIn, "in"},          {"notin", kOpNotIn, "not in"}, {"is", kOpIs, "is"},
      {"isnot", kOpIsNot, "is not"}, {"between", kOpBetween, "between"},
  }};
  for (const Entry& entry : kTable) {
    // The match is case-sensitive: "notin" gives kOpNotIn and stores "not in", while "NOTIN" ends
    // at kOpNone and leaves stored untouched.
    if (joined == entry.text) {
      stored = entry.stored;
      return entry.code;
    }
  }
  return kOpNone;
}

uint8_t ExpressionCode(const std::string& joined) {
  struct Entry {
    const char* text;
    uint8_t code;
  };
  // Spellings share codes: "+", "||" and "add" all give kOpAdd, so the code alone cannot tell
  // which was written.
  static constexpr std::array<Entry, 11> kTable = {{
      {"+", kOpAdd}, {"||", kOpAdd}, {"-", kOpSubtract}, {"/", kOpDivide},
      {"\\", kOpModulo}, {"mod", kOpModulo}, {"*", kOpMultiply}, {"add", kOpAdd},
      {"sub", kOpSubtract}, {"div", kOpDivide}, {"mul", kOpMultiply},
  }};
  for (const Entry& entry : kTable) {
    if (joined == entry.text) return entry.code;
  }
  return kOpNone;
}

std::string_view TrimText(std::string_view text) {
  // Comparing as unsigned char keeps bytes from 0x80 up, which a signed char would make negative
  // and trim as blanks.
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

std::string FormatFloat(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15G", value);
  std::string text = buffer;
  // %G switches to an exponent below 1E-4 and from 1E15 up.
  if (text.find('E') != std::string::npos) {
    // The scanner reads no exponent: the same 15 digits in positional notation.
    std::snprintf(buffer, sizeof buffer, "%.14E", value);
    const std::string_view scientific = buffer;
    const size_t e = scientific.find('E');
    const int exponent = std::atoi(buffer + e + 1);
    std::string digits;
    for (const char c : scientific.substr(0, e)) {
      if (c >= '0' && c <= '9') digits += c;
    }
    text = value < 0 ? "-" : "";
    // For 1E+20, whole is 21, so the 15 digits gain six zeros; 1.5E-7 puts six zeros after "0."
    // and ends as 0.00000015 once trailing zeros are dropped.
    if (exponent >= 0) {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      if (digits.size() < whole) digits.append(whole - digits.size(), '0');
      text += digits.substr(0, whole) + "." + digits.substr(whole);
    } else {
      text += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    while (text.back() == '0') text.pop_back();
  }
  if (text.find('.') == std::string::npos) text += ".0";
  // Dropping zeros stops at the point, so 1E+20 arrives here ending in "." and needs its fraction
  // digit.
  if (text.back() == '.') text += "0";
  return text;
}

std::string QuoteText(const std::string& text) {
  const bool awkward = text.find_first_of("'\r\n") != std::string::npos;
  const char quote = awkward && text.find('"') == std::string::npos ? '"' : '\'';
  return quote + text + quote;
}

std::string AliasText(const std::string& alias, std::string_view ident_chars) {
  // An empty alias or a leading digit forces quotes.
  bool bare = !alias.empty() && !(alias[0] >= '0' && alias[0] <= '9');
  for (const char c : alias) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    // The dialect decides here: a/b stays bare only where ident_chars holds "/".
    if (!letter && !digit && ident_chars.find(c) == std::string_view::npos) bare = false;
  }
  // Lowered first, so an alias such as Select is quoted too.
  if (IsReservedWord(LowerAscii(alias))) bare = false;
  return bare ? alias : QuoteText(alias);
}

}  // namespace qel::expr_tree
