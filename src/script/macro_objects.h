// The macros that make something for their statement: a derived table or a view from an
// inner statement, a temporary table, a nested rowset, and the two procedures of a
// recursive query. Objects made in the database carry "TMP_" names unique to the request
// and go away when it ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "script/macro_evaluator.h"

namespace qel {

void AddObjectMacros(const std::function<void(int32_t kind, TMacroExpander expander)>& add);

// The column names of a select list: each top-level item up to FROM gives its last token
// without what precedes its first "."; an item that does not end with an identifier or a
// quoted string raises Exception "Nome de campo inválido:" and that token.
std::vector<std::string> SelectListNames(const std::string& sql);

}  // namespace qel
