// MDQ expressions rewritten for the model's readers: measures, "leaf" and "relation"
// calls and catalogue functions expanded; aggregate calls at a nesting level, function
// names, or every term replaced by given names. Each parses the text with the plain
// expression parser, changes the tree and prints it back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "multidim/expressions/md_expr.h"

namespace qel {

class TMDUniverse;

// The remainder operator ("a mod b", "a \\ b") becomes the call mod(a, b) throughout the
// tree: the databases and the recordsets' evaluator read the call alike, and neither reads
// the operator word. A run of "*", "/" and remainders is taken from the left, as the
// operators bind alike ("a * b mod c" is mod(a * b, c)). True when the tree changed.
bool ModuloAsCalls(md_expr::TExprNode& node);

// The expression with measures, leaf(...) and relation(...) calls and, with
// apply_catalogue, catalogue functions expanded; options of an unnamed block reach the
// aggregate calls inside it. caption is the last measure's caption. pass_flag is handed
// on to the repeated expansion only.
void ExpandExpr(TMDUniverse& universe, std::string_view text, std::string& caption,
                bool pass_flag, bool apply_catalogue, std::string& expanded);
// Aggregate calls (and prompt calls when prompts_as_aggregates) at nesting level depth
// become the names, in order; those above lose their function name when
// clear_kept_names. Raises the list index error when names run out.
void ReplaceDeepAggregates(TMDUniverse& universe, std::string& text, bool apply_catalogue,
                           bool clear_kept_names, bool prompts_as_aggregates, bool clear_options,
                           int32_t depth, const std::vector<std::string>& names);
// Every call gets its catalogue replacement; result is text when nothing changed.
void ReplaceFunctionNames(TMDUniverse& universe, std::string_view text, std::string& result);
// Every name (and constant, when with_constants) and, when replace_calls, every
// aggregate, prompt or literal call becomes the next of names, in order.
void ReplaceTerms(TMDUniverse& universe, std::string& text, bool with_constants,
                  bool apply_catalogue, bool replace_calls, const std::vector<std::string>& names);

}  // namespace qel
