/*
 * Carries reads, writes and seeks between TStream and IStream in both directions, and copies whole
 * streams through such a view. The two sides differ in count width and seek origins, so each
 * adapter converts these on the way. IStreamAdapter can also show a part of the interface's stream
 * that starts at a base offset. IStreamToString and CopyIStreamToStream wrap the interface in that
 * adapter and leave the work to CopyStreamView.
 */
#include "foundation/stream_adapters.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "foundation/exception.h"
#include "foundation/little_endian.h"

namespace qel {

namespace {

// The interface counts in 32 bits. A request for 3000000000 bytes is cut to 2147483647, so the
// caller gets a short read or write and must go by the answered count; a negative count becomes 0.
int32_t ClampCount(int64_t count) {
  return static_cast<int32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

HRESULT TStreamAdapter::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IStream) {
    *object = static_cast<IStream*>(this);
    // The pointer handed out carries its own reference, which the caller must release.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

int64_t TStreamAdapter::Seek(int64_t offset, int32_t origin) {
  // The number comes from outside the enumeration, so it is checked before the cast.
  if (origin < 0 || origin > 2) throw EStreamError("Invalid seek origin " + std::to_string(origin));
  return stream_->Seek(offset, static_cast<SeekOrigin>(origin));
}

int32_t TStreamAdapter::Read(void* buffer, int32_t count) {
  return static_cast<int32_t>(stream_->Read(buffer, count));
}

int32_t TStreamAdapter::Write(const void* buffer, int32_t count) {
  return static_cast<int32_t>(stream_->Write(buffer, count));
}

IStreamAdapter::IStreamAdapter(ComPtr<IStream> stream, int64_t size, int64_t base)
    : stream_(std::move(stream)), size_(size), base_(base) {}

int64_t IStreamAdapter::Read(void* buffer, int64_t count) {
  return stream_->Read(buffer, ClampCount(count));
}

int64_t IStreamAdapter::Write(const void* buffer, int64_t count) {
  return stream_->Write(buffer, ClampCount(count));
}

int64_t IStreamAdapter::Seek(int64_t offset, SeekOrigin origin) {
  int64_t position = offset;
  // With base 100 and the interface at 130, Seek(5, kCurrent) gives 5 + 30 = 35, seeks to 135 and
  // answers 35.
  if (origin == SeekOrigin::kCurrent) position += stream_->Seek(0, 1) - base_;
  if (origin == SeekOrigin::kEnd) position += Size();
  return stream_->Seek(base_ + position, 0) - base_;
}

int64_t IStreamAdapter::Size() {
  // A fixed size is already counted from the base, whereas the interface's own size includes the
  // bytes before it.
  return size_ != 0 ? size_ : stream_->GetSize() - base_;
}

void IStreamAdapter::SetSize(int64_t size) {
  stream_->SetSize(base_ + size);
}

ComPtr<IStream> StreamToIStream(TStream& stream) {
  return ComPtr<IStream>(new TStreamAdapter(stream));
}

ComPtr<IStream> StreamToIStream(std::unique_ptr<TStream> stream) {
  return ComPtr<IStream>(new TStreamAdapter(std::move(stream)));
}

std::unique_ptr<TStream> IStreamToStream(ComPtr<IStream> stream) {
  return std::make_unique<IStreamAdapter>(std::move(stream));
}

int64_t CopyStreamView(TStream& source, TStream& destination, int64_t count, bool write_length,
                       int64_t chunk) {
  if (count == 0) {
    try {
      count = source.Seek(0, SeekOrigin::kEnd);
      source.Seek(0, SeekOrigin::kBeginning);
    } catch (const Exception&) {
      throw Exception(kIStreamReadError);
    }
    if (count < 0) throw Exception(kIStreamReadError);
  }
  if (write_length) {
    char length[4];
    StoreInt32(length, static_cast<int32_t>(count));
    destination.WriteBuffer(length, 4);
  }
  if (count <= 0) return count;
  // The buffer holds at least 1 byte, so a chunk of 0 cannot stall the loop, and at most 16 *
  // 61440 = 983040 bytes.
  const int64_t size = std::clamp<int64_t>(std::min(chunk, count), 1, kIStreamCopyChunk * 16);
  const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
  for (int64_t remaining = count; remaining > 0;) {
    const int64_t want = std::min(size, remaining);
    int64_t read = 0;
    try {
      read = source.Read(buffer.get(), want);
    } catch (const Exception&) {
      throw Exception(kIStreamReadError);
    }
    // A short read is accepted and the loop asks for the rest. An answer of 0 would repeat without
    // end, and one above the request would run past the buffer.
    if (read <= 0 || read > want) throw Exception(kIStreamReadError);
    destination.WriteBuffer(buffer.get(), read);
    remaining -= read;
  }
  return count;
}

std::string IStreamToString(IStream* stream) {
  if (!stream) return {};
  IStreamAdapter view{ComPtr<IStream>(stream)};
  TMemoryStream content;
  CopyStreamView(view, content, 0, false);
  return content.ToString();
}

int64_t CopyIStreamToStream(IStream* source, TStream& target) {
  if (!source) return 0;
  IStreamAdapter view{ComPtr<IStream>(source)};
  return CopyStreamView(view, target, 0, false);
}

ComPtr<IUnknown> GetDocumentHost() {
  return {};
}

}  // namespace qel
