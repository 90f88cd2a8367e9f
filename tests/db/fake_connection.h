// A connection over tables held in memory, for the parts of the database layer that only
// ask a connection for metadata and table names. Every other operation raises.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "db/db_interfaces.h"
#include "db/table_metadata.h"
#include "foundation/exception.h"

namespace qel::testing {

// The type defaults to string, so a test can declare a column by its name alone, as in {"CODE"},
// and name a type only where it matters.
struct TFakeColumn {
  std::string name;
  TFieldType type = TFieldType::kString;
};

class TFakeConnection final : public RefCounted, public IqelConnection {
 public:
  // An empty guid is accepted. The dialect is fixed, so two such connections can be told apart
  // only by their alias.
  TFakeConnection(std::string guid, std::string alias) : guid_(std::move(guid)), alias_(std::move(alias)) {}

  // Tables by their exact name, as the catalogue stores it.
  std::map<std::string, std::vector<TFakeColumn>> tables;
  // Counts calls of GetTableMetadata, those for unknown tables included, which lets a test tell a
  // cached answer from a fresh read. It is a plain int: calls from several threads at once would
  // race on it.
  int metadata_reads = 0;

  // A successful answer carries a reference of its own, which the caller must release. For any
  // other interface the out pointer is set to null.
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelConnection) {
      *object = static_cast<IqelConnection*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void GetDialect(IqelString** result) override { PutQelString("FIREBIRD", result); }
  void GetDataSourceName(IqelString** result) override { PutQelString(alias_, result); }
  void GetDatabaseGuid(IqelString** result) override { PutQelString(guid_, result); }
  // Hands back an object even when the table is unknown; it then has no fields, and that is how a
  // caller learns that the name was not found. The look-up is exact, so "orders" misses a table
  // stored as "ORDERS". The caller owns the reference left in result.
  void GetTableMetadata(const char* table, bool with_indexes,
                        IqelTableMetadata** result) override {
    ++metadata_reads;
    ComPtr<TqelTableMetadata> metadata = TqelTableMetadata::Create(TextArg(table).data());
    // The flag is only passed on. No index is added here, whatever it says.
    metadata->SetLoadIndexes(with_indexes);
    if (auto found = tables.find(TextArg(table).data()); found != tables.end()) {
      for (const TFakeColumn& column : found->second) {
        // Each column gets size 10 and is neither required nor computed; only its name and type
        // come from the test.
        metadata->AddField(column.name, column.type, 10, 0, false, false, "");
      }
    }
    *result = metadata.Detach();
  }
  // Both filters are ignored. The names come in the map's sorted order, not the order in which a
  // test added them.
  void GetTableNames(bool, bool, IqelString** result) override {
    TqelTableNames names;
    for (const auto& [name, columns] : tables) names.push_back(name);
    PutTableNames(names, result);
  }
  // Goes through GetTableNames on this same object and compares without case, so "orders" is found
  // here although GetTableMetadata would miss it.
  bool TableExists(const char* table) override { return TableNameExists(this, TextArg(table)); }

  void GetTag(IqelString**) override { Unused(); }
  void SetTag(const char*) override { Unused(); }
  void Commit() override { Unused(); }
  void CommitRetaining(bool) override { Unused(); }
  void Rollback() override { Unused(); }
  void StartTransaction() override { Unused(); }
  // Questions about state answer a fixed value instead of raising, so code may ask them although
  // no transaction exists.
  bool InTransaction() override { return false; }
  void CloseDatabase() override { Unused(); }
  void OpenDatabase() override { Unused(); }
  void CheckConnection() override { Unused(); }
  void NewQuery(IqelQuery**) override { Unused(); }
  void PrepareQuery(const char*, IqelQuery**) override { Unused(); }
  void ExecuteDDL(const char*) override { Unused(); }
  void CreateView(const char*, const char*, const char*) override { Unused(); }
  void AcquireTempTable(const char*, const char*, IqelString**) override { Unused(); }
  void CleanupTemporaryObjects() override { Unused(); }
  void CancelRunningStatements() override { Unused(); }
  void BeginSavePoint(const char*) override { Unused(); }
  void RollBackToSavePoint(const char*) override { Unused(); }
  void GetFilterOptions(bool, TFilterOptionBits*) override { Unused(); }
  int32_t GetCapabilities() override { return 0; }
  int32_t GetAccessIntent() override { return kAnyAccessIntent; }
  void BeginTempTableScope() override { Unused(); }
  void EndTempTableScope() override { Unused(); }
  void BeginSubTransaction() override { Unused(); }
  void CommitSubTransaction() override { Unused(); }
  void RollbackSubTransaction() override { Unused(); }
  void SuspendSubTransaction() override { Unused(); }
  void ResumeSubTransaction() override { Unused(); }
  void DbLock(const char*) override { Unused(); }
  void DbUnlock() override { Unused(); }
  void SetModified(bool) override { Unused(); }
  bool GetModified() override { return false; }
  bool GetPooled() override { return false; }
  void SetPooled(bool) override { Unused(); }
  int32_t GetTransactionId() override { return 0; }

 private:
  [[noreturn]] static void Unused() { throw Exception("not used by these tests"); }

  std::string guid_;
  std::string alias_;
};

}  // namespace qel::testing
