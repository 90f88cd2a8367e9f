// A request's closing line, "<prefix><description> ID <number> BY_IP <address>
// TIME:<ms>", kept as its parts on its way to a trace log: the log writer's thread puts
// the text together, so that the request's own thread pays for no formatting. The line
// can also be taken when the request ends and queued later (after its reply is sent),
// with the time, request and thread of the moment it was taken.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/log_entry.h"

namespace qel {

// Writes the line when the level passes (as WriteLog). prefix is a literal.
void WriteRequestEndLog(int32_t level, const char* prefix, std::string description,
                        int64_t number, std::string address, int64_t elapsed_ms,
                        const std::string& log_name = {});
// Takes the line now without writing it; false when the level does not pass (nothing
// to write). The entry keeps the log name cut to kMaxLogNameLength.
bool CaptureRequestEndLine(int32_t level, const char* prefix, std::string description,
                           int64_t number, std::string address, int64_t elapsed_ms,
                           const std::string& log_name, LogEntry& entry);
// Takes a plain line now without writing it, as CaptureRequestEndLine does.
bool CaptureLogLine(int32_t level, std::string text, const std::string& log_name,
                    LogEntry& entry);
// Queues a taken line (or writes it at once while the writer thread does not run).
void WriteCapturedLine(LogEntry&& entry);

}  // namespace qel
