// One trace log: its current file, its kind and the named mutex that lets every process
// started from the same program file append to it, cut it and purge its old files
// without mixing their lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/log_entry.h"
#include "platform/named_mutex.h"

namespace qel {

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
  int fd_ = -1;
  std::string current_file_;
};

}  // namespace qel
