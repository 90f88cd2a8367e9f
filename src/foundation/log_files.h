// The trace logs: the one way every part of both programs writes diagnostic lines.
// A caller names a level, a text and optionally a log; the level rules decide whether
// the line is written, and the line lands in the log's file under trace/.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// Writes one line when the level passes. Never raises for ordinary failures.
void WriteLog(int32_t level, const std::string& text, const std::string& log_name = {});
// The same level test without writing, to skip building expensive texts.
bool IsLogLevelEnabled(int32_t level);

}  // namespace qel
