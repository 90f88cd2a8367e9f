// The reader and writer behind TranslateSql: one recursive-descent pass over the scanner's
// tokens that writes each token out as it reads it and rewrites the constructs the
// dialect's options name. Each select first reads its FROM clause without output to
// register its tables, so that its select list, which comes before FROM, can be qualified.
// Internal to the script folder; sql_translator.h is the interface.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/ansi_case.h"
#include "foundation/hash_map.h"
#include "foundation/scanner.h"
#include "script/sql_translator.h"
#include "script/table_fields.h"

namespace qel::sqlc {

enum Keyword : int16_t {
  kSelect,
  kFrom,
  kWhere,
  kGroup,
  kHaving,
  kInner,
  kLeft,
  kRight,
  kFull,
  kJoin,
  kOn,
  kElse,
  kWhen,
  kThen,
  kAnd,
  kOr,
  kNot,
  kFor,
  kWith,
  kExec,
};
inline constexpr std::array<const char*, 20> kKeywords = {
    "select", "from", "where", "group", "having", "inner", "left", "right", "full", "join",
    "on",     "else", "when",  "then",  "and",    "or",    "not",  "for",   "with", "exec"};

// Words that read like identifiers but are values of the database, never columns.
inline constexpr std::array<std::string_view, 22> kSqlWords = {"null",
                                                          "true",
                                                          "false",
                                                          "unknown",
                                                          "current_date",
                                                          "current_time",
                                                          "current_timestamp",
                                                          "current_user",
                                                          "current_role",
                                                          "current_connection",
                                                          "current_transaction",
                                                          "localtime",
                                                          "localtimestamp",
                                                          "sysutcdatetime",
                                                          "sysdate",
                                                          "systimestamp",
                                                          "user",
                                                          "rownum",
                                                          "default",
                                                          "row_count",
                                                          "gen_id",
                                                          "sqlcode"};

enum class JoinKind { kInner, kLeft, kRight, kFull };

inline bool IsIntegerKind(int32_t kind) {
  return kind == 2 || kind == 3 || kind == 4 || kind == 14 || kind == 25;
}
inline bool IsFloatOrDateKind(int32_t kind) {
  return kind == 6 || kind == 7 || kind == 8 || kind == 9 || kind == 10 || kind == 11 ||
         kind == 37 || kind == 38;
}
inline bool IsStringKind(int32_t kind) {
  return kind == 1 || kind == 16 || kind == 24;
}

std::string Lower(std::string_view text);

std::string Trimmed(std::string_view text);

// A letter or "_" first, then letters, digits, "_", "$" or ".".
bool IsPlainName(std::string_view name);

// A condition inserted into a statement must stay inside its own parentheses: brackets
// balanced and quotes closed outside strings, no statement separator, no comment.
void CheckFilterCondition(const std::string& condition);

struct Token {
  TTokenKind kind;
  int16_t keyword;
  int32_t start;
  int32_t length;
};

struct TableRef {
  std::string name;     // as written to the database (after substitution)
  std::string written;  // as the statement wrote it
  std::string alias;    // its alias, or its name
  bool derived = false;
  bool internal = false;
  std::vector<std::string> columns;  // of a derived table
  bool open_columns = false;         // a function's rows: other names may be its columns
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

class TSqlRewriter {
 public:
  TSqlRewriter(TFilterParams& params, std::string_view text, TTranslationLimits* limits);

  // False when the statement is to be passed on as written.
  bool Run();

  std::string Result() const {
    std::string result = out_;
    if (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
  }

  const std::set<std::string>& TableNames() const { return table_names_; }

  // Whether the columns of every table the statement looked up were known: a table the
  // database lacked may exist by the next translation, so such a result is not for keeping.
  bool EveryTableKnown() const {
    return std::all_of(loaded_.begin(), loaded_.end(),
                       [](const auto& entry) { return entry.second && !entry.second->Fields().empty(); });
  }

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
    return !AtEnd(i) && static_cast<size_t>(tokens_[i].length) == word.size() &&
           tokens_[i].kind != TTokenKind::kString && AnsiSameText(View(i), word);
  }
  bool Is(std::string_view word) const { return Is(p_, word); }
  bool IsKw(size_t i, Keyword kw) const {
    return !AtEnd(i) && tokens_[i].kind == TTokenKind::kKeyword && tokens_[i].keyword == kw;
  }
  bool IsKw(Keyword kw) const { return IsKw(p_, kw); }
  TTokenKind Kind(size_t i) const { return AtEnd(i) ? TTokenKind::kEnd : tokens_[i].kind; }
  bool IsIdent(size_t i) const { return Kind(i) == TTokenKind::kIdentifier; }

  [[noreturn]] void Fail(const std::string& message) const;
  void CheckDefinitionAlone();

  void Expect(std::string_view word);
  void ExpectKw(Keyword kw) {
    if (!IsKw(kw))
      Fail("Keywords expected:" + std::string(kKeywords[kw]) + " but " + TextAt(p_) + " found.");
  }

  // ---- output ----
  void Emit(std::string_view text) {
    if (!emit_) return;
    out_ += text;
    out_ += ' ';
  }
  size_t Mark() const { return out_.size(); }
  std::string Since(size_t mark) const;
  void ReplaceSince(size_t mark, std::string_view text) {
    if (!emit_) return;
    out_.resize(mark);
    Emit(text);
  }
  // Writes the current token as written (strings re-quoted) and moves on.
  void Copy();
  // The string at p_ and any written right against it ('it''s' scans as two strings),
  // as one literal in single quotes with its inner quotes doubled.
  std::string QuotedString();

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
  void ParseWith();

  void CopyBalanced();

  void ParseExec();

  // "update" table [alias] "set" ...
  void ParseUpdate();

  void ParseDelete();

  // A WHERE or HAVING clause, if any, with the filters ANDed to it (or, without one, the
  // clause `added` of the filters alone).
  void ParseFilteredClause(Scope& scope, Keyword keyword, std::string_view added,
                           const std::string& filters);

  // The row filters of the table an UPDATE or DELETE writes to.
  std::string TargetFilters(const TableRef& table);
  // The WHERE of an UPDATE or DELETE with the target's filters; answers the statement's
  // own condition as written out ("" without one).
  std::string ParseTargetWhere(Scope& scope, const std::string& filters);
  void NoteWriteGuard(const TableRef& table, const std::string& table_text,
                      const std::string& condition, const std::string& filters);

  void ParseInsert();

  // ---- select ----
  std::vector<std::string> ParseSelectStatement(Scope* parent, int level);

  bool AtSelectEnd(size_t i) const {
    return AtEnd(i) || Is(i, ")") || Is(i, ";") || Is(i, "union");
  }

  struct Clauses {
    size_t from = SIZE_MAX, group = SIZE_MAX, order = SIZE_MAX;
  };
  Clauses FindClauses(size_t at) const;

  // An integer token's value; one too large for 64 bits is refused.
  int64_t NumberAt(size_t i) const;

  bool ReadLimit(int64_t& value);

  std::vector<std::string> ParseSelectCore(Scope* parent, int level);

  void ParseOrderItem(const std::vector<SelectItem>& items,
                      const std::vector<std::string>& group_items, bool grouped,
                      std::vector<std::string>& group_additions);

  void CopyOrderSuffix();

  // An expression of GROUP BY or ORDER BY: resolved only under option 2.
  void ParseOrderedExpression();

  SelectItem ParseSelectItem(bool top);

  void AddServerFilters(std::vector<std::string>& out, bool aggregates);

  static std::string Join(const std::vector<std::string>& parts);

  // ---- FROM ----
  std::string SubstitutedName(const std::string& name) const {
    std::string value;
    if (params_.substitutions && params_.substitutions->TryGetValue(name, value)) return value;
    return name;
  }

  bool IsJoinStart() const {
    return IsKw(kInner) || IsKw(kLeft) || IsKw(kRight) || IsKw(kFull) || IsKw(kJoin) ||
           (Is("cross") && IsKw(p_ + 1, kJoin)) || Is("natural");
  }

  // After a FROM list only the select's own clauses may follow: a table read in any other
  // way would escape the row filters.
  void CheckAfterFromList() const;
  // "from DUAL" alone: a select of constants that reads no table. Firebird reads its
  // one-row system table instead, PostgreSQL and SQL Server drop the clause; other
  // dialects read DUAL as any table.
  bool NamesNoTable(size_t from) const;
  void WriteNoTableFrom();
  // The words a select may carry after ORDER BY go out as written; none of them may read
  // a table.
  void CheckTrailingClauses();

  bool CanBeAlias(size_t i) const;

  TableRef& RegisterPlainTable(Scope& scope);

  // Writes "name [as] alias" of a plain table read from at (a substituted table keeps
  // its written name as its alias).
  void WriteTableText(const TableRef& table, size_t at);

  // Reads one table reference; answers the tables of the scope it brought in whose
  // filters are still to be placed.
  std::vector<int> ParseTableRef(Scope& scope, bool registering);
  std::vector<int> ParseTableFunction(Scope& scope, bool registering);
  void AddDerivedTable(Scope& scope, bool registering, const char* name, const std::string& alias,
                       std::vector<std::string> columns, bool open_columns);

  void RegisterPlainTableSkip() {
    ++p_;
    if (Is("as")) ++p_;
    if (CanBeAlias(p_)) ++p_;
  }

  std::string FilterConditions(const TableRef& table, std::vector<std::string>* names = nullptr);
  // The entry of params_.filter_tables for the table (made when missing); null without a list.
  TFilteredTable* FittedTable(const std::string& table);

  std::string ConditionsOf(const Scope& scope, const std::vector<int>& indices) const;

  // Reads each table of a full join's sides through a filtered derived table of the same
  // alias, so its filters hold whichever side keeps its rows.
  void WrapInFilteredSelect(Scope& scope, std::vector<int> indices);

  std::vector<int> ParseFromList(Scope& scope, bool registering);

  // ---- conditions ----
  // Does the bracket at i hold a condition (rather than an expression)?
  bool BracketHoldsCondition(size_t i) const;

  void ParseCondition();

  void ParsePredicate();

  // ---- expressions ----
  bool IsBinaryOperator(size_t i) const;

  bool IsSignedNumber(size_t i) const {
    const TTokenKind kind = Kind(i);
    return (kind == TTokenKind::kInteger || kind == TTokenKind::kFloat) &&
           (View(i).front() == '-' || View(i).front() == '+');
  }

  struct Operand {
    size_t start, end;
    TermInfo info;
  };

  TermInfo ParseExpression(bool select_item = false);
  // The rest of a parenthesised expression list, up to and with its ")".
  void CopyValueList();
  void WriteEmptyInList(size_t start, bool negated);

  std::string CastSize(const TermInfo& info) const;

  void RewriteConcat(const std::vector<Operand>& operands,
                     const std::vector<std::string>& operators);

  TermInfo ParseTerm();

  bool SubselectUsesFirst(size_t i) const {
    i += 2;
    if (Is(i, "distinct")) ++i;
    return Is(i, "first");
  }

  // A scalar subselect with "first" for a dialect without it: a function created before
  // the statement (and dropped after it) that walks the subselect's rows by rownum.
  TermInfo ParseGeneratedFunction();

  // A reference from a generated function's body to a table outside it.
  TermInfo OuterReference(const std::string& alias, const std::string& field);

  TermInfo ParseSubselect();

  static bool IsSqlWord(std::string_view name) {
    return std::any_of(kSqlWords.begin(), kSqlWords.end(),
                       [&](std::string_view w) { return AnsiSameText(name, w); });
  }

  TermInfo ParseIdentifierTerm();

  // ---- column resolution ----
  std::string ContextText(const Scope& scope) const;

  [[noreturn]] void Unresolved(const std::string& name);

  // The alias a qualifier stands for, or the qualifier itself when nothing matches.
  std::string ResolvePrefix(const std::string& prefix) const;

  std::string Qualified(const std::string& prefix, const std::string& field) const {
    if (!opt_[17]) return prefix + "." + field;
    return AnsiUpperCase(prefix) + ".\"" + AnsiUpperCase(field) + "\"";
  }

  TermInfo Emitted(const std::string& text, const TTableFieldInfo* field);

  TermInfo ResolveColumn(const std::string& name);

  const TTableFieldInfo* FieldOf(const TableRef& table, std::string_view field);

  // ---- functions ----
  TermInfo ParseFunction(const std::string& name);

  void OpenBracket() {
    ++p_;  // the function's name
    Expect("(");
    ++p_;
  }
  void CloseBracket() {
    if (!Is(")")) Fail(") expected");
    ++p_;
  }

  TermInfo ParseCast();

  TermInfo ParseExtract();

  TermInfo ParseSubstring();

  TermInfo ParseIif();

  TermInfo ParseTrim();

  // datepart(part, ...), datediff(part, ...), dateadd(part, ...), convert(type, ...): the
  // first argument is a word, never a column.
  TermInfo ParseLeadingWordFunction();

  TermInfo ParseList();

  TermInfo ParseCase();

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
  std::set<std::string> tables_read_now_;  // upper case: fields read past the cache
  bool server_filters_on_ = false;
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

}  // namespace qel::sqlc
