/*
 * Compresses on the fly: Write feeds the caller's bytes to zlib in chunks, and Pump passes each
 * block of output on to the target. Finish has to follow the last write, because the destructor
 * only frees zlib's state and writes nothing to the target.
 */
#include "http/deflate_stream.h"

#include <algorithm>

#include "http/http_compression.h"

namespace qel {

TDeflateStream::TDeflateStream(TStream& target, int level) : target_(target) {
  if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EHttpCompressionError("deflateInit2 failed");
}

TDeflateStream::~TDeflateStream() { deflateEnd(&z_); }

int64_t TDeflateStream::Read(void*, int64_t) { throw EReadError("Stream read error"); }

int64_t TDeflateStream::Write(const void* buffer, int64_t count) {
  if (finished_) throw EWriteError("Stream write error");
  const char* bytes = static_cast<const char*>(buffer);
  int64_t left = count;
  while (left > 0) {
    // zlib counts input in a 32-bit field, so a 3 GiB write goes through in three rounds of 1 GiB.
    const uInt chunk = static_cast<uInt>(std::min<int64_t>(left, 1 << 30));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    z_.avail_in = chunk;
    Pump(Z_NO_FLUSH);
    bytes += chunk;
    left -= chunk;
  }
  written_ += count;
  return count;
}

int64_t TDeflateStream::Seek(int64_t offset, SeekOrigin origin) {
  // Counts bytes before compression, not what the target has received.
  if (offset == 0 && origin == SeekOrigin::kCurrent) return written_;
  throw EStreamError("A deflating stream cannot seek");
}

void TDeflateStream::SetSize(int64_t) { throw EStreamError("A deflating stream cannot resize"); }

void TDeflateStream::Finish() {
  if (finished_) return;
  z_.next_in = nullptr;
  z_.avail_in = 0;
  Pump(Z_FINISH);
  finished_ = true;
}

void TDeflateStream::Pump(int flush) {
  char block[16384];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(block);
    z_.avail_out = sizeof block;
    const int result = deflate(&z_, flush);
    if (result == Z_STREAM_ERROR) throw EHttpCompressionError("deflate failed");
    target_.WriteBuffer(block, static_cast<int64_t>(sizeof block - z_.avail_out));
    // A completely filled block may mean that zlib holds more output, so a plain write ends only
    // when the input is used up and the block has room left. Finishing repeats until zlib reports
    // the end of the stream.
    if (flush == Z_FINISH ? result == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
      return;
  }
}

}  // namespace qel
