// The answer to a call cancelled while it waited (for a worker, a unit of its method's
// limit): the same words whichever wait was cut short.
#pragma once

#include <string>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"

namespace qel {

inline const std::string& CancelledMessage() {
  static const std::string& message = LastingAnsi("Requisição cancelada.");
  return message;
}

}  // namespace qel
