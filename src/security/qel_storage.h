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

class TqelCustomStorage : public TCustomStorage {
 public:
  // The first storage of the process opens the cache file; the last one closes it.
  TqelCustomStorage();
  ~TqelCustomStorage() override;
  TqelCustomStorage(const TqelCustomStorage&) = delete;
  TqelCustomStorage& operator=(const TqelCustomStorage&) = delete;

  // Runs a broker method with a parameter recordset; raises "Not implemented" here.
  virtual std::unique_ptr<TqelRecordset> Invoke(const std::string& method, TqelRecordset& params);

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

 private:
  std::unique_ptr<TqelRecordset> BuildParams(const std::string& method,
                                             const std::vector<std::string>& names,
                                             const std::vector<Variant>& values);
  bool LocatePending(const std::string& key);

  std::unique_ptr<TqelRecordset> batch_;
  bool read_only_ = false;
  std::string storage_name_;
  std::unique_ptr<TqelRecordset> pending_;
  bool use_cache_ = true;
};

}  // namespace qel
