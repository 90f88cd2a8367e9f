// What the repository remembers of a library file to tell whether it changed: the last
// write time with its full resolution, together with the size and the file's identity,
// so that a rewrite is seen even when the clock has not moved on between two writes and
// a file replaced by a rename is seen whatever its dates.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qel {

struct TFileStamp {
  bool exists = false;
  int64_t modified_ns = 0;  // last write, nanoseconds since 1970-01-01 UTC
  int64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;

  // The stamp of the file at the path; a missing or unreadable file does not exist.
  static TFileStamp Of(const std::string& path);
  // The stamp of an open file (not existing when it cannot be examined).
  static TFileStamp OfHandle(int handle);

  // The stamp as one short text (the same file read by two processes gives one text).
  std::string Text() const;
  // The last write as a day count from 1899-12-30 (0 for a file that does not exist).
  double DateTime() const;

  bool operator==(const TFileStamp&) const = default;
};

}  // namespace qel
