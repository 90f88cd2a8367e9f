#include "foundation/stream_adapters.h"

#include <algorithm>
#include <limits>

namespace qel {

namespace {

int32_t ClampCount(int64_t count) {
  return static_cast<int32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

HRESULT TStreamAdapter::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IStream) {
    *object = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

int64_t TStreamAdapter::Seek(int64_t offset, int32_t origin) {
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
  if (origin == SeekOrigin::kCurrent) position += stream_->Seek(0, 1) - base_;
  if (origin == SeekOrigin::kEnd) position += Size();
  return stream_->Seek(base_ + position, 0) - base_;
}

int64_t IStreamAdapter::Size() {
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

std::string IStreamToString(IStream* stream) {
  if (!stream) return {};
  const int64_t size = stream->Seek(0, 2);
  if (size <= 0) return {};
  if (size > std::numeric_limits<int32_t>::max()) throw EReadError("Stream read error");
  std::string content(static_cast<std::size_t>(size), '\0');
  stream->Seek(0, 0);
  int64_t done = 0;
  while (done < size) {
    const int32_t got = stream->Read(content.data() + done, static_cast<int32_t>(size - done));
    if (got <= 0) throw EReadError("Stream read error");
    done += got;
  }
  return content;
}

int64_t CopyIStreamToStream(IStream* source, TStream& target) {
  if (!source) return 0;
  IStreamAdapter view{ComPtr<IStream>(source)};
  return target.CopyFrom(view, 0);
}

ComPtr<IUnknown> GetDocumentHost() {
  return {};
}

}  // namespace qel
