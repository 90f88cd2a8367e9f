// The SQL translator's parser and output pass. One recursive-descent reader walks the
// statement's tokens and writes each one out as it goes, rewriting the constructs the
// dialect's options name. Each select registers the tables of its FROM clause first (a
// reading of that clause without output), so that the select list, which comes before
// FROM, can be qualified against them.
//
// Row filters: a table that is always present in the result gets its conditions in the
// WHERE of its select; the optional side of a left or right join gets them in that join's
// ON; the sides of a full join, which are each optional and preserved at once, are read
// through a filtered derived table. A statement can therefore not shed a filter by the way
// it joins its tables.
#include "script/sql_translator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <unordered_map>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/hash_map.h"
#include "foundation/hash_of_string.h"
#include "foundation/scanner.h"
#include "script/filters.h"

namespace qel {

namespace {

enum Keyword : int16_t {
  kSelect, kFrom, kWhere, kGroup, kHaving, kInner, kLeft, kRight, kFull, kJoin,
  kOn, kElse, kWhen, kThen, kAnd, kOr, kNot, kFor, kWith, kExec,
};
constexpr std::array<const char*, 20> kKeywords = {
    "select", "from", "where", "group", "having", "inner", "left", "right", "full", "join",
    "on",     "else", "when",  "then",  "and",    "or",    "not",  "for",   "with", "exec"};

// Words that read like identifiers but are values of the database, never columns.
constexpr std::array<const char*, 22> kSqlWords = {
    "null",           "true",           "false",        "unknown",           "current_date",
    "current_time",   "current_timestamp", "current_user", "current_role",   "current_connection",
    "current_transaction", "localtime", "localtimestamp", "sysutcdatetime",   "sysdate",
    "systimestamp",   "user",           "rownum",       "default",           "row_count",
    "gen_id",         "sqlcode"};

enum class JoinKind { kInner, kLeft, kRight, kFull };

bool IsIntegerKind(int32_t kind) { return kind == 2 || kind == 3 || kind == 4 || kind == 14 || kind == 25; }
bool IsFloatOrDateKind(int32_t kind) {
  return kind == 6 || kind == 7 || kind == 8 || kind == 9 || kind == 10 || kind == 11 ||
         kind == 37 || kind == 38;
}
bool IsStringKind(int32_t kind) { return kind == 1 || kind == 16 || kind == 24; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AnsiLowerChar(c);
  return lower;
}

std::string Trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

// A letter or "_" first, then letters, digits, "_", "$" or ".".
bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.';
  });
}

// A condition inserted into a statement must stay inside its own parentheses: brackets
// balanced and quotes closed outside strings, no statement separator, no comment.
void CheckFilterCondition(const std::string& condition) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < condition.size(); ++i) {
    const char c = condition[i];
    if (quote) {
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

struct Token {
  TTokenKind kind;
  int16_t keyword;
  int32_t start;
  int32_t length;
};

struct TableRef {
  std::string name;   // as written to the database (after substitution)
  std::string written;  // as the statement wrote it
  std::string alias;  // its alias, or its name
  bool derived = false;
  bool internal = false;
  std::vector<std::string> columns;  // of a derived table
  std::string conditions;            // its row filters, joined
  size_t out_start = 0, out_end = 0;
};

struct Scope {
  Scope* parent = nullptr;
  int level = 0;
  std::vector<TableRef> tables;
  size_t next_ref = 0;
};

// What a term or expression is known to be, for the casts that depend on it.
struct TermInfo {
  bool string_literal = false;
  bool is_cast = false;
  bool has_aggregate = false;
  int32_t type = 0;
  int32_t size = 0;
};

struct SelectItem {
  std::string expression;  // as written out
  std::string alias;       // its own, or the column name of a plain column
  bool named = false;      // the alias was written or made, not taken from the column
  bool star = false;
};

class Translator {
 public:
  Translator(TFilterParams& params, std::string_view text, TTranslationLimits* limits)
      : params_(params), opt_(params.options), limits_(limits) {
    scanner_.SetIdentChars("._:$#!");
    scanner_.SetOperatorChars("");
    scanner_.SetMacroPrefix("");
    scanner_.SetDropLineComments(true);
    for (const char* word : kKeywords) scanner_.AddKeyword(word);
    scanner_.SetText(text);
    const TTokenList& list = scanner_.Tokens();
    text_ = list.Text();
    tokens_.reserve(static_cast<size_t>(list.Count()));
    for (const TScanToken& t : list.Tokens()) {
      tokens_.push_back(Token{t.kind, t.keyword_id, t.start, t.length});
    }
    out_.reserve(text.size() * 3);
    resolve_ = opt_[2] || opt_[3] || opt_[11] || opt_[22];
    if (params.on_table_access) opt_.set(1);
    filters_on_ = params.filters && params.filters->Count() > 0 && !opt_[14] &&
                  std::none_of(params.names.begin(), params.names.end(),
                               [](const std::string& n) { return AnsiSameText(n, "ALL"); });
    server_filters_on_ = params.filters && params.filters->Count() > 0 && !opt_[14];
  }

  // False when the statement is to be passed on as written.
  bool Run() {
    while (!AtEnd()) {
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
      } else if (Is("create") || Is("drop") || Is("alter")) {
        return false;
      } else {
        Fail("Keywords expected:select,update,delete,insert,create,drop,alter,with but " +
             TextAt(p_) + " found.");
      }
      if (Is(";")) Copy();
      else if (!AtEnd()) Fail("Keywords expected:; but " + TextAt(p_) + " found.");
    }
    return true;
  }

  std::string Result() const {
    std::string result = out_;
    if (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
  }

  const std::set<std::string>& TableNames() const { return table_names_; }

 private:
  // ---- tokens ----
  bool AtEnd() const { return p_ >= tokens_.size(); }
  bool AtEnd(size_t i) const { return i >= tokens_.size(); }
  std::string_view View(size_t i) const {
    if (AtEnd(i)) return {};
    return std::string_view(text_).substr(static_cast<size_t>(tokens_[i].start),
                                          static_cast<size_t>(tokens_[i].length));
  }
  std::string TextAt(size_t i) const { return std::string(View(i)); }
  bool Is(size_t i, std::string_view word) const {
    return !AtEnd(i) && tokens_[i].kind != TTokenKind::kString && AnsiSameText(View(i), word);
  }
  bool Is(std::string_view word) const { return Is(p_, word); }
  bool IsKw(size_t i, Keyword kw) const {
    return !AtEnd(i) && tokens_[i].kind == TTokenKind::kKeyword && tokens_[i].keyword == kw;
  }
  bool IsKw(Keyword kw) const { return IsKw(p_, kw); }
  TTokenKind Kind(size_t i) const { return AtEnd(i) ? TTokenKind::kEnd : tokens_[i].kind; }
  bool IsIdent(size_t i) const { return Kind(i) == TTokenKind::kIdentifier; }

  [[noreturn]] void Fail(const std::string& message) const {
    std::string text = "SQLC LAYER ERROR:" + message;
    size_t at = text_.size();
    if (!AtEnd()) {
      at = static_cast<size_t>(tokens_[p_].start);
      text += " near position " + std::to_string(at);
    }
    const size_t from = at > 20 ? at - 20 : 0;
    text += ":\r\n" + text_.substr(std::min(from, text_.size()), 40);
    throw Exception(text);
  }

  void Expect(std::string_view word) {
    if (!Is(word)) {
      if (word == "(") Fail("( expected");
      if (word == ")") Fail(") expected");
      Fail("Keyword \"" + std::string(word) + "\" expected");
    }
  }
  void ExpectKw(Keyword kw) {
    if (!IsKw(kw)) Fail("Keywords expected:" + std::string(kKeywords[kw]) + " but " + TextAt(p_) + " found.");
  }

  // ---- output ----
  void Emit(std::string_view text) {
    if (!emit_) return;
    out_ += text;
    out_ += ' ';
  }
  size_t Mark() const { return out_.size(); }
  std::string Since(size_t mark) const {
    if (mark >= out_.size()) return {};
    std::string text = out_.substr(mark);
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  void ReplaceSince(size_t mark, std::string_view text) {
    if (!emit_) return;
    out_.resize(mark);
    Emit(text);
  }
  // Writes the current token as written (strings re-quoted) and moves on.
  void Copy() {
    if (Kind(p_) == TTokenKind::kString) {
      Emit(QuotedString());
      return;
    }
    Emit(View(p_));
    ++p_;
  }
  // The string at p_ and any written right against it ('it''s' scans as two strings),
  // as one literal in single quotes with its inner quotes doubled.
  std::string QuotedString() {
    std::string value(View(p_));
    size_t end = static_cast<size_t>(tokens_[p_].start + tokens_[p_].length);
    const char quote = text_[end];
    ++p_;
    while (Kind(p_) == TTokenKind::kString && static_cast<size_t>(tokens_[p_].start) == end + 2 &&
           text_[end + 1] == quote) {
      value += quote;
      value += View(p_);
      end = static_cast<size_t>(tokens_[p_].start + tokens_[p_].length);
      ++p_;
    }
    std::string quoted = "'";
    for (char c : value) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    return quoted + "'";
  }

  // Runs body with output off and the position restored afterwards.
  template <typename Body>
  void Dry(size_t at, Body body) {
    const size_t saved = p_;
    const bool emitting = emit_;
    p_ = at;
    emit_ = false;
    body();
    p_ = saved;
    emit_ = emitting;
  }

  template <typename Body>
  void WithScope(Scope* scope, Body body) {
    Scope* saved = scope_;
    scope_ = scope;
    body();
    scope_ = saved;
  }

  template <typename Body>
  auto WithResolving(Body body) {
    const bool saved = resolving_;
    resolving_ = resolve_;
    auto result = body();
    resolving_ = saved;
    return result;
  }

  // ---- statements ----
  void ParseWith() {
    Copy();  // with
    if (Is("recursive")) {
      if (opt_[29]) ++p_;
      else Copy();
    }
    for (;;) {
      if (!IsIdent(p_)) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
      const std::string name = Lower(View(p_));
      Copy();
      if (Is("(")) CopyBalanced();
      Expect("as");
      Copy();
      Expect("(");
      Copy();
      cte_columns_[name] = ParseSelectStatement(nullptr, 1);
      Expect(")");
      Copy();
      if (!Is(",")) break;
      Copy();
    }
    if (IsKw(kSelect)) ParseSelectStatement(nullptr, 0);
    else if (Is("insert")) ParseInsert();
    else if (Is("update")) ParseUpdate();
    else if (Is("delete")) ParseDelete();
    else Fail("Keywords expected:select,insert,update,delete but " + TextAt(p_) + " found.");
  }

  void CopyBalanced() {
    int depth = 0;
    do {
      if (AtEnd()) Fail("Parenthesis count mismatch");
      if (Is("(")) ++depth;
      if (Is(")")) --depth;
      Copy();
    } while (depth > 0);
  }

  void ParseExec() {
    ++p_;  // exec
    if (!IsIdent(p_)) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
    const std::string procedure = TextAt(p_);
    ++p_;
    std::vector<std::string> arguments;
    const bool parenthesised = Is("(");
    if (parenthesised) ++p_;
    while (!AtEnd() && !Is(")") && !Is(";")) {
      const size_t mark = Mark();
      ParseExpression();
      arguments.push_back(Since(mark));
      if (emit_) out_.resize(mark);
      if (!Is(",")) break;
      ++p_;
    }
    if (parenthesised) {
      Expect(")");
      ++p_;
    }
    std::string joined;
    for (size_t i = 0; i < arguments.size(); ++i) joined += (i ? "," : "") + arguments[i];
    if (opt_[36]) {
      Emit("exec " + procedure + (joined.empty() ? "" : " " + joined));
    } else if (opt_[37]) {
      Emit("execute procedure " + procedure + (joined.empty() ? "" : "(" + joined + ")"));
    } else {
      Emit("call " + procedure + (joined.empty() ? "" : " " + joined));
    }
  }

  // "update" table [alias] "set" ...
  void ParseUpdate() {
    const bool filters = statement_filters_;
    statement_filters_ = false;
    Scope scope;
    Copy();  // update
    const size_t table_at = p_;
    TableRef& table = RegisterPlainTable(scope);
    const bool moved = opt_[35] && p_ > table_at + 1;
    if (moved) {
      Emit(table.alias);
    } else {
      WriteTableText(table, table_at);
    }
    Expect("set");
    Copy();
    for (;;) {
      if (!IsIdent(p_)) Fail("Field name expected");
      Copy();
      Expect("=");
      Copy();
      WithScope(&scope, [&] { ParseExpression(); });
      if (!Is(",")) break;
      Copy();
    }
    if (moved) Emit("FROM " + table.name + " " + table.alias);
    if (IsKw(kWhere)) {
      Copy();
      WithScope(&scope, [&] { ParseCondition(); });
    }
    statement_filters_ = filters;
  }

  void ParseDelete() {
    const bool filters = statement_filters_;
    statement_filters_ = false;
    Scope scope;
    Copy();  // delete
    ExpectKw(kFrom);
    Copy();
    const size_t table_at = p_;
    TableRef& table = RegisterPlainTable(scope);
    if (opt_[30] && p_ > table_at + 1) {
      throw Exception("Incorrect syntax near \"" + table.alias + "\".");
    }
    WriteTableText(table, table_at);
    if (IsKw(kWhere)) {
      Copy();
      WithScope(&scope, [&] { ParseCondition(); });
    }
    statement_filters_ = filters;
  }

  void ParseInsert() {
    Copy();  // insert
    Expect("into");
    Copy();
    if (!IsIdent(p_)) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
    Emit(SubstitutedName(TextAt(p_)));
    table_names_.insert(SubstitutedName(TextAt(p_)));
    ++p_;
    bool columns = false;
    if (Is("(")) {
      columns = true;
      CopyBalanced();
    }
    if (IsKw(kSelect)) {
      ParseSelectStatement(nullptr, 0);
    } else if (IsKw(kWith)) {
      ParseWith();
    } else if (columns && Is("values")) {
      Copy();
      for (;;) {
        Expect("(");
        Copy();
        for (;;) {
          if (AtEnd()) throw Exception("Unterminated value list.");
          ParseExpression();
          if (!Is(",")) break;
          Copy();
        }
        if (!Is(")")) throw Exception("Unterminated value list.");
        Copy();
        if (!Is(",")) break;
        Copy();
      }
    } else {
      throw Exception("Esperada expressão de Select");
    }
  }

  // ---- select ----
  std::vector<std::string> ParseSelectStatement(Scope* parent, int level) {
    std::vector<std::string> names = ParseSelectCore(parent, level);
    while (Is("union")) {
      Copy();
      if (Is("all") || Is("distinct")) Copy();
      const bool bracketed = Is("(");
      if (bracketed) Copy();
      ExpectKw(kSelect);
      const std::vector<std::string> more = ParseSelectCore(parent, level);
      if (bracketed) {
        Expect(")");
        Copy();
      }
      if (more.size() != names.size()) {
        Fail("Number of fields in union select clause does not match previous select");
      }
    }
    return names;
  }

  bool AtSelectEnd(size_t i) const { return AtEnd(i) || Is(i, ")") || Is(i, ";") || Is(i, "union"); }

  struct Clauses {
    size_t from = SIZE_MAX, group = SIZE_MAX, order = SIZE_MAX;
  };
  Clauses FindClauses(size_t at) const {
    Clauses clauses;
    int depth = 0;
    for (size_t i = at; !AtEnd(i); ++i) {
      if (Is(i, "(")) ++depth;
      else if (Is(i, ")") && --depth < 0) break;
      else if (depth == 0) {
        if (Is(i, ";") || Is(i, "union")) break;
        if (IsKw(i, kFrom) && clauses.from == SIZE_MAX) clauses.from = i;
        if (IsKw(i, kGroup) && clauses.group == SIZE_MAX) clauses.group = i;
        if (Is(i, "order") && clauses.order == SIZE_MAX) clauses.order = i;
      }
    }
    return clauses;
  }

  // An integer token's value; one too large for 64 bits is refused.
  int64_t NumberAt(size_t i) const {
    const std::string_view text = View(i);
    const size_t skip = !text.empty() && text.front() == '+' ? 1 : 0;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + skip, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
      throw Exception("SQLC LAYER ERROR:Invalid number " + std::string(text));
    }
    return value;
  }

  bool ReadLimit(int64_t& value) {
    const size_t at = p_;
    if (Kind(p_) == TTokenKind::kInteger) {
      value = NumberAt(p_);
      ++p_;
      return true;
    }
    if (Is("(") && Kind(p_ + 1) == TTokenKind::kInteger && Is(p_ + 2, ")")) {
      value = NumberAt(p_ + 1);
      p_ += 3;
      return true;
    }
    p_ = at;
    return false;
  }

  std::vector<std::string> ParseSelectCore(Scope* parent, int level) {
    Scope scope;
    scope.parent = parent;
    scope.level = level;
    Copy();  // select
    const Clauses clauses = FindClauses(p_);
    if (clauses.from != SIZE_MAX) {
      Dry(clauses.from + 1, [&] { ParseFromList(scope, true); });
    }
    const bool grouped = clauses.group != SIZE_MAX;

    if (Is("distinct") || Is("all")) Copy();
    int64_t first = -1, skip = -1;
    const bool cut_limits = opt_[22] || opt_[24] || opt_[25];
    while (Is("first") || Is("skip")) {
      const bool is_first = Is("first");
      if (cut_limits) {
        ++p_;
        int64_t value = 0;
        if (!ReadLimit(value)) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
        (is_first ? first : skip) = value;
      } else {
        Copy();
        if (Is("(")) CopyBalanced();
        else Copy();
      }
    }

    // The select list.
    const bool top = level == 0 && emit_ && server_filters_on_;
    if (top) params_.filters->ClearActivations();
    std::vector<SelectItem> items;
    WithScope(&scope, [&] {
      const bool saved_grouped = grouped_select_;
      grouped_select_ = grouped;
      for (;;) {
        items.push_back(ParseSelectItem(top));
        if (!Is(",")) break;
        Copy();
      }
      grouped_select_ = saved_grouped;
    });

    std::vector<int> pending;
    if (IsKw(kFrom)) {
      Copy();
      pending = ParseFromList(scope, false);
    }

    // WHERE: the filters of the tables always present, and the top select's server filters.
    std::vector<std::string> where_filters;
    std::string table_filters = ConditionsOf(scope, pending);
    if (!table_filters.empty()) where_filters.push_back(table_filters);
    if (top) AddServerFilters(where_filters, false);
    const std::string where_text = Join(where_filters);
    if (IsKw(kWhere)) {
      Copy();
      if (!where_text.empty()) Emit("(");
      WithScope(&scope, [&] { ParseCondition(); });
      if (!where_text.empty()) Emit(") AND (" + where_text + ")");
    } else if (!where_text.empty()) {
      Emit("WHERE (" + where_text + ")");
    }

    // GROUP BY.
    std::vector<std::string> group_items;
    size_t group_end = SIZE_MAX;
    if (IsKw(kGroup)) {
      Copy();
      Expect("by");
      Copy();
      WithScope(&scope, [&] {
        for (;;) {
          if (opt_[20] && Kind(p_) == TTokenKind::kInteger && (Is(p_ + 1, ",") || !Is(p_ + 1, "("))) {
            const int64_t position = NumberAt(p_);
            if (position >= 1 && static_cast<size_t>(position) <= items.size() &&
                !items[position - 1].star) {
              ++p_;
              Emit(items[position - 1].expression);
              group_items.push_back(items[position - 1].expression);
            } else {
              group_items.push_back(TextAt(p_));
              Copy();
            }
          } else {
            const size_t mark = Mark();
            ParseOrderedExpression();
            group_items.push_back(Since(mark));
          }
          if (!Is(",")) break;
          Copy();
        }
      });
      group_end = Mark();
    }

    // HAVING: the server filters of aggregate items.
    std::vector<std::string> having_filters;
    if (top) AddServerFilters(having_filters, true);
    const std::string having_text = Join(having_filters);
    if (IsKw(kHaving)) {
      Copy();
      if (!having_text.empty()) Emit("(");
      WithScope(&scope, [&] { ParseCondition(); });
      if (!having_text.empty()) Emit(") AND (" + having_text + ")");
    } else if (!having_text.empty()) {
      Emit("HAVING (" + having_text + ")");
    }

    // ORDER BY.
    std::vector<std::string> group_additions;
    const bool ordered = Is("order");
    if (ordered) {
      Copy();
      Expect("by");
      Copy();
      WithScope(&scope, [&] {
        for (;;) {
          ParseOrderItem(items, group_items, grouped, group_additions);
          if (!Is(",")) break;
          Copy();
        }
      });
    }
    if (!ordered && (first > 0 || skip > 0)) {
      if (items.empty() || items.back().star) {
        Fail("There must be an order by with First or Skip operators");
      }
      Emit("order by " + items.back().expression);
    }
    if (opt_[24] && (first > 0 || skip > 0)) {
      Emit("offset " + std::to_string(std::max<int64_t>(skip, 0)) + " rows");
      if (first > 0) Emit("fetch next " + std::to_string(first) + " rows only");
    } else if (opt_[25]) {
      if (first > 0) Emit("limit " + std::to_string(first));
      if (skip > 0) Emit("offset " + std::to_string(skip));
    } else if (opt_[22] && level == 0 && limits_ && emit_) {
      limits_->first = first;
      limits_->skip = skip;
    }
    // Whatever else the select carries (rows, plan, for update, ...) goes out as written.
    while (!AtSelectEnd(p_)) {
      if (Is("(")) CopyBalanced();
      else Copy();
    }
    if (!group_additions.empty() && group_end != SIZE_MAX && emit_) {
      std::string added;
      for (const std::string& item : group_additions) added += ", " + item;
      out_.insert(group_end - 1, added);
    }

    last_select_.first = first;
    last_select_.skip = skip;
    last_select_.items.clear();
    for (const SelectItem& item : items) last_select_.items.push_back(item.expression);
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const SelectItem& item : items) names.push_back(item.alias);
    return names;
  }

  void ParseOrderItem(const std::vector<SelectItem>& items, const std::vector<std::string>& group_items,
                      bool grouped, std::vector<std::string>& group_additions) {
    const bool single = !AtEnd() && (IsIdent(p_) || Kind(p_) == TTokenKind::kInteger) &&
                        (AtSelectEnd(p_ + 1) || Is(p_ + 1, ",") || Is(p_ + 1, "asc") ||
                         Is(p_ + 1, "desc") || Is(p_ + 1, "nulls"));
    if (single && IsIdent(p_)) {
      // A select alias stays as written (by position when option 16 groups).
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].named && AnsiSameText(items[i].alias, View(p_))) {
          if (opt_[16] && grouped) Emit(std::to_string(i + 1));
          else Copy();
          if (opt_[16] && grouped) ++p_;
          CopyOrderSuffix();
          return;
        }
      }
    }
    const size_t mark = Mark();
    if (single && Kind(p_) == TTokenKind::kInteger) {
      Copy();
    } else {
      ParseOrderedExpression();
    }
    const std::string text = Since(mark);
    if (grouped && !(single && Kind(p_ - 1) == TTokenKind::kInteger)) {
      const bool in_group = std::any_of(group_items.begin(), group_items.end(),
                                        [&](const std::string& g) { return AnsiSameText(g, text); });
      if (!in_group) {
        if (opt_[6]) group_additions.push_back(text);
        else if (opt_[16]) ReplaceSince(mark, "min(" + text + ")");
      }
    }
    CopyOrderSuffix();
  }

  void CopyOrderSuffix() {
    if (Is("asc") || Is("desc")) Copy();
    if (Is("nulls")) {
      Copy();
      if (Is("first") || Is("last")) Copy();
    }
  }

  // An expression of GROUP BY or ORDER BY: resolved only under option 2.
  void ParseOrderedExpression() {
    const bool saved = resolving_;
    resolving_ = opt_[2];
    ParseExpression();
    resolving_ = saved;
  }

  SelectItem ParseSelectItem(bool top) {
    SelectItem item;
    const size_t mark = Mark();
    const size_t first_token = p_;
    if (Is("*")) {
      Copy();
      item.star = true;
      item.expression = "*";
      return item;
    }
    const TermInfo info = WithResolving([&] { return ParseExpression(true); });
    item.expression = Since(mark);
    const size_t last_token = p_;
    const bool plain = last_token == first_token + 1 && IsIdent(first_token);
    const bool qualified_star = item.expression.size() >= 2 &&
                                item.expression.compare(item.expression.size() - 2, 2, ".*") == 0;
    item.star = qualified_star;

    bool has_as = false;
    std::string written_alias;
    if (Is("as")) {
      has_as = true;
      ++p_;
    }
    if (has_as || (IsIdent(p_) && !AtSelectEnd(p_))) {
      if (!IsIdent(p_) && Kind(p_) != TTokenKind::kString) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
      const Token& token = tokens_[p_];
      if (token.kind == TTokenKind::kString) {
        item.alias = TextAt(p_);
        written_alias = text_.substr(static_cast<size_t>(token.start - 1), static_cast<size_t>(token.length + 2));
      } else {
        item.alias = TextAt(p_);
        written_alias = item.alias;
      }
      ++p_;
      item.named = true;
      if (opt_[27]) {
        Emit(written_alias.front() == '\'' ? "as " + written_alias : "as '" + item.alias + "'");
      } else {
        Emit((has_as ? "as " : "") + written_alias);
      }
    } else if (plain || qualified_star) {
      const std::string e = TextAt(first_token);
      const size_t dot = e.rfind('.');
      item.alias = dot == std::string::npos ? e : e.substr(dot + 1);
      if (!item.alias.empty() && item.alias.front() == '"') item.alias = item.alias.substr(1, item.alias.size() - 2);
    } else {
      std::string upper = AnsiUpperCase(item.expression);
      std::string generated;
      if (opt_[28] && upper.find('(') != std::string::npos) {
        for (const char* aggregate : {"COUNT", "SUM", "MIN", "MAX", "AVG"}) {
          if (upper.rfind(aggregate, 0) == 0) generated = Lower(aggregate);
        }
      }
      item.named = true;
      if (!generated.empty()) {
        item.alias = generated;
        Emit("as '" + generated + "'");
      } else {
        std::string source(text_.substr(static_cast<size_t>(tokens_[first_token].start),
                                        static_cast<size_t>(tokens_[last_token - 1].start +
                                                            tokens_[last_token - 1].length -
                                                            tokens_[first_token].start)));
        item.alias = "F_" + std::to_string(HashOfString(source));
        Emit(opt_[27] ? "as '" + item.alias + "'" : "as " + item.alias);
      }
    }
    if (top) {
      params_.filters->ActivateServerFilter(item.expression,
                                            written_alias.empty() ? "" : item.alias,
                                            info.has_aggregate);
    }
    return item;
  }

  void AddServerFilters(std::vector<std::string>& out, bool aggregates) {
    const TFilters& filters = *params_.filters;
    for (int32_t i = 0; i < filters.Count(); ++i) {
      const TFilterItem& item = filters.Item(i);
      if (!item.server || item.name.empty() || (item.aggregate != 0) != aggregates) continue;
      std::string condition = item.name + item.value;
      CheckFilterCondition(condition);
      out.push_back(std::move(condition));
    }
  }

  static std::string Join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
      if (!joined.empty()) joined += " AND ";
      joined += part;
    }
    return joined;
  }

  // ---- FROM ----
  std::string SubstitutedName(const std::string& name) const {
    std::string value;
    if (params_.substitutions && params_.substitutions->TryGetValue(name, value)) return value;
    return name;
  }

  bool IsJoinStart() const {
    return IsKw(kInner) || IsKw(kLeft) || IsKw(kRight) || IsKw(kFull) || IsKw(kJoin);
  }

  bool CanBeAlias(size_t i) const {
    if (!IsIdent(i)) return false;
    static constexpr std::array<const char*, 12> kNotAliases = {
        "order", "union", "set", "as", "plan", "rows", "limit", "offset", "fetch", "natural", "cross", "values"};
    return std::none_of(kNotAliases.begin(), kNotAliases.end(), [&](const char* w) { return Is(i, w); });
  }

  TableRef& RegisterPlainTable(Scope& scope) {
    if (!IsIdent(p_)) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
    TableRef table;
    table.written = TextAt(p_);
    table.name = SubstitutedName(table.written);
    size_t at = p_ + 1;
    if (Is(at, "as")) ++at;
    if (CanBeAlias(at)) {
      table.alias = TextAt(at);
      ++at;
    } else {
      table.alias = table.written;
    }
    p_ = at;
    table.internal = IsInternalTable(table.name);
    table_names_.insert(table.name);
    scope.tables.push_back(std::move(table));
    return scope.tables.back();
  }

  // Writes "name [as] alias" of a plain table read from at (a substituted table keeps
  // its written name as its alias).
  void WriteTableText(const TableRef& table, size_t at) {
    std::string text = table.name;
    size_t i = at + 1;
    if (Is(i, "as")) {
      text += " " + TextAt(i);
      ++i;
    }
    if (table.alias != table.written || i > at + 1) {
      text += " " + table.alias;
    } else if (table.name != table.written) {
      text += " " + table.written;
    }
    Emit(text);
  }

  // Reads one table reference; answers the tables of the scope it brought in whose
  // filters are still to be placed.
  std::vector<int> ParseTableRef(Scope& scope, bool registering) {
    if (Is("(") && IsKw(p_ + 1, kSelect)) {
      const size_t at = p_;
      std::vector<std::string> columns;
      // A derived table's columns are read once; later readings without output skip it,
      // so nested derived tables cost no more than their text.
      const auto known = derived_columns_.find(at);
      if (!emit_ && known != derived_columns_.end()) {
        columns = known->second.first;
        p_ = known->second.second;
      } else {
        Copy();
        columns = ParseSelectStatement(scope.parent, scope.level + 1);
        Expect(")");
        Copy();
        derived_columns_[at] = {columns, p_};
      }
      std::string alias;
      if (Is("as")) Copy();
      if (CanBeAlias(p_)) {
        alias = TextAt(p_);
        Copy();
      } else {
        auto& name = local_names_[at];
        if (name.empty()) name = "LOCAL_" + std::to_string(local_counter_++);
        alias = name;
        Emit(alias);
      }
      if (registering) {
        TableRef table;
        table.derived = true;
        table.name = "(subquery)";
        table.alias = alias;
        table.columns = std::move(columns);
        scope.tables.push_back(std::move(table));
      } else {
        ++scope.next_ref;
      }
      return {};
    }
    if (Is("(")) {
      Copy();
      std::vector<int> inner = ParseFromList(scope, registering);
      Expect(")");
      Copy();
      return inner;
    }
    const size_t at = p_;
    if (registering) {
      TableRef& table = RegisterPlainTable(scope);
      const auto cte = cte_columns_.find(Lower(table.written));
      if (cte != cte_columns_.end()) {
        table_names_.erase(table.name);
        table.derived = true;
        table.columns = cte->second;
      } else if (!table.internal && filters_on_ && statement_filters_) {
        table.conditions = FilterConditions(table);
      }
      return {};
    }
    const int index = static_cast<int>(scope.next_ref++);
    TableRef& table = scope.tables.at(static_cast<size_t>(index));
    RegisterPlainTableSkip();
    table.out_start = Mark();
    WriteTableText(table, at);
    table.out_end = Mark();
    return {index};
  }

  void RegisterPlainTableSkip() {
    ++p_;
    if (Is("as")) ++p_;
    if (CanBeAlias(p_)) ++p_;
  }

  std::string FilterConditions(const TableRef& table) {
    const TFilters& filters = *params_.filters;
    const auto fields = GetTableFields(table.name, params_.table_fields);
    std::vector<std::string> conditions;
    for (int32_t i = 0; i < filters.Count(); ++i) {
      const TFilterItem& item = filters.Item(i);
      if (item.server) continue;
      if (!filters.AppliesToTable(i, table.written) && !filters.AppliesToTable(i, table.name)) continue;
      if (std::any_of(params_.names.begin(), params_.names.end(),
                      [&](const std::string& n) { return AnsiSameText(n, item.name); })) {
        continue;
      }
      if (!fields->Find(item.name)) continue;
      std::string condition = filters.ConditionFor(i, table.alias);
      CheckFilterCondition(condition);
      conditions.push_back(std::move(condition));
    }
    return Join(conditions);
  }

  std::string ConditionsOf(const Scope& scope, const std::vector<int>& indices) const {
    std::vector<std::string> parts;
    for (int index : indices) {
      const std::string& conditions = scope.tables[static_cast<size_t>(index)].conditions;
      if (!conditions.empty()) parts.push_back(conditions);
    }
    return Join(parts);
  }

  // Reads each table of a full join's sides through a filtered derived table of the same
  // alias, so its filters hold whichever side keeps its rows.
  void WrapInFilteredSelect(Scope& scope, std::vector<int> indices) {
    if (!emit_) return;
    std::sort(indices.begin(), indices.end(), [&](int a, int b) {
      return scope.tables[static_cast<size_t>(a)].out_start > scope.tables[static_cast<size_t>(b)].out_start;
    });
    for (int index : indices) {
      TableRef& table = scope.tables[static_cast<size_t>(index)];
      if (table.conditions.empty()) continue;
      const std::string original = Trimmed(out_.substr(table.out_start, table.out_end - table.out_start));
      const std::string wrapped =
          "(select * from " + original + " where " + table.conditions + ") " + table.alias + " ";
      out_.replace(table.out_start, table.out_end - table.out_start, wrapped);
      const auto delta = static_cast<std::ptrdiff_t>(wrapped.size()) -
                         static_cast<std::ptrdiff_t>(table.out_end - table.out_start);
      for (TableRef& other : scope.tables) {
        if (&other != &table && other.out_start > table.out_start) {
          other.out_start = static_cast<size_t>(static_cast<std::ptrdiff_t>(other.out_start) + delta);
          other.out_end = static_cast<size_t>(static_cast<std::ptrdiff_t>(other.out_end) + delta);
        }
      }
      table.out_end = table.out_start + wrapped.size();
    }
  }

  std::vector<int> ParseFromList(Scope& scope, bool registering) {
    std::vector<int> pending = ParseTableRef(scope, registering);
    for (;;) {
      if (Is(",")) {
        if (opt_[9]) Fail("Invalid FROM clause construct: table1,table2. Use joins instead.");
        Copy();
        const std::vector<int> joined = ParseTableRef(scope, registering);
        pending.insert(pending.end(), joined.begin(), joined.end());
        continue;
      }
      if (!IsJoinStart()) break;
      JoinKind kind = JoinKind::kInner;
      if (IsKw(kLeft)) kind = JoinKind::kLeft;
      else if (IsKw(kRight)) kind = JoinKind::kRight;
      else if (IsKw(kFull)) kind = JoinKind::kFull;
      if (!IsKw(kJoin)) Copy();
      if (Is("outer")) Copy();
      ExpectKw(kJoin);
      Copy();
      const std::vector<int> joined = ParseTableRef(scope, registering);
      std::vector<int> on_tables;
      switch (kind) {
        case JoinKind::kInner:
          pending.insert(pending.end(), joined.begin(), joined.end());
          break;
        case JoinKind::kLeft:
          on_tables = joined;
          break;
        case JoinKind::kRight:
          on_tables = std::move(pending);
          pending = joined;
          break;
        case JoinKind::kFull: {
          std::vector<int> sides = std::move(pending);
          sides.insert(sides.end(), joined.begin(), joined.end());
          if (!registering) WrapInFilteredSelect(scope, sides);
          pending.clear();
          break;
        }
      }
      ExpectKw(kOn);
      Copy();
      Emit("(");
      const bool saved = in_join_;
      in_join_ = true;
      WithScope(&scope, [&] { WithResolving([&] { ParseCondition(); return 0; }); });
      in_join_ = saved;
      const std::string filters = registering ? std::string() : ConditionsOf(scope, on_tables);
      Emit(filters.empty() ? ")" : ") AND (" + filters + ")");
    }
    return pending;
  }

  // ---- conditions ----
  // Does the bracket at i hold a condition (rather than an expression)?
  bool BracketHoldsCondition(size_t i) const {
    int depth = 0;
    for (; !AtEnd(i); ++i) {
      if (Is(i, "(")) {
        ++depth;
      } else if (Is(i, ")")) {
        if (--depth == 0) return false;
      } else if (depth == 1) {
        if (IsKw(i, kSelect)) return false;
        const TTokenKind kind = Kind(i);
        if ((kind == TTokenKind::kComparison && View(i) != "||") || IsKw(i, kAnd) ||
            IsKw(i, kOr) || IsKw(i, kNot) || Is(i, "like") || Is(i, "is") || Is(i, "in") ||
            Is(i, "between") || Is(i, "exists") || Is(i, "containing") || Is(i, "starting")) {
          return true;
        }
      }
    }
    return false;
  }

  void ParseCondition() {
    ++in_condition_;
    const bool saved = resolving_;
    resolving_ = resolve_;
    for (;;) {
      while (IsKw(kNot)) Copy();
      ParsePredicate();
      if (IsKw(kAnd) || IsKw(kOr)) {
        Copy();
        continue;
      }
      break;
    }
    resolving_ = saved;
    --in_condition_;
  }

  void ParsePredicate() {
    if (Is("exists") || Is("singular")) {
      Copy();
      Expect("(");
      ParseTerm();
      return;
    }
    if (Is("(") && BracketHoldsCondition(p_)) {
      Copy();
      ParseCondition();
      Expect(")");
      Copy();
      return;
    }
    ParseExpression();
    if (IsKw(kNot)) Copy();
    if (Is("in")) {
      Copy();
      Expect("(");
      if (IsKw(p_ + 1, kSelect)) {
        ParseTerm();
        return;
      }
      Copy();
      for (;;) {
        if (AtEnd()) throw Exception("Unterminated value list.");
        ParseExpression();
        if (!Is(",")) break;
        Copy();
      }
      if (!Is(")")) throw Exception("Unterminated value list.");
      Copy();
    } else if (Is("is")) {
      Copy();
      if (IsKw(kNot)) Copy();
      if (Is("distinct")) {
        Copy();
        ExpectKw(kFrom);
        Copy();
        ParseExpression();
      } else {
        Copy();  // null, true, false, unknown
      }
    } else if (Is("between")) {
      Copy();
      ParseExpression();
      ExpectKw(kAnd);
      Copy();
      ParseExpression();
    } else if (Is("like") || Is("containing") || Is("starting") || Is("similar")) {
      Copy();
      if (Is("with") || IsKw(kWith) || Is("to")) Copy();
      ParseExpression();
      if (Is("escape")) {
        Copy();
        ParseExpression();
      }
    } else if (Kind(p_) == TTokenKind::kComparison && View(p_) != "||") {
      Copy();
      if (Is("some") || Is("any") || Is("all")) Copy();
      ParseExpression();
    }
  }

  // ---- expressions ----
  bool IsBinaryOperator(size_t i) const {
    if (AtEnd(i)) return false;
    const std::string_view text = View(i);
    if (Kind(i) == TTokenKind::kComparison) return text == "||";
    return Kind(i) == TTokenKind::kInvalid &&
           (text == "+" || text == "-" || text == "*" || text == "/" || text == "%");
  }

  bool IsSignedNumber(size_t i) const {
    const TTokenKind kind = Kind(i);
    return (kind == TTokenKind::kInteger || kind == TTokenKind::kFloat) &&
           (View(i).front() == '-' || View(i).front() == '+');
  }

  struct Operand {
    size_t start, end;
    TermInfo info;
  };

  TermInfo ParseExpression(bool select_item = false) {
    const bool saved_item = in_select_item_;
    in_select_item_ = select_item;
    std::vector<Operand> operands;
    std::vector<std::string> operators;
    bool concat = false;
    TermInfo result;
    for (;;) {
      Operand operand{Mark(), 0, {}};
      operand.info = ParseTerm();
      operand.end = Mark();
      result.has_aggregate = result.has_aggregate || operand.info.has_aggregate;
      operands.push_back(operand);
      if (IsSignedNumber(p_)) {
        // "a -1" scans as a and the number -1.
        operators.emplace_back();
        continue;
      }
      if (!IsBinaryOperator(p_)) break;
      operators.push_back(TextAt(p_));
      concat = concat || operators.back() == "||";
      Copy();
    }
    in_select_item_ = saved_item;
    if (operands.size() == 1) {
      operands[0].info.has_aggregate = result.has_aggregate;
      return operands[0].info;
    }
    if (concat && emit_ && (opt_[4] || opt_[7] || opt_[31])) RewriteConcat(operands, operators);
    if (concat) result.type = 1;
    return result;
  }

  std::string CastSize(const TermInfo& info) const {
    if (IsIntegerKind(info.type)) return "15";
    if (IsFloatOrDateKind(info.type)) return "50";
    if (info.size > 0) return std::to_string(info.size);
    return "8000";
  }

  void RewriteConcat(const std::vector<Operand>& operands, const std::vector<std::string>& operators) {
    std::vector<std::string> texts;
    for (const Operand& operand : operands) {
      std::string text = out_.substr(operand.start, operand.end - operand.start);
      texts.push_back(Trimmed(text));
    }
    const bool only_concat = std::all_of(operators.begin(), operators.end(),
                                         [](const std::string& o) { return o == "||"; });
    std::string rewritten;
    if (opt_[31] && only_concat) {
      rewritten = "concat(";
      for (size_t i = 0; i < texts.size(); ++i) rewritten += (i ? "," : "") + texts[i];
      rewritten += ")";
    } else {
      for (size_t i = 0; i < texts.size(); ++i) {
        std::string text = texts[i];
        const TermInfo& info = operands[i].info;
        if (opt_[7] && !info.string_literal && !info.is_cast) {
          text = "cast(" + text + " as varchar(" + (in_condition_ ? "8000" : CastSize(info)) + "))";
        } else if (opt_[4] && !opt_[7]) {
          const bool beside_concat = (i > 0 && operators[i - 1] == "||") ||
                                     (i < operators.size() && operators[i] == "||");
          if (beside_concat) text = "char(" + text + ")";
        }
        if (i > 0) {
          const std::string& op = operators[i - 1];
          rewritten += " " + (op == "||" && opt_[7] ? std::string("+") : op) + " ";
        }
        rewritten += text;
      }
    }
    out_.resize(operands.front().start);
    Emit(rewritten);
  }

  TermInfo ParseTerm() {
    TermInfo info;
    if (AtEnd()) Fail("Identifier or constant expected but '' found");
    const TTokenKind kind = Kind(p_);
    if (Is("(")) {
      if (IsKw(p_ + 1, kSelect)) return ParseSubselect();
      Copy();
      if (BracketHoldsCondition(p_ - 1)) {
        ParseCondition();
      } else {
        info = ParseExpression();
        while (Is(",")) {
          Copy();
          ParseExpression();
        }
      }
      if (!Is(")")) Fail("Parenthesis count mismatch");
      Copy();
    } else if (kind == TTokenKind::kString && opt_[17] &&
               text_[static_cast<size_t>(tokens_[p_].start) - 1] == '"') {
      Emit("\"" + TextAt(p_) + "\"");
      ++p_;
    } else if (kind == TTokenKind::kString) {
      std::string literal = QuotedString();
      if (opt_[34] && aggregate_depth_ > 0 && !IsBinaryOperator(p_)) literal += "||''";
      Emit(literal);
      info.string_literal = true;
      info.type = 1;
      info.size = static_cast<int32_t>(literal.size());
    } else if (kind == TTokenKind::kInteger || kind == TTokenKind::kFloat || kind == TTokenKind::kHex) {
      info.type = kind == TTokenKind::kFloat ? 6 : 3;
      if (kind == TTokenKind::kInteger && Is(p_ + 1, "/")) {
        Emit("cast(" + TextAt(p_) + " as double precision)");
        ++p_;
        info.type = 6;
      } else {
        Copy();
      }
    } else if (Is("*") || Is("?")) {
      Copy();
    } else if (Is("-") || Is("+")) {
      Copy();
      info = ParseTerm();
    } else if (IsKw(kNot)) {
      Copy();
      info = ParseTerm();
    } else if (kind == TTokenKind::kIdentifier) {
      info = ParseIdentifierTerm();
    } else {
      Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
    }
    if (Is("at") && Is(p_ + 1, "time") && Is(p_ + 2, "zone")) {
      Copy();
      Copy();
      Copy();
      if (!AtEnd()) Copy();
    }
    return info;
  }

  bool SubselectUsesFirst(size_t i) const {
    i += 2;
    if (Is(i, "distinct")) ++i;
    return Is(i, "first");
  }

  // A scalar subselect with "first" for a dialect without it: a function created before
  // the statement (and dropped after it) that walks the subselect's rows by rownum.
  TermInfo ParseGeneratedFunction() {
    const size_t select_at = p_ + 1;
    const Clauses clauses = FindClauses(select_at + 1);
    const size_t clause_end = clauses.from == SIZE_MAX ? select_at + 1 : clauses.from;
    const std::string first_clause = Trimmed(text_.substr(
        static_cast<size_t>(tokens_[select_at].start),
        static_cast<size_t>(tokens_[clause_end - 1].start + tokens_[clause_end - 1].length - tokens_[select_at].start)));
    Scope* const saved_boundary = function_boundary_;
    std::vector<std::string> saved_references = std::move(outer_references_);
    outer_references_.clear();
    function_boundary_ = scope_;
    const size_t mark = Mark();
    ++p_;  // (
    const bool saved_item = in_select_item_;
    const int saved_condition = in_condition_;
    in_select_item_ = false;
    in_condition_ = 0;
    ParseSelectStatement(scope_, scope_ ? scope_->level + 1 : 1);
    in_select_item_ = saved_item;
    in_condition_ = saved_condition;
    if (!Is(")")) Fail(") expected");
    ++p_;
    const std::string body = Since(mark);
    if (emit_) out_.resize(mark);
    std::vector<std::string> references = std::move(outer_references_);
    outer_references_ = std::move(saved_references);
    function_boundary_ = saved_boundary;
    if (last_select_.items.size() != 1) throw Exception("Apenas um campo pode ser retornado em um subselect");

    const std::string name = "tmpfunc_" + std::to_string(HashOfString(first_clause));
    const std::string& item = last_select_.items.front();
    const std::string field = item.substr(item.rfind('.') == std::string::npos ? 0 : item.rfind('.') + 1);
    const int64_t skip = std::max<int64_t>(last_select_.skip, 0);
    const int64_t first = std::max<int64_t>(last_select_.first, 0);
    std::string parameters, arguments;
    for (const std::string& reference : references) {
      std::string parameter = reference;
      std::replace(parameter.begin(), parameter.end(), '.', '_');
      parameters += parameter + " IN " + "VARCHAR,";
      arguments += (arguments.empty() ? "" : ",") + reference;
    }
    if (!parameters.empty()) parameters.pop_back();
    if (emit_ && params_.created_objects) {
      params_.created_objects->push_back(
          " create or replace function " + name + " ( " + parameters + " ) return " + item + "%type AS " +
          " return_value " + item + "%type;" + " begin " + "  select " + field +
          " into return_value from (select a." + field + ",rownum as " + name + "_r from" + "     (" + body +
          ") a where rownum<=" + std::to_string(first + skip) + ") where " + name + "_r>" + std::to_string(skip) +
          ";" + "  return return_value;" + " end " + name + ";");
    }
    if (emit_ && params_.dropped_objects) params_.dropped_objects->push_back("drop function " + name);
    Emit(name + "(" + arguments + ")");
    return {};
  }

  // A reference from a generated function's body to a table outside it.
  TermInfo OuterReference(const std::string& alias, const std::string& field) {
    const std::string reference = alias + "." + field;
    if (std::find(outer_references_.begin(), outer_references_.end(), reference) == outer_references_.end()) {
      outer_references_.push_back(reference);
    }
    std::string parameter = reference;
    std::replace(parameter.begin(), parameter.end(), '.', '_');
    Emit(parameter);
    return {};
  }

  TermInfo ParseSubselect() {
    if (opt_[22] && SubselectUsesFirst(p_)) return ParseGeneratedFunction();
    if (opt_[30] && aggregate_depth_ > 0) {
      throw Exception("Cannot perform an aggregate function on an expression containing an aggregate or a subquery");
    }
    const bool wrap = opt_[11] && in_select_item_ && grouped_select_ && aggregate_depth_ == 0;
    ++p_;
    Emit(wrap ? "Min((" : "(");
    const bool saved_item = in_select_item_;
    const int saved_condition = in_condition_;
    const int saved_aggregate = aggregate_depth_;
    const bool saved_join = in_join_;
    in_select_item_ = false;
    in_condition_ = 0;
    aggregate_depth_ = 0;
    in_join_ = false;
    ParseSelectStatement(scope_, scope_ ? scope_->level + 1 : 1);
    in_select_item_ = saved_item;
    in_condition_ = saved_condition;
    aggregate_depth_ = saved_aggregate;
    in_join_ = saved_join;
    if (!Is(")")) Fail(") expected");
    ++p_;
    Emit(wrap ? "))" : ")");
    return {};
  }

  static bool IsSqlWord(std::string_view name) {
    return std::any_of(kSqlWords.begin(), kSqlWords.end(), [&](const char* w) { return AnsiSameText(name, w); });
  }

  TermInfo ParseIdentifierTerm() {
    const std::string name = TextAt(p_);
    if (name.front() == ':') {
      const std::string bare = name.substr(1);
      if (opt_[18]) Emit(":\"" + bare + "\"");
      else if (opt_[21]) Emit(":[" + bare + "]");
      else Emit(name);
      ++p_;
      return {};
    }
    if (Is(p_ + 1, "(")) return ParseFunction(Lower(name));
    if (AnsiSameText(name, "case")) return ParseCase();
    if ((AnsiSameText(name, "date") || AnsiSameText(name, "time") || AnsiSameText(name, "timestamp")) &&
        Kind(p_ + 1) == TTokenKind::kString) {
      Copy();
      Copy();
      return {};
    }
    if (name.back() == '.' && Is(p_ + 1, "*")) {
      p_ += 2;
      Emit(ResolvePrefix(name.substr(0, name.size() - 1)) + ".*");
      return {};
    }
    if (opt_[12] && in_cast_ == 0 && AnsiSameText(name, "null")) {
      ++p_;
      Emit("CAST(NULL AS CHAR)");
      return {};
    }
    if (IsSqlWord(name) || !resolving_) {
      Copy();
      return {};
    }
    ++p_;
    return ResolveColumn(name);
  }

  // ---- column resolution ----
  std::string ContextText(const Scope& scope) const {
    std::string text;
    for (const TableRef& table : scope.tables) {
      if (!text.empty()) text += ", ";
      text += table.name + " as " + table.alias;
    }
    return text;
  }

  [[noreturn]] void Unresolved(const std::string& name) {
    --p_;
    const std::string context = scope_ ? ContextText(*scope_) : std::string();
    if (in_join_ && opt_[10]) {
      Fail("Field " + name + " used in join is not found or is external to context: [" + context + "]");
    }
    Fail("Field " + name + " not found in context: [" + context + "]");
  }

  // The alias a qualifier stands for, or the qualifier itself when nothing matches.
  std::string ResolvePrefix(const std::string& prefix) const {
    const std::string substituted = SubstitutedName(prefix);
    for (const Scope* scope = scope_; scope; scope = scope->parent) {
      for (const TableRef& table : scope->tables) {
        if (AnsiSameText(table.alias, prefix) || AnsiSameText(table.alias, substituted)) return prefix;
      }
      for (const TableRef& table : scope->tables) {
        if (!table.derived && (AnsiSameText(table.name, substituted) || AnsiSameText(table.written, prefix))) {
          return table.alias;
        }
      }
      if (in_join_ && opt_[10]) break;
    }
    return prefix;
  }

  std::string Qualified(const std::string& prefix, const std::string& field) const {
    if (!opt_[17]) return prefix + "." + field;
    return AnsiUpperCase(prefix) + ".\"" + AnsiUpperCase(field) + "\"";
  }

  TermInfo Emitted(const std::string& text, const TFieldInfo* field) {
    TermInfo info;
    if (field) {
      info.type = field->data_type;
      info.size = field->size;
    }
    // "is null" keeps the column itself: the substitute would never be null.
    if (opt_[23] && in_condition_ > 0 && field && IsStringKind(field->data_type) && !Is("is")) {
      Emit("coalesce(" + text + ",' ')");
    } else {
      Emit(text);
    }
    return info;
  }

  TermInfo ResolveColumn(const std::string& name) {
    if (!IsPlainName(name) || name.find("_local_distinct_select") != std::string::npos) {
      Emit(name);
      return {};
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      const std::string prefix = name.substr(0, dot);
      const std::string field = name.substr(dot + 1);
      const std::string substituted = SubstitutedName(prefix);
      bool outer = false;
      for (const Scope* scope = scope_; scope; scope = scope->parent) {
        outer = outer || (function_boundary_ && scope == function_boundary_);
        for (const TableRef& table : scope->tables) {
          if (AnsiSameText(table.alias, prefix) || AnsiSameText(table.alias, substituted)) {
            if (outer && opt_[0]) return OuterReference(prefix, field);
            return Emitted(Qualified(prefix, field), FieldOf(table, field));
          }
        }
        for (const TableRef& table : scope->tables) {
          if (!table.derived && (AnsiSameText(table.name, substituted) || AnsiSameText(table.written, prefix))) {
            if (outer && opt_[0]) return OuterReference(table.alias, field);
            return Emitted(Qualified(table.alias, field), FieldOf(table, field));
          }
        }
        if (in_join_ && opt_[10]) break;
      }
      Unresolved(name);
    }
    bool outer = false;
    for (const Scope* scope = scope_; scope; scope = scope->parent) {
      outer = outer || (function_boundary_ && scope == function_boundary_);
      bool as_written = false;
      for (const TableRef& table : scope->tables) {
        if (AnsiSameText(table.name, "#mock")) as_written = true;
      }
      if (as_written) {
        Emit(name);
        return {};
      }
      for (const TableRef& table : scope->tables) {
        if (table.derived) {
          for (const std::string& column : table.columns) {
            if (AnsiSameText(column, name)) return Emitted(Qualified(table.alias, name), nullptr);
          }
        } else if (table.internal) {
          if (scope->tables.size() == 1) return Emitted(Qualified(table.alias, name), nullptr);
          as_written = true;
        } else if (const TFieldInfo* field = FieldOf(table, name)) {
          if (outer && opt_[0]) return OuterReference(table.alias, name);
          return Emitted(Qualified(table.alias, name), field);
        }
      }
      if (as_written) {
        Emit(name);
        return {};
      }
      // A bare name may belong to an enclosing select (a correlated subselect), but never
      // outside a join's own level under option 10.
      if (in_join_ && opt_[10]) break;
    }
    Unresolved(name);
  }

  const TFieldInfo* FieldOf(const TableRef& table, std::string_view field) {
    if (table.derived || table.internal) return nullptr;
    auto& fields = loaded_[table.name];
    if (!fields) fields = GetTableFields(table.name, params_.table_fields);
    return fields->Find(field);
  }

  // ---- functions ----
  TermInfo ParseFunction(const std::string& name) {
    if (name == "cast") return ParseCast();
    if (name == "extract") return ParseExtract();
    if (name == "substring") return ParseSubstring();
    if (name == "list") return ParseList();
    if (name == "iif") return ParseIif();
    if (name == "trim") return ParseTrim();
    if (name == "datepart" || name == "datediff" || name == "dateadd" || name == "convert") {
      return ParseLeadingWordFunction();
    }
    const bool aggregate = name == "count" || name == "sum" || name == "min" || name == "max" ||
                           name == "avg" || name == "string_agg" || name == "group_concat";
    TermInfo info;
    if (aggregate) {
      if (opt_[30] && aggregate_depth_ > 0) {
        throw Exception("Cannot perform an aggregate function on an expression containing an aggregate or a subquery");
      }
      ++aggregate_depth_;
      info.has_aggregate = true;
      if (name == "count") info.type = 3;
    }
    Emit(View(p_));
    ++p_;
    Copy();  // (
    if (Is("distinct") || Is("all")) Copy();
    while (!Is(")")) {
      if (AtEnd()) Fail("Parenthesis count mismatch");
      if (Is(",") || Is("in") || Is("from") || Is("for") || Is("as") || IsKw(kFrom) || IsKw(kFor)) {
        Copy();
        continue;
      }
      TermInfo argument = ParseExpression();
      if (aggregate && name != "count") {
        info.type = argument.type;
        info.size = argument.size;
      }
    }
    Copy();  // )
    if (aggregate) --aggregate_depth_;
    if (Is("over") && Is(p_ + 1, "(")) {
      Copy();
      Copy();
      if (Is("partition")) {
        Copy();
        Expect("by");
        Copy();
        for (;;) {
          ParseExpression();
          if (!Is(",")) break;
          Copy();
        }
      }
      if (Is("order")) {
        Copy();
        Expect("by");
        Copy();
        for (;;) {
          ParseExpression();
          CopyOrderSuffix();
          if (!Is(",")) break;
          Copy();
        }
      }
      while (!Is(")")) {
        if (AtEnd()) Fail("Parenthesis count mismatch");
        Copy();
      }
      Copy();
    }
    return info;
  }

  void OpenBracket() {
    ++p_;  // the function's name
    Expect("(");
    ++p_;
  }
  void CloseBracket() {
    if (!Is(")")) Fail(") expected");
    ++p_;
  }

  TermInfo ParseCast() {
    OpenBracket();
    const bool quoted_time = Kind(p_) == TTokenKind::kString && View(p_).find(':') != std::string_view::npos &&
                             Is(p_ + 1, "as");
    const size_t mark = Mark();
    ++in_cast_;
    const TermInfo inner = ParseExpression();
    --in_cast_;
    const std::string expression = Since(mark);
    Expect("as");
    ++p_;
    std::string type;
    while (!AtEnd() && !Is("(") && !Is(")")) {
      if (!type.empty()) type += ' ';
      type += Lower(View(p_));
      ++p_;
    }
    std::string size;
    if (Is("(")) {
      ++p_;
      while (!AtEnd() && !Is(")")) {
        size += TextAt(p_);
        ++p_;
      }
      CloseBracket();
      size = "(" + size + ")";
    }
    CloseBracket();

    TermInfo info;
    info.is_cast = true;
    bool date_then_datetime = false;
    if (type == "blob") {
      type = opt_[5] ? "varchar(max)" : "blob";
    } else if (type == "binary") {
      type = opt_[5] ? "varbinary(max)" : "blob";
    } else if (type == "text") {
      type = opt_[5] ? "varchar(max)" : "blob";
    } else if (type == "timestamp") {
      if (opt_[8]) type = "datetime";
      else if (opt_[19]) type = "date";
    } else if (type == "date" && opt_[8]) {
      date_then_datetime = true;
    }
    if (opt_[19] && quoted_time) type = "date";
    if (type == "varchar" && size.empty()) size = "(" + CastSize(inner) + ")";
    if (type == "varchar" || type == "char") {
      info.type = 1;
      info.size = size.size() > 2 ? std::atoi(size.c_str() + 1) : 0;
    } else if (type == "integer" || type == "smallint" || type == "bigint" || type == "int") {
      info.type = 3;
    } else if (type == "date" || type == "timestamp" || type == "datetime") {
      info.type = 11;
    } else if (type == "double precision" || type == "float" || type == "numeric" || type == "decimal") {
      info.type = 6;
    }
    if (emit_) out_.resize(mark);
    if (date_then_datetime) {
      Emit("cast( cast( " + expression + " as date) as datetime)");
    } else {
      Emit("cast( " + expression + " as " + type + size + ")");
    }
    return info;
  }

  TermInfo ParseExtract() {
    OpenBracket();
    const std::string part = Lower(View(p_));
    ++p_;
    ExpectKw(kFrom);
    ++p_;
    const size_t mark = Mark();
    ParseExpression();
    const std::string expression = Since(mark);
    CloseBracket();
    if (emit_) out_.resize(mark);
    TermInfo info;
    info.type = 3;
    if (opt_[19] && (part == "hour" || part == "minute" || part == "second")) {
      const char* format = part == "hour" ? "hh24" : part == "minute" ? "mi" : "ss";
      Emit("to_number(to_char(" + expression + ",'" + format + "'))");
    } else {
      Emit("extract(" + part + " from " + expression + ")");
    }
    return info;
  }

  TermInfo ParseSubstring() {
    OpenBracket();
    Emit("substring(");
    const TermInfo info = ParseExpression();
    if (IsKw(kFrom) || Is(",")) {
      ++p_;
      Emit("from");
      ParseExpression();
      if (IsKw(kFor) || Is(",")) {
        ++p_;
        Emit("for");
        ParseExpression();
      }
    }
    CloseBracket();
    Emit(")");
    TermInfo result;
    result.type = 1;
    result.size = info.size;
    return result;
  }

  TermInfo ParseIif() {
    OpenBracket();
    Emit("iif(");
    ParseCondition();
    Expect(",");
    Copy();
    const TermInfo info = ParseExpression();
    Expect(",");
    Copy();
    ParseExpression();
    CloseBracket();
    Emit(")");
    return info;
  }

  TermInfo ParseTrim() {
    OpenBracket();
    Emit(opt_[33] ? "dbo.trim(" : "trim(");
    if (Is("both") || Is("leading") || Is("trailing")) Copy();
    TermInfo info;
    if (!IsKw(kFrom)) info = ParseExpression();
    if (IsKw(kFrom)) {
      Copy();
      info = ParseExpression();
    }
    CloseBracket();
    Emit(")");
    info.is_cast = false;
    return info;
  }

  // datepart(part, ...), datediff(part, ...), dateadd(part, ...), convert(type, ...): the
  // first argument is a word, never a column.
  TermInfo ParseLeadingWordFunction() {
    Emit(View(p_));
    ++p_;
    Expect("(");
    Copy();
    while (!AtEnd() && !Is(",") && !Is(")")) {
      if (Is("(")) CopyBalanced();
      else Copy();
    }
    while (Is(",")) {
      Copy();
      ParseExpression();
    }
    if (!Is(")")) Fail(") expected");
    Copy();
    return {};
  }

  TermInfo ParseList() {
    if (opt_[30] && aggregate_depth_ > 0) {
      throw Exception("Cannot perform an aggregate function on an expression containing an aggregate or a subquery");
    }
    OpenBracket();
    const bool distinct = Is("distinct");
    if (distinct) ++p_;
    ++aggregate_depth_;
    const size_t mark = Mark();
    ParseExpression();
    const std::string expression = Since(mark);
    --aggregate_depth_;
    std::string separator;
    bool explicit_separator = false;
    if (Is(",")) {
      ++p_;
      if (Kind(p_) != TTokenKind::kString) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
      separator = QuotedString();
      separator = "'" + Trimmed(separator.substr(1, separator.size() - 2)) + "'";
      explicit_separator = true;
    }
    CloseBracket();
    if (emit_) out_.resize(mark);
    TermInfo info;
    info.type = 1;
    info.has_aggregate = true;
    if (distinct && opt_[32]) {
      const std::string sep = explicit_separator ? separator : "','";
      Emit("(select string_agg(_local_distinct_select.value," + sep +
           ") from (select distinct _local_distinct_select.value as value from string_split(string_agg(cast(" +
           expression + " as varchar(max))," + sep + ")," + sep +
           ") _local_distinct_select where value is not null) _local_distinct_select)");
      return info;
    }
    std::string function = "list";
    if (opt_[32]) function = "string_agg";
    else if (opt_[26]) function = opt_[33] ? "dbo.group_concat_d" : "group_concat";
    Emit(function + "(" + (distinct ? "distinct " : "") + expression + ", " +
         (explicit_separator ? separator : "','") + ")");
    return info;
  }

  TermInfo ParseCase() {
    Copy();  // case
    TermInfo info;
    if (!IsKw(kWhen)) ParseExpression();
    while (IsKw(kWhen)) {
      Copy();
      ParseCondition();
      ExpectKw(kThen);
      Copy();
      info = ParseExpression();
    }
    if (IsKw(kElse)) {
      Copy();
      info = ParseExpression();
    }
    Expect("end");
    Copy();
    info.string_literal = false;
    info.is_cast = false;
    return info;
  }

  TFilterParams& params_;
  TTranslatorOptions opt_;
  TTranslationLimits* limits_;
  TScanner scanner_;
  std::string text_;
  std::vector<Token> tokens_;
  size_t p_ = 0;
  std::string out_;
  bool emit_ = true;
  bool resolve_ = false;
  bool resolving_ = false;
  bool filters_on_ = false;
  bool server_filters_on_ = false;
  bool statement_filters_ = true;
  bool in_select_item_ = false;
  bool grouped_select_ = false;
  bool in_join_ = false;
  int in_condition_ = 0;
  int aggregate_depth_ = 0;
  int in_cast_ = 0;
  Scope* scope_ = nullptr;
  // Inside the body of a generated function: the scope enclosing it, and the references
  // to that scope's tables that become the function's parameters.
  Scope* function_boundary_ = nullptr;
  std::vector<std::string> outer_references_;
  struct LastSelect {
    int64_t first = -1, skip = -1;
    std::vector<std::string> items;
  } last_select_;
  int local_counter_ = 0;
  std::unordered_map<size_t, std::string> local_names_;
  std::unordered_map<size_t, std::pair<std::vector<std::string>, size_t>> derived_columns_;
  std::unordered_map<std::string, std::vector<std::string>> cte_columns_;
  std::unordered_map<std::string, std::shared_ptr<const TTableFields>> loaded_;
  std::set<std::string> table_names_;
};

}  // namespace

void TranslateSql(TFilterParams& params, std::string& sql, TTranslationLimits* limits) {
  const bool no_filters = !params.filters || params.filters->Count() == 0;
  if (no_filters && params.options.none()) {
    sql = params.sql;
    return;
  }
  Translator translator(params, params.sql, limits);
  if (!translator.Run()) {
    sql = params.sql;
    return;
  }
  sql = translator.Result();
  if (params.on_table_access) {
    for (const std::string& table : translator.TableNames()) params.on_table_access(table);
  }
}

bool SqlFilterOptionFlag(const std::string& /*group*/) { return false; }

}  // namespace qel
