// Helpers shared by the trace log tests: local times, file listings, sized files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace qel::testing {

// Builds the instant from calendar fields read in the time zone of the process. std::mktime
// normalizes fields out of range, so day 32 of month 1 becomes 1 February. Milliseconds are added
// afterwards because time_t carries none here.
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                       int minute = 0, int second = 0,
                                                       int millisecond = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // Minus one lets mktime work out whether summer time applies; a fixed 0 would shift summer dates
  // by an hour in zones that have it.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) +
         std::chrono::milliseconds(millisecond);
}

// The plain files of a folder, sorted by name.
inline std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      struct stat st {};
      // The folder is joined to the name without a separator, so it must end with "/"; otherwise
      // stat looks up the wrong path and the entry is dropped silently.
      if (::stat((folder + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  // readdir promises no order, so tests comparing whole lists need this sort.
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> FilesStartingWith(const std::string& folder,
                                                  const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : FilesIn(folder))
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  return names;
}

// A file of the given size without writing its bytes.
inline bool MakeSizedFile(const std::string& path, long long size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  // Growing the empty file leaves a hole that reads as zeros.
  const bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

// Gives -1 when stat fails, which keeps a missing file apart from an empty one, whose size is 0.
inline long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace qel::testing
