// A process out of file descriptors fails every open at once (EMFILE; ENFILE when the
// whole system is out) until some are closed. A file that cannot be opened then is neither
// missing nor empty: readers that would take a failed open for an absent file or setting
// raise this instead, in words every road answers as the server's passing condition.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::platform {

// The words that begin the message of a failure for want of descriptors.
inline constexpr char kDescriptorsExhaustedText[] =
    "The server is not available now: it has run out of file descriptors";

inline bool IsDescriptorShortage(int error_code) {
  return error_code == EMFILE || error_code == ENFILE;
}

inline bool SaysDescriptorsExhausted(std::string_view text) {
  return text.find(kDescriptorsExhaustedText) != std::string_view::npos;
}

// Raises std::system_error "<kDescriptorsExhaustedText> (<what>): <system text>". What
// names the thing read in words, never a path.
[[noreturn]] inline void RaiseDescriptorShortage(int error_code, std::string_view what) {
  throw std::system_error(error_code, std::generic_category(),
                          std::string(kDescriptorsExhaustedText) + " (" + std::string(what) + ")");
}

// Raises as above when the error is a shortage of descriptors; otherwise does nothing.
inline void RaiseIfDescriptorShortage(int error_code, std::string_view what) {
  if (IsDescriptorShortage(error_code)) RaiseDescriptorShortage(error_code, what);
}

}  // namespace qel::platform
