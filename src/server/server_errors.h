// The failures the server core raises towards its clients. Error replies carry the class
// name, so each has the name clients read: EqelServerError for the server's own refusals
// (paused, interface version, an interface being deleted, a service not in this build),
// EqelAdmissionError for a request turned away by the admission limits or its session.
#pragma once

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelServerError, Exception);
QEL_DECLARE_EXCEPTION(EqelAdmissionError, Exception);

}  // namespace qel
