// Statements, selects and their FROM clauses, and where row filters go.
//
// Row filters: a table that is always present in the result gets its conditions in the
// WHERE of its select; the optional side of a left or right join gets them in that join's
// ON; the sides of a full join, which are each optional and preserved at once, are read
// through a filtered derived table. A statement can therefore not shed a filter by the way
// it joins its tables. An UPDATE or DELETE gets its table's conditions in its WHERE, so it
// reaches only the rows its caller may read, and the selects inside it are filtered like
// any other.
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
  size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.';
  });
}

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

// The base scanner lets a quoted string or a block comment run silently to the end of the
// text, which would translate a truncated statement; a "//" comment may end the text.
static void CheckScannedToEnd(std::string_view text, int32_t scanned_end) {
  size_t i = static_cast<size_t>(std::max(scanned_end, 0));
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  if (i >= text.size()) return;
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
  static const auto keyword_table = std::make_shared<const TKeywordTable>(
      std::vector<std::string>(kKeywords.begin(), kKeywords.end()));
  scanner_.SetKeywordTable(keyword_table);
  int32_t scanned_end = 0;
  scanner_.SetOnToken([&](TCustomScanner& sender, int32_t, bool&, bool&, const TScanToken& t) {
    int32_t end = t.start + t.length;
    if (t.kind == TTokenKind::kString) end += 1;
    if (t.kind == TTokenKind::kBlockComment)
      end += static_cast<int32_t>(sender.BlockCommentClose().size());
    scanned_end = end;
  });
  scanner_.SetText(text);
  scanner_.SetOnToken(nullptr);
  CheckScannedToEnd(text, scanned_end);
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

// ---- tokens ----

bool TSqlRewriter::Run() {
  bool first = true;
  while (!AtEnd()) {
    if (Is("create") || Is("drop") || Is("alter")) {
      // A definition goes to the database as written, so nothing else may ride along with
      // it unfiltered.
      if (!first) Fail("Data definition statements must stand alone in their text");
      CheckDefinitionAlone();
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
      ++blocks;
    } else if (Is(i, "end")) {
      --blocks;
    } else if (Is(i, ";") && brackets <= 0 && blocks <= 0 && !AtEnd(i + 1) &&
               !Is(i + 1, "declare") && !Is(i + 1, "begin") && !Is(i + 1, ";")) {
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
  const size_t from = at > 20 ? at - 20 : 0;
  text += ":\r\n" + text_.substr(std::min(from, text_.size()), 40);
  throw Exception(text);
}

void TSqlRewriter::Expect(std::string_view word) {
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
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void TSqlRewriter::Copy() {
  if (Kind(p_) == TTokenKind::kString) {
    Emit(QuotedString());
    return;
  }
  Emit(View(p_));
  ++p_;
}

std::string TSqlRewriter::QuotedString() {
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

// ---- statements ----

void TSqlRewriter::ParseWith() {
  Copy();  // with
  if (Is("recursive")) {
    if (opt_[29])
      ++p_;
    else
      Copy();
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
  if (IsKw(kSelect))
    ParseSelectStatement(nullptr, 0);
  else if (Is("insert"))
    ParseInsert();
  else if (Is("update"))
    ParseUpdate();
  else if (Is("delete"))
    ParseDelete();
  else
    Fail("Keywords expected:select,insert,update,delete but " + TextAt(p_) + " found.");
}

void TSqlRewriter::CopyBalanced() {
  int depth = 0;
  do {
    if (AtEnd()) Fail("Parenthesis count mismatch");
    if (Is("(")) ++depth;
    if (Is(")")) --depth;
    Copy();
  } while (depth > 0);
}

void TSqlRewriter::ParseExec() {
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

void TSqlRewriter::ParseFilteredClause(Scope& scope, Keyword keyword, std::string_view added,
                                       const std::string& filters) {
  if (IsKw(keyword)) {
    Copy();
    if (!filters.empty()) Emit("(");
    WithScope(&scope, [&] { ParseCondition(); });
    if (!filters.empty()) Emit(") AND (" + filters + ")");
  } else if (!filters.empty()) {
    Emit(std::string(added) + " (" + filters + ")");
  }
}

std::string TSqlRewriter::TargetFilters(const TableRef& table) {
  if (table.internal || !filters_on_) return {};
  return FilterConditions(table);
}

void TSqlRewriter::ParseUpdate() {
  Scope scope;
  Copy();  // update
  const size_t table_at = p_;
  TableRef& table = RegisterPlainTable(scope);
  const std::string filters = TargetFilters(table);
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
  ParseFilteredClause(scope, kWhere, "WHERE", filters);
}

void TSqlRewriter::ParseDelete() {
  Scope scope;
  Copy();  // delete
  ExpectKw(kFrom);
  Copy();
  const size_t table_at = p_;
  TableRef& table = RegisterPlainTable(scope);
  if (opt_[30] && p_ > table_at + 1) {
    throw Exception("Incorrect syntax near \"" + table.alias + "\".");
  }
  const std::string filters = TargetFilters(table);
  WriteTableText(table, table_at);
  ParseFilteredClause(scope, kWhere, "WHERE", filters);
}

void TSqlRewriter::ParseInsert() {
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
      CopyValueList();
      if (!Is(",")) break;
      Copy();
    }
  } else {
    throw Exception("Esperada expressão de Select");
  }
}

// ---- select ----

std::vector<std::string> TSqlRewriter::ParseSelectStatement(Scope* parent, int level) {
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

TSqlRewriter::Clauses TSqlRewriter::FindClauses(size_t at) const {
  Clauses clauses;
  int depth = 0;
  for (size_t i = at; !AtEnd(i); ++i) {
    if (Is(i, "("))
      ++depth;
    else if (Is(i, ")") && --depth < 0)
      break;
    else if (depth == 0) {
      if (Is(i, ";") || Is(i, "union")) break;
      if (IsKw(i, kFrom) && clauses.from == SIZE_MAX) clauses.from = i;
      if (IsKw(i, kGroup) && clauses.group == SIZE_MAX) clauses.group = i;
      if (Is(i, "order") && clauses.order == SIZE_MAX) clauses.order = i;
    }
  }
  return clauses;
}

int64_t TSqlRewriter::NumberAt(size_t i) const {
  const std::string_view text = View(i);
  const size_t skip = !text.empty() && text.front() == '+' ? 1 : 0;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + skip, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw Exception("SQLC LAYER ERROR:Invalid number " + std::string(text));
  }
  return value;
}

bool TSqlRewriter::ReadLimit(int64_t& value) {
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

std::vector<std::string> TSqlRewriter::ParseSelectCore(Scope* parent, int level) {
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
      if (Is("("))
        CopyBalanced();
      else
        Copy();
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
    CheckAfterFromList();
  }

  // WHERE: the filters of the tables always present, and the top select's server filters.
  std::vector<std::string> where_filters;
  std::string table_filters = ConditionsOf(scope, pending);
  if (!table_filters.empty()) where_filters.push_back(table_filters);
  if (top) AddServerFilters(where_filters, false);
  ParseFilteredClause(scope, kWhere, "WHERE", Join(where_filters));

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
  ParseFilteredClause(scope, kHaving, "HAVING", Join(having_filters));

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
  CheckTrailingClauses();
  while (!AtSelectEnd(p_)) {
    if (Is("("))
      CopyBalanced();
    else
      Copy();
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

void TSqlRewriter::ParseOrderItem(const std::vector<SelectItem>& items,
                                  const std::vector<std::string>& group_items, bool grouped,
                                  std::vector<std::string>& group_additions) {
  const bool single = !AtEnd() && (IsIdent(p_) || Kind(p_) == TTokenKind::kInteger) &&
                      (AtSelectEnd(p_ + 1) || Is(p_ + 1, ",") || Is(p_ + 1, "asc") ||
                       Is(p_ + 1, "desc") || Is(p_ + 1, "nulls"));
  if (single && IsIdent(p_)) {
    // A select alias stays as written (by position when option 16 groups).
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].named && AnsiSameText(items[i].alias, View(p_))) {
        if (opt_[16] && grouped)
          Emit(std::to_string(i + 1));
        else
          Copy();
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
      if (opt_[6])
        group_additions.push_back(text);
      else if (opt_[16])
        ReplaceSince(mark, "min(" + text + ")");
    }
  }
  CopyOrderSuffix();
}

void TSqlRewriter::CopyOrderSuffix() {
  if (Is("asc") || Is("desc")) Copy();
  if (Is("nulls")) {
    Copy();
    if (Is("first") || Is("last")) Copy();
  }
}

void TSqlRewriter::ParseOrderedExpression() {
  const bool saved = resolving_;
  resolving_ = opt_[2];
  ParseExpression();
  resolving_ = saved;
}

SelectItem TSqlRewriter::ParseSelectItem(bool top) {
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
    if (!IsIdent(p_) && Kind(p_) != TTokenKind::kString)
      Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
    const Token& token = tokens_[p_];
    if (token.kind == TTokenKind::kString) {
      item.alias = TextAt(p_);
      written_alias =
          text_.substr(static_cast<size_t>(token.start - 1), static_cast<size_t>(token.length + 2));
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
    if (!item.alias.empty() && item.alias.front() == '"')
      item.alias = item.alias.substr(1, item.alias.size() - 2);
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
      std::string source(text_.substr(
          static_cast<size_t>(tokens_[first_token].start),
          static_cast<size_t>(tokens_[last_token - 1].start + tokens_[last_token - 1].length -
                              tokens_[first_token].start)));
      item.alias = "F_" + std::to_string(HashOfString(source));
      Emit(opt_[27] ? "as '" + item.alias + "'" : "as " + item.alias);
    }
  }
  if (top) {
    params_.filters->ActivateServerFilter(item.expression, written_alias.empty() ? "" : item.alias,
                                          info.has_aggregate);
  }
  return item;
}

void TSqlRewriter::AddServerFilters(std::vector<std::string>& out, bool aggregates) {
  const TFilters& filters = *params_.filters;
  for (int32_t i = 0; i < filters.Count(); ++i) {
    const TFilterItem& item = filters.Item(i);
    if (!item.server || item.name.empty() || (item.aggregate != 0) != aggregates) continue;
    std::string condition = item.name + item.value;
    CheckFilterCondition(condition);
    out.push_back(std::move(condition));
  }
}

std::string TSqlRewriter::Join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += " AND ";
    joined += part;
  }
  return joined;
}

// ---- FROM ----

void TSqlRewriter::CheckAfterFromList() const {
  if (AtSelectEnd(p_) || IsKw(kWhere) || IsKw(kGroup) || IsKw(kHaving) || IsKw(kWith)) return;
  static constexpr std::array<std::string_view, 9> kClauses = {
      "order", "plan", "rows", "for", "limit", "offset", "fetch", "window", "option"};
  if (std::any_of(kClauses.begin(), kClauses.end(), [&](std::string_view w) { return Is(w); }))
    return;
  Fail("Keywords expected:where,group,having,order,union but " + TextAt(p_) + " found.");
}

void TSqlRewriter::CheckTrailingClauses() {
  int depth = 0;
  for (size_t i = p_; !AtEnd(i); ++i) {
    if (Is(i, "(")) {
      ++depth;
    } else if (Is(i, ")")) {
      if (--depth < 0) return;
    } else if (depth == 0 && (Is(i, ";") || Is(i, "union"))) {
      return;
    } else if (IsKw(i, kSelect) || IsKw(i, kJoin) || IsKw(i, kFrom)) {
      p_ = i;
      Fail("Keywords expected:; but " + TextAt(i) + " found.");
    }
  }
}

bool TSqlRewriter::CanBeAlias(size_t i) const {
  if (!IsIdent(i)) return false;
  static constexpr std::array<std::string_view, 14> kNotAliases = {
      "order", "union",   "set",   "as",     "plan",  "rows",   "limit",
      "offset", "fetch", "natural", "cross", "values", "using", "window"};
  return std::none_of(kNotAliases.begin(), kNotAliases.end(),
                      [&](std::string_view w) { return Is(i, w); });
}

TableRef& TSqlRewriter::RegisterPlainTable(Scope& scope) {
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

void TSqlRewriter::WriteTableText(const TableRef& table, size_t at) {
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

std::vector<int> TSqlRewriter::ParseTableRef(Scope& scope, bool registering) {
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
    AddDerivedTable(scope, registering, "(subquery)", alias, std::move(columns), false);
    return {};
  }
  if (Is("(")) {
    Copy();
    std::vector<int> inner = ParseFromList(scope, registering);
    Expect(")");
    Copy();
    return inner;
  }
  if (IsIdent(p_) && Is(p_ + 1, "(")) return ParseTableFunction(scope, registering);
  const size_t at = p_;
  if (registering) {
    TableRef& table = RegisterPlainTable(scope);
    const auto cte = cte_columns_.find(Lower(table.written));
    if (cte != cte_columns_.end()) {
      table_names_.erase(table.name);
      table.derived = true;
      table.columns = cte->second;
    } else if (!table.internal && filters_on_) {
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

// A function's rows ("generate_series(1, 3) g(n)", a selectable procedure's): no table of
// the database, so no row filter and no metadata; its columns are those the alias lists,
// else unknown: the alias (a function of one column answers under that name) and any bare
// name no other table has, written as it is.
std::vector<int> TSqlRewriter::ParseTableFunction(Scope& scope, bool registering) {
  const std::string name = TextAt(p_);
  Copy();
  CopyBalanced();
  std::string alias = name;
  if (Is("as")) Copy();
  std::vector<std::string> columns;
  if (CanBeAlias(p_)) {
    alias = TextAt(p_);
    Copy();
    if (Is("(")) {
      Copy();
      while (!AtEnd() && !Is(")")) {
        if (IsIdent(p_)) columns.push_back(TextAt(p_));
        Copy();
      }
      Expect(")");
      Copy();
    }
  }
  const bool open_columns = columns.empty();
  if (open_columns) columns.push_back(alias);
  AddDerivedTable(scope, registering, "(function)", alias, std::move(columns), open_columns);
  return {};
}

// Registers a table that is no table of the database; the writing pass only counts it.
void TSqlRewriter::AddDerivedTable(Scope& scope, bool registering, const char* name,
                                   const std::string& alias, std::vector<std::string> columns,
                                   bool open_columns) {
  if (!registering) {
    ++scope.next_ref;
    return;
  }
  TableRef table;
  table.derived = true;
  table.open_columns = open_columns;
  table.name = name;
  table.alias = alias;
  table.columns = std::move(columns);
  scope.tables.push_back(std::move(table));
}

std::string TSqlRewriter::FilterConditions(const TableRef& table) {
  const TFilters& filters = *params_.filters;
  const auto fields = GetTableFields(table.name, params_.table_fields);
  std::vector<std::string> conditions;
  for (int32_t i = 0; i < filters.Count(); ++i) {
    const TFilterItem& item = filters.Item(i);
    if (item.server) continue;
    if (!filters.AppliesToTable(i, table.written) && !filters.AppliesToTable(i, table.name))
      continue;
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

std::string TSqlRewriter::ConditionsOf(const Scope& scope, const std::vector<int>& indices) const {
  std::vector<std::string> parts;
  for (int index : indices) {
    const std::string& conditions = scope.tables[static_cast<size_t>(index)].conditions;
    if (!conditions.empty()) parts.push_back(conditions);
  }
  return Join(parts);
}

void TSqlRewriter::WrapInFilteredSelect(Scope& scope, std::vector<int> indices) {
  if (!emit_) return;
  std::sort(indices.begin(), indices.end(), [&](int a, int b) {
    return scope.tables[static_cast<size_t>(a)].out_start >
           scope.tables[static_cast<size_t>(b)].out_start;
  });
  for (int index : indices) {
    TableRef& table = scope.tables[static_cast<size_t>(index)];
    if (table.conditions.empty()) continue;
    const std::string original =
        Trimmed(out_.substr(table.out_start, table.out_end - table.out_start));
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

std::vector<int> TSqlRewriter::ParseFromList(Scope& scope, bool registering) {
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
    const bool natural = Is("natural");
    if (natural) Copy();
    JoinKind kind = JoinKind::kInner;
    const bool cross = Is("cross");
    if (IsKw(kLeft))
      kind = JoinKind::kLeft;
    else if (IsKw(kRight))
      kind = JoinKind::kRight;
    else if (IsKw(kFull))
      kind = JoinKind::kFull;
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
    if (cross) continue;  // no condition; its tables are always present
    if (natural || Is("using")) {
      if (!natural) {
        Copy();  // using
        Expect("(");
        CopyBalanced();
      }
      // No ON to carry the optional side's filters: that side is read through a filtered
      // derived table, which keeps the column names the join matches on.
      if (!registering && !on_tables.empty()) WrapInFilteredSelect(scope, on_tables);
      continue;
    }
    ExpectKw(kOn);
    Copy();
    Emit("(");
    const bool saved = in_join_;
    in_join_ = true;
    WithScope(&scope, [&] {
      WithResolving([&] {
        ParseCondition();
        return 0;
      });
    });
    in_join_ = saved;
    const std::string filters = registering ? std::string() : ConditionsOf(scope, on_tables);
    Emit(filters.empty() ? ")" : ") AND (" + filters + ")");
  }
  return pending;
}

}  // namespace qel::sqlc
