// The failures the server core raises towards its clients. Error replies carry the class
// name, so each has the name clients read: EqelServerError for the server's own refusals
// (paused, interface version, an interface being deleted, a service not in this build),
// EqelAdmissionError for a request turned away by the admission limits or its session,
// EqelDatabaseUnavailable for a call that could not reach its database (the server's
// condition, which passes: the client may call again later). What each class answers on
// every road is in foundation/failure_class.h.
#pragma once

#include "foundation/exception.h"
#include "foundation/failure_class.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelAdmissionError, Exception);
// A worker refused a forwarded call before running any of it: the master had checked
// another version of the method's library than the worker could load (its file was being
// replaced). The master brings its own version up to the files and sends the call again.
QEL_DECLARE_EXCEPTION(EqelLibraryChanging, Exception);

}  // namespace qel
