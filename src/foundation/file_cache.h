// Handle caches of files: one for files read again and again (interface library files),
// one for files appended to by many threads (change logs). An item holds the file's
// descriptor; the cache's users read or write through it with their own positions
// (pread/pwrite, or seeking while they hold it).
#pragma once

#include <atomic>
#include <string>

#include "foundation/handle_cache.h"

namespace qel {

// A file opened for reading; it must exist. Raises EOSError when it cannot be opened.
class TReadFileCacheItem : public TCacheItem {
 public:
  TReadFileCacheItem(std::string name, bool locked_mode);
};

class TReadFileCache : public THandleCache {
 public:
  explicit TReadFileCache(bool locked_mode = false);
};

// A file opened for writing, created (owner-only) when missing; with write-through every
// write reaches the disk before it returns. Raises "Can not create file" on failure.
class TWriteFileItem : public TCacheItem {
 public:
  TWriteFileItem(std::string name, bool locked_mode, bool write_through);
};

class TWriteFileCache : public THandleCache {
 public:
  explicit TWriteFileCache(bool locked_mode = false, bool write_through = false);

  bool WriteThrough() const { return write_through_; }
  // For items made from now on.
  void SetWriteThrough(bool value) { write_through_ = value; }

 protected:
  std::unique_ptr<TCacheItem> CreateItem(const std::string& name) override;

 private:
  std::atomic<bool> write_through_;
};

}  // namespace qel
