// The log lines of the locator's questions. Questions come from anyone on the network,
// unauthenticated and as fast as a sender cares to send them, so only parsed questions are
// logged, their control characters are written escaped (a question cannot forge a line of
// its own), and the lines of one second are bounded: the rest are counted and the count is
// logged with the next line that is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

// At most this many question lines per second, UDP and TCP together.
inline constexpr int32_t kLocatorLogLinesPerSecond = 20;
// A question is logged up to this many bytes.
inline constexpr size_t kLocatorLogTextLimit = 300;

// The text with '\\' and every byte below 0x20 or 0x7F written as "\xNN", cut at the limit
// (marked with "...").
std::string LocatorLogText(std::string_view text);

// Logs "LOCATOR_REQUEST_RECV_OK:" + the escaped question at level 1, within the bound.
void LogLocatorQuestion(std::string_view text);

}  // namespace qel
