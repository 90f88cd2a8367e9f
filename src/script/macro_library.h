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

// While one lives, an inner statement (of #VIEW, #CREATEVIEW, #RECURSE) is being expanded:
// a "select:name" head there names that inner statement, not the command a value is
// replaced into, and is allowed.
class TDerivedTableScope {
 public:
  TDerivedTableScope();
  ~TDerivedTableScope();
  TDerivedTableScope(const TDerivedTableScope&) = delete;
  TDerivedTableScope& operator=(const TDerivedTableScope&) = delete;
};

}  // namespace qel
