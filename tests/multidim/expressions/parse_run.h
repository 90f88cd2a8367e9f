// Runs one text through a parser of either dialect for the table-driven tests: the tree's
// picture, its written text, and the picture of the tree parsed again from that text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/expressions/md_expr.h"
#include "multidim/expressions/odata_parser.h"
#include "tree_dump.h"

namespace qel::expr_test {

enum class TParserKind { kExpr, kCond, kStatement, kODataFilter, kODataSelect };

struct TParseOutcome {
  std::string error;    // the message of a failed parse, as UTF-8
  std::string dump;     // the tree as parsed
  std::string written;  // its GetText
  std::string normalized;
  std::string reparsed;  // normalized picture of the written text's tree, or its error
  std::string rewritten;  // the written text's tree written again: the written text itself
};

template <class P>
TParseOutcome RunWith(std::string_view text) {
  TParseOutcome outcome;
  P parser;
  try {
    parser.Parse(Utf8ToAnsi(text));
  } catch (const Exception& e) {
    outcome.error = AnsiToUtf8(e.Message());
    return outcome;
  }
  outcome.dump = AnsiToUtf8(Dump(parser.Root()));
  outcome.normalized = AnsiToUtf8(Dump(parser.Root(), true));
  outcome.written = AnsiToUtf8(parser.Root()->GetText());
  P again;
  try {
    again.Parse(parser.Root()->GetText());
    outcome.reparsed = AnsiToUtf8(Dump(again.Root(), true));
    outcome.rewritten = AnsiToUtf8(again.Root()->GetText());
  } catch (const Exception& e) {
    outcome.reparsed = "error: " + AnsiToUtf8(e.Message());
  }
  return outcome;
}

inline TParseOutcome RunParser(TParserKind kind, std::string_view text) {
  switch (kind) {
    case TParserKind::kExpr:
      return RunWith<md_expr::TExprParser>(text);
    case TParserKind::kCond:
      return RunWith<md_expr::TCondParser>(text);
    case TParserKind::kStatement:
      return RunWith<md_expr::TMDQParser>(text);
    case TParserKind::kODataFilter:
      return RunWith<odata_parser::TODataFilterParser>(text);
    case TParserKind::kODataSelect:
      return RunWith<odata_parser::TODataExprParser>(text);
  }
  return {};
}

// One row of a parse table: the text, the picture of its tree and its written text, or
// (with an empty picture) the message the parse fails with.
struct TParseCase {
  const char* name;
  TParserKind kind;
  std::string text;
  std::string dump;
  std::string written;
};

inline void PrintTo(const TParseCase& c, std::ostream* os) { *os << c.name; }

inline std::string ParseCaseName(const testing::TestParamInfo<TParseCase>& info) {
  return info.param.name;
}

// The tables of both dialects instantiate this one test (md_expr_test.cpp).
class ExprParse : public testing::TestWithParam<TParseCase> {};

}  // namespace qel::expr_test
