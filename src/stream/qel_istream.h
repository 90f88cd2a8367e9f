// The other way round from TqelStreamAdapter: one of the operating system's stream
// interfaces, as handed in by a caller, shown as a byte stream of the system, so that
// blob values given as interfaces can be copied with the ordinary stream functions.
#pragma once

#include "foundation/byte_stream.h"
#include "stream/ole_stream.h"

namespace qel {

class TqelIStream : public TStream {
 public:
  explicit TqelIStream(ComPtr<IOleStream> stream);

  // Answer the count the interface reports. A failure status raises EStreamError.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // The offset travels sign-extended; the answer is the low 32 bits of the new position.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;

  IOleStream* Interface() const { return stream_.Get(); }

 private:
  ComPtr<IOleStream> stream_;
};

}  // namespace qel
