/*
 * Maps reads, writes and seeks on a window to absolute places in a base stream. The window keeps
 * its own position, counted from its start, and Read and Write move the base to start plus
 * position before each transfer. Seek clamps its target and updates both positions.
 */
#include "foundation/sub_stream.h"

#include <algorithm>
#include <utility>

namespace qel {

TSubStream::TSubStream(TStream& base, int64_t size, int64_t start)
    : base_(base), start_(start), size_(size) {
  base_.Seek(start_, SeekOrigin::kBeginning);
}

// The declaration order matters: owned_ comes before base_, so the pointer is already moved in
// when base_ binds to its target.
TSubStream::TSubStream(std::unique_ptr<TStream> base, int64_t size, int64_t start)
    : owned_(std::move(base)), base_(*owned_), start_(start), size_(size) {
  base_.Seek(start_, SeekOrigin::kBeginning);
}

int64_t TSubStream::Read(void* buffer, int64_t count) {
  // With size 10 and position 8, a count of 5 reads 2 bytes; at the end it reads none.
  const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
  if (n == 0) return 0;
  base_.Seek(start_ + position_, SeekOrigin::kBeginning);
  const int64_t read = base_.Read(buffer, n);
  position_ += std::max<int64_t>(read, 0);
  return read;
}

int64_t TSubStream::Write(const void* buffer, int64_t count) {
  if (position_ + count > size_) throw EStreamError("Can not write after stream boundaries");
  if (count <= 0) return 0;
  base_.Seek(start_ + position_, SeekOrigin::kBeginning);
  const int64_t written = base_.Write(buffer, count);
  position_ += std::max<int64_t>(written, 0);
  return written;
}

int64_t TSubStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t target;
  switch (origin) {
    case SeekOrigin::kBeginning:
      target = start_ + offset;
      break;
    case SeekOrigin::kCurrent:
      target = base_.Position() + offset;
      break;
    case SeekOrigin::kEnd:
      // Size 0 has no known end, so the start stands in for it.
      target = size_ != 0 ? start_ + size_ + offset : start_;
      break;
    default:
      throw EStreamError("Invalid Origin in TSubStream.Seek");
  }
  target = std::max(target, start_);
  if (size_ != 0) target = std::min(target, start_ + size_);
  base_.Seek(target, SeekOrigin::kBeginning);
  position_ = target - start_;
  return position_;
}

void TSubStream::SetSize(int64_t size) {
  base_.SetSize(size);
}

}  // namespace qel
