/*
 * Moves whole blocks at given offsets by repeating pread and pwrite until done. These calls leave
 * the descriptor's own file position alone, so callers sharing one descriptor do not disturb each
 * other's. Writing does not sync; SyncFileData is a separate call.
 */
#include "foundation/positioned_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/os_error.h"

namespace qel {

std::string ReadFileAt(int fd, int64_t offset, int64_t size) {
  // The size must not be negative, as the cast would make it huge.
  std::string bytes(static_cast<size_t>(size), '\0');
  int64_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes.data() + done, static_cast<size_t>(size - done), offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) RaiseLastOSError();
    if (got == 0) break;
    done += got;
  }
  // Asking for 100 bytes at offset 60 of an 80-byte file returns 20.
  bytes.resize(static_cast<size_t>(done));
  return bytes;
}

// An error part-way leaves the bytes already written in the file.
void WriteFileAt(int fd, const char* data, size_t size, int64_t offset, const std::string& name) {
  size_t done = 0;
  while (done < size) {
    const ssize_t put = ::pwrite(fd, data + done, size - done, offset + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw EOSError("Write error on " + name + ": " + std::strerror(errno), errno);
    done += static_cast<size_t>(put);
  }
}

void SyncFileData(int fd, const std::string& name) {
  if (::fdatasync(fd) != 0) throw EOSError("Sync error on " + name + ": " + std::strerror(errno), errno);
}

int64_t FileSizeOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) RaiseLastOSError();
  return info.st_size;
}

}  // namespace qel
