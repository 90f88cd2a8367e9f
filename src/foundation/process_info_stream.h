// TProcessInfoStream: a memory stream whose memory is a process information block. It
// starts with the block's full size (8196) and can never grow past it: reading and
// writing it read and write the shared memory. Writes past the end move only what
// fits, so WriteBuffer raises instead of running over the block.
#pragma once

#include "foundation/byte_stream.h"
#include "foundation/process_info_block.h"

namespace qel {

class TProcessInfoStream final : public TStream {
 public:
  // Over the running process's block.
  TProcessInfoStream();
  explicit TProcessInfoStream(TProcessInfoBlock& block);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return size_; }
  // Raises EStreamError above the block's size.
  void SetSize(int64_t size) override;

 private:
  uint8_t* memory_;
  int64_t size_ = TProcessInfoBlock::kSize;
  int64_t position_ = 0;
};

}  // namespace qel
