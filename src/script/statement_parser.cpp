// One walk over a statement's tokens registers its macro occurrences and turns loops,
// condition blocks and further statements into commands of their own.
#include "script/statement_parser.h"

#include <algorithm>
#include <cctype>

#include "script/ascii_no_case.h"
#include "foundation/ansi.h"
#include "foundation/trimmed.h"
#include "script/macro_evaluator.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "script/script_scanner.h"
#include "script/script_text.h"

namespace qel {

namespace {

// Walks one statement's tokens from left to right and records, by offset, the places the evaluator
// has to expand. Run steps by token index, and OnMacro and OnEach answer the index to go on from,
// so text that ParseBlock gives to a block command is stepped over. Results go to the evaluator
// (macros, mode flags), the command (flags, target table, block commands) and the engine's insert
// position. A semicolon outside parentheses ends the walk: SplitCommandText makes commands of the
// rest, or a nested evaluator is just told that more follows. PreScanEachHeader reads a loop
// header without touching that state.
constexpr int16_t kKwSqlDelete = 93;
constexpr int16_t kKwSqlFrom = 94;
constexpr int16_t kKwSqlGroup = 95;
constexpr int16_t kKwSqlInsert = 97;
constexpr int16_t kKwSqlInto = 98;
constexpr int16_t kKwSqlOrder = 100;
constexpr int16_t kKwSqlWhere = 103;
constexpr int16_t kKwSqlValues = 104;
constexpr int16_t kKwSqlUnion = 105;
constexpr int16_t kKwSqlAll = 108;
constexpr int16_t kKwTrue = 109;
constexpr int16_t kKwFalse = 110;
// From here on the ids are macro kinds given to Register; the ones above are compared with the
// keyword_id of tokens.
constexpr int16_t kKwStrTrue = 23;
constexpr int16_t kKwStrFalse = 24;
constexpr int16_t kKwFrom = 26;
constexpr int16_t kKwInto = 27;
constexpr int16_t kKwValues = 28;
constexpr int16_t kKwName = 29;

// A view of one token list with the questions the walk asks.
class TTokens {
 public:
  explicit TTokens(const TTokenList& list) : list_(list) {}
  int32_t Count() const { return list_.Count(); }
  bool Has(int32_t i) const { return i >= 0 && i < list_.Count(); }
  // Does no range check of its own, so ask Has first; the Is questions below do, and answer false
  // outside the list.
  const TScanToken& At(int32_t i) const { return list_.Get(i); }
  std::string Text(int32_t i) const { return Has(i) ? list_.TextAt(i) : std::string(); }
  bool IsOp(int32_t i, char c) const {
    return Has(i) && At(i).kind == TTokenKind::kOperator && At(i).length == 1 &&
           list_.Text()[static_cast<size_t>(At(i).start)] == c;
  }
  bool IsKw(int32_t i, int32_t keyword) const {
    return Has(i) && At(i).kind == TTokenKind::kKeyword && At(i).keyword_id == keyword;
  }
  bool IsMacroKeyword(int32_t i) const {
    return Has(i) && At(i).kind == TTokenKind::kKeyword &&
           list_.Text()[static_cast<size_t>(At(i).start)] == '#';
  }
  // Offset of the token's last character; a string or braces token includes its closing
  // quote or brace.
  int32_t EndOf(int32_t i) const {
    const TScanToken& t = At(i);
    const bool closed = t.kind == TTokenKind::kString || t.kind == TTokenKind::kBlockComment;
    // A string's start and length cover its content without the quotes. For 'ab' with its opening
    // quote at 10, start is 11 and length 2, so EndOf answers 13 and StartOf 10.
    return t.start + t.length - 1 + (closed ? 1 : 0);
  }
  // Offset of the token's first character; a string or braces token starts at its opening
  // quote or brace.
  int32_t StartOf(int32_t i) const {
    const TScanToken& t = At(i);
    const bool closed = t.kind == TTokenKind::kString || t.kind == TTokenKind::kBlockComment;
    return t.start - (closed ? 1 : 0);
  }
  // The ")" that closes the first "(" from i on; -1 when none (or a ")" comes first).
  // open receives the "(" index and count the number of top-level arguments.
  int32_t FindClosing(int32_t i, int32_t& open, int32_t& count) const {
    // open is both input and output: it goes in as the index to search from and comes back as the
    // index of the "(".
    open = i;
    count = 0;
    return list_.FindClosing(open, count, ')', '(');
  }
  const std::string& Source() const { return list_.Text(); }

 private:
  // Held by reference, so the list has to outlive this view.
  const TTokenList& list_;
};

bool IsStatementWord(const TTokens& t, int32_t i) {
  if (t.IsKw(i, kKwSqlSelect)) return true;
  return t.IsKw(i, kKwSqlInsert) || t.IsKw(i, kKwSqlUpdate) || t.IsKw(i, kKwSqlDelete) ||
         t.IsKw(i, kKwExec) || t.IsKw(i, kKwCall);
}

// What the #EACH header at `each` holds.
struct TEachHeader {
  int32_t end_token = -1;  // last token of the header
  bool statement_source = false;
  int32_t source_first = -1;  // first and last token of the source
  // Less than source_first, so a header with no source reads as an empty range and OnEach leaves
  // the part offsets alone.
  int32_t source_last = -2;
};

// Skips written macros after "#EACH()": each "#" keyword other than #CALL with its
// parenthesised argument.
int32_t SkipWrittenMacros(const TTokens& t, int32_t i) {
  // #CALL stops the skipping because it can itself be the source of the loop, see IsStatementWord.
  while (t.IsMacroKeyword(i) && !t.IsKw(i, kKwCall)) {
    int32_t open = 0;
    int32_t count = 0;
    const int32_t close = t.FindClosing(i, open, count);
    if (close < 0) throw Exception("Unterminated macro");
    i = close + 1;
  }
  return i;
}

// Reads either a statement as the source or an identifier with an optional alias, and sets
// end_token to the last token it took. It registers nothing, so the walk and the pre-scan can
// share it.
TEachHeader ScanEachHeader(const TTokens& t, int32_t each) {
  TEachHeader header;
  int32_t i = each + 1;
  if (t.IsOp(i, '(')) {
    i = t.IsOp(i + 1, ')') ? i + 2 : i + 1;
  } else if (!t.Has(i)) {
    RaiseMacroNotDelimited(t.Text(each));
  }
  i = SkipWrittenMacros(t, i);
  if (IsStatementWord(t, i)) {
    header.statement_source = true;
    header.source_first = i;
    int32_t depth = 0;
    int32_t j = i + 1;
    for (; t.Has(j); ++j) {
      if (t.IsOp(j, '(')) ++depth;
      if (t.IsOp(j, ')')) --depth;
      // Inside parentheses nothing ends the source, so subselects stay part of it.
      if (depth > 0) continue;
      if (t.IsOp(j, ';') || t.IsKw(j, kKwBegin) || t.IsKw(j, kKwCall)) break;
      // A SELECT right after UNION or ALL continues the source; any other one at this level starts
      // the loop's body. In "select a from t union all select b from u #begin" the source runs up
      // to u.
      if (t.IsKw(j, kKwSqlSelect) && !(t.IsKw(j - 1, kKwSqlAll) || t.IsKw(j - 1, kKwSqlUnion)))
        break;
      if (t.IsKw(j, kKwSqlInsert) || t.IsKw(j, kKwSqlUpdate) || t.IsKw(j, kKwSqlDelete) ||
          t.IsKw(j, kKwExec))
        break;
    }
    header.source_last = j - 1;
    header.end_token = j - 1;
    return header;
  }
  const bool bracket = t.IsOp(i, '(');
  if (bracket) ++i;
  if (!t.Has(i) || t.At(i).kind != TTokenKind::kIdentifier) {
    throw Exception("#each() identifier expected");
  }
  header.source_first = i;
  ++i;
  if (EqualsNoCase(t.Text(i), "as")) {
    if (!t.Has(i + 1) || t.At(i + 1).kind != TTokenKind::kIdentifier) {
      throw Exception("#each() alias identifier expected");
    }
    i += 2;
  }
  // In "#each() (items as it)" the tokens are numbered from 0, so the source is tokens 4 to 6 and
  // the header ends at 7, its closing parenthesis.
  header.source_last = i - 1;
  if (bracket && t.IsOp(i, ')')) ++i;
  header.end_token = i - 1;
  return header;
}

class TStatementParser {
 public:
  TStatementParser(TqelEvaluator& evaluator, std::string_view text, int32_t base)
      : evaluator_(evaluator),
        command_(evaluator.Command()),
        engine_(evaluator.Engine()),
        text_(text),
        base_(base),
        list_(engine_.TokenizeScript(text, false)),
        t_(*list_) {}

  void Run();

 private:
  // Offsets come in relative to text_ and go out relative to the evaluator's text by adding base_.
  // The end is inclusive.
  TqelMacro& Register(int32_t kind, int32_t start, int32_t arg_start, int32_t end) {
    return evaluator_.RegisterMacro(kind, base_ + start, base_ + arg_start, base_ + end);
  }
  void OnWhere(int32_t i);
  int32_t OnMacro(int32_t i);
  int32_t OnEach(int32_t i);
  // Parses the block from token i; answers the index after it and its end offset.
  int32_t ParseBlock(int32_t macro_start, int32_t i, int32_t& block_end);
  void AddBlockCommand(const std::string& text, bool block);
  void SplitCommandText(int32_t semicolon);
  void CheckNativeFunction(int32_t i);

  TqelEvaluator& evaluator_;
  TqelCommand& command_;
  TqelCustomScriptEngine& engine_;
  // A copy, so the offsets stay usable after SplitCommandText has replaced the command's text.
  std::string text_;
  int32_t base_;
  // Has to be declared before t_, which is bound to *list_ when the members are initialised in
  // this order.
  std::unique_ptr<TTokenList> list_;
  TTokens t_;
  // Parenthesis depth of the walk in Run. Semicolons, FROM and WHERE count only at 0, which keeps
  // those of subselects out.
  int32_t depth_ = 0;
};

// Each branch either registers something and moves on, or leaves the token as plain text. Whatever
// jumps ahead must answer an index past the token it was given, or the loop would not end.
void TStatementParser::Run() {
  const int32_t n = t_.Count();
  if (n == 0) {
    Register(kMacroRemoval, 0, -1, static_cast<int32_t>(text_.size()) - 1);
    return;
  }
  int32_t i = 0;
  while (i < n) {
    const TScanToken& tok = t_.At(i);
    // "/*" ... "*/"
    if (t_.IsOp(i, '/') && t_.IsOp(i + 1, '*')) {
      int32_t j = i + 2;
      while (t_.Has(j + 1) && !(t_.IsOp(j, '*') && t_.IsOp(j + 1, '/'))) ++j;
      if (t_.Has(j + 1)) {
        Register(kMacroRemoval, tok.start, tok.start, t_.At(j + 1).start);
        i = j + 2;
        continue;
      }
      ++i;
      continue;
    }
    if (tok.kind == TTokenKind::kLineComment) {
      Register(kMacroRemoval, tok.start, tok.start, tok.start + tok.length - 1);
      ++i;
      continue;
    }
    if (tok.kind == TTokenKind::kOperator) {
      if (t_.IsOp(i, '(')) {
        ++depth_;
      } else if (t_.IsOp(i, ')')) {
        --depth_;
      } else if (t_.IsOp(i, ';') && depth_ == 0) {
        evaluator_.param_mode = false;
        // A nested evaluator must not split the command it works for, so it only reports that
        // there are several statements.
        if (evaluator_.nested) {
          evaluator_.multi_statement = true;
        } else {
          SplitCommandText(i);
        }
        return;
      } else if (t_.IsOp(i, ':') && (t_.IsKw(i - 1, kKwSqlSelect) || t_.IsKw(i - 1, kKwSqlInsert))) {
        if (t_.Has(i + 1)) {
          Register(kKwName, tok.start, tok.start, t_.EndOf(i + 1));
          i += 2;
          continue;
        }
      } else if (t_.IsOp(i, '[')) {
        int32_t level = 0;
        int32_t j = i;
        for (; t_.Has(j); ++j) {
          if (t_.IsOp(j, '[')) ++level;
          // The level drops only on a "]", as the left side is tested first. For "[a [b] c]" it
          // goes 1, 2, 1, 0 and the outer pair is found.
          if (t_.IsOp(j, ']') && --level == 0) break;
        }
        if (!t_.Has(j)) RaiseMacroNotDelimited("Optional Where Clause");
        // The walk goes on with the token after the "[", not after the "]", so macros inside the
        // optional part are registered too.
        Register(kKwOptional, tok.start, tok.start, t_.At(j).start);
      }
      ++i;
      continue;
    }
    if (tok.kind == TTokenKind::kKeyword) {
      const int32_t kw = tok.keyword_id;
      if (t_.IsMacroKeyword(i)) {
        i = OnMacro(i);
        continue;
      }
      switch (kw) {
        case kKwTrue:
          Register(kKwStrTrue, tok.start, tok.start, t_.EndOf(i));
          break;
        case kKwFalse:
          Register(kKwStrFalse, tok.start, tok.start, t_.EndOf(i));
          break;
        case kKwSqlUpdate:
          if (t_.Has(i + 1)) command_.SetTargetTable(t_.Text(i + 1));
          break;
        case kKwSqlDelete:
          // Takes both "delete from t" and "delete t".
          if (t_.IsKw(i + 1, kKwSqlFrom) && t_.Has(i + 2)) {
            command_.SetTargetTable(t_.Text(i + 2));
          } else if (t_.Has(i + 1)) {
            command_.SetTargetTable(t_.Text(i + 1));
          }
          break;
        case kKwSqlInto:
          if (t_.Has(i + 1)) command_.SetTargetTable(t_.Text(i + 1));
          // The generated keys go into the column list; an insert without one keeps its text.
          if (t_.IsOp(i + 2, '(')) {
            const int32_t at = t_.At(i + 2).start;
            Register(kKwInto, at, at, at);
          }
          break;
        case kKwSqlValues:
          if (t_.IsOp(i + 1, '(')) {
            const int32_t at = t_.At(i + 1).start;
            Register(kKwValues, at, at, at);
          }
          break;
        case kKwSqlFrom:
          if (depth_ == 0) {
            const int32_t first = t_.StartOf(0);
            // Covers everything before FROM. In "select a from t" FROM starts at 9, so the range
            // is 0 to 8 and the argument start is -1, one before the first character.
            Register(kKwFrom, first, first - 1, tok.start - 1);
            if (!t_.Has(i + 1)) return;
          }
          break;
        case kKwSqlWhere:
          if (depth_ == 0) OnWhere(i);
          break;
        default:
          break;
      }
      ++i;
      continue;
    }
    // A call is a name with its "(" directly behind it: abs at offset 7 has length 3, so the "("
    // must be at 10. The first token of the text is not checked.
    if (tok.kind == TTokenKind::kIdentifier && i > 0 && t_.IsOp(i + 1, '(') &&
        t_.At(i + 1).start == tok.start + tok.length && engine_.ForceCompatibility()) {
      CheckNativeFunction(i);
    }
    ++i;
  }
}

// Finds where the condition ends: before ORDER, GROUP, UNION, HAVING or ";" outside parentheses,
// or at the end of the text. In "select a from t where (b = 1) order by c" the macro starts at 16,
// its argument start is 21 and its end 28.
void TStatementParser::OnWhere(int32_t i) {
  int32_t depth = 0;
  int32_t j = i + 1;
  for (; t_.Has(j); ++j) {
    if (t_.IsOp(j, '(')) ++depth;
    if (t_.IsOp(j, ')')) --depth;
    if (depth != 0) continue;
    if (t_.IsOp(j, ';')) break;
    if (t_.IsKw(j, kKwSqlOrder) || t_.IsKw(j, kKwSqlGroup) || t_.IsKw(j, kKwSqlUnion) ||
        EqualsNoCase(t_.Text(j), "HAVING"))
      break;
  }
  // The end is the clause's own last character; the #WHERE expansion reads its condition
  // up to and including it.
  const int32_t end = j - 1 > i ? t_.EndOf(j - 1) : t_.EndOf(i);
  // One before the condition's first character. A WHERE with nothing after it uses its own last
  // character, which leaves the condition empty.
  const int32_t arg_start = t_.Has(i + 1) ? t_.StartOf(i + 1) - 1 : t_.EndOf(i);
  Register(kKwWhere, t_.At(i).start, arg_start, end);
}

// Answers the index of the next token to walk. #CALL, #BEGIN and #END register nothing here, #EACH
// has a method of its own, and the others need a closed argument list.
int32_t TStatementParser::OnMacro(int32_t i) {
  const TScanToken& tok = t_.At(i);
  const int32_t kw = tok.keyword_id;
  if (kw == kKwCall) {
    evaluator_.param_mode = true;
    return i + 1;
  }
  if (kw == kKwBegin || kw == kKwEnd) return i + 1;
  if (kw == kKwEach) return OnEach(i);
  int32_t open = 0;
  int32_t count = 0;
  const int32_t close = t_.FindClosing(i, open, count);
  // One argument with something after the ")" makes #IF a condition over a block. With more
  // arguments it is registered further down like any other macro.
  if (kw == kKwIf && close >= 0 && count == 1 && t_.Has(close + 1)) {
    command_.flags.block_condition = true;
    command_.SetKind(kCmdCondition);
    int32_t block_end = 0;
    // The block comes first because the macro's end is the block's end, known only afterwards.
    const int32_t after = ParseBlock(tok.start, close + 1, block_end);
    TqelMacro& macro = Register(kKwIf, tok.start, t_.At(open).start, block_end);
    macro.block = true;
    // The part is the condition without its parentheses: with "(" at 3 and ")" at 5, both
    // part_start and part_end are base_ + 4.
    macro.part_start = base_ + t_.At(open).start + 1;
    macro.part_end = base_ + t_.At(close).start - 1;
    return after;
  }
  if (close < 0) RaiseMacroNotDelimited(t_.Text(i));
  if (kw == kKwView && !evaluator_.nested && t_.Has(close + 1) &&
      t_.At(close + 1).kind == TTokenKind::kIdentifier) {
    // Words that can follow the macro but open the next clause, so they are not taken for a view
    // name. "AS v" names v, and a plain v names itself.
    static const char* const kNotNames[] = {"WHERE", "GROUP", "ORDER", "INNER",
                                            "RIGHT", "LEFT",  "FULL"};
    const std::string next = t_.Text(close + 1);
    if (std::none_of(std::begin(kNotNames), std::end(kNotNames),
                     [&](const char* w) { return EqualsNoCase(next, w); })) {
      if (EqualsNoCase(next, "AS") && t_.Has(close + 2)) {
        command_.SetViewName(t_.Text(close + 2));
      } else {
        command_.SetViewName(next);
      }
    }
  }
  Register(kw, tok.start, t_.At(open).start, t_.At(close).start);
  // Not close + 1: the arguments are walked as well, so macros nested in them get registered.
  return i + 1;
}

int32_t TStatementParser::OnEach(int32_t i) {
  const TScanToken& tok = t_.At(i);
  const TEachHeader header = ScanEachHeader(t_, i);
  command_.flags.inline_loop_source = header.statement_source;
  command_.flags.loop = true;
  const int32_t after_header = header.end_token + 1;
  int32_t end = header.end_token >= i ? t_.EndOf(header.end_token) : t_.EndOf(i);
  int32_t next = after_header;
  // A header followed by nothing or by ";" has no body of its own here. The loop is marked
  // each_then_next, and what comes after the ";" goes into separate commands.
  if (!t_.Has(after_header) || t_.IsOp(after_header, ';')) {
    command_.flags.each_then_next = true;
    command_.header_length = end - tok.start + 1;
    if (t_.IsOp(after_header, ';') && t_.Has(after_header + 1)) {
      if (evaluator_.nested) {
        evaluator_.multi_statement = true;
      } else {
        SplitCommandText(after_header);
      }
    }
    // The rest has been dealt with, so the walk in Run ends here.
    next = t_.Count();
  } else {
    command_.flags.each_then_next = false;
    try {
      next = ParseBlock(tok.start, after_header, end);
    } catch (const std::exception&) {
      // Replaces whatever was raised in the block, including errors from setting the text of its
      // commands.
      throw Exception("Statement expected after #each() command.");
    }
  }
  TqelMacro& macro = Register(kKwEach, tok.start, tok.start, end);
  macro.block = true;
  if (header.source_first >= 0 && header.source_last >= header.source_first) {
    macro.part_start = base_ + t_.StartOf(header.source_first);
    macro.part_end = base_ + t_.EndOf(header.source_last);
  }
  return next;
}

// Takes a #BEGIN ... #END block or a single statement and makes a command of each piece. "#begin
// a; b; #end" gives the two commands a and b; the blank piece before #end is dropped.
int32_t TStatementParser::ParseBlock(int32_t macro_start, int32_t i, int32_t& block_end) {
  command_.header_length = t_.EndOf(i - 1) - macro_start + 1;
  const bool single = !t_.IsKw(i, kKwBegin);
  // A single statement starts as if already inside a block, so its ";" is met at depth 1, just as
  // within #BEGIN.
  int32_t depth = single ? 1 : 0;
  auto skip_breaks = [&](int32_t offset) {
    while (offset < static_cast<int32_t>(text_.size()) &&
           (text_[static_cast<size_t>(offset)] == '\r' || text_[static_cast<size_t>(offset)] == '\n'))
      ++offset;
    return offset;
  };
  int32_t statement_start =
      skip_breaks(single ? t_.StartOf(i) : t_.At(i).start + t_.At(i).length);
  auto flush = [&](int32_t end_offset) {
    // Keeps the piece length from going below zero, which would turn into a huge size_t.
    if (end_offset >= statement_start) {
      const std::string piece = Trimmed(std::string_view(text_).substr(
          static_cast<size_t>(statement_start),
          static_cast<size_t>(end_offset - statement_start + 1)));
      if (!piece.empty()) AddBlockCommand(piece, true);
    }
  };
  int32_t j = i;
  for (; t_.Has(j); ++j) {
    // Blocks and parentheses share one depth, so a ";" in a nested block or in parentheses does
    // not cut the statement around it.
    if (t_.IsKw(j, kKwBegin) || t_.IsOp(j, '(')) {
      ++depth;
      continue;
    }
    if (t_.IsKw(j, kKwEnd) || t_.IsOp(j, ')')) {
      --depth;
      if (depth == 0) {
        // A statement still open before the block's end closes with it.
        if (t_.IsKw(j, kKwEnd)) flush(t_.StartOf(j) - 1);
        block_end = t_.EndOf(j);
        ++j;
        if (t_.IsOp(j, ';')) {
          block_end = t_.EndOf(j);
          ++j;
        }
        return j;
      }
      continue;
    }
    if (depth == 1 && t_.IsOp(j, ';')) {
      // The ";" is left out of the command's text but counted in block_end, so the macro covers
      // it.
      flush(t_.EndOf(j - 1));
      block_end = t_.EndOf(j);
      if (single) return j + 1;
      statement_start = skip_breaks(t_.At(j).start + 1);
    }
  }
  // A single statement may end with the text instead of a ";". A block still open at this point is
  // an error.
  if (single && depth == 1) {
    flush(t_.EndOf(t_.Count() - 1));
    block_end = t_.EndOf(t_.Count() - 1);
    return j;
  }
  throw Exception("Unbalanced block");
}

// Block members are created at -1 and flagged. Other pieces take the engine's insert position,
// which then moves on, so pieces starting at 3 land at 3, 4, 5 in their written order. Both kinds
// join BlockCommands.
void TStatementParser::AddBlockCommand(const std::string& text, bool block) {
  TqelCommand* created = nullptr;
  if (block) {
    created = TqelCommand::Create(engine_, -1);
    created->flags.block_member = true;
  } else {
    const int32_t at = engine_.InsertPosition();
    created = TqelCommand::Create(engine_, at);
    engine_.SetInsertPosition(at + 1);
  }
  try {
    created->SetText(text);
  } catch (...) {
    // The new command is closed before the error goes on, since it has not reached BlockCommands
    // yet.
    created->Close();
    throw;
  }
  command_.BlockCommands().push_back(created);
}

// Cuts the command down to the text before the semicolon, expands that at once, and adds each
// later statement behind it as a command of its own.
void TStatementParser::SplitCommandText(int32_t semicolon) {
  const int32_t first = t_.StartOf(0);
  const int32_t cut = t_.At(semicolon).start;
  const std::string head = Trimmed(
      std::string_view(text_).substr(static_cast<size_t>(first), static_cast<size_t>(cut - first)));
  const std::string rest = text_.substr(static_cast<size_t>(cut + 1));
  command_.SetText(head);
  {
    // Offsets registered so far belong to the old text, so the shortened text is expanded by an
    // evaluator of its own.
    TqelEvaluator fresh(command_);
    const std::string expanded = fresh.ExpandText(head);
    const int32_t pos = SkipBlanksAndLineComments(1, expanded);
    // pos counts from 1, hence the pos - 1; a position past the end means only blanks and line
    // comments are left.
    command_.SetExpandedText(pos > static_cast<int32_t>(expanded.size())
                                 ? std::string()
                                 : expanded.substr(static_cast<size_t>(pos - 1)));
  }
  auto& statements = engine_.StatementList();
  auto it = std::find(statements.begin(), statements.end(), &command_);
  // Directly behind this command, or at the end of the list when the command is not in it.
  engine_.SetInsertPosition(it == statements.end()
                                ? static_cast<int32_t>(statements.size())
                                : static_cast<int32_t>(it - statements.begin()) + 1);
  // The rest, cut at each ";" outside parentheses.
  int32_t depth = 0;
  size_t piece_start = 0;
  auto emit = [&](size_t end) {
    const std::string piece = Trimmed(std::string_view(rest).substr(piece_start, end - piece_start));
    if (!piece.empty() && !EqualsNoCase(piece, "#END")) AddBlockCommand(piece, false);
  };
  const int32_t from = semicolon + 1;
  for (int32_t k = from; t_.Has(k); ++k) {
    if (t_.IsOp(k, '(')) ++depth;
    if (t_.IsOp(k, ')')) --depth;
    if (depth == 0 && t_.IsOp(k, ';')) {
      // Token offsets refer to the whole text, while rest starts at cut + 1. With cut at 8, a ";"
      // at 20 is at 11 in rest.
      const size_t at = static_cast<size_t>(t_.At(k).start - (cut + 1));
      emit(at);
      piece_start = at + 1;
    }
  }
  emit(rest.size());
  // Set last: the expanded text is already in place, and the evaluator that is still running has
  // nothing more to add.
  command_.flags.stop_expanding = true;
}

// Raises for a called name that is neither on the allowed list nor in one of the positions where a
// name before "(" is accepted.
void TStatementParser::CheckNativeFunction(int32_t i) {
  const std::string name = t_.Text(i);
  if (IsAllowedNativeFunction(name)) return;
  auto text_is = [&](int32_t k, const char* word) { return t_.Has(k) && EqualsNoCase(t_.Text(k), word); };
  // Accepted are a table name after INTO, names up to three tokens after #call, one three tokens
  // after exec, and a name whose parenthesis opens on a select. Indexes before the first token
  // simply do not match.
  if (text_is(i - 1, "INTO") || text_is(i - 1, "#call") || text_is(i - 3, "#call") ||
      text_is(i - 3, "exec") || text_is(i - 2, "#call") || text_is(i + 2, "select"))
    return;
  if (!name.empty() && name[0] == '#') {
    throw Exception("Macro:" + name + Ansi(" não definida"));
  }
  throw Exception(Ansi("Uso de funções nativas não permido:") + name);
}

}  // namespace

void ParseScriptStatement(TqelEvaluator& evaluator, std::string_view text, int32_t base_offset) {
  TStatementParser parser(evaluator, text, base_offset);
  parser.Run();
}

// Tells whether a statement is a loop before it is parsed in full. Text without "#" is answered
// without tokenizing.
TEachHeaderScan PreScanEachHeader(std::string_view text) {
  TEachHeaderScan scan;
  if (text.find('#') == std::string_view::npos) return scan;
  std::unique_ptr<TScriptScanner> scanner = CreateScriptScanner();
  std::unique_ptr<TTokenList> list;
  try {
    list = scanner->Tokenize(text, true);
  } catch (const std::exception&) {
    return scan;  // the statement's own parse reports what is wrong with it
  }
  TTokens t(*list);
  for (int32_t i = 0; t.Has(i); ++i) {
    // An #EACH behind a #BEGIN belongs to that block and does not make this statement a loop.
    if (t.IsKw(i, kKwBegin)) break;
    if (t.IsKw(i, kKwEach)) {
      // Outside the try above, so a malformed loop header raises from here.
      const TEachHeader header = ScanEachHeader(t, i);
      scan.loop = true;
      const int32_t after = header.end_token + 1;
      // The same test as in OnEach; the two have to agree on what counts as a loop without a body.
      scan.each_then_next = !t.Has(after) || t.IsOp(after, ';');
      break;
    }
  }
  return scan;
}

// Compares without regard to case. Words such as AND, IN and VALUES are listed because they too
// can stand directly before a "(".
bool IsAllowedNativeFunction(std::string_view name) {
  static const char* const kAllowed[] = {
      "JOIN",    "DISTINCT", "SUM",   "MIN",   "MAX",   "AVG",    "COUNT", "VALUES", "AND",
      "OR",      "NOT",      "ON",    "EXISTS", "IN",   "CAST",   "VARCHAR", "CHAR", "NUMERIC",
      "COALESCE", "EXTRACT", "LIST",  "TRIM",  "UPPER", "LOWER",  "CEIL",  "FLOOR",  "ROUND",
      "TRUNC",   "ABS",      "IIF",   "REPLACE", "POWER", "HAVING", "INTO"};
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [&](const char* word) { return EqualsNoCase(name, word); });
}

}  // namespace qel
