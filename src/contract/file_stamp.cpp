/*
 * Turns the result of stat or fstat into a stamp that can be compared, printed or shown as a day
 * count. A failed call gives a default stamp, so two stamps of a missing file are equal and count
 * as no change.
 */
#include "contract/file_stamp.h"

#include <sys/stat.h>

#include <cstdio>

namespace qel {

namespace {
// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kNsPerDay = 86400.0 * 1e9;

TFileStamp FromStat(const struct stat& st) {
  TFileStamp stamp;
  stamp.exists = true;
  stamp.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.size = st.st_size;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  return stamp;
}

}  // namespace

TFileStamp TFileStamp::Of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FromStat(st);
}

TFileStamp TFileStamp::OfHandle(int handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) return {};
  return FromStat(st);
}

std::string TFileStamp::Text() const {
  if (!exists) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "%llx.%llx.%llx.%llx",
                static_cast<unsigned long long>(modified_ns), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(device), static_cast<unsigned long long>(inode));
  return text;
}

// Noon on 1970-01-02 is 1.5 days after the Unix epoch and gives 25569 + 1.5 = 25570.5.
double TFileStamp::DateTime() const {
  if (!exists) return 0;
  return kUnixEpochDays + static_cast<double>(modified_ns) / kNsPerDay;
}

}  // namespace qel
