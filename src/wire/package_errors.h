// The failures of the package protocol. A peer that breaks the format or does not confirm
// a package gets EPackageError; a lost connection ENoConnectionError; a caller that gave up
// waiting for an answer ENoDataError; a file service that answered with a text instead of
// file data ERemoteFileError.
#pragma once

#include <string>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EPackageError, Exception);
QEL_DECLARE_EXCEPTION(ENoDataError, Exception);
QEL_DECLARE_EXCEPTION(ENoConnectionError, Exception);
QEL_DECLARE_EXCEPTION(ERemoteFileError, Exception);

// An unexpected marker or a malformed item.
[[noreturn]] void RaiseInconsistentPackage();
// No "RECVOK" came back for a package.
[[noreturn]] void RaiseNotConfirmed();
// A read or a send did not complete within its time-out.
[[noreturn]] void RaiseReceiveError();
[[noreturn]] void RaiseNoDataError();
[[noreturn]] void RaiseNoConnectionError();

}  // namespace qel
