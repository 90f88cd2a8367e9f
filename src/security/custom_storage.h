// The store of security records: opaque byte items under text keys ("GROUP=" + path,
// "USER=" + name + ";GROUP=%", "ACCESSLIST=" + name) kept by the application behind its
// own broker methods. TCustomStorage is the abstract store the groups, users and access
// lists read and write through; every operation has a harmless base behaviour.
#pragma once

#include <cstdint>
#include <functional>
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

class TqelRecordset;
class Variant;

// What an asynchronous read or call hands out: held by the caller until the answer came.
class IAsyncToken {
 public:
  virtual ~IAsyncToken() = default;
};

// The answer of OpenStream: the item's stream (null with an error text). The callback may
// keep the stream by moving it out; otherwise it is freed after the callback.
using TStorageStreamEvent =
    std::function<void(TCustomStorage& sender, const std::string& key, const std::string& error,
                       std::unique_ptr<TCustomStorageStream>& stream)>;
// The answer of Call: the parameters sent and the result (its error text set on failure).
using TStorageCallEvent = std::function<void(TqelRecordset& params, TqelRecordset& result,
                                             std::shared_ptr<IAsyncToken>& token)>;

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

  // Reads the item and answers through the callback, at once or later on the thread that
  // delivers the answer; the token is the caller's while the read is under way.
  virtual void OpenStream(const std::string& /*key*/, bool /*for_write*/,
                          std::shared_ptr<IAsyncToken>& token, int32_t /*flags*/,
                          TStorageStreamEvent /*callback*/) {
    token.reset();
  }
  // Starts a broker method (parameters filled by name, or in order without names) and
  // answers through the callback; returns the call's number.
  virtual int32_t Call(const std::string& /*method*/, const std::vector<std::string>& /*names*/,
                       int32_t /*flags*/, TStorageCallEvent /*callback*/,
                       std::shared_ptr<IAsyncToken> /*token*/,
                       const std::vector<Variant>& /*values*/) {
    return 0;
  }
  // Starts a broker method with a parameter recordset the caller filled and answers
  // through the callback; returns the call's number. Nothing runs here (0).
  virtual int32_t CallAsync(const std::string& method, std::unique_ptr<TqelRecordset> params,
                            TStorageCallEvent callback, std::shared_ptr<IAsyncToken> token);
};

// The checksum of an item: the CRC-32 register after its last byte (started at
// 0xFFFFFFFF, not inverted), as a signed 32-bit integer.
int32_t ItemChecksum(std::string_view bytes);

// The bytes of a stream from its start.
std::string StreamBytes(TStream& stream);

}  // namespace qel
