// Streams that fail or report their end, for the tests of the stream adapters.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/byte_stream.h"
#include "stream/ole_stream.h"

namespace qel::testing {

// Every operation raises EStreamError.
class BrokenStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { throw EStreamError("broken read"); }
  int64_t Write(const void*, int64_t) override { throw EStreamError("broken write"); }
  int64_t Seek(int64_t, SeekOrigin) override { throw EStreamError("broken seek"); }
  int64_t Size() override { throw EStreamError("broken size"); }
  void SetSize(int64_t) override { throw EStreamError("broken size"); }
};

// A memory stream that ignores SetSize.
class FixedSizeStream : public TMemoryStream {
 public:
  void SetSize(int64_t) override {}
};

// A memory stream that sets a flag when it is destroyed.
class WatchedStream : public TMemoryStream {
 public:
  explicit WatchedStream(bool& destroyed) : destroyed_(destroyed) {}
  ~WatchedStream() override { destroyed_ = true; }

 private:
  bool& destroyed_;
};

// All bytes of an operating-system stream interface, read from its start.
inline std::string OleContents(IOleStream& stream) {
  std::string bytes;
  stream.Seek(0, kStreamSeekSet, nullptr);
  char piece[4096];
  for (int guard = 0; guard < 100000; ++guard) {
    uint32_t got = 0;
    if (stream.Read(piece, sizeof piece, &got) < 0 || got == 0) break;
    bytes.append(piece, got);
  }
  return bytes;
}

}  // namespace qel::testing
