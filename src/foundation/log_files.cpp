/*
 * Tests each trace line against the global level and the current request's, captures a passing
 * line in a LogEntry, and queues it for the writer thread or writes it on the calling thread.
 * StartEntry does the test and fills the common fields; the public functions add the text or the
 * closing line's parts, and QueueOrWrite picks the route. The direct route calls the same
 * WriteLogLines that the writer is built with, which finds or creates the log by name. Writer,
 * registry, folder and limits share one LogState.
 */
#include "foundation/log_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "foundation/async_log_writer.h"
#include "foundation/context_bridge.h"
#include "foundation/log_class.h"
#include "foundation/log_entry.h"
#include "foundation/request_end_log.h"
#include "platform/program.h"

namespace qel {
namespace {

void WriteLogLines(const std::string& log_name, int32_t kind, std::span<const LogEntry> entries);

struct LogState {
  std::atomic<int32_t> level{0};
  std::atomic<int32_t> size_limit{0};
  std::mutex folder_lock;
  std::string folder;
  // Guards only the lookup and creation of logs; a log in use stays alive through its
  // shared pointer even when CloseAllLogs forgets it meanwhile.
  std::mutex registry_lock;
  std::unordered_map<std::string, std::shared_ptr<LogClass>> registry;
  AsyncLogWriter writer{&WriteLogLines};
  std::once_flag stop_at_exit;
};

// Never destroyed: code that runs while the process exits may still log.
LogState& State() {
  // The static is only a reference to the released object, so no destructor runs at exit; the
  // language initialises it once even when threads race here.
  static LogState& state = *std::make_unique<LogState>().release();
  return state;
}

std::shared_ptr<LogClass> FindOrAddLog(const std::string& log_name, int32_t kind) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.registry_lock);
  // A new name first gets a null pointer, filled under the same lock; if make_shared throws, the
  // null stays and the next call tries again. The key is the name alone, so the kind counts only
  // when the log is created.
  auto& log = state.registry[log_name];
  if (!log) log = std::make_shared<LogClass>(log_name, kind);
  return log;
}

void WriteLogLines(const std::string& log_name, int32_t kind, std::span<const LogEntry> entries) {
  FindOrAddLog(log_name, kind)->WriteLines(entries);
}

uint32_t CurrentThreadId() {
  thread_local const auto id = static_cast<uint32_t>(::gettid());
  return id;
}

std::string DefaultFolder() {
  const std::string program = platform::ProgramFolder();
  const std::string trace = program + "trace";
  ::mkdir(trace.c_str(), 0700);
  // The result of mkdir is ignored because it also fails when the folder already exists; what stat
  // finds decides.
  struct stat st {};
  if (::stat(trace.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return trace + "/";
  return program;
}

void StopAtExit() { StopAsyncLogWriter(); }

}  // namespace

bool CheckLogLevel(int32_t level, LogContext*& context, int32_t& request_id) {
  // Both outputs are set before the level tests, because StartEntry needs the request even for a
  // line that the global level lets through.
  context = ContextBridge::CurrentLogContext();
  request_id = context != nullptr ? context->GetRequestId() : 0;
  if (level <= GlobalLogLevel()) return true;
  return context != nullptr && level <= context->GetTraceLevel();
}

bool IsLogLevelEnabled(int32_t level) {
  if (level <= GlobalLogLevel()) return true;
  LogContext* context = ContextBridge::CurrentLogContext();
  return context != nullptr && level <= context->GetTraceLevel();
}

namespace {

// The level test and everything but the text: false when the line does not pass. `name`
// receives the whole log name (the entry keeps it cut).
bool StartEntry(int32_t level, const std::string& log_name, LogEntry& entry, std::string& name) {
  LogContext* context = nullptr;
  int32_t request_id = 0;
  if (!CheckLogLevel(level, context, request_id)) return false;
  name = log_name;
  int32_t kind = kProgramLog;
  // A log name given by the caller wins over the request's trace type; a trace type other than 1
  // or 2 leaves the name empty.
  if (log_name.empty() && context) {
    kind = context->GetTraceType();
    if (kind == kMethodLog) name = context->GetFullMethodName();
    if (kind == kUserLog) name = context->GetUserName();
  }
  entry.time = std::chrono::system_clock::now();
  entry.request_id = request_id;
  entry.log_name = name.size() > kMaxLogNameLength ? name.substr(0, kMaxLogNameLength) : name;
  entry.thread_id = CurrentThreadId();
  entry.kind = kind;
  return true;
}

void QueueOrWrite(LogEntry&& entry, const std::string& name) {
  // A refused entry falls through to the direct write below, which reads it again, so Enqueue must
  // leave the entry intact whenever it returns false.
  if (State().writer.Running() && State().writer.Enqueue(std::move(entry))) return;
  // Written at once, as a batch of one, under the whole log name.
  WriteLogLines(name, entry.kind, std::span<const LogEntry>(&entry, 1));
}

}  // namespace

void WriteLog(int32_t level, std::string_view text, const std::string& log_name) {
  try {
    LogEntry entry;
    std::string name;
    if (!StartEntry(level, log_name, entry, name)) return;
    entry.text = text;
    QueueOrWrite(std::move(entry), name);
  } catch (...) {
    // Logging never fails its caller.
  }
}

// Only the pointer to the prefix is kept, so that text must outlive the entry until its line is
// written; description and address are moved in.
bool CaptureRequestEndLine(int32_t level, const char* prefix, std::string description,
                           int64_t number, std::string address, int64_t elapsed_ms,
                           const std::string& log_name, LogEntry& entry) {
  try {
    std::string name;
    if (!StartEntry(level, log_name, entry, name)) return false;
    // Written later under the name the entry keeps (cut to kMaxLogNameLength).
    entry.text = std::move(description);
    entry.request_end_prefix = prefix;
    entry.request_number = number;
    entry.address = std::move(address);
    entry.elapsed_ms = elapsed_ms;
    return true;
  } catch (...) {
    return false;
  }
}

bool CaptureLogLine(int32_t level, std::string text, const std::string& log_name,
                    LogEntry& entry) {
  try {
    std::string name;
    if (!StartEntry(level, log_name, entry, name)) return false;
    entry.text = std::move(text);
    return true;
  } catch (...) {
    return false;
  }
}

void WriteCapturedLine(LogEntry&& entry) {
  try {
    // Copied, because a reference into the entry would change under QueueOrWrite once the entry is
    // moved from.
    const std::string name = entry.log_name;
    QueueOrWrite(std::move(entry), name);
  } catch (...) {
  }
}

void WriteRequestEndLog(int32_t level, const char* prefix, std::string description,
                        int64_t number, std::string address, int64_t elapsed_ms,
                        const std::string& log_name) {
  try {
    LogEntry entry;
    std::string name;
    if (!StartEntry(level, log_name, entry, name)) return;
    entry.text = std::move(description);
    entry.request_end_prefix = prefix;
    entry.request_number = number;
    entry.address = std::move(address);
    entry.elapsed_ms = elapsed_ms;
    QueueOrWrite(std::move(entry), name);
  } catch (...) {
  }
}



void CloseAllLogs() {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.registry_lock);
  state.registry.clear();
}

void StartAsyncLogWriter() {
  LogState& state = State();
  // The exit handler is registered once, however often the writer is stopped and started again.
  std::call_once(state.stop_at_exit, [] { std::atexit(&StopAtExit); });
  state.writer.Start();
}

void StopAsyncLogWriter() { State().writer.Stop(); }

bool FlushAsyncLogWriter(uint32_t timeout_ms) { return State().writer.Flush(timeout_ms); }

int64_t GetTimerTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The counter runs in nanoseconds: microseconds are rounded up, milliseconds cut.
int64_t ElapsedMilliseconds(int64_t start) {
  const int64_t elapsed = GetTimerTicks() - start;
  // With 1,999,001 ns the rounding gives 2000 microseconds and so 2 ms; with 1,999,000 ns it gives
  // 1999 and so 1 ms. A negative span is just cut towards zero.
  const int64_t micros = elapsed >= 0 ? (elapsed + 999) / 1000 : elapsed / 1000;
  return micros / 1000;
}

void SetGlobalLogLevel(int32_t level) { State().level = level; }
int32_t GlobalLogLevel() { return State().level.load(std::memory_order_relaxed); }
void SetLogSizeLimit(int32_t bytes) { State().size_limit = bytes; }
int32_t LogSizeLimit() { return State().size_limit.load(std::memory_order_relaxed); }

void SetLogFolder(const std::string& folder) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.folder_lock);
  // An empty folder is stored as it is, which makes the next LogFolder call work out the default
  // again.
  state.folder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

std::string LogFolder() {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.folder_lock);
  // The default is stored once found, so the folder is not created and checked again for later
  // lines.
  if (state.folder.empty()) state.folder = DefaultFolder();
  return state.folder;
}

}  // namespace qel
