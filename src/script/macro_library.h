// The expanders of the "#" macros beyond the structural ones the evaluator keeps itself:
// values and parameters, choosing text, optional conditions, command options, objects
// made for a statement, crosstab declarations and the SQL function macros.
#pragma once

#include <cstdint>
#include <functional>

#include "script/macro_evaluator.h"

namespace qel {

// Hands every expander of the library to add; the evaluator's catalogue calls it once,
// when it is made.
void AddMacroLibrary(const std::function<void(int32_t kind, TMacroExpander expander)>& add);

// Raises EqelScriptError when kind may not run inside a #REPLACE value: a caller's value
// may use value, choice and function macros, never those that change the command's
// options, its filters, replication, variables or the database's objects.
void CheckMacroAllowedHere(int32_t kind);

}  // namespace qel
