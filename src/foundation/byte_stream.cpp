/*
 * Builds the shared stream operations on the virtual Read, Write and Seek, and implements those
 * for a memory block and for a file descriptor. Read and Write report a short count instead of
 * raising; ReadBuffer and WriteBuffer turn that into an exception, and CopyFrom moves its data
 * through them. Both kinds of stream keep one position that reading and writing share.
 */
#include "foundation/byte_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel {

// Finds the size by seeking to the end and back, so the stream must be seekable; the position is
// the same afterwards.
int64_t TStream::Size() {
  const int64_t position = Position();
  const int64_t size = Seek(0, SeekOrigin::kEnd);
  Seek(position, SeekOrigin::kBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A count of zero or less does nothing. When this raises, the bytes that did arrive are in the
  // buffer and the position has moved past them.
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr int64_t kChunk = 64 * 1024;
  // The buffer is never larger than one chunk: 150000 bytes go over as 65536, 65536 and 18928.
  std::vector<char> buffer(static_cast<std::size_t>(std::min(count, kChunk)));
  int64_t left = count;
  while (left > 0) {
    const int64_t n = std::min(left, kChunk);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return count;
}

// --- TMemoryStream ---

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // The position may lie beyond the end, which makes the difference negative; the outer max turns
  // that into a read of 0 bytes.
  const int64_t n = std::max<int64_t>(0, std::min(count, Size() - position_));
  if (n > 0) std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = position_ + count;
  if (end > Size()) {
    if (static_cast<std::size_t>(end) > data_.capacity()) {
      // At least doubling the capacity keeps many small writes from copying the block each time:
      // with capacity 100 and an end of 120, 200 is reserved.
      data_.reserve(std::max<std::size_t>(static_cast<std::size_t>(end), data_.capacity() * 2));
    }
    // When the position was beyond the old end, the gap is filled with zeros.
    data_.resize(static_cast<std::size_t>(end));
  }
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  // Only the lower side is clamped; a position past the end stays until a Write fills up to it or
  // SetSize pulls it back.
  position_ = std::max<int64_t>(SeekTarget(position_, Size(), offset, origin), 0);
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  data_.resize(static_cast<std::size_t>(std::max<int64_t>(size, 0)));
  position_ = std::min(position_, Size());
}

// --- TFileStream ---

TFileStream::TFileStream(const std::string& path, Mode mode) : path_(path) {
  const int flags = mode == Mode::kOpenRead        ? O_RDONLY
                    : mode == Mode::kOpenReadWrite ? O_RDWR
                                                   : O_RDWR | O_CREAT | O_TRUNC;
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw EFOpenError(mode == Mode::kCreate ? "Cannot create file \"" + path + "\". " + std::strerror(errno)
                                            : "Cannot open file \"" + path + "\". " + std::strerror(errno));
  }
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  // The system may move fewer bytes than asked, so the loop goes on until the count is reached. An
  // interrupted call is repeated; end of file or another error ends the loop, and the caller sees
  // just a short count.
  while (done < count) {
    const ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::write(fd_, static_cast<const char*>(buffer) + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::kBeginning ? SEEK_SET
                     : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                      : SEEK_END;
  const off_t result = ::lseek(fd_, offset, whence);
  return result < 0 ? -1 : result;
}

void TFileStream::SetSize(int64_t size) {
  if (::ftruncate(fd_, size) != 0) throw EStreamError(std::string("Stream size error: ") + std::strerror(errno));
  // Truncating does not move the descriptor's offset; without this seek, a later write would leave
  // a hole after the new end.
  if (Position() > size) Seek(size, SeekOrigin::kBeginning);
}

}  // namespace qel
