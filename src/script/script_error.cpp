/*
 * Raises the script engine's shared errors and counts nesting per thread. The depth guard is the
 * one piece with state: its constructor and destructor move a thread-local counter, so a guard
 * must be destroyed on the thread that made it.
 */
#include "script/script_error.h"

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"

namespace qel {

void RaiseScriptError(const std::string& message) { throw EqelScriptError(message); }

void RaiseMacroNotDelimited(std::string_view macro) {
  static const std::string& suffix = LastingAnsi(" não delimitada por parênteses ou aspas duplas");
  throw EqelScriptError("Macro " + std::string(macro) + suffix);
}

void RaiseLoopIncomplete() { throw EqelScriptError("Loop statement is incomplete"); }

const std::string& CancelledText() {
  static const std::string& text = LastingAnsi("A requisição foi cancelada");
  return text;
}

void RaiseCancelled() { throw Exception(CancelledText()); }

namespace {
thread_local int32_t t_script_depth = 0;
}

TScriptDepthGuard::TScriptDepthGuard() {
  // Checked before the increment: a throwing constructor gets no destructor call, so the count
  // stays balanced. The 64th guard is accepted; the 65th throws.
  if (t_script_depth >= kMaxScriptDepth) {
    throw EqelScriptError("Script nesting too deep (more than " +
                          std::to_string(kMaxScriptDepth) + " levels)");
  }
  ++t_script_depth;
}

TScriptDepthGuard::~TScriptDepthGuard() { --t_script_depth; }

int32_t TScriptDepthGuard::Depth() { return t_script_depth; }

}  // namespace qel
