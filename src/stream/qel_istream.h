// The other way round from TqelStreamAdapter: one of the operating system's stream
// interfaces, as handed in by a caller, shown as a byte stream of the system, so that
// blob values given as interfaces can be copied with the ordinary stream functions and
// with foundation's copier of interface streams (foundation/stream_adapters.h).
#pragma once

#include <cstdint>
#include <string>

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

// CopyStreamView (foundation/stream_adapters.h) over the interface: count bytes from its
// position (0: the whole stream from its start, its 64-bit size found by seeking to its
// end), with the count first when write_length is set, in chunks of one buffer-manager
// block when the process shares its blocks. Raises Exception kIStreamReadError.
int64_t CopyIStreamToStream(IOleStream& source, TStream& destination, int64_t count,
                            bool write_length);
// The whole content of the stream; empty for no stream or an empty one.
std::string IStreamToString(IOleStream* source);

}  // namespace qel
