// Shows one of the system's byte streams as the operating system's stream interface, the
// way long-text and blob values leave a recordset. The adapter owns the stream and frees
// it with its last reference. Failures of the stream never leave an operation as an
// exception: each answers the status code its interface expects.
#pragma once

#include <memory>

#include "foundation/byte_stream.h"
#include "stream/ole_stream.h"

namespace qel {

class TqelStreamAdapter : public RefCounted, public IOleStream {
 public:
  explicit TqelStreamAdapter(std::unique_ptr<TStream> stream);

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  HRESULT Read(void* buffer, uint32_t count, uint32_t* read) override;
  HRESULT Write(const void* buffer, uint32_t count, uint32_t* written) override;
  // Moves by the low 32 bits of move, as a signed count.
  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* new_position) override;
  HRESULT SetSize(uint64_t size) override;
  // Copies in pieces of bounded size, up to count bytes or the end of the stream.
  HRESULT CopyTo(IOleStream* target, uint64_t count, uint64_t* read, uint64_t* written) override;
  HRESULT Commit(uint32_t flags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) override;
  HRESULT UnlockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) override;
  HRESULT Stat(TStatStg* statistics, uint32_t flags) override;
  HRESULT Clone(IOleStream** result) override;

  TStream& Stream() { return *stream_; }

 protected:
  // Frees the stream before the adapter goes (for adapters whose other members must
  // outlive it).
  void FreeStream() { stream_.reset(); }

 private:
  std::unique_ptr<TStream> stream_;
};

// A new adapter over the stream, holding one reference for the caller.
ComPtr<IOleStream> MakeOleStream(std::unique_ptr<TStream> stream);

}  // namespace qel
