// A write-only stream that deflates what is written into another stream as raw deflate
// data (RFC 1951, no zlib header), so that a reply body is compressed while it is
// written instead of after.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "foundation/byte_stream.h"

namespace qel {

class TDeflateStream : public TStream {
 public:
  TDeflateStream(TStream& target, int level);
  ~TDeflateStream() override;
  TDeflateStream(const TDeflateStream&) = delete;
  TDeflateStream& operator=(const TDeflateStream&) = delete;

  // Raises EReadError: the stream only writes.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Only the position query (offset 0 from the current position): the bytes written.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;

  // Writes the end of the deflate data; later writes raise.
  void Finish();

 private:
  void Pump(int flush);

  TStream& target_;
  z_stream z_{};
  int64_t written_ = 0;
  bool finished_ = false;
};

}  // namespace qel
