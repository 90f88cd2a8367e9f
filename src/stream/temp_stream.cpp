/*
 * Opens or creates a file, hands its name and descriptor to the file stream base, and removes the
 * name on destruction unless the file is to be kept. Both public constructors run their helper
 * first, so a failed open raises before there is a stream whose destructor could unlink anything.
 */
#include "stream/temp_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "foundation/os_error.h"
#include "stream/temp_stream_name.h"

namespace qel {

namespace {

// A name can only be taken already by a file left behind by an earlier process with the
// same id; a few more names settle that.
constexpr int kNameAttempts = 100;

int AccessFlags(uint16_t mode) {
  // Only bits 0-1 count: 0x0042 gives 2, read and write. The value 3 falls to read-only.
  switch (mode & 0x3) {
    case fmOpenWrite:
      return O_WRONLY;
    case fmOpenReadWrite:
      return O_RDWR;
    default:
      return O_RDONLY;
  }
}

std::pair<std::string, int> CreateUniqueFile(uint16_t mode) {
  const int flags = AccessFlags(mode) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    std::string name = GetTempStreamFileName();
    const int fd = ::open(name.c_str(), flags, 0600);
    if (fd >= 0) return {std::move(name), fd};
    // Only a taken name is tried again, with a new counter value; the hundredth such failure
    // raises.
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) RaiseLastOSError();
  }
}

std::pair<std::string, int> OpenNamedFile(const std::string& name, uint16_t mode) {
  const int fd = ::open(name.c_str(), AccessFlags(mode) | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) RaiseLastOSError();
  return {name, fd};
}

}  // namespace

TTempStream::TTempStream(uint16_t mode) : TTempStream(CreateUniqueFile(mode), false) {}

TTempStream::TTempStream(const std::string& file_name, bool delete_on_close, uint16_t mode)
    : TTempStream(OpenNamedFile(file_name, mode), !delete_on_close) {}

TTempStream::TTempStream(std::pair<std::string, int> file, bool keep_file)
    : TFileStream(std::move(file.first), file.second), keep_file_(keep_file) {}

TTempStream::~TTempStream() {
  // The result is ignored, so a file that is already gone raises nothing from the destructor.
  if (!keep_file_) ::unlink(FileName().c_str());
}

}  // namespace qel
