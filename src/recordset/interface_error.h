// The failure class of the contract registry and of the definitions taken from it: missing
// interfaces, fields asked for what they are not.
#pragma once

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(TQELInterfaceError, Exception);

}  // namespace qel
