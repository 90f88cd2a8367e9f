// Trace lines of the socket classes. Every step of a connection writes a "SOCKET_" tag at
// the detail level, so the level test runs before any text is built; failures that
// must always be seen go at level 0. Lines meant for a debugger go at the most detailed
// level instead.
#pragma once

#include <string>

#include "foundation/log_files.h"

namespace qel::socket_trace {

inline constexpr int32_t kTraceLevel = 1;
inline constexpr int32_t kDebugLevel = 7;

inline void Trace(const char* tag) {
  if (IsLogLevelEnabled(kTraceLevel)) WriteLog(kTraceLevel, tag);
}

inline void Debug(const std::string& text) {
  if (IsLogLevelEnabled(kDebugLevel)) WriteLog(kDebugLevel, text);
}

// The operating system's text for an errno value, the same in every locale.
std::string SystemMessage(int code);

// "Erro de socket: <message> (<code>), na API '<api>'".
[[noreturn]] void RaiseSocketError(int code, const char* api);

}  // namespace qel::socket_trace
