// One trace log: its current file, its kind and the named mutex that lets every process
// started from the same program file cut it when it grew too big. Every batch is one
// appending write, which never mixes with another process's, so appending takes no lock
// of other processes; a process that writes its logs alone (LogFilesShared off) cuts
// without the named mutex too.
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

// Whether another process may write the same logs' files (the default): a file is then
// cut under the log's named mutex, by renaming it. A process that knows it writes its logs
// alone switches it off, and cuts under a lock of the process only.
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
  // is dropped when the file does not open; a file over the limit that cannot be cut
  // because the log's mutex was not obtained within 1000 ms takes the batch uncut.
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
  bool CutSharedWhenTooBig();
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
