// One trace log: its current file, its kind and the named mutex that lets every process
// started from the same program file append to it, cut it and purge its old files
// without mixing their lines. A process that writes its logs alone (LogFilesShared off)
// appends without the named mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "foundation/log_entry.h"
#include "platform/named_mutex.h"

namespace qel {

// Whether another process may write the same logs' files (the default): each batch is
// then written under the log's named mutex. A process that knows it writes its logs alone
// switches it off, and its batches go out under a lock of the process only.
void SetLogFilesShared(bool shared);
bool LogFilesShared();

class LogClass {
 public:
  LogClass(std::string name, int32_t kind);
  ~LogClass();
  LogClass(const LogClass&) = delete;
  LogClass& operator=(const LogClass&) = delete;

  const std::string& Name() const { return name_; }
  int32_t Kind() const { return kind_; }

  // Appends the lines (those with text) to the file of the current hour or day. The batch
  // is dropped when the log's mutex is not obtained within 1000 ms or the file does not open.
  void WriteLines(std::span<const LogEntry> entries);
  // The same as if the clock read `now`.
  void WriteLines(std::span<const LogEntry> entries, std::chrono::system_clock::time_point now);

  // The file the log writes at that time, in the log folder.
  std::string FileNameAt(std::chrono::system_clock::time_point now) const;

  // "QEL_LOG_MUTEX_" + the hash of the program's path (unsigned decimal) + "_" + log name.
  static std::string MutexName(std::string_view log_name);
  // The log name as it goes into a file name: '/', '\' and NUL become '_', and so does
  // every '.' next to another '.', so that no name can lead out of the log folder.
  static std::string SafeFileNamePart(std::string_view name);

 private:
  void OpenFile(const std::string& path);
  void CutWhenTooBig();
  void PurgeOldFiles(const std::string& current) const;

  std::string name_;
  int32_t kind_;
  platform::NamedMutex mutex_;
  // Guards what follows among the threads of this process (the writer thread, and callers
  // that write at once while it does not run).
  std::mutex local_lock_;
  int fd_ = -1;
  std::string current_file_;
  std::string bytes_;  // the batch being written, kept for the next one
};

}  // namespace qel
