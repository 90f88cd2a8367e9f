// A window onto part of another stream: reads stop at the window's end, writes that
// would pass it are refused, and seeks stay inside it (a window of size 0 has no upper
// bound for seeking). Used to hand one stored item of a larger stream to code that
// expects a stream of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/byte_stream.h"

namespace qel {

class TSubStream : public TStream {
 public:
  // Both position the base stream at start.
  TSubStream(TStream& base, int64_t size, int64_t start);
  TSubStream(std::unique_ptr<TStream> base, int64_t size, int64_t start);

  int64_t Read(void* buffer, int64_t count) override;
  // Raises EStreamError "Can not write after stream boundaries" past the window.
  int64_t Write(const void* buffer, int64_t count) override;
  // From the current position means from the base stream's current position. The target
  // is held inside the window; the answer is the position within it.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  // Sizes the base stream, not the window.
  void SetSize(int64_t size) override;

 private:
  std::unique_ptr<TStream> owned_;
  TStream& base_;
  int64_t start_;
  int64_t size_;
  int64_t position_ = 0;
};

}  // namespace qel
