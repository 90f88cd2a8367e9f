// Failures of operating-system calls, reported the way the system words them: the error
// code and the system's own text for it.
#pragma once

#include <cerrno>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EOSError, Exception);

// Raises EOSError "System Error.  Code: <code>.\n<text of the code>".
[[noreturn]] void RaiseLastOSError(int error_code = errno);

}  // namespace qel
