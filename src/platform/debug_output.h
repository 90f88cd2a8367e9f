// The debugger output channel: short diagnostic texts ("unknown type", "Detected duplicated
// item ...") that the system sends for a developer watching the process. As on a machine
// without a debugger attached, nothing receives them by default; a tool or a test installs a
// sink to see them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qel::platform {

using DebugSink = std::function<void(const std::string& text)>;

// Hands the text to the installed sink, if any. Safe from any thread.
void OutputDebugText(std::string_view text);
// Installs a sink (an empty one removes it) and returns the previous one.
DebugSink SetDebugSink(DebugSink sink);

}  // namespace qel::platform
