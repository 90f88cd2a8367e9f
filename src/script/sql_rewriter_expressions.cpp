// Conditions, expressions, column resolution and the function forms with their per-dialect
// rewrites.
#include <algorithm>
#include <charconv>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/hash_map.h"
#include "foundation/hash_of_string.h"
#include "script/filters.h"
#include "script/sql_rewriter.h"
#include "script/table_fields.h"

namespace qel::sqlc {

// ---- conditions ----

bool TSqlRewriter::BracketHoldsCondition(size_t i) const {
  // Looks ahead without moving p_, and judges only tokens directly inside the bracket that opens
  // at i. In "(a + b) > 1" it meets a, + and b, then the closing bracket, and answers false, so
  // the bracket is read as an expression. For "((a = 1))" the outer bracket also gives false,
  // because the comparison sits at depth 2; ParseTerm asks again for the inner one and gets true.
  int depth = 0;
  for (; !AtEnd(i); ++i) {
    if (Is(i, "(")) {
      ++depth;
    } else if (Is(i, ")")) {
      if (--depth == 0) return false;
    } else if (depth == 1) {
      if (IsKw(i, kSelect)) return false;
      const TTokenKind kind = Kind(i);
      // "||" is scanned with the comparison kind though it joins strings, so it must not turn a
      // bracket into a condition.
      if ((kind == TTokenKind::kComparison && View(i) != "||") || IsKw(i, kAnd) || IsKw(i, kOr) ||
          IsKw(i, kNot) || Is(i, "like") || Is(i, "is") || Is(i, "in") || Is(i, "between") ||
          Is(i, "exists") || Is(i, "containing") || Is(i, "starting")) {
        return true;
      }
    }
  }
  return false;
}

// Copies predicates joined by and/or as a flat chain, with no precedence tree, since the order of
// the text is kept. in_condition_ is a counter because conditions nest through brackets and case;
// Emitted and RewriteConcat test it. Name resolution follows resolve_ while the condition is read
// and then goes back to its former state.
void TSqlRewriter::ParseCondition() {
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

// Reads one operand and whatever test follows it. A lone expression with no test is accepted too,
// which ParseCase needs for "case x when 1".
void TSqlRewriter::ParsePredicate() {
  if (Is("exists") || Is("singular")) {
    Copy();
    // Expect only checks the current token and leaves it in place. ParseTerm must still see the
    // bracket to recognise the subselect.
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
  // Remembers where the left operand begins in the output, because WriteEmptyInList may have to
  // put an opening bracket in front of it.
  const size_t start = Mark();
  ParseExpression();
  const bool negated = IsKw(kNot);
  if (negated) Copy();
  if (Is("in")) {
    Copy();
    Expect("(");
    // p_ still stands on the bracket here, so the token after it decides between a subselect, an
    // empty list and a list of values. ParseTerm copies its own brackets, hence the early return.
    if (IsKw(p_ + 1, kSelect)) {
      ParseTerm();
      return;
    }
    if (Is(p_ + 1, ")")) {
      WriteEmptyInList(start, negated);
      return;
    }
    Copy();
    CopyValueList();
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
    // The "and" of between is consumed here. Left in place, it would be taken by ParseCondition as
    // the start of another predicate.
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

bool TSqlRewriter::IsBinaryOperator(size_t i) const {
  // The scanner gives "||" the comparison kind and the arithmetic signs the invalid kind, so both
  // kinds have to be checked together with the text.
  if (AtEnd(i)) return false;
  const std::string_view text = View(i);
  if (Kind(i) == TTokenKind::kComparison) return text == "||";
  return Kind(i) == TTokenKind::kInvalid &&
         (text == "+" || text == "-" || text == "*" || text == "/" || text == "%");
}

// Operands are written to the output at once and only their start and end positions are kept.
// Whether the expression holds a "||" is known only at its end, so RewriteConcat then replaces the
// finished text. A single operand hands its own type, size and flags to the caller; a longer
// expression reports just whether it holds an aggregate and, with "||", the string type 1.
TermInfo TSqlRewriter::ParseExpression(bool select_item) {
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
    // The sign belongs to the number token, so an empty operator is stored. This keeps operators
    // one shorter than operands, which RewriteConcat relies on when it pairs them by index.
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

// Picks a varchar length wide enough for the operand's text: 15 for integers, 50 for floats and
// dates, the declared size for other types, and 8000 when no size is known.
std::string TSqlRewriter::CastSize(const TermInfo& info) const {
  if (IsIntegerKind(info.type)) return "15";
  if (IsFloatOrDateKind(info.type)) return "50";
  if (info.size > 0) return std::to_string(info.size);
  return "8000";
}

// Option 31 writes concat(a,b,c), but only when every operator is "||"; an arithmetic sign or the
// empty operator of a signed number sends it to the general branch. There option 7 casts operands
// to varchar and writes "+" for "||", while option 4 without 7 wraps operands in char(). With
// option 7 outside a condition, a string column a of size 20 in a || 'x' becomes cast(a as
// varchar(20)) + 'x'.
void TSqlRewriter::RewriteConcat(const std::vector<Operand>& operands,
                                 const std::vector<std::string>& operators) {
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
      // String literals and explicit casts already have a string form or a chosen type, so they
      // get no second cast. Inside a condition the width is 8000 whatever the operand's size.
      if (opt_[7] && !info.string_literal && !info.is_cast) {
        text = "cast(" + text + " as varchar(" + (in_condition_ ? "8000" : CastSize(info)) + "))";
      } else if (opt_[4] && !opt_[7]) {
        // operators[i - 1] stands before operand i and operators[i] after it. In a + b || c, a
        // touches only the plus and stays as it is, while b and c are wrapped.
        const bool beside_concat =
            (i > 0 && operators[i - 1] == "||") || (i < operators.size() && operators[i] == "||");
        if (beside_concat) text = "char(" + text + ")";
      }
      if (i > 0) {
        const std::string& op = operators[i - 1];
        rewritten += " " + (op == "||" && opt_[7] ? std::string("+") : op) + " ";
      }
      rewritten += text;
    }
  }
  // The operands fill the output from the first start to its end, so cutting there removes exactly
  // this expression. Positions taken before it stay valid; the operand positions do not.
  out_.resize(operands.front().start);
  Emit(rewritten);
}

// Reads one operand, writes it in the target dialect and returns what is known of its type. The
// order of the branches matters: brackets and literals come first, and names, functions and case
// go to ParseIdentifierTerm.
TermInfo TSqlRewriter::ParseTerm() {
  TermInfo info;
  if (AtEnd()) Fail("Identifier or constant expected but '' found");
  const TTokenKind kind = Kind(p_);
  if (Is("(")) {
    if (IsKw(p_ + 1, kSelect)) return ParseSubselect();
    Copy();
    // Copy has moved past the bracket, so the lookahead starts one token back, on the bracket
    // itself.
    if (BracketHoldsCondition(p_ - 1)) {
      ParseCondition();
    } else {
      info = ParseExpression();
      // Further members of a bracketed list such as (a, b) are rewritten too, but the type
      // returned is that of the first.
      while (Is(",")) {
        Copy();
        ParseExpression();
      }
    }
    if (!Is(")")) Fail("Parenthesis count mismatch");
    Copy();
  } else if (kind == TTokenKind::kString && opt_[17] &&
             text_[static_cast<size_t>(tokens_[p_].start) - 1] == '"') {
    // The token excludes its quotes, so the character before it in the source tells which quote
    // was used. Under option 17 double-quoted text is a name: it keeps its double quotes and is
    // not marked as a string literal.
    Emit("\"" + TextAt(p_) + "\"");
    ++p_;
  } else if (kind == TTokenKind::kString) {
    std::string literal = QuotedString();
    // Under option 34 a literal inside an aggregate is turned into an expression by adding ||''. A
    // literal followed by an operator is part of a larger expression already.
    if (opt_[34] && aggregate_depth_ > 0 && !IsBinaryOperator(p_)) literal += "||''";
    Emit(literal);
    info.string_literal = true;
    info.type = 1;
    // The size counts the quotes and any suffix: 'ab' gives 4, or 8 with ||'' added. A cast sized
    // from it therefore has room for the text.
    info.size = static_cast<int32_t>(literal.size());
  } else if (kind == TTokenKind::kInteger || kind == TTokenKind::kFloat ||
             kind == TTokenKind::kHex) {
    info.type = kind == TTokenKind::kFloat ? 6 : 3;
    // Many servers divide two integers as integers, so 1 / 3 would give 0. Casting the literal on
    // the left to double precision keeps the fraction.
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
  // The suffix applies to the operand just read, so its type is kept. Three words and the zone
  // token are copied.
  if (Is("at") && Is(p_ + 1, "time") && Is(p_ + 2, "zone")) {
    Copy();
    Copy();
    Copy();
    if (!AtEnd()) Copy();
  }
  return info;
}

// Replaces a row-limited subselect by a call to a stored function, whose create and drop
// statements go to the caller's lists. The subselect is parsed as usual, its rewritten text is
// taken back out of the output as the function body, and columns of enclosing selects become
// parameters. Just the call, name(arguments), remains in the statement.
TermInfo TSqlRewriter::ParseGeneratedFunction() {
  const size_t select_at = p_ + 1;
  const Clauses clauses = FindClauses(select_at + 1);
  // Without a from clause the end falls right after the select word, so the hashed text is that
  // word alone.
  const size_t clause_end = clauses.from == SIZE_MAX ? select_at + 1 : clauses.from;
  const std::string first_clause = Trimmed(
      text_.substr(static_cast<size_t>(tokens_[select_at].start),
                   static_cast<size_t>(tokens_[clause_end - 1].start +
                                       tokens_[clause_end - 1].length - tokens_[select_at].start)));
  // A generated function may contain another one. Each collects its own outer references, so the
  // enclosing function's list and boundary are put aside and restored after the body is parsed.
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
  if (last_select_.items.size() != 1)
    throw Exception("Apenas um campo pode ser retornado em um subselect");

  const std::string name = "tmpfunc_" + std::to_string(HashOfString(first_clause));
  const std::string& item = last_select_.items.front();
  // Drops the qualifier, since the wrapping query selects the column through its own alias a:
  // "t.name" becomes "name".
  const std::string field =
      item.substr(item.rfind('.') == std::string::npos ? 0 : item.rfind('.') + 1);
  // The window is rownum<=first+skip inside and row number>skip outside. With first 1 and skip 2
  // the inner query keeps three rows and the outer one returns the third. The number must be named
  // in the inner query, because a direct rownum>2 never holds.
  const int64_t skip = std::max<int64_t>(last_select_.skip, 0);
  const int64_t first = std::max<int64_t>(last_select_.first, 0);
  std::string parameters, arguments;
  // For the reference t.id the parameter is t_id and the call passes t.id. The replacement of dots
  // must match the one in OuterReference, which writes the same t_id into the body.
  for (const std::string& reference : references) {
    std::string parameter = reference;
    std::replace(parameter.begin(), parameter.end(), '.', '_');
    parameters += parameter + " IN " + "VARCHAR,";
    arguments += (arguments.empty() ? "" : ",") + reference;
  }
  if (!parameters.empty()) parameters.pop_back();
  if (emit_ && params_.created_objects) {
    params_.created_objects->push_back(
        " create or replace function " + name + " ( " + parameters + " ) return " + item +
        "%type AS " + " return_value " + item + "%type;" + " begin " + "  select " + field +
        " into return_value from (select a." + field + ",rownum as " + name + "_r from" + "     (" +
        body + ") a where rownum<=" + std::to_string(first + skip) + ") where " + name + "_r>" +
        std::to_string(skip) + ";" + "  return return_value;" + " end " + name + ";");
  }
  if (emit_ && params_.dropped_objects) params_.dropped_objects->push_back("drop function " + name);
  Emit(name + "(" + arguments + ")");
  return {};
}

// Called while a generated function's body is parsed. The reference is recorded once, however
// often it occurs, and its place in the list fixes the order of both parameters and arguments.
TermInfo TSqlRewriter::OuterReference(const std::string& alias, const std::string& field) {
  const std::string reference = alias + "." + field;
  if (std::find(outer_references_.begin(), outer_references_.end(), reference) ==
      outer_references_.end()) {
    outer_references_.push_back(reference);
  }
  std::string parameter = reference;
  std::replace(parameter.begin(), parameter.end(), '.', '_');
  Emit(parameter);
  return {};
}

TermInfo TSqlRewriter::ParseSubselect() {
  if (opt_[22] && SubselectUsesFirst(p_)) return ParseGeneratedFunction();
  if (opt_[30] && aggregate_depth_ > 0) {
    throw Exception(
        "Cannot perform an aggregate function on an expression containing an aggregate or a "
        "subquery");
  }
  // Under option 11 a subselect that is an item of a grouped select is written as Min((select
  // ...)), so the item counts as an aggregate. Inside an aggregate no second one is added.
  const bool wrap = opt_[11] && in_select_item_ && grouped_select_ && aggregate_depth_ == 0;
  ++p_;
  Emit(wrap ? "Min((" : "(");
  // The inner select starts with a clean state. Were in_join_ kept under option 10, a correlated
  // column could not be looked up in the enclosing selects; a kept in_condition_ would put
  // coalesce around its selected columns under option 23.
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

TermInfo TSqlRewriter::ParseIdentifierTerm() {
  const std::string name = TextAt(p_);
  if (name.front() == ':') {
    const std::string bare = name.substr(1);
    if (opt_[18])
      Emit(":\"" + bare + "\"");
    else if (opt_[21])
      Emit(":[" + bare + "]");
    else
      Emit(name);
    ++p_;
    return {};
  }
  // ParseFunction compares with lower-case names, so the name is lowered for the choice, while the
  // general form still writes it as spelled in the source.
  if (Is(p_ + 1, "(")) return ParseFunction(Lower(name));
  if (AnsiSameText(name, "case")) return ParseCase();
  if ((AnsiSameText(name, "date") || AnsiSameText(name, "time") ||
       AnsiSameText(name, "timestamp")) &&
      Kind(p_ + 1) == TTokenKind::kString) {
    Copy();
    Copy();
    return {};
  }
  // The scanner delivers "t.*" as the name "t." and a separate star, hence the two tokens skipped.
  if (name.back() == '.' && Is(p_ + 1, "*")) {
    p_ += 2;
    Emit(ResolvePrefix(name.substr(0, name.size() - 1)) + ".*");
    return {};
  }
  // A null already inside a cast gets its type there, so in_cast_ suppresses this one. The null of
  // "is null" does not come here, as ParsePredicate copies it directly.
  if (opt_[12] && in_cast_ == 0 && AnsiSameText(name, "null")) {
    ++p_;
    Emit("CAST(NULL AS CHAR)");
    return {};
  }
  if (IsSqlWord(name) || !resolving_) {
    Copy();
    return {};
  }
  // The name is passed before it is resolved: Emitted looks at the token after it, and Unresolved
  // steps back by one.
  ++p_;
  return ResolveColumn(name);
}

// ---- column resolution ----

std::string TSqlRewriter::ContextText(const Scope& scope) const {
  std::string text;
  for (const TableRef& table : scope.tables) {
    if (!text.empty()) text += ", ";
    text += table.name + " as " + table.alias;
  }
  return text;
}

// Ends the parse with an error. ResolveColumn depends on this never returning, and the step back
// puts p_ on the offending name again.
void TSqlRewriter::Unresolved(const std::string& name) {
  --p_;
  const std::string context = scope_ ? ContextText(*scope_) : std::string();
  if (in_join_ && opt_[10]) {
    Fail("Field " + name + " used in join is not found or is external to context: [" + context +
         "]");
  }
  Fail("Field " + name + " not found in context: [" + context + "]");
}

// Searches from the innermost select outward, and in each select tries all aliases before table
// names. In "from a b, b c" the prefix b therefore means table a, not table b. A match by table
// name gives that table's alias; an unknown prefix comes back unchanged.
std::string TSqlRewriter::ResolvePrefix(const std::string& prefix) const {
  const std::string substituted = SubstitutedName(prefix);
  for (const Scope* scope = scope_; scope; scope = scope->parent) {
    for (const TableRef& table : scope->tables) {
      if (AnsiSameText(table.alias, prefix) || AnsiSameText(table.alias, substituted))
        return prefix;
    }
    for (const TableRef& table : scope->tables) {
      if (!table.derived &&
          (AnsiSameText(table.name, substituted) || AnsiSameText(table.written, prefix))) {
        return table.alias;
      }
    }
    if (in_join_ && opt_[10]) break;
  }
  return prefix;
}

// Writes a resolved column and returns its type and size. Without field data nothing is known
// about the column, so it is written plainly, even in a condition under option 23.
TermInfo TSqlRewriter::Emitted(const std::string& text, const TTableFieldInfo* field) {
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

TermInfo TSqlRewriter::ResolveColumn(const std::string& name) {
  // ParseList writes this alias into its own output. It belongs to no table in scope, so names
  // that carry it pass unchanged.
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
      // From the select that holds the generated function outward, every scope lies outside its
      // body, so the flag stays set once the walk has reached the boundary.
      outer = outer || (function_boundary_ && scope == function_boundary_);
      for (const TableRef& table : scope->tables) {
        if (AnsiSameText(table.alias, prefix) || AnsiSameText(table.alias, substituted)) {
          if (outer && opt_[0]) return OuterReference(prefix, field);
          // The prefix alone decides the match. A field the table does not list is still written,
          // with no type or size.
          return Emitted(Qualified(prefix, field), FieldOf(table, field));
        }
      }
      for (const TableRef& table : scope->tables) {
        if (!table.derived &&
            (AnsiSameText(table.name, substituted) || AnsiSameText(table.written, prefix))) {
          if (outer && opt_[0]) return OuterReference(table.alias, field);
          return Emitted(Qualified(table.alias, field), FieldOf(table, field));
        }
      }
      if (in_join_ && opt_[10]) break;
    }
    Unresolved(name);
  }
  // A bare name goes to the first table, in list order, that has such a column, and is written
  // with that table's alias. Inner selects are searched before outer ones.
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
        // A derived table whose columns are not fully known might own the name. The search goes
        // on, and the name is written unqualified only if no other table of this select claims it.
        if (table.open_columns) as_written = true;
      } else if (table.internal) {
        // An internal table has no field list. If it stands alone the name must be its own; beside
        // others the owner is uncertain, so the name stays as written.
        if (scope->tables.size() == 1) return Emitted(Qualified(table.alias, name), nullptr);
        as_written = true;
      } else if (const TTableFieldInfo* field = FieldOf(table, name)) {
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

// Loads a table's fields on first use and keeps them in loaded_ under the table name, so later
// columns of the same table need no new load. Derived and internal tables give null.
const TTableFieldInfo* TSqlRewriter::FieldOf(const TableRef& table, std::string_view field) {
  if (table.derived || table.internal) return nullptr;
  auto& fields = loaded_[table.name];
  if (!fields) fields = GetTableFields(table.name, params_.table_fields);
  return fields->Find(field);
}

// ---- functions ----

TermInfo TSqlRewriter::ParseFunction(const std::string& name) {
  // These forms need their own parsing, because their arguments are not a plain list of
  // expressions or because the dialects spell them differently. Other functions are copied with
  // their arguments rewritten.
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
      throw Exception(
          "Cannot perform an aggregate function on an expression containing an aggregate or a "
          "subquery");
    }
    ++aggregate_depth_;
    info.has_aggregate = true;
    if (name == "count") info.type = 3;
  }
  Emit(View(p_));
  ++p_;
  Copy();  // (
  if (Is("distinct") || Is("all")) Copy();
  // Some functions separate arguments by words, as in position(a in b), so these words are copied
  // like commas. The end test inside the loop turns a missing bracket into an error.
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
  // The depth drops before the window clause is read. Under option 30 an aggregate in "over (order
  // by sum(x))" would otherwise be refused as nested.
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
    // A frame such as "rows between ..." holds no columns to resolve and is copied up to the
    // closing bracket.
    while (!Is(")")) {
      if (AtEnd()) Fail("Parenthesis count mismatch");
      Copy();
    }
    Copy();
  }
  return info;
}

// The operand is written, taken back as text, and written again once the type after "as" has been
// read and translated. The returned info is marked as a cast, so RewriteConcat adds no further
// cast.
TermInfo TSqlRewriter::ParseCast() {
  OpenBracket();
  const bool quoted_time = Kind(p_) == TTokenKind::kString &&
                           View(p_).find(':') != std::string_view::npos && Is(p_ + 1, "as");
  const size_t mark = Mark();
  // While this is above zero, option 12 leaves a null operand alone instead of giving it a cast of
  // its own.
  ++in_cast_;
  const TermInfo inner = ParseExpression();
  --in_cast_;
  const std::string expression = Since(mark);
  Expect("as");
  ++p_;
  std::string type;
  // Type names may have several words, so "double precision" is collected with single spaces and
  // in lower case for the comparisons below.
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
  // Long values in the server's own types: option 25 marks a server (PostgreSQL) that has
  // no blob but text and bytea.
  if (type == "blob") {
    type = opt_[5] ? "varchar(max)" : opt_[25] ? "text" : "blob";
  } else if (type == "binary") {
    type = opt_[5] ? "varbinary(max)" : opt_[25] ? "bytea" : "blob";
  } else if (type == "text") {
    type = opt_[5] ? "varchar(max)" : opt_[25] ? "text" : "blob";
  } else if (opt_[25] && type.rfind("blob sub_type ", 0) == 0) {
    // Firebird's long types as a script written for it names them.
    const std::string sub_type = type.substr(14);
    type = sub_type == "1" || sub_type == "text" ? "text" : "bytea";
  } else if (type == "timestamp") {
    if (opt_[8])
      type = "datetime";
    else if (opt_[19])
      type = "date";
  } else if (type == "date" && opt_[8]) {
    // The inner cast to date drops the time of day and the outer one gives the datetime type that
    // option 8 uses.
    date_then_datetime = true;
  }
  // A literal with a colon, as in cast('10:30' as time), is cast to date under option 19, whatever
  // type was written.
  if (opt_[19] && quoted_time) type = "date";
  // A varchar without a length gets one from the operand, so a string column of size 40 gives
  // varchar(40) and an operand of unknown size varchar(8000).
  if (type == "varchar" && size.empty()) size = "(" + CastSize(inner) + ")";
  if (type == "varchar" || type == "char") {
    info.type = 1;
    // Skips the opening bracket and reads digits up to the first other character: "(10)" gives 10.
    // An absent or empty size gives 0, which CastSize treats as unknown.
    info.size = size.size() > 2 ? std::atoi(size.c_str() + 1) : 0;
  } else if (type == "integer" || type == "smallint" || type == "bigint" || type == "int") {
    info.type = 3;
  } else if (type == "date" || type == "timestamp" || type == "datetime") {
    info.type = 11;
  } else if (type == "double precision" || type == "float" || type == "numeric" ||
             type == "decimal") {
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

TermInfo TSqlRewriter::ParseExtract() {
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
  // Option 19 reads the time parts through to_char with a format and turns the text back into a
  // number, so the result stays numeric. Other parts keep the extract form.
  if (opt_[19] && (part == "hour" || part == "minute" || part == "second")) {
    const char* format = part == "hour" ? "hh24" : part == "minute" ? "mi" : "ss";
    Emit("to_number(to_char(" + expression + ",'" + format + "'))");
  } else {
    Emit("extract(" + part + " from " + expression + ")");
  }
  return info;
}

// Accepts commas as well as from/for and writes the latter: substring(a, 2, 3) becomes substring a
// from 2 for 3. The source's size is returned as an upper bound for the result.
TermInfo TSqlRewriter::ParseSubstring() {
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

TermInfo TSqlRewriter::ParseIif() {
  OpenBracket();
  Emit("iif(");
  // The first argument is a condition, which ParseExpression could not read past its comparison.
  // The type returned is that of the value for true.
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

TermInfo TSqlRewriter::ParseTrim() {
  OpenBracket();
  Emit(opt_[33] ? "dbo.trim(" : "trim(");
  if (Is("both") || Is("leading") || Is("trailing")) Copy();
  TermInfo info;
  // With a from, the value before it is just the set of characters to strip, so the info is
  // replaced by that of the trimmed value. In "trim(leading from a)" there is no such value.
  if (!IsKw(kFrom)) info = ParseExpression();
  if (IsKw(kFrom)) {
    Copy();
    info = ParseExpression();
  }
  CloseBracket();
  Emit(")");
  // Trimming a cast is no longer a cast itself, so a concatenation under option 7 has to cast the
  // result again.
  info.is_cast = false;
  return info;
}

// The first argument is a date part or a type, such as day or varchar(10). It is copied untouched,
// since ResolveColumn would look for a column of that name and fail. Later arguments are ordinary
// expressions.
TermInfo TSqlRewriter::ParseLeadingWordFunction() {
  Emit(View(p_));
  ++p_;
  Expect("(");
  Copy();
  while (!AtEnd() && !Is(",") && !Is(")")) {
    if (Is("("))
      CopyBalanced();
    else
      Copy();
  }
  while (Is(",")) {
    Copy();
    ParseExpression();
  }
  if (!Is(")")) Fail(") expected");
  Copy();
  return {};
}

// Parses the value inside the aggregate, takes its text back and writes the aggregate that the
// options select. Under option 32 that is string_agg, which takes precedence over group_concat
// under option 26; without either it stays list.
TermInfo TSqlRewriter::ParseList() {
  if (opt_[30] && aggregate_depth_ > 0) {
    throw Exception(
        "Cannot perform an aggregate function on an expression containing an aggregate or a "
        "subquery");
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
    if (Kind(p_) != TTokenKind::kString)
      Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
    separator = QuotedString();
    // The separator is unquoted, trimmed and quoted again, so ', ' becomes ','. That is also the
    // separator used when none is given.
    separator = "'" + Trimmed(separator.substr(1, separator.size() - 2)) + "'";
    explicit_separator = true;
  }
  CloseBracket();
  if (emit_) out_.resize(mark);
  TermInfo info;
  info.type = 1;
  info.has_aggregate = true;
  // SQL Server's string_agg takes no distinct. The values are therefore joined, split into rows by
  // string_split, reduced to distinct ones and joined again, which is why the same separator
  // appears three times.
  if (distinct && opt_[32]) {
    const std::string sep = explicit_separator ? separator : "','";
    Emit("(select string_agg(_local_distinct_select.value," + sep +
         ") from (select distinct _local_distinct_select.value as value from "
         "string_split(string_agg(cast(" +
         expression + " as varchar(max))," + sep + ")," + sep +
         ") _local_distinct_select where value is not null) _local_distinct_select)");
    return info;
  }
  std::string function = "list";
  if (opt_[32])
    function = "string_agg";
  else if (opt_[26])
    function = opt_[33] ? "dbo.group_concat_d" : "group_concat";
  Emit(function + "(" + (distinct ? "distinct " : "") + expression + ", " +
       (explicit_separator ? separator : "','") + ")");
  return info;
}

TermInfo TSqlRewriter::ParseCase() {
  Copy();  // case
  TermInfo info;
  // In "case x when 1" the operand comes first; in "case when a = 1" it is absent.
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
  // The info comes from the last branch read, but the flags would describe that branch alone.
  // Clearing them makes a concatenation under option 7 cast the whole case.
  info.string_literal = false;
  info.is_cast = false;
  return info;
}

// "x in ()" is what a value-list macro writes for a list of nothing: no row's x is in it,
// and every row's x is not in it, null or not. "in (null)" keeps x and holds for no row;
// "not in (null)" would hold for none either, so that predicate is made true as a whole.
void TSqlRewriter::WriteEmptyInList(size_t start, bool negated) {
  // Skips both brackets in the source and writes its own. "x not in ()" becomes "( x not in ( null
  // ) or 1 = 1 )"; the outer brackets keep the added "or" from joining with neighbouring
  // predicates.
  p_ += 2;
  if (negated && emit_) out_.insert(start, "( ");
  Emit("( null )");
  if (negated) Emit("or 1 = 1 )");
}

// Expects the opening bracket to be copied already, and copies the closing one itself. Each value
// is a full expression and gets the same rewrites as elsewhere.
void TSqlRewriter::CopyValueList() {
  // A list of nothing (see WriteEmptyInList) stands as one null value.
  if (Is(")")) {
    Emit("null");
    Copy();
    return;
  }
  for (;;) {
    if (AtEnd()) throw Exception("Unterminated value list.");
    ParseExpression();
    if (!Is(",")) break;
    Copy();
  }
  if (!Is(")")) throw Exception("Unterminated value list.");
  Copy();
}

}  // namespace qel::sqlc
