// The two crossings between the system's streams and the component layer's IStream,
// where recordsets and images pass through interfaces: StreamToIStream shows a stream
// as an IStream (TStreamAdapter), IStreamToStream shows an IStream as a stream
// (IStreamAdapter, a stream class despite its name).
#pragma once

#include <memory>
#include <string>

#include "foundation/byte_stream.h"
#include "foundation/component_interfaces.h"

namespace qel {

class TStreamAdapter final : public RefCounted, public IStream {
 public:
  // Borrows the stream, which must outlive the adapter.
  explicit TStreamAdapter(TStream& stream) : stream_(&stream) {}
  // Owns the stream and frees it with the adapter.
  explicit TStreamAdapter(std::unique_ptr<TStream> stream)
      : owned_(std::move(stream)), stream_(owned_.get()) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int64_t Seek(int64_t offset, int32_t origin) override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t GetSize() override { return stream_->Size(); }
  void SetSize(int64_t size) override { stream_->SetSize(size); }

 private:
  std::unique_ptr<TStream> owned_;
  TStream* stream_;
};

class IStreamAdapter final : public TStream {
 public:
  // size 0: ask the interface. base: where position 0 lies in the interface's stream.
  explicit IStreamAdapter(ComPtr<IStream> stream, int64_t size = 0, int64_t base = 0);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Every origin becomes an absolute seek through the interface.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;

 private:
  ComPtr<IStream> stream_;
  int64_t size_;
  int64_t base_;
};

ComPtr<IStream> StreamToIStream(TStream& stream);
ComPtr<IStream> StreamToIStream(std::unique_ptr<TStream> stream);
std::unique_ptr<TStream> IStreamToStream(ComPtr<IStream> stream);

// The one copier of the streams that reach the system through interfaces (the component
// layer's IStream here, the operating system's through stream/qel_istream.h), over a byte
// stream view of the interface. Copies count bytes from the view's position (count 0: the
// whole view from its start, its size found by seeking to its end and back) to destination
// in reads of at most chunk bytes; with write_length the count goes first as a 32-bit
// integer. Answers the count. Raises Exception kIStreamReadError when a read fails,
// answers nothing or more than asked, or when the size cannot be found.
inline constexpr char kIStreamReadError[] = "Erro lendo stream em \"CopyStreams\"";
inline constexpr int64_t kIStreamCopyChunk = 61440;
int64_t CopyStreamView(TStream& source, TStream& destination, int64_t count, bool write_length,
                       int64_t chunk = kIStreamCopyChunk);

// The whole content of the stream, from its start; empty for none or an empty one.
std::string IStreamToString(IStream* stream);
// Copies the whole stream, from its start, to target at its position; answers the number
// of bytes copied (0 for none).
int64_t CopyIStreamToStream(IStream* source, TStream& target);

// The document host interface: nothing sets one, so it is always none.
ComPtr<IUnknown> GetDocumentHost();

}  // namespace qel
