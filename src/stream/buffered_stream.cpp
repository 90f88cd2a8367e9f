/*
 * Serves reads and writes from one window of the stream held in memory, and turns to the backing
 * stream when a request falls outside it. position_ and size_ are logical, so the backing stream
 * is positioned anew before a transfer. Flush writes out a dirty window and empties it; Read and
 * Write then start a new one at position_. Backing() creates the backing stream on first need and
 * chooses the buffer again, so buffer_size_ can change during a Flush and must be read afresh
 * afterwards.
 */
#include "stream/buffered_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qel {

namespace {

bool IsFileStream(TStream* stream) {
  return dynamic_cast<TFileStream*>(stream) != nullptr;
}
bool IsMemoryStream(TStream* stream) {
  return dynamic_cast<TMemoryStream*>(stream) != nullptr;
}

}  // namespace

int32_t FileStreamBufferSize() {
  static const int32_t size = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // When sysconf fails, memory counts as 0 and the result is the 1024 minimum; 8 GiB gives
    // 8589934592 / 8000 = 1073741 bytes.
    const int64_t memory = pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) * page_size : 0;
    return static_cast<int32_t>(
        std::clamp<int64_t>(memory / 8000, 1024, std::numeric_limits<int32_t>::max()));
  }();
  return size;
}

TqelBufferedStream::TqelBufferedStream(TStream* backing, int32_t buffer_size)
    : buffer_size_(std::max(buffer_size, 0)), asked_size_(buffer_size_), backing_(backing) {
  if (backing_) {
    size_ = backing_->Size();
    position_ = backing_->Position();
  }
  AllocateBuffer();
}

TqelBufferedStream::TqelBufferedStream(std::unique_ptr<TStream> backing, int32_t buffer_size)
    : TqelBufferedStream(backing.get(), buffer_size) {
  owned_backing_ = std::move(backing);
}

TqelBufferedStream::~TqelBufferedStream() {
  if (!flush_on_destroy_) return;
  try {
    Flush();
  } catch (const std::exception&) {
    // Nowhere to report it from a destructor; callers that care flush first.
  }
}

int64_t TqelBufferedStream::Seek(int64_t offset, SeekOrigin origin) {
  position_ = SeekTarget(position_, size_, offset, origin);
  return position_;
}

int64_t TqelBufferedStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  const int64_t wanted = std::min(count, size_ - position_);
  if (wanted <= 0) return 0;
  if (!(options_ & kBufferReads) || buffer_size_ == 0) return ReadStraight(buffer, wanted);
  // A miss writes out the old window and loads one from position_. With an 8192-byte buffer and
  // 10000 bytes wanted, the new window still falls short, so the second test sends the read
  // straight to the backing stream.
  if (!InWindow(wanted)) {
    Flush();
    Refill();
  }
  if (!InWindow(wanted)) {
    Flush();
    return ReadStraight(buffer, wanted);
  }
  std::memcpy(buffer, buffer_.Data() + (position_ - window_start_),
              static_cast<std::size_t>(wanted));
  position_ += wanted;
  return wanted;
}

int64_t TqelBufferedStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  if (!(options_ & kBufferWrites) || buffer_size_ == 0) return WriteStraight(buffer, count);
  if (position_ + count - window_start_ > buffer_size_) GrowInMemory(position_ + count);
  // A position right at the window's end counts as inside, so appends extend it. If 8192 bytes of
  // buffer hold 8000 from offset 0, appending 500 would end at 8500: the 8000 are flushed and the
  // 500 start a window at offset 8000.
  const bool inside = position_ >= window_start_ && position_ <= window_start_ + window_len_;
  if (!inside || position_ + count - window_start_ > buffer_size_) {
    Flush();
    window_start_ = position_;
  }
  const int64_t end = position_ + count - window_start_;
  // Compared again because Flush may have created the backing stream and changed the buffer, even
  // to none.
  if (end > buffer_size_) return WriteStraight(buffer, count);
  std::memcpy(buffer_.Data() + (position_ - window_start_), buffer,
              static_cast<std::size_t>(count));
  dirty_ = true;
  window_len_ = static_cast<int32_t>(std::max<int64_t>(window_len_, end));
  position_ += count;
  size_ = std::max(size_, position_);
  return count;
}

void TqelBufferedStream::SetSize(int64_t size) {
  size = std::max<int64_t>(size, 0);
  if (size > buffer_size_) GrowInMemory(size);
  if (!backing_ && window_start_ == 0 && size <= buffer_size_) {
    // Everything still lives in the buffer.
    if (size > window_len_) {
      // The buffer's memory starts uninitialized and can hold bytes from before a shrink, so the
      // added range has to be zeroed.
      std::memset(buffer_.Data() + window_len_, 0, static_cast<std::size_t>(size - window_len_));
    }
    window_len_ = static_cast<int32_t>(size);
    dirty_ = size > 0;
    size_ = size;
  } else {
    if (size < size_) Flush();
    TStream* backing = Backing();
    if (!backing) throw EWriteError("Stream write error");
    backing->SetSize(size);
    size_ = backing->Size();
    window_len_ = static_cast<int32_t>(std::clamp<int64_t>(size_ - window_start_, 0, window_len_));
  }
  position_ = std::min(position_, size_);
}

void TqelBufferedStream::Flush() {
  if (dirty_) {
    if (!Backing()) throw EWriteError("Stream write error");
    WriteWindow();
  }
  window_len_ = 0;
}

void TqelBufferedStream::SetBufferSize(int32_t size) {
  if (backing_) Flush();
  requested_size_ = std::clamp(size, 0, kMaxRequestedBufferSize);
  AllocateBuffer();
}

void TqelBufferedStream::WriteToBackingStream(const void* buffer, int64_t count) {
  backing_->WriteBuffer(buffer, count);
}

int64_t TqelBufferedStream::ReadFromBackingStream(void* buffer, int64_t count) {
  return backing_->Read(buffer, count);
}

std::unique_ptr<TStream> TqelBufferedStream::CreateBackingStream() {
  return on_create_backing_ ? on_create_backing_(*this) : nullptr;
}

TStream* TqelBufferedStream::Backing() {
  if (backing_) return backing_;
  owned_backing_ = CreateBackingStream();
  // Set before AllocateBuffer, whose SwitchBuffer may flush and so come back into Backing().
  backing_ = owned_backing_.get();
  if (!backing_) return nullptr;
  if (size_ == 0) size_ = backing_->Size();
  AllocateBuffer();
  return backing_;
}

// Chooses the buffer for the current backing stream and pool setting; the window's bytes
// move into the new buffer, or are written out first when it cannot hold them.
void TqelBufferedStream::AllocateBuffer() {
  if (buffer_size_ == 0 && requested_size_ == 0) return SwitchBuffer({});
  if (!GetUseBufferManager() || requested_size_ != 0) {
    int64_t size = requested_size_ != 0 ? requested_size_ : buffer_size_;
    if (IsFileStream(backing_)) {
      if (size == 0) size = FileStreamBufferSize();
    } else if (IsMemoryStream(backing_)) {
      size = 0;  // nothing to gain in front of memory
    } else if (backing_) {
      size = std::max<int64_t>(size, StreamBufferSize());
    }
    if (size == 0) return SwitchBuffer({});
    if (buffer_.capacity >= size && requested_size_ == 0) return;
    Buffer own;
    own.own = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
    own.capacity = static_cast<int32_t>(size);
    return SwitchBuffer(std::move(own));
  }
  // A small block serves only while everything is in memory.
  if (buffer_.block && !(buffer_.small && backing_)) return;
  // With StreamBufferSize() at 65536 and 4096 asked for, a stream without backing starts in a
  // small block; at the default 8192 that would save nothing, so a full block is taken.
  if (!backing_ && asked_size_ <= kSmallStreamBlockSize &&
      StreamBufferSize() > kSmallStreamBlockSize) {
    if (auto small = SmallBlockBufferManager()) {
      Buffer pooled;
      pooled.block = small->AcquireBuffer();
      pooled.capacity = pooled.block.Size();
      pooled.small = true;
      if (pooled.capacity > 0 && pooled.capacity < StreamBufferSize())
        return SwitchBuffer(std::move(pooled));
    }
  }
  SwitchBuffer(FullPoolBuffer());
}

TqelBufferedStream::Buffer TqelBufferedStream::FullPoolBuffer() {
  Buffer pooled;
  if (auto manager = ProcessBufferManager()) {
    pooled.block = manager->AcquireBuffer();
    pooled.capacity = pooled.block.Size();
  } else {
    pooled.own =
        std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(StreamBufferSize()));
    pooled.capacity = StreamBufferSize();
  }
  return pooled;
}

void TqelBufferedStream::GrowInMemory(int64_t end) {
  if (backing_ || !buffer_.small || window_start_ != 0 || end <= buffer_size_ ||
      end > StreamBufferSize()) {
    return;
  }
  Buffer full = FullPoolBuffer();
  // A reused block keeps the size it was made with, which may be below StreamBufferSize(); if it
  // is too small it goes back to the pool and the current one stays.
  if (full.capacity < end) return;
  SwitchBuffer(std::move(full));
}

void TqelBufferedStream::SwitchBuffer(Buffer next) {
  // Flush still needs the old buffer, and the copy has to finish before the assignment gives the
  // old memory back. A window that is copied keeps its start and dirty state.
  if (window_len_ > next.capacity) Flush();
  if (window_len_ > 0)
    std::memcpy(next.Data(), buffer_.Data(), static_cast<std::size_t>(window_len_));
  buffer_ = std::move(next);
  buffer_size_ = buffer_.capacity;
}

void TqelBufferedStream::WriteWindow() {
  // Flush tests dirty_ too, but then calls Backing(); if that switches to a buffer too small for
  // the window, as with no buffer in front of a TMemoryStream, a nested Flush has already written
  // it.
  if (!dirty_) return;
  backing_->Seek(window_start_, SeekOrigin::kBeginning);
  WriteToBackingStream(buffer_.Data(), window_len_);
  // Cleared after the write, so that a write that raises leaves the window dirty for the next
  // Flush.
  dirty_ = false;
}

bool TqelBufferedStream::InWindow(int64_t count) const {
  return position_ >= window_start_ && position_ + count <= window_start_ + window_len_;
}

void TqelBufferedStream::Refill() {
  window_start_ = position_;
  // Emptied before anything can fail, so an error leaves no stale bytes counted as data, and
  // Backing() has no window to move.
  window_len_ = 0;
  TStream* backing = Backing();
  if (!backing) return;
  const int64_t available = std::min<int64_t>(buffer_size_, backing->Size() - position_);
  if (available <= 0) return;
  backing->Seek(window_start_, SeekOrigin::kBeginning);
  const int64_t got = ReadFromBackingStream(buffer_.Data(), available);
  window_len_ = static_cast<int32_t>(std::clamp<int64_t>(got, 0, available));
}

int64_t TqelBufferedStream::ReadStraight(void* buffer, int64_t count) {
  // A clean window may stay, but dirty bytes have to land first because this read bypasses the
  // buffer.
  if (dirty_) Flush();
  TStream* backing = Backing();
  if (!backing) return 0;
  backing->Seek(position_, SeekOrigin::kBeginning);
  const int64_t got = std::max<int64_t>(ReadFromBackingStream(buffer, count), 0);
  position_ += got;
  return got;
}

int64_t TqelBufferedStream::WriteStraight(const void* buffer, int64_t count) {
  // Even a clean window is dropped, since the bytes written beneath it could make it stale.
  Flush();
  TStream* backing = Backing();
  if (!backing) throw EWriteError("Stream write error");
  backing->Seek(position_, SeekOrigin::kBeginning);
  WriteToBackingStream(buffer, count);
  position_ += count;
  size_ = std::max(size_, backing->Size());
  return count;
}

}  // namespace qel
