// The base of streams whose other end is another process (the package reader and writer
// derive from it). Copies tell such a stream when a transfer begins and ends, and size
// their blocks by what it prefers.
#pragma once

#include <cstdint>

#include "foundation/byte_stream.h"

namespace qel {

class TqelRemoteStream : public TStream {
 public:
  virtual void BeginTransfer() {}
  virtual void EndTransfer() {}
  // The preferred size of one transfer block.
  virtual int32_t GetBlockSize() { return 4096; }
};

}  // namespace qel
