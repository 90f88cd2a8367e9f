// The expanders of the "#" macros beyond the structural ones the evaluator keeps itself:
// values and parameters, choosing text, optional conditions, command options, objects
// made for a statement, crosstab declarations and the SQL function macros.
#pragma once

#include <cstdint>

namespace qel {

// Fills the evaluator's catalogue; runs once per process, however often it is called.
void RegisterMacroLibrary();

// Raises EqelScriptError when kind may not run inside a #REPLACE value: a caller's value
// may use value, choice and function macros, never those that change the command's
// options, its filters, replication, variables or the database's objects.
void CheckMacroAllowedHere(int32_t kind);

}  // namespace qel
