// One line on its way to a trace log: what WriteLog captured when it was called.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel {

// How a log names its files: the program's logs one file per hour, the per-method and
// per-user logs one per day. Any other value behaves as a program log.
enum LogKind : int32_t { kProgramLog = 0, kMethodLog = 1, kUserLog = 2 };

// A line's log name is cut to this many characters when it is queued.
inline constexpr std::size_t kMaxLogNameLength = 30;

struct LogEntry {
  std::chrono::system_clock::time_point time;
  int32_t request_id = 0;  // 0 when the line belongs to no request
  std::string text;
  std::string log_name;
  uint32_t thread_id = 0;
  int32_t kind = kProgramLog;
  // A request's closing line is kept as its parts, and the thread that writes it puts them
  // together: prefix, text (the description), " ID ", request number, " BY_IP ", address,
  // " TIME:", milliseconds. Null for a line of plain text.
  const char* request_end_prefix = nullptr;
  int64_t request_number = 0;
  int64_t elapsed_ms = 0;
  std::string address;
};

}  // namespace qel
