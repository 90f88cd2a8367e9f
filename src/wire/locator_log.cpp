/*
 * Writes locator questions to the log in escaped form and at a bounded rate. LogLocatorQuestion
 * counts each line in a one-second window shared by all threads, and passes the text through
 * LocatorLogText only when the line may be written.
 */
#include "wire/locator_log.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "foundation/log_files.h"

namespace qel {
namespace {

struct TLineBound {
  std::mutex lock;
  std::chrono::steady_clock::time_point window_start{};
  int32_t written = 0;
  int64_t skipped = 0;
};

TLineBound& LocatorLineBound() {
  static TLineBound bound;
  return bound;
}

}  // namespace

std::string LocatorLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(std::min(text.size(), kLocatorLogTextLimit) + 8);
  for (const char c : text.substr(0, kLocatorLogTextLimit)) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a typed "\x0A" cannot be taken for a real line feed: it
    // shows as "\x5Cx0A".
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0x0F];
    } else {
      shown += c;
    }
  }
  if (text.size() > kLocatorLogTextLimit) shown += "...";
  return shown;
}

void LogLocatorQuestion(std::string_view text) {
  if (!IsLogLevelEnabled(1)) return;
  int64_t skipped = 0;
  {
    TLineBound& bound = LocatorLineBound();
    std::lock_guard guard(bound.lock);
    const auto now = std::chrono::steady_clock::now();
    // The window starts at a question, not at a clock second. Of 25 questions within one window 20
    // are written and 5 counted; the first of the next window logs the 5 before itself.
    if (now - bound.window_start >= std::chrono::seconds(1)) {
      bound.window_start = now;
      bound.written = 0;
    }
    if (bound.written >= kLocatorLogLinesPerSecond) {
      ++bound.skipped;
      return;
    }
    ++bound.written;
    skipped = bound.skipped;
    bound.skipped = 0;
  }
  if (skipped > 0) WriteLog(1, "LOCATOR_REQUEST_LOG_SKIPPED:" + std::to_string(skipped));
  WriteLog(1, "LOCATOR_REQUEST_RECV_OK:" + LocatorLogText(text));
}

}  // namespace qel
