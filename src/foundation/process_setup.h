// Process-wide set-up that the program runs before its main work: the attributes for
// named objects that several processes of the system open, and the floating-point
// mask under which invalid operations, division by zero, overflow, underflow, denormals
// and precision loss give special values instead of raising.
#pragma once

#include <memory>

#include "platform/security_attributes.h"

namespace qel {

using PSecurityAttributes = std::unique_ptr<platform::TSecurityAttributes>;

// Attributes for objects the system's own processes share: not inheritable, owner-only.
PSecurityAttributes CreateSecurityAttributes();
// Releases the record and leaves the variable empty.
void FreeSecurityAttributes(PSecurityAttributes& attributes);

// Sets the six exception-mask bits of the floating-point control (x87 and SSE).
void MaskFPUExceptions();

}  // namespace qel
