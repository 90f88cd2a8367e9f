/*
 * TqelIStream turns calls on a TStream into calls on the held interface, and Check turns failure
 * codes into EStreamError. CopyIStreamToStream finds the size and the chunk length, wraps the
 * source in such a view and leaves the copying to CopyStreamView. IStreamToString collects that
 * copy in a memory stream.
 */
#include "stream/qel_istream.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "foundation/exception.h"
#include "foundation/stream_adapters.h"
#include "stream/buffer_manager.h"

namespace qel {
namespace {

void Check(HRESULT status, const char* operation) {
  // Only the sign is tested, so S_FALSE passes as success.
  if (status >= 0) return;
  char text[80];
  std::snprintf(text, sizeof text, "IStream %s failed (%08X)", operation,
                static_cast<unsigned>(status));
  throw EStreamError(text);
}

// Requests above 2,147,483,647 bytes are cut to that and negative ones to 0, so callers must go by
// the count answered.
uint32_t ClampCount(int64_t count) {
  return static_cast<uint32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

TqelIStream::TqelIStream(ComPtr<IOleStream> stream) : stream_(std::move(stream)) {}

int64_t TqelIStream::Read(void* buffer, int64_t count) {
  // Starts at 0, so an interface that reports success without setting the count is taken to have
  // read nothing.
  uint32_t done = 0;
  Check(stream_->Read(buffer, ClampCount(count), &done), "read");
  return done;
}

int64_t TqelIStream::Write(const void* buffer, int64_t count) {
  uint32_t done = 0;
  Check(stream_->Write(buffer, ClampCount(count), &done), "write");
  return done;
}

int64_t TqelIStream::Seek(int64_t offset, SeekOrigin origin) {
  uint64_t position = 0;
  Check(stream_->Seek(static_cast<int32_t>(offset), static_cast<uint32_t>(origin), &position),
        "seek");
  return static_cast<int32_t>(static_cast<uint32_t>(position));
}

void TqelIStream::SetSize(int64_t size) {
  Check(stream_->SetSize(static_cast<uint64_t>(size)), "set size");
}

int64_t CopyIStreamToStream(IOleStream& source, TStream& destination, int64_t count,
                            bool write_length) {
  if (count == 0) {
    uint64_t size = 0;
    // The interface is asked directly for its 64-bit size, because TqelIStream::Seek answers only
    // the low 32 bits of a position.
    if (source.Seek(0, kStreamSeekEnd, &size) < 0 || source.Seek(0, kStreamSeekSet, nullptr) < 0 ||
        size > static_cast<uint64_t>(INT64_MAX)) {
      throw Exception(kIStreamReadError);
    }
    count = static_cast<int64_t>(size);
    if (count == 0) {
      // With an empty memory stream as the source, a count of 0 and the whole stream mean the same
      // thing.
      TMemoryStream none;
      return CopyStreamView(none, destination, 0, write_length);
    }
  }
  int64_t chunk = kIStreamCopyChunk;
  if (GetUseBufferManager()) {
    if (const TBufferManager* manager = ProcessBufferManager()) chunk = manager->BufferSize();
  }
  TqelIStream view{ComPtr<IOleStream>(&source)};
  return CopyStreamView(view, destination, count, write_length, chunk);
}

std::string IStreamToString(IOleStream* source) {
  if (!source) return {};
  TMemoryStream content;
  CopyIStreamToStream(*source, content, 0, false);
  return content.ToString();
}

}  // namespace qel
