// The operating system's byte-stream interface, the form in which long-text and blob
// values of a recordset leave the server-object interfaces (inside a value, through
// IqelData::GetFieldValue) and in which callers hand such values back. It is not the
// component layer's own stream interface (IStream in foundation/component_interfaces.h),
// which carries another identifier and other operations.
//
// Extension libraries read these values with nothing but this header, so the identifier,
// the slot order (Read 3, Write 4, Seek 5, SetSize 6, CopyTo 7, Commit 8, Revert 9,
// LockRegion 10, UnlockRegion 11, Stat 12, Clone 13) and the arguments are fixed.
// Every operation answers a status code: S_OK, S_FALSE, or a failure (negative).
#pragma once

#include <cstdint>

#include "foundation/com.h"

namespace qel {

inline constexpr TGUID IID_IOleStream{
    0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
inline constexpr HRESULT STG_E_REVERTED = static_cast<HRESULT>(0x80030102u);
inline constexpr HRESULT STG_E_CANTSAVE = static_cast<HRESULT>(0x80030103u);

inline constexpr uint32_t kStreamSeekSet = 0;
inline constexpr uint32_t kStreamSeekCur = 1;
inline constexpr uint32_t kStreamSeekEnd = 2;

inline constexpr uint32_t kStorageTypeStream = 2;
inline constexpr uint32_t kLockWrite = 1;

// What Stat reports. Times are 64-bit counts of 100 ns since 1601-01-01 (0: unknown).
struct TStatStg {
  char16_t* name;  // null unless asked for; then the callee allocates it
  uint32_t type;
  uint64_t size;
  uint64_t modified;
  uint64_t created;
  uint64_t accessed;
  uint32_t mode;
  uint32_t locks_supported;
  TGUID clsid;
  uint32_t state_bits;
  uint32_t reserved;
};

class IOleStream : public IUnknown {
 public:
  // read and written may be null when the caller does not want the count.
  virtual HRESULT Read(void* buffer, uint32_t count, uint32_t* read) = 0;
  virtual HRESULT Write(const void* buffer, uint32_t count, uint32_t* written) = 0;
  // origin: kStreamSeekSet, kStreamSeekCur or kStreamSeekEnd.
  virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* new_position) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  virtual HRESULT CopyTo(IOleStream* target, uint64_t count, uint64_t* read,
                         uint64_t* written) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) = 0;
  virtual HRESULT UnlockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) = 0;
  virtual HRESULT Stat(TStatStg* statistics, uint32_t flags) = 0;
  virtual HRESULT Clone(IOleStream** result) = 0;

 protected:
  ~IOleStream() = default;
};

}  // namespace qel
