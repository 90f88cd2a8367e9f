// Process-wide set-up that the program runs before its main work: the attributes for
// named objects that several processes of the system open, and the floating-point
// mask under which invalid operations, division by zero, overflow, underflow, denormals
// and precision loss give special values instead of raising.
#pragma once

#include "platform/security_attributes.h"

namespace qel {

// The attributes of named objects come from the platform layer, whose objects use them.
using platform::CreateSecurityAttributes;
using platform::FreeSecurityAttributes;
using platform::PSecurityAttributes;

// Sets the six exception-mask bits of the floating-point control (x87 and SSE).
void MaskFPUExceptions();

}  // namespace qel
