// Selects: a select statement with its unions and limits, its core (select list, FROM read
// first, WHERE, GROUP BY, HAVING, ORDER BY), its items and the server filters it takes.
#include <algorithm>
#include <charconv>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/hash_map.h"
#include "foundation/hash_of_string.h"
#include "script/filters.h"
#include "script/script_error.h"
#include "script/sql_rewriter.h"
#include "script/table_fields.h"

namespace qel::sqlc {

// Reads the first select and then each union branch, and returns the column names of the first.
// Branches run at the same level and parent as the first select, so a branch of the outermost
// union also counts as level 0 and takes the top select's server filters.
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
    // Every branch is compared with the first select, star items counting as one name, so "select
    // a, b union select c" fails here with 2 against 1.
    if (more.size() != names.size()) {
      Fail("Number of fields in union select clause does not match previous select");
    }
  }
  return names;
}

// Looks ahead without moving p_ and keeps the first FROM, GROUP and ORDER at bracket depth 0; a
// clause not found stays SIZE_MAX. In "extract(year from d) from t" the inner FROM is at depth 1
// and is passed over. The scan ends at a semicolon, a union or the bracket that closes the
// enclosing select.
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
  // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over. The end
  // check below rejects trailing characters, and a value beyond int64_t comes back as an error, so
  // both end in the exception.
  const size_t skip = !text.empty() && text.front() == '+' ? 1 : 0;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + skip, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw Exception("SQLC LAYER ERROR:Invalid number " + std::string(text));
  }
  return value;
}

// Takes "5" or "(5)" and moves past it without writing anything. On any other form it returns
// false with p_ where it was, and the caller reports the token found there.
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

// Works in two passes over FROM: a dry one that registers the tables, then the writing one after
// the select list. Filters are gathered on the way and placed in WHERE and HAVING, while limits
// cut from the head of the select are written back at its end.
std::vector<std::string> TSqlRewriter::ParseSelectCore(Scope* parent, int level) {
  Scope scope;
  scope.parent = parent;
  scope.level = level;
  Copy();  // select
  const Clauses clauses = FindClauses(p_);
  const bool no_table = clauses.from != SIZE_MAX && NamesNoTable(clauses.from);
  // The select list stands before FROM but its names need the tables, so they are registered
  // first. The writing pass finds them again by counting with next_ref, which means both passes
  // must meet the tables in the same order.
  if (clauses.from != SIZE_MAX && !no_table) {
    Dry(clauses.from + 1, [&] { ParseFromList(scope, true); });
  }
  const bool grouped = clauses.group != SIZE_MAX;

  if (Is("distinct") || Is("all")) Copy();
  // -1 means not given. The values are set only under options 22, 24 or 25, where FIRST and SKIP
  // are dropped from the text and must be integer literals; otherwise both are copied and these
  // stay -1.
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
  // Must come before the items are read, since ParseSelectItem activates the filters. Union
  // branches at level 0 each start afresh, so a branch does not inherit what an earlier one
  // activated.
  if (top) params_.filters->ClearActivations();
  std::vector<SelectItem> items;
  WithScope(&scope, [&] {
    // A subselect among the items sets this flag for itself, so the outer value is saved and put
    // back.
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
  if (no_table && IsKw(kFrom)) {
    WriteNoTableFrom();
  } else if (IsKw(kFrom)) {
    Copy();
    // What comes back are the indices of tables always present in the result. Optional sides of
    // outer joins are left out, their conditions having gone into the join already.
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
        // Under option 20 a position becomes the item's expression: "select a, sum(b) from t group
        // by 1" gives "group by a". A position out of range, or one that points at a star, is
        // copied as it is.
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
    // Remembers where the GROUP BY list ends in the output, because ORDER BY may still ask for
    // items to be added there.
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
  // With no ORDER BY, a cut limit gets one on the last select item. A star gives no expression to
  // order by, hence the failure.
  if (!ordered && (first > 0 || skip > 0)) {
    if (items.empty() || items.back().star) {
      Fail("There must be an order by with First or Skip operators");
    }
    Emit("order by " + items.back().expression);
  }
  // The offset is written even without SKIP, because the fetch part follows it: "first 10" leaves
  // skip at -1, which std::max turns into "offset 0 rows fetch next 10 rows only".
  if (opt_[24] && (first > 0 || skip > 0)) {
    Emit("offset " + std::to_string(std::max<int64_t>(skip, 0)) + " rows");
    if (first > 0) Emit("fetch next " + std::to_string(first) + " rows only");
  } else if (opt_[25]) {
    // Here each part stands alone: "first 10 skip 20" becomes "limit 10 offset 20".
    if (first > 0) Emit("limit " + std::to_string(first));
    if (skip > 0) Emit("offset " + std::to_string(skip));
  } else if (opt_[22] && level == 0 && limits_ && emit_) {
    limits_->first = first;
    limits_->skip = skip;
  }
  // Whatever else the select carries (rows, plan, for update, ...) goes out as written.
  CheckTrailingClauses();
  // This text is copied without parsing, so a select inside it would get no row filters. The check
  // above must therefore run first: it fails on any further select, join or from.
  while (!AtSelectEnd(p_)) {
    if (Is("("))
      CopyBalanced();
    else
      Copy();
  }
  // Done after all other writing, since the insertion shifts the text behind it and would spoil
  // marks taken there. The text goes in before the last character, so "group by a " with an added
  // b becomes "group by a, b ".
  if (!group_additions.empty() && group_end != SIZE_MAX && emit_) {
    std::string added;
    for (const std::string& item : group_additions) added += ", " + item;
    out_.insert(group_end - 1, added);
  }

  // Filled at the end so that a nested select, which sets the same record, is overwritten by the
  // one around it.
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
  // True when the item is one lone identifier or integer, so that it can be an alias or a position
  // and not the start of a longer expression.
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
  // A grouped select may order by something it does not group by. For "group by a order by b",
  // option 6 adds b to the GROUP BY and otherwise option 16 writes "min(b)"; positions are left
  // alone. The comparison uses the output text and ignores case.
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
  // Copied after any min() wrapping, so the direction stays outside the brackets, as in "min(b)
  // desc".
  CopyOrderSuffix();
}

void TSqlRewriter::CopyOrderSuffix() {
  if (Is("asc") || Is("desc")) Copy();
  if (Is("nulls")) {
    Copy();
    if (Is("first") || Is("last")) Copy();
  }
}

// GROUP BY and ORDER BY both go through here, so option 2 affects names alike in the two and
// ParseOrderItem can compare their texts.
void TSqlRewriter::ParseOrderedExpression() {
  const bool saved = resolving_;
  resolving_ = opt_[2];
  ParseExpression();
  resolving_ = saved;
}

// Writes one item and settles its alias: the written one, else the column's own name, else a
// generated one. The expression is kept as rewritten output. A bare star returns early with an
// empty alias and activates no filter.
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
      // The token's start and length cover the text inside the quotes, so one character is taken
      // on either side: 'Total' has length 5 and 7 characters are copied.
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
    // "t.name" answers as name, and surrounding double quotes are removed. The item is not marked
    // named, so ORDER BY treats it as a column and not as an alias.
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
      // The name is hashed from the source text, not the rewritten expression, so options that
      // change the output do not change the alias. For "a + b" with tokens at 7, 9 and 11 the
      // length is 11 + 1 - 7 = 5.
      std::string source(text_.substr(
          static_cast<size_t>(tokens_[first_token].start),
          static_cast<size_t>(tokens_[last_token - 1].start + tokens_[last_token - 1].length -
                              tokens_[first_token].start)));
      item.alias = "F_" + std::to_string(HashOfString(source));
      Emit(opt_[27] ? "as '" + item.alias + "'" : "as " + item.alias);
    }
  }
  // The alias is passed on only if the statement wrote one; derived and generated names go as an
  // empty string.
  if (top) {
    params_.filters->ActivateServerFilter(item.expression, written_alias.empty() ? "" : item.alias,
                                          info.has_aggregate);
  }
  return item;
}

// Called once for WHERE with plain items and once for HAVING with aggregates, after the select
// list has activated the filters. Items without a name are passed over.
void TSqlRewriter::AddServerFilters(std::vector<std::string>& out, bool aggregates) {
  const TFilters& filters = *params_.filters;
  for (int32_t i = 0; i < filters.Count(); ++i) {
    const TFilterItem& item = filters.Item(i);
    if (!item.server || item.name.empty() || (item.aggregate != 0) != aggregates) continue;
    // Name and value are joined with nothing between them, so the value has to bring its own
    // operator. The whole condition is checked before it can reach the statement.
    std::string condition = item.name + item.value;
    CheckFilterCondition(condition);
    out.push_back(std::move(condition));
  }
}

// An empty list gives an empty string, which callers test to see that there is no filter to write.
std::string TSqlRewriter::Join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += " AND ";
    joined += part;
  }
  return joined;
}

}  // namespace qel::sqlc
