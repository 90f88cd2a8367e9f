// A stream with one memory buffer in front of a backing stream that is created only when
// data first has to reach it. Recordsets keep their rows in these: small ones live in the
// buffer alone, large ones go through it to a file. The buffer is a block of its own or,
// when the pool is on, a block borrowed from the process's buffer manager. A stream with no
// backing stream yet that asks for a small buffer starts in a small pool block and moves
// to a full one when its contents outgrow it, so a small recordset holds little memory
// while the contents kept in memory before a file is made stay the pool block's size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "foundation/byte_stream.h"
#include "stream/buffer_manager.h"

namespace qel {

class TqelBufferedStream : public TStream {
 public:
  static constexpr uint8_t kBufferReads = 0x01;
  static constexpr uint8_t kBufferWrites = 0x02;
  // The largest buffer SetBufferSize gives.
  static constexpr int32_t kMaxRequestedBufferSize = 3145728;

  // Makes the backing stream when none exists yet; the stream returned is owned.
  using TCreateBackingHandler = std::function<std::unique_ptr<TStream>(TqelBufferedStream& sender)>;

  // Over a backing stream the caller keeps, or none (made on first need).
  TqelBufferedStream(TStream* backing, int32_t buffer_size);
  // Over a backing stream it owns.
  TqelBufferedStream(std::unique_ptr<TStream> backing, int32_t buffer_size);
  // Flushes first when FlushOnDestroy() is set; a failure of that last flush is lost. That
  // flush writes through this class's WriteToBackingStream: a class that overrides it
  // flushes in its own destructor.
  ~TqelBufferedStream() override;
  TqelBufferedStream(const TqelBufferedStream&) = delete;
  TqelBufferedStream& operator=(const TqelBufferedStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Moves the logical position only; no bounds are checked.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override;

  // Seek to `position`, then Write, when the bytes land inside the buffer's window as it
  // stands (the commonest write, a row appended to a recordset, costs no call); false, with
  // nothing changed, when the general road has to run.
  bool WriteInWindowAt(int64_t position, const void* buffer, int64_t count) {
    if (!(options_ & kBufferWrites) || count <= 0 || position < window_start_ ||
        position > window_start_ + window_len_ || position + count - window_start_ > buffer_size_)
      return false;
    std::memcpy(buffer_.Data() + (position - window_start_), buffer, static_cast<std::size_t>(count));
    dirty_ = true;
    window_len_ = static_cast<int32_t>(std::max<int64_t>(window_len_, position + count - window_start_));
    position_ = position + count;
    size_ = std::max(size_, position_);
    return true;
  }

  // Writes the buffer's unwritten bytes to the backing stream and empties the buffer.
  void Flush();
  // Asks for a buffer of n bytes (at most kMaxRequestedBufferSize); 0 goes back to the
  // automatic choice.
  void SetBufferSize(int32_t size);

  // Bytes the buffer holds; 0 when reads and writes go straight to the backing stream.
  int32_t BufferSize() const { return buffer_size_; }
  bool UsesPoolBlock() const { return static_cast<bool>(buffer_.block); }
  TStream* BackingStream() const { return backing_; }
  void SetOnCreateBacking(TCreateBackingHandler handler) {
    on_create_backing_ = std::move(handler);
  }
  uint8_t Options() const { return options_; }
  void SetOptions(uint8_t options) { options_ = options; }
  bool FlushOnDestroy() const { return flush_on_destroy_; }
  void SetFlushOnDestroy(bool flush) { flush_on_destroy_ = flush; }

 protected:
  // Writes all bytes at the backing stream's position, or raises EWriteError.
  virtual void WriteToBackingStream(const void* buffer, int64_t count);
  // Reads at the backing stream's position; answers the count read.
  virtual int64_t ReadFromBackingStream(void* buffer, int64_t count);
  // The handler's stream, or none without a handler.
  virtual std::unique_ptr<TStream> CreateBackingStream();

 private:
  struct Buffer {
    TBufferBlock block;
    std::unique_ptr<char[]> own;
    int32_t capacity = 0;
    bool small = false;  // a block of the small-block pool
    char* Data() const { return block ? block.Memory() : own.get(); }
  };

  TStream* Backing();
  void AllocateBuffer();
  // Moves the contents of a small block, all still in memory, to a full pool block when
  // `end` bytes need more room and fit there.
  void GrowInMemory(int64_t end);
  Buffer FullPoolBuffer();
  void SwitchBuffer(Buffer next);
  void WriteWindow();
  bool InWindow(int64_t count) const;
  void Refill();
  int64_t ReadStraight(void* buffer, int64_t count);
  int64_t WriteStraight(const void* buffer, int64_t count);

  uint8_t options_ = kBufferReads | kBufferWrites;
  TCreateBackingHandler on_create_backing_;
  Buffer buffer_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  int64_t window_start_ = 0;  // stream offset of the buffer's first byte
  int32_t buffer_size_ = 0;
  int32_t window_len_ = 0;  // bytes of the buffer that hold stream data
  bool dirty_ = false;      // the window holds bytes the backing stream has not got
  bool flush_on_destroy_ = true;
  int32_t requested_size_ = 0;
  int32_t asked_size_ = 0;  // the constructor's buffer size
  std::unique_ptr<TStream> owned_backing_;
  TStream* backing_ = nullptr;
};

// Default buffer size of buffered streams over files: the machine's physical memory
// / 8000, at least 1024 bytes.
int32_t FileStreamBufferSize();

}  // namespace qel
