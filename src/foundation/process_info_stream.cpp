/*
 * Reads and writes a block's raw bytes, its length field included, through a movable position.
 * Bytes pass straight between the caller's buffer and the block's memory, so the block must
 * outlive the stream.
 */
#include "foundation/process_info_stream.h"

#include <algorithm>
#include <cstring>

namespace qel {

namespace {

constexpr int64_t kCapacity = TProcessInfoBlock::kSize;

}  // namespace

TProcessInfoStream::TProcessInfoStream() : TProcessInfoStream(TProcessInfoBlock::Current()) {}

TProcessInfoStream::TProcessInfoStream(TProcessInfoBlock& block) : memory_(block.Memory()) {}

int64_t TProcessInfoStream::Read(void* buffer, int64_t count) {
  // A position past size_ makes the difference negative, which clamps to 0; a negative count also
  // reads nothing.
  const int64_t n = std::clamp<int64_t>(size_ - position_, 0, std::max<int64_t>(count, 0));
  if (n > 0) std::memcpy(buffer, memory_ + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

int64_t TProcessInfoStream::Write(const void* buffer, int64_t count) {
  // At position 8190 a write of 10 bytes gives 8196 - 8190 = 6 and moves 6.
  const int64_t n = std::clamp<int64_t>(kCapacity - position_, 0, std::max<int64_t>(count, 0));
  if (n <= 0) return 0;
  std::memcpy(memory_ + position_, buffer, static_cast<std::size_t>(n));
  position_ += n;
  size_ = std::max(size_, position_);
  return n;
}

int64_t TProcessInfoStream::Seek(int64_t offset, SeekOrigin origin) {
  position_ = SeekTarget(position_, size_, offset, origin);
  position_ = std::max<int64_t>(position_, 0);
  return position_;
}

void TProcessInfoStream::SetSize(int64_t size) {
  if (size > kCapacity) throw EStreamError("Out of memory while expanding memory stream");
  size_ = std::max<int64_t>(size, 0);
  position_ = std::min(position_, size_);
}

}  // namespace qel
