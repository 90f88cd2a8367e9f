// The store of security records: opaque byte items under text keys ("GROUP=" + path,
// "USER=" + name + ";GROUP=%", "ACCESSLIST=" + name) kept by the application behind its
// own broker methods. TCustomStorage is the abstract store the groups, users and access
// lists read and write through; every operation has a harmless base behaviour.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_stream.h"

namespace qel {

class TCustomStorage;

// Name=value pairs a writer hands along with an item (a user's LOGIN, GROUP, FUNCIONARIO).
using TStorageValues = std::map<std::string, std::string>;

// An item's bytes. A write stream is stored by Close (as a pending save of its storage);
// one freed without Close, or cancelled, stores nothing.
class TCustomStorageStream : public TMemoryStream {
 public:
  virtual void Cancel() {}
  virtual void Close() {}
};

class TCustomStorage {
 public:
  virtual ~TCustomStorage() = default;

  virtual void DeleteItem(const std::string& /*key*/) {}
  virtual std::vector<std::string> ListItems(const std::string& /*pattern*/) { return {}; }
  // A stream positioned at 0 (empty for an item found nowhere); null in the base.
  virtual std::unique_ptr<TCustomStorageStream> ReadItem(const std::string& /*key*/,
                                                         bool /*for_write*/,
                                                         const TStorageValues* /*values*/) {
    return nullptr;
  }
  virtual int32_t GetChecksum(const std::string& /*key*/) { return 0; }
  virtual int32_t BeginBatchLoad() { return 0; }
  virtual void EndBatchLoad() {}
  virtual void BeginUpdate() {}
  virtual void ApplyUpdates() {}
  virtual bool HasPendingUpdates() { return false; }
};

// The checksum of an item: the CRC-32 register after its last byte (started at
// 0xFFFFFFFF, not inverted), as a signed 32-bit integer.
int32_t ItemChecksum(std::string_view bytes);

// The bytes of a stream from its start.
std::string StreamBytes(TStream& stream);

}  // namespace qel
