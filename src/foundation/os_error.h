// The error raised when an operating-system call fails: the system's code and text, in
// the form "System Error.  Code: 2.\r\nNo such file or directory".
#pragma once

#include <string>

#include "foundation/exception.h"

namespace qel {

class EOSError : public Exception {
 public:
  explicit EOSError(int error_code);
  // A failure the system itself detected around an operating-system object.
  explicit EOSError(const std::string& message, int error_code = 0)
      : Exception(message, "EOSError"), error_code_(error_code) {}
  int ErrorCode() const { return error_code_; }

 private:
  int error_code_;
};

// Raises EOSError for errno.
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseOSError(int error_code);

}  // namespace qel
