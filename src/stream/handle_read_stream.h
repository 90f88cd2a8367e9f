// A read-only stream over a file descriptor that someone else owns (a handle cache's
// item). It reads with pread through a small buffer of its own, so several streams may
// share one descriptor in turn without disturbing a file position, and the size is the
// file's size when the stream was made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"

namespace qel {

class THandleReadStream : public TStream {
 public:
  // Raises EOSError when the descriptor cannot be examined.
  explicit THandleReadStream(int handle);

  int64_t Read(void* buffer, int64_t count) override;
  // Raises EWriteError: the stream is read-only.
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override;

 private:
  bool Fill();

  int handle_;
  int64_t size_ = 0;
  int64_t position_ = 0;
  std::vector<char> buffer_;
  int64_t buffer_start_ = 0;  // file offset of buffer_[0]
};

}  // namespace qel
