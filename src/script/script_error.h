// The exceptions of the script engine and the helpers that raise its shared messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/exception.h"

namespace qel {

// Script syntax and run errors.
QEL_DECLARE_EXCEPTION(EqelScriptError, Exception);
// A reference to a loop command that is at its end.
QEL_DECLARE_EXCEPTION(ENullParameter, Exception);
// A failing check rule.
QEL_DECLARE_EXCEPTION(EValidationError, Exception);

[[noreturn]] void RaiseScriptError(const std::string& message);
// "Macro <macro> não delimitada por parênteses ou aspas duplas".
[[noreturn]] void RaiseMacroNotDelimited(std::string_view macro);
// "Loop statement is incomplete".
[[noreturn]] void RaiseLoopIncomplete();
// The plain exception every safe point raises once a request is cancelled:
// "A requisição foi cancelada".
[[noreturn]] void RaiseCancelled();
const std::string& CancelledText();

// Blocks, loops, nested expansions and nested scripts each take one level while they run
// on a thread; past kMaxScriptDepth levels EqelScriptError "Script nesting too deep"
// ends the request instead of the thread's stack.
inline constexpr int32_t kMaxScriptDepth = 64;
class TScriptDepthGuard {
 public:
  TScriptDepthGuard();
  ~TScriptDepthGuard();
  TScriptDepthGuard(const TScriptDepthGuard&) = delete;
  TScriptDepthGuard& operator=(const TScriptDepthGuard&) = delete;
  // Levels taken on this thread.
  static int32_t Depth();
};

}  // namespace qel
