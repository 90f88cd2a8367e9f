/*
 * Plugs a temporary file into the base class, whose Backing() calls the CreateBackingStream
 * override when it first needs a backing stream.
 */
#include "stream/buffered_temp_stream.h"

#include "stream/temp_stream.h"

namespace qel {

TqelBufferedTempStream::TqelBufferedTempStream(int32_t buffer_size)
    : TqelBufferedStream(nullptr, buffer_size) {
  SetFlushOnDestroy(false);
}

std::unique_ptr<TStream> TqelBufferedTempStream::CreateBackingStream() {
  return std::make_unique<TTempStream>(fmOpenReadWrite | fmShareDenyNone);
}

}  // namespace qel
