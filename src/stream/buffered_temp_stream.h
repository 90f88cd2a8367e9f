// A buffered stream whose backing stream is a temporary file made on demand: a recordset
// lives in the buffer until it outgrows it, and the first write that does not fit creates
// the file. The file goes away with the stream, so nothing is flushed on destroy.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/buffered_stream.h"

namespace qel {

class TqelBufferedTempStream : public TqelBufferedStream {
 public:
  explicit TqelBufferedTempStream(int32_t buffer_size);

 protected:
  // A new TTempStream, opened for reading and writing.
  std::unique_ptr<TStream> CreateBackingStream() override;
};

}  // namespace qel
