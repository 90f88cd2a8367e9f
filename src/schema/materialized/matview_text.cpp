/*
 * Turns the text of a view definition into fields and rewrites field expressions. ParseFieldLine
 * is the way in for field lines: it splits on semicolons outside quotes and fills a TMatViewField,
 * whose expression SequenceOf then reads. CollectVariables joins two sources of names, the parsed
 * condition tree and a plain scan of the text, into one sorted list. The functions keep no state
 * between calls, so their order matters only through the list a caller passes in.
 */
#include "schema/materialized/matview_text.h"

#include <algorithm>
#include <cctype>

#include "foundation/ansi_case.h"
#include "foundation/crc32.h"
#include "multidim/expressions/md_expr.h"
#include "schema/patcher_helpers.h"
#include "schema/patcher_owned_objects.h"

namespace qel {
namespace {

// Quote marks stay in the item and only switch the meaning of ";" off. Because empty items are
// dropped, later ones move up: "t.price;;p" yields "t.price" and "p", so p would be read as the
// kind. Writing "t.price;_;p" keeps p in the name's place.
std::vector<std::string> SplitFieldItems(const std::string& line) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::string item;
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ';') {
        break;
      }
      item += c;
    }
    // Steps over the ";" that ended the item; without this the outer loop would never advance.
    if (i < line.size()) ++i;
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

// The binary search needs a list that is already sorted, so a caller must pass an empty list or
// one filled through here. Comparison is exact: names differing in case are both kept.
void AddSorted(std::vector<std::string>& list, const std::string& name) {
  auto at = std::lower_bound(list.begin(), list.end(), name);
  if (at == list.end() || *at != name) list.insert(at, name);
}

bool IdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

template <class Node, class Block, class Var>
void CollectFrom(const Node& node, std::vector<std::string>& list) {
  if (dynamic_cast<const Var*>(&node) != nullptr) AddSorted(list, node.GetName());
  // Only block nodes are descended into; any other node ends its branch.
  if (dynamic_cast<const Block*>(&node) == nullptr) return;
  for (int32_t i = 0; i < node.GetCount(); ++i) {
    if (const Node* child = node.GetChild(i)) CollectFrom<Node, Block, Var>(*child, list);
  }
}

// The qualified names (alias.column) of a text: the condition parser does not read every
// SQL form (cast, extract ... from), and a column used inside one still counts as one the
// view reads, or a change of it alone would not refresh the view.
void CollectQualifiedNames(const std::string& text, std::vector<std::string>& list) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const size_t end = text.find(c, i + 1);
      // Quoted text is skipped whole, so a literal such as 'a.b' adds no name. A quote that is
      // never closed ends the scan.
      i = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    if (!IdentifierChar(c)) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && (IdentifierChar(text[i]) || text[i] == '.')) ++i;
    const std::string word = text.substr(start, i - start);
    const size_t dot = word.find('.');
    // Needs text on both sides of the dot and no leading digit: "t.price" is added, while "1.5"
    // and the "t." of "t.*" are not.
    if (dot != std::string::npos && dot > 0 && dot + 1 < word.size() &&
        std::isdigit(static_cast<unsigned char>(word[0])) == 0) {
      AddSorted(list, word);
    }
  }
}

}  // namespace

std::string JoinText(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

TMatViewField ParseFieldLine(const std::string& line) {
  const std::vector<std::string> items = SplitFieldItems(line);
  TMatViewField field;
  field.Line = line;
  if (!items.empty()) field.Expression = TrimText(items[0]);
  if (items.size() > 1) {
    field.Kind = LowerText(TrimText(items[1]));
    if (field.Kind == "_") field.Kind.clear();
  }
  if (items.size() > 2) {
    field.Name = TrimText(items[2]);
  } else {
    // With "t.price" alone, the name becomes "price"; an expression without a dot is its own name.
    const size_t dot = field.Expression.find('.');
    field.Name = dot == std::string::npos ? field.Expression : field.Expression.substr(dot + 1);
  }
  return field;
}

std::string Requalify(const std::string& prefix, const std::string& expression) {
  std::string text = expression;
  size_t dot = text.find('.');
  while (dot != std::string::npos) {
    size_t start = dot;
    while (start > 0 && text[start - 1] != ' ' && text[start - 1] != '\r' &&
           text[start - 1] != '\n') {
      --start;
    }
    text.replace(start, dot - start, prefix);
    // Resumes after the inserted prefix and its dot, so a prefix is never replaced again. With
    // prefix "new", "t.a + u.b" first becomes "new.a + u.b", and the search goes on from offset 4.
    dot = text.find('.', start + prefix.size() + 1);
  }
  return text;
}

std::string StripAggregate(const std::string& expression, const std::string& kind,
                           bool drop_parentheses) {
  std::string text = expression;
  if (!kind.empty() && kind != "group") {
    const std::string letters = kind.substr(0, 3);
    for (size_t at = text.find(letters); at != std::string::npos; at = text.find(letters, at)) {
      text.erase(at, letters.size());
    }
  }
  if (drop_parentheses) std::erase_if(text, [](char c) { return c == '(' || c == ')'; });
  return text;
}

// Copying starts at a dot and stops at an operator or ")", which drops the aliases. "(" discards
// what was gathered before it, such as a function's name. So "t.a*t.b" gives "a*b".
std::string ColumnPart(const std::string& expression) {
  if (expression.find('.') == std::string::npos) return expression;
  std::string out;
  bool copying = false;
  for (const char c : expression) {
    if (c == '.') {
      copying = true;
    } else if (c == '(') {
      out.clear();
    } else if (c == ')') {
      copying = false;
    } else if (c == '*' || c == '+' || c == '-' || c == '/') {
      copying = false;
      out += c;
    } else if (copying) {
      out += c;
    }
  }
  return out;
}

bool IsSequenceExpression(const std::string& expression) {
  return AnsiStartsText(expression, "#SEQUENCE");
}

// "#SEQUENCE(seq_x)" gives seq_x. Empty or absent parentheses use the fallback: base "Orders" and
// field "id" give seq_orders_id. An unclosed parenthesis takes the rest of the text.
std::string SequenceOf(const TMatViewField& field, const std::string& base) {
  std::string text = field.Expression;
  const size_t semicolon = text.find(';');
  if (semicolon != std::string::npos) text.erase(semicolon);
  const size_t open = text.find('(');
  std::string name;
  if (open != std::string::npos) {
    const size_t close = text.find(')', open);
    name = TrimText(text.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                       : close - open - 1));
  }
  if (name.empty()) name = "seq_" + LowerText(base) + "_" + field.Name;
  return CheckedIdentifier(name);
}

std::string ShortName(const std::string& name) { return name.substr(0, 19); }

void CollectVariables(const std::string& expression, std::vector<std::string>& list) {
  using namespace md_expr;
  try {
    TCondParser parser;
    parser.Parse(expression);
    if (parser.Root() != nullptr) {
      CollectFrom<TExprNode, TExprBlock, TExprVar>(*parser.Root(), list);
    }
  } catch (const std::exception&) {
  }
  // Runs whether or not the parser succeeded: after a parse error, the qualified names are still
  // found here.
  CollectQualifiedNames(expression, list);
}

std::string DefinitionChecksum(const std::string& body) {
  return std::to_string(CRC32OfString(body));
}

std::string AppliedMarkOf(const std::string& view, const std::string& body) {
  // The prefix, at most ten digits and the underscore take up to 19 characters, so at least 31 of
  // the 50 remain for the view's name. The checksum stands first and is never cut; a long view
  // name loses its end.
  return ("matview_" + DefinitionChecksum(body) + "_" + AnsiUpperCase(CheckedIdentifier(view))).substr(0, 50);
}

}  // namespace qel
