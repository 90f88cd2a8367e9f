// The failures of the database layer that callers tell apart by class: EDatabaseError for
// what a back end or a parameter list reports, EKeyViolation when a statement breaks a
// unique key (the script engine and the data pool answer it differently),
// ECommitOutcomeUnknown when a commit's connection failed under it.
#pragma once

#include <string>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EDatabaseError, Exception);
QEL_DECLARE_EXCEPTION(EKeyViolation, EDatabaseError);
// A commit whose connection failed while the database had it: it may have committed or
// not, and nothing on this side can tell which.
QEL_DECLARE_EXCEPTION(ECommitOutcomeUnknown, EDatabaseError);

inline constexpr const char* kKeyViolationMessage = "Key violation (duplicate key value)";

}  // namespace qel
