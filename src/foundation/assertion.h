// Internal consistency checks that the system reports as failures of the unit that made
// them ("Assertion failure (FastStrings)"), so that a log line or an error reply says
// where the broken promise lies.
#pragma once

#include <string>
#include <string_view>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EAssertionFailed, Exception);

// Raises EAssertionFailed with the message followed by the unit's name in parentheses.
[[noreturn]] inline void AssertionFailure(std::string_view unit,
                                          std::string_view message = "Assertion failure") {
  throw EAssertionFailed(std::string(message) + " (" + std::string(unit) + ")");
}

}  // namespace qel
