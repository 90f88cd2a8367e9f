/*
 * Computes the checksum and reads the whole contents of stored items, and gives the asynchronous
 * call a base that runs nothing.
 */
#include "security/custom_storage.h"

#include "foundation/crc32.h"
#include "recordset/recordset.h"

namespace qel {

int32_t ItemChecksum(std::string_view bytes) {
  return static_cast<int32_t>(UpdateCRC32String(bytes, 0xFFFFFFFF));
}

int32_t TCustomStorage::CallAsync(const std::string& /*method*/, std::unique_ptr<TqelRecordset> /*params*/,
                                  TStorageCallEvent /*callback*/, std::shared_ptr<IAsyncToken> /*token*/) {
  // The callback is not called, and params is freed on return.
  return 0;
}

std::string StreamBytes(TStream& stream) {
  std::string bytes(static_cast<size_t>(stream.Size()), '\0');
  // Rewound first, so a stream already partly read still gives all its bytes.
  stream.SetPosition(0);
  if (!bytes.empty()) stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

}  // namespace qel
