/*
 * Operations on the data go to the owned TStream inside a try block, and an exception comes out as
 * a status code that differs from one operation to the next. The adapter keeps no buffer or
 * position of its own, so reads, writes, seeks and copies all move the one position of the stream.
 * Locking, reverting and cloning answer a fixed failure code.
 */
#include "stream/ole_stream_adapter.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace qel {
namespace {

// CopyTo never holds more than this much of the stream at a time, whatever count it is
// given (callers commonly pass the largest count to mean "everything").
constexpr uint64_t kCopyPiece = 65536;

}  // namespace

TqelStreamAdapter::TqelStreamAdapter(std::unique_ptr<TStream> stream)
    : stream_(std::move(stream)) {}

// Both identifiers get the same pointer, and the reference added here is the caller's to release.
HRESULT TqelStreamAdapter::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IOleStream) {
    *object = static_cast<IOleStream*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT TqelStreamAdapter::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (!buffer) return STG_E_INVALIDPOINTER;
  try {
    const int64_t done = stream_->Read(buffer, count);
    if (read) *read = static_cast<uint32_t>(done);
    return S_OK;
  } catch (const std::exception&) {
    // S_FALSE is not negative, and *read keeps the caller's value, so a caller that set its count
    // to 0 beforehand sees that nothing was read.
    return S_FALSE;
  }
}

HRESULT TqelStreamAdapter::Write(const void* buffer, uint32_t count, uint32_t* written) {
  if (!buffer) return STG_E_INVALIDPOINTER;
  try {
    const int64_t done = stream_->Write(buffer, count);
    if (written) *written = static_cast<uint32_t>(done);
    return S_OK;
  } catch (const std::exception&) {
    return STG_E_CANTSAVE;
  }
}

HRESULT TqelStreamAdapter::Seek(int64_t move, uint32_t origin, uint64_t* new_position) {
  if (origin > kStreamSeekEnd) return STG_E_INVALIDFUNCTION;
  try {
    // The upper half of move is dropped and the rest read as signed: 0xFFFFFFFF becomes -1, one
    // byte back.
    const auto offset = static_cast<int32_t>(static_cast<uint32_t>(move));
    const int64_t position = stream_->Seek(offset, static_cast<SeekOrigin>(origin));
    if (new_position) *new_position = static_cast<uint64_t>(position);
    return S_OK;
  } catch (const std::exception&) {
    return STG_E_INVALIDPOINTER;
  }
}

HRESULT TqelStreamAdapter::SetSize(uint64_t size) {
  try {
    stream_->SetSize(static_cast<int64_t>(size));
    // The size is read back, so a stream that ends up with another size without raising answers
    // E_FAIL.
    return static_cast<uint64_t>(stream_->Size()) == size ? S_OK : E_FAIL;
  } catch (const std::exception&) {
    return E_UNEXPECTED;
  }
}

HRESULT TqelStreamAdapter::CopyTo(IOleStream* target, uint64_t count, uint64_t* read,
                                  uint64_t* written) {
  uint64_t total_read = 0;
  uint64_t total_written = 0;
  HRESULT result = S_OK;
  try {
    std::vector<char> piece(static_cast<std::size_t>(std::min(count, kCopyPiece)));
    // With full reads, a count of 150,000 goes as 65,536, 65,536 and 18,928 bytes. A count of 0
    // skips the loop and answers S_OK with both totals 0.
    while (total_read < count) {
      const uint64_t want = std::min<uint64_t>(count - total_read, piece.size());
      const int64_t got = stream_->Read(piece.data(), static_cast<int64_t>(want));
      if (got <= 0) break;
      // Counted before the write, so after a failed or short write the totals differ by the bytes
      // taken from this stream that the target did not accept.
      total_read += static_cast<uint64_t>(got);
      uint32_t put = 0;
      result = target ? target->Write(piece.data(), static_cast<uint32_t>(got), &put)
                      : STG_E_INVALIDPOINTER;
      total_written += put;
      if (result < 0 || put < static_cast<uint64_t>(got)) break;
    }
  } catch (const std::exception&) {
    result = E_UNEXPECTED;
  }
  if (read) *read = total_read;
  if (written) *written = total_written;
  // A short write that reports success ends the copy with S_OK, so only the totals show it.
  return result < 0 ? result : S_OK;
}

HRESULT TqelStreamAdapter::Commit(uint32_t) { return S_OK; }

HRESULT TqelStreamAdapter::Revert() { return STG_E_REVERTED; }

HRESULT TqelStreamAdapter::LockRegion(uint64_t, uint64_t, uint32_t) {
  return STG_E_INVALIDFUNCTION;
}

HRESULT TqelStreamAdapter::UnlockRegion(uint64_t, uint64_t, uint32_t) {
  return STG_E_INVALIDFUNCTION;
}

HRESULT TqelStreamAdapter::Stat(TStatStg* statistics, uint32_t) {
  if (!statistics) return E_UNEXPECTED;
  try {
    *statistics = TStatStg{};
    statistics->type = kStorageTypeStream;
    statistics->size = static_cast<uint64_t>(stream_->Size());
    statistics->locks_supported = kLockWrite;
    return S_OK;
  } catch (const std::exception&) {
    return E_UNEXPECTED;
  }
}

HRESULT TqelStreamAdapter::Clone(IOleStream** result) {
  if (result) *result = nullptr;
  return E_NOTIMPL;
}

ComPtr<IOleStream> MakeOleStream(std::unique_ptr<TStream> stream) {
  return ComPtr<IOleStream>(new TqelStreamAdapter(std::move(stream)));
}

}  // namespace qel
