/*
 * CopyIStreamToStream settles the byte count first, asking WholeSize when it is given 0, then
 * writes the optional length, and last moves the bytes through one ChunkBuffer. Because the length
 * goes out before the first read, a read that fails later leaves the length and part of the data
 * in the destination. IStreamToString runs the same copy into a memory stream.
 */
#include "stream/ole_stream_copy.h"

#include <algorithm>
#include <memory>

#include "foundation/exception.h"
#include "foundation/little_endian.h"
#include "stream/buffer_manager.h"

namespace qel {
namespace {

constexpr const char* kReadError = "Erro lendo stream em \"CopyStreams\"";
constexpr int64_t kOwnChunk = 61440;

// A chunk of memory for the copy: one pool block when the process shares its blocks,
// else memory of its own.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(int64_t count) {
    if (GetUseBufferManager()) {
      if (auto manager = ProcessBufferManager()) {
        block_ = manager->AcquireBuffer();
        size_ = std::min<int64_t>(count, block_.Size());
        return;
      }
    }
    // Also reached when sharing is on but the process has no manager.
    size_ = std::min(count, kOwnChunk);
    own_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(std::max<int64_t>(size_, 1)));
  }

  char* Data() const { return block_ ? block_.Memory() : own_.get(); }
  int64_t Size() const { return size_; }

 private:
  TBufferBlock block_;
  std::unique_ptr<char[]> own_;
  int64_t size_ = 0;
};

// Leaves the source at its start, where the copy then begins. Sizes above INT64_MAX are refused,
// as they would turn negative in the cast.
int64_t WholeSize(IOleStream& source) {
  uint64_t size = 0;
  if (source.Seek(0, kStreamSeekEnd, &size) < 0 || source.Seek(0, kStreamSeekSet, nullptr) < 0 ||
      size > static_cast<uint64_t>(INT64_MAX)) {
    throw Exception(kReadError);
  }
  return static_cast<int64_t>(size);
}

}  // namespace

int64_t CopyIStreamToStream(IOleStream& source, TStream& destination, int64_t count,
                            bool write_length) {
  if (count == 0) count = WholeSize(source);
  if (write_length) {
    char length[4];
    StoreInt32(length, static_cast<int32_t>(count));
    destination.WriteBuffer(length, 4);
  }
  // An empty source ends here, with its length of 0 already written if asked for.
  if (count <= 0) return count;
  const ChunkBuffer buffer(count);
  for (int64_t remaining = count; remaining > 0;) {
    const auto want = static_cast<uint32_t>(std::min(buffer.Size(), remaining));
    uint32_t read = 0;
    // Short reads are accepted and the loop asks again: 100,000 bytes through a 61,440-byte chunk
    // take 61,440 and then 38,560 when reads are full. A count above want is refused, since the
    // write below would run past the bytes asked for.
    if (source.Read(buffer.Data(), want, &read) < 0 || read == 0 || read > want) {
      throw Exception(kReadError);
    }
    destination.WriteBuffer(buffer.Data(), read);
    remaining -= read;
  }
  return count;
}

std::string IStreamToString(IOleStream* source) {
  if (!source) return {};
  TMemoryStream content;
  CopyIStreamToStream(*source, content, 0, false);
  return content.ToString();
}

}  // namespace qel
