// The input's "server_filter" tag: conditions of a column, a comparison and a literal,
// each checked so that none can change the statement it joins, added to the row filters.
#include "script/script_engine.h"

#include <memory>
#include <string>

#include "foundation/scanner.h"
#include "script/filters.h"
#include "script/script_error.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

namespace {

// A server_filter condition compares a column with a literal: anything else could change
// the statement it is pasted into.
bool IsFilterComparison(std::string_view op) {
  return op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=";
}

}  // namespace

void TqelCustomScriptEngine::LoadServerFilters() {
  if (!input_) return;
  ComPtr<IqelTagBag> tags = QueryAs<IqelTagBag>(input_.Get(), IID_IqelTagBag);
  if (!tags) return;
  const std::string value = ReadTag(tags.Get(), "server_filter");
  if (value.empty()) return;
  TScanner scanner;
  scanner.SetIdentChars("#_.|!");
  scanner.SetOperatorChars("$()*+,-/:;<=>@[]^{}");
  scanner.SetText(value);
  const TTokenList& tokens = scanner.Tokens();
  const int32_t count = tokens.Count();
  auto refuse = [&](const std::string& why) {
    throw EqelScriptError("Invalid server_filter \"" + value + "\": " + why);
  };
  auto is_comparison_char = [&](int32_t k) {
    if (k >= count) return false;
    const TScanToken& t = tokens.Get(k);
    if (t.kind != TTokenKind::kOperator && t.kind != TTokenKind::kComparison) return false;
    const std::string text = tokens.TextAt(k);
    return text.find_first_not_of("<>=") == std::string::npos;
  };
  for (int32_t i = 0; i < count;) {
    const TScanToken& name = tokens.Get(i);
    const std::string name_text = tokens.TextAt(i);
    if (name.kind != TTokenKind::kIdentifier || name_text.find('|') != std::string::npos) {
      refuse("\"" + name_text + "\" is no column name");
    }
    // "<", ">" and "=" are operator characters here: "<>" and ">=" come as adjacent pieces.
    int32_t k = i + 1;
    std::string op_text;
    while (is_comparison_char(k) &&
           (op_text.empty() || tokens.Get(k).start == tokens.Get(k - 1).start + tokens.Get(k - 1).length)) {
      op_text += tokens.TextAt(k);
      ++k;
    }
    if (!IsFilterComparison(op_text)) refuse("\"" + op_text + "\" is no comparison");
    if (k >= count) refuse("a condition is name, comparison and value");
    const TScanToken& val = tokens.Get(k);
    std::string literal;
    if (val.kind == TTokenKind::kString) {
      // Always a single-quoted SQL literal: a double-quoted value would name a column, and
      // dialects that turn double quotes into single ones would let its content out.
      literal = "'";
      for (char c : tokens.TextAt(k)) {
        literal += c;
        if (c == '\'') literal += '\'';
      }
      literal += "'";
    } else if (val.kind == TTokenKind::kInteger || val.kind == TTokenKind::kFloat) {
      literal = tokens.TextAt(k);
    } else {
      refuse("\"" + tokens.TextAt(k) + "\" is neither a quoted text nor a number");
    }
    i = k + 1;
    if (!filters_) filters_ = std::make_unique<TFilters>();
    filters_->Add(name_text, op_text + literal, true, "");
  }
}

}  // namespace qel
