/*
 * Read serves bytes out of a window of up to 8192 bytes of the file and calls Fill when the
 * position lies outside it. Seek only moves the position, so the window stays usable if the
 * position comes back into it. The size taken at construction bounds the reads, even if the file
 * grows later.
 */
#include "stream/handle_read_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/os_error.h"

namespace qel {

namespace {
constexpr std::size_t kBufferSize = 8192;
}

THandleReadStream::THandleReadStream(int handle) : handle_(handle) {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) RaiseLastOSError();
  size_ = st.st_size;
}

bool THandleReadStream::Fill() {
  buffer_.resize(kBufferSize);
  ssize_t n;
  do {
    n = ::pread(handle_, buffer_.data(), buffer_.size(), position_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) RaiseLastOSError();
  buffer_.resize(static_cast<std::size_t>(n));
  buffer_start_ = position_;
  return n > 0;
}

int64_t THandleReadStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count && position_ < size_) {
    const int64_t end = buffer_start_ + static_cast<int64_t>(buffer_.size());
    if (position_ < buffer_start_ || position_ >= end) {
      // Nothing is left to fill from if the file has shrunk since construction; the caller then
      // gets a short count.
      if (!Fill()) break;
      continue;
    }
    // In a longer file, at position 8000 with bytes 0 to 8191 buffered, a read of 500 takes 192
    // here and 308 after the next fill.
    const int64_t n = std::min({count - done, end - position_, size_ - position_});
    std::memcpy(out + done, buffer_.data() + (position_ - buffer_start_),
                static_cast<std::size_t>(n));
    done += n;
    position_ += n;
  }
  return done;
}

int64_t THandleReadStream::Write(const void*, int64_t) {
  throw EWriteError("Stream write error");
}

int64_t THandleReadStream::Seek(int64_t offset, SeekOrigin origin) {
  position_ = SeekTarget(position_, size_, offset, origin);
  if (position_ < 0) position_ = 0;
  return position_;
}

void THandleReadStream::SetSize(int64_t) {
  throw EWriteError("Stream write error");
}

}  // namespace qel
