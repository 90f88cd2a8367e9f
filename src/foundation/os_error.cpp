/*
 * Words the error from the code passed in, not from errno, which may have changed since.
 */
#include "foundation/os_error.h"

#include <cstring>
#include <string>

namespace qel {

void RaiseLastOSError(int error_code) {
  throw EOSError("System Error.  Code: " + std::to_string(error_code) + ".\n" +
                 std::strerror(error_code));
}

}  // namespace qel
