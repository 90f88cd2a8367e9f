// EOSError's message from the C library's error text.
#include "foundation/os_error.h"

#include <cerrno>
#include <cstring>

namespace qel {
namespace {

std::string ErrorText(int error_code) {
  char buffer[256];
  // The GNU strerror_r answers a pointer that may or may not be the buffer.
  return ::strerror_r(error_code, buffer, sizeof buffer);
}

}  // namespace

EOSError::EOSError(int error_code)
    : Exception(
          "System Error.  Code: " + std::to_string(error_code) + ".\r\n" + ErrorText(error_code),
          "EOSError"),
      error_code_(error_code) {}

void RaiseLastOSError() {
  RaiseOSError(errno);
}

void RaiseOSError(int error_code) {
  throw EOSError(error_code);
}

}  // namespace qel
