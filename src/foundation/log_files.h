// The trace logs: the one way every part of both programs writes diagnostic lines.
// A caller names a level, a text and optionally a log; the level rules decide whether
// the line is written, and the line lands in the log's file in the log folder ("trace/"
// beside the program). Until the writer thread starts, lines are written at once by the
// calling thread; after that they are queued and the writer thread writes them.
//
// A line passes when its level is at most the global level, or when the calling thread
// runs a request (see context_bridge.h) whose trace level is at least the line's. Lines
// without a log name of a request whose trace type is 1 or 2 go to the method's ("@M_")
// or the user's ("@U_") daily log.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/com.h"
#include "foundation/log_context.h"

namespace qel {

// Writes one line when the level passes. Never raises for ordinary failures.
void WriteLog(int32_t level, std::string_view text, const std::string& log_name = {});
// Writes the line that make_text builds, and builds it only when the level passes: for
// lines that cost something to put together.
template <std::invocable MakeText>
void WriteLog(int32_t level, MakeText&& make_text);
// The same level test without writing, to skip building expensive texts.
bool IsLogLevelEnabled(int32_t level);
// The level test that also hands back the current request context (valid while it stays
// current on this thread) and its request number (none and 0 outside a request).
bool CheckLogLevel(int32_t level, LogContext*& context, int32_t& request_id);

template <std::invocable MakeText>
void WriteLog(int32_t level, MakeText&& make_text) {
  if (IsLogLevelEnabled(level)) WriteLog(level, std::string_view(make_text()));
}

// Closes every log's file and forgets the logs; a later line opens them again.
void CloseAllLogs();

// Starts the writer thread (nothing when it runs); it is stopped at exit.
void StartAsyncLogWriter();
// Stops the writer thread; lines it had not written yet are dropped, and later lines are
// written at once again.
void StopAsyncLogWriter();
// Waits up to the time-out until the writer has written every line queued so far.
bool FlushAsyncLogWriter(uint32_t timeout_ms);

// A start mark of the high-resolution counter.
int64_t GetTimerTicks();
// Whole milliseconds since the start mark (rounded up to microseconds, then cut).
int64_t ElapsedMilliseconds(int64_t start);

// Process-wide settings that the server object's start-up assigns once: the global level
// (0 until then) and the file size limit in bytes (0, off, until then; 0 also switches
// the purge of old files off).
void SetGlobalLogLevel(int32_t level);
int32_t GlobalLogLevel();
void SetLogSizeLimit(int32_t bytes);
int32_t LogSizeLimit();

// The folder the logs write to, ending in '/'. By default the program's folder followed
// by "trace/" (created owner-only when missing), or the program's folder when that fails.
void SetLogFolder(const std::string& folder);
std::string LogFolder();

}  // namespace qel
