// The security storage over the application's broker methods: items are loaded by
// "castelwyn.users.carregagrupo", checked by "castelwyn.users.ConsultaChecksum", listed by
// "castelwyn.users.listagrupos", deleted by "castelwyn.users.excluirnome" and saved in one
// call of "castelwyn.users.salvagrupo" with every pending row. A machine-wide cache of
// items (users.cache beside the program) saves the transfer of an unchanged item: a cached
// item is used only after the server confirmed its checksum. How a method call reaches the
// broker is the subclass's (Invoke).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/variant.h"
#include "recordset/recordset.h"
#include "security/custom_storage.h"

namespace qel {

// The token of an asynchronous read: the number of the call under way and, while the
// server is asked to confirm a cached item, the cached bytes (with their checksum).
class TAsyncToken : public IAsyncToken {
 public:
  void SetCallNumber(int32_t number) { call_number_ = number; }
  int32_t GetCallNumber() const { return call_number_; }
  std::string& GetCachedStream() { return cached_; }

 private:
  int32_t call_number_ = 0;
  std::string cached_;
};

class TqelCustomStorage : public TCustomStorage {
 public:
  // The first storage of the process opens the cache file; the last one closes it.
  TqelCustomStorage();
  ~TqelCustomStorage() override;
  TqelCustomStorage(const TqelCustomStorage&) = delete;
  TqelCustomStorage& operator=(const TqelCustomStorage&) = delete;

  // Runs a broker method with a parameter recordset; raises "Not implemented" here.
  virtual std::unique_ptr<TqelRecordset> Invoke(const std::string& method, TqelRecordset& params);
  // Starts a broker method and answers through the callback (an error as the result's
  // error text); returns the call's number. Raises "Not implemented" here.
  virtual int32_t InvokeAsync(const std::string& method, std::unique_ptr<TqelRecordset> params,
                              int32_t flags, TStorageCallEvent callback,
                              std::shared_ptr<IAsyncToken> token);

  // A read answers at once from a batch load; otherwise a cached item is confirmed by
  // "castelwyn.users.ConsultaChecksum" (and read anew when the server's checksum differs),
  // an item not cached is loaded by "castelwyn.users.carregagrupo". A write stream is
  // made by ReadItem; here it only checks that the storage may be written.
  void OpenStream(const std::string& key, bool for_write, std::shared_ptr<IAsyncToken>& token,
                  int32_t flags, TStorageStreamEvent callback) override;
  int32_t Call(const std::string& method, const std::vector<std::string>& names, int32_t flags,
               TStorageCallEvent callback, std::shared_ptr<IAsyncToken> token,
               const std::vector<Variant>& values) override;
  // InvokeAsync of the caller's parameters (their first row is the one sent); a missing
  // parameter recordset raises.
  int32_t CallAsync(const std::string& method, std::unique_ptr<TqelRecordset> params,
                    TStorageCallEvent callback, std::shared_ptr<IAsyncToken> token) override;
  // Hands a read's callback the item of the source's current row ("DATA", cached on the
  // way; no source or a null "DATA" gives an empty stream), or a null stream with an error.
  void DeliverItem(const std::string& key, TqelRecordset* source,
                   const TStorageStreamEvent& callback, const std::string& error);

  void DeleteItem(const std::string& key) override;
  std::vector<std::string> ListItems(const std::string& pattern) override;
  std::unique_ptr<TCustomStorageStream> ReadItem(const std::string& key, bool for_write,
                                                 const TStorageValues* values) override;
  int32_t GetChecksum(const std::string& key) override;
  int32_t BeginBatchLoad() override;
  void EndBatchLoad() override;
  void ApplyUpdates() override;
  bool HasPendingUpdates() override;

  void SetStorageName(std::string name) { storage_name_ = std::move(name); }
  const std::string& StorageName() const { return storage_name_; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  void SetUseCache(bool use_cache) { use_cache_ = use_cache; }
  // Whether a method of the storage could not be described (its library being replaced, or
  // away): what the storage answered then decides nothing about the items.
  bool LibraryFailed() const { return library_failed_; }

  // The method's parameters filled by name (or, without names, one row in field order)
  // and its result.
  std::unique_ptr<TqelRecordset> CallRecordset(const std::string& method,
                                               const std::vector<std::string>& names,
                                               const std::vector<Variant>& values);
  // The first result row's values; false when the result has no row.
  bool CallValues(const std::string& method, const std::vector<std::string>& names,
                  const std::vector<Variant>& values, std::vector<Variant>& result);

  // Where the process-wide cache lives (default: the program's folder). Takes effect
  // when no storage is open.
  static void SetCacheFolder(std::string folder);

  // Stores a closed write stream as a pending row (and in the cache).
  void SaveItemStream(const std::string& key, const std::string& bytes,
                      const TStorageValues* values);

 protected:
  // InvokeAsync of a storage that answers on the calling thread: Invoke runs at once and
  // the callback gets its result, or an empty result carrying the failure's message.
  int32_t InvokeNow(const std::string& method, std::unique_ptr<TqelRecordset> params,
                    const TStorageCallEvent& callback, std::shared_ptr<IAsyncToken> token);

 private:
  void OnChecksumAnswer(const std::string& key, TqelRecordset& result, TAsyncToken& token,
                        std::shared_ptr<IAsyncToken> held, const TStorageStreamEvent& callback);
  int32_t StartLoad(const std::string& key, int32_t flags, std::shared_ptr<IAsyncToken> token,
                    const TStorageStreamEvent& callback);
  std::unique_ptr<TqelRecordset> BuildParams(const std::string& method,
                                             const std::vector<std::string>& names,
                                             const std::vector<Variant>& values);
  bool LocatePending(const std::string& key);

  std::unique_ptr<TqelRecordset> batch_;
  bool read_only_ = false;
  std::string storage_name_;
  std::unique_ptr<TqelRecordset> pending_;
  bool use_cache_ = true;
  bool library_failed_ = false;
};

}  // namespace qel
