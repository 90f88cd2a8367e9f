/*
 * Opens files for the read and write caches and hands each descriptor to its cache item as the
 * handle. Both kinds open through OpenFile, which retries interrupted opens and keeps descriptors
 * from leaking into executed programs.
 */
#include "foundation/file_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/os_error.h"

namespace qel {

namespace {

// Cached descriptors stay above the standard streams, so that 0 never names one and can
// answer "no handle".
int AboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // close may overwrite errno, so the duplication's error is kept for a caller that reports it
  // when moved is -1.
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

int OpenFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? fd : AboveStandardStreams(fd);
}

}  // namespace

TReadFileCacheItem::TReadFileCacheItem(std::string name, bool locked_mode)
    : TCacheItem(std::move(name), locked_mode) {
  // Name() is read because the name parameter has already been moved from.
  const int fd = OpenFile(Name(), O_RDONLY);
  if (fd < 0) RaiseLastOSError();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  SetHandle(fd);
}

TReadFileCache::TReadFileCache(bool locked_mode)
    : THandleCache(
          [](const std::string& name, bool item_locked_mode) {
            return std::make_unique<TReadFileCacheItem>(name, item_locked_mode);
          },
          locked_mode) {}

TWriteFileItem::TWriteFileItem(std::string name, bool locked_mode, bool write_through)
    : TCacheItem(std::move(name), locked_mode) {
  // Without O_TRUNC an existing file keeps its contents; the mode counts only when the file is
  // created.
  const int fd = OpenFile(Name(), O_WRONLY | O_CREAT | (write_through ? O_DSYNC : 0), 0600);
  if (fd < 0) throw Exception("Can not create file");
  SetHandle(fd);
}

TWriteFileCache::TWriteFileCache(bool locked_mode, bool write_through)
    : THandleCache(
          [this](const std::string& name, bool item_locked_mode) {
            // The flag is read at each call, not captured by value. It is initialised after the
            // base, so the base's constructor must not call this.
            return std::make_unique<TWriteFileItem>(name, item_locked_mode, write_through_.load());
          },
          locked_mode),
      write_through_(write_through) {}

std::unique_ptr<TCacheItem> TWriteFileCache::CreateItem(const std::string& name) {
  return std::make_unique<TWriteFileItem>(name, false, write_through_.load());
}

}  // namespace qel
