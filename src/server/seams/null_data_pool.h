// The data pool of a broker built without the database subsystem: methods that need no
// database (the system's own methods, in-process methods) still get a pool that keeps
// their transaction brackets, default alias, caller and named objects, while every
// operation that would reach a data source raises EqelServerError
// "No data sources: the data pool is not part of this broker".
#pragma once

#include <atomic>

#include <cstdint>
#include <map>
#include <string>

#include "foundation/com.h"
#include "recordset/server_objects.h"

namespace qel {

class TqelNullDataPool final : public RefCounted, public IqelDataPool {
 public:
  static ComPtr<IqelDataPool> Create();

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void Cancel() override;
  void Reserved4() override {}
  void Reserved5() override {}
  void NotifyCaller(const char*, TqelVarData*, int32_t*) override {}
  int32_t GetCounter(const char* name) override;
  void CreateData(const char* alias, IqelData** result) override;
  void StartTransaction() override;
  void Rollback() override;
  void Commit() override;
  void ReleaseAllData() override {}
  void CreateDataFromText(const char* structure, bool kind, IqelData** result) override;
  void SetSessionBlob(const void* data, int32_t length) override;
  void Reserved15() override {}
  void SetCaller(IUnknown* caller) override;
  void GetCaller(IUnknown** result) override;
  bool GetDataChanged() override { return false; }
  bool GetPendingVersions(IqelString** text) override;
  void CommitRetaining() override {}
  void CommitWork() override {}
  int32_t Reserved22() override { return 0; }
  bool GetChangeLogging() override { return false; }
  void SetChangeLogging(bool) override {}
  void CreateMDData(const char* name, IqelCommand** result) override;
  void GetNamedObject(const char* name, IUnknown** result) override;
  void PutNamedObject(const char* name, IUnknown* value) override;
  void QueryMetadata(const char* alias, const char* kind, const char* name,
                     IqelData** result) override;
  void EvolveDatabase(const char* alias, const char* dictionary) override;
  void BeginSavePoint(const char*) override {}
  void RollBackToSavePoint(const char*) override {}
  bool TableExists(const char* alias, const char* table) override;
  void SetDefaultAlias(const char* alias) override;
  void GetDefaultAlias(IqelString** result) override;
  void KeyValue(const char* alias, IUnknown** result) override;
  void Mutex(const char* name, IUnknown** result) override;
  int32_t ExecSQL(const char* sql, const char* const* param_names, int32_t param_names_high,
                  const TqelVarData* param_values, int32_t param_values_high,
                  IqelCommand** result) override;
  void SetUserData(int32_t value) override { user_data_ = value; }
  int32_t GetUserData() override { return user_data_; }
  void CreateStructArrayData(IqelDynamicStructArray* fields, IqelData** result) override;

  int32_t TransactionLevel() const { return level_; }
  bool IsCancelled() const { return cancelled_.load(); }
  const std::string& SessionBlob() const { return session_blob_; }

 private:
  TqelNullDataPool() = default;
  void CheckCancelled() const;

  std::atomic<bool> cancelled_{false};  // set by the canceller's thread
  int32_t level_ = 0;
  bool rolled_back_ = false;
  int32_t user_data_ = 0;
  std::string default_alias_;
  std::string session_blob_;
  ComPtr<IUnknown> caller_;
  std::map<std::string, ComPtr<IUnknown>> named_objects_;
};

}  // namespace qel
