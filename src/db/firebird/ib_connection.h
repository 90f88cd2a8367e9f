// The Firebird back end's connection: one attachment opened by data-source alias with its
// default transaction, a subtransaction (a second transaction of the attachment, for work
// committed apart from the call's), database-wide named locks (rows of qelsys_mutex held
// by a third transaction that holds nothing else, so that ending the locks never commits
// the call's work), savepoints, the shared temporary tables registered in
// qelsys_tmp_tables, temporary views, the catalogue behind table names and metadata, the
// prepared-statement cache, and cancellation of the statement running on it.
//
// A transaction asked for is started on the database only when something needs it: until
// then plain selects run in the connection's reading transaction (read-only, read
// committed), so that a call that only reads neither starts nor commits a database
// transaction (each of which is a forced write of the database's header or inventory
// page). The reading transaction serves the calls of about a second: an open transaction
// that read a table keeps other attachments from dropping it, so it ends at the first call
// boundary after that, or, on a connection left idle, by a process-wide sweeper thread.
// Prepared statements are kept for the next calls in the statement cache (a prepare costs
// far more than running a select by key); for the same reason as above, the sweeper
// unprepares them when the connection has been idle for about a second, and any metadata
// change made through the connection empties the cache first.
//
// Between connections and processes, work on one database's metadata is serialized by the
// named mutex "QEL_BROKER_MML_"+alias (making temporary tables and views), by the write
// lock on the one row of qelsys_main, and by the rows of qelsys_mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db/data_source.h"
#include "db/db_interfaces.h"
#include "db/firebird/ib_database.h"
#include "db/firebird/ib_query.h"
#include "platform/named_mutex.h"

namespace qel {

class TqelTableMetadata;

// Registers the factory under "INTRBASE", "FIREBIRD" and "FIREBIRD21".
void RegisterIBConnectionFactories();
// In a worker process leftover temporary objects are left to the master.
void SetIBWorkerProcess(bool worker);

class TqelIBConnectionFactory final : public RefCounted, public IqelConnectionFactory {
 public:
  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  void CreateConnection(const char* alias, int32_t access_intent,
                        IqelConnection** result) override;

  // The entry of an alias: its own, else that of the part before its first "_", else that
  // of the part before its first "!".
  using TReadEntry = void (*)(std::string_view alias, TDataSourceInfo& info, const void* data);
  static TDataSourceInfo ReadAliasEntry(const std::string& alias, TReadEntry read,
                                        const void* data);
};

class TqelIBConnection final : public RefCounted, public IqelConnection {
 public:
  // Opens the database of the data source; the alias is kept as the data-source name.
  static ComPtr<TqelIBConnection> Open(const std::string& alias, const TDataSourceInfo& info);

  ~TqelIBConnection() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void GetTag(IqelString** result) override { PutQelString(tag_, result); }
  void GetDialect(IqelString** result) override { PutQelString(dialect_, result); }
  void GetDataSourceName(IqelString** result) override { PutQelString(data_source_, result); }
  void SetTag(const char* tag) override { tag_ = TextArg(tag); }
  void Commit() override;
  void CommitRetaining(bool restart) override;
  void Rollback() override;
  void StartTransaction() override;
  bool InTransaction() override { return start_pending_ || transaction_->InTransaction(); }
  void CloseDatabase() override;
  void OpenDatabase() override;
  void CheckConnection() override;
  void NewQuery(IqelQuery** result) override;
  void PrepareQuery(const char* sql, IqelQuery** result) override;
  void GetTableMetadata(const char* table, bool with_indexes,
                        IqelTableMetadata** result) override;
  void GetTableNames(bool reserved, bool include_views, IqelString** result) override;
  bool TableExists(const char* table) override;
  void ExecuteDDL(const char* sql) override;
  void CreateView(const char* view, const char* columns, const char* select) override;
  void AcquireTempTable(const char* body, const char* global, IqelString** table) override;
  void GetDatabaseGuid(IqelString** result) override { PutQelString(guid_, result); }
  void CleanupTemporaryObjects() override;
  void CancelRunningStatements() override;
  void BeginSavePoint(const char* name) override;
  void RollBackToSavePoint(const char* name) override;
  void GetFilterOptions(bool force_compatibility, TFilterOptionBits* result) override;
  int32_t GetCapabilities() override { return 0; }
  int32_t GetAccessIntent() override { return kAnyAccessIntent; }
  void BeginTempTableScope() override;
  void EndTempTableScope() override;
  void BeginSubTransaction() override;
  void CommitSubTransaction() override;
  void RollbackSubTransaction() override;
  void SuspendSubTransaction() override;
  void ResumeSubTransaction() override;
  void DbLock(const char* name) override;
  void DbUnlock() override;
  void SetModified(bool modified) override { modified_ = modified; }
  // Whatever may write runs in the default transaction or a subtransaction (plain selects
  // run in the reading one, which is read-only): either begun in this transaction tells.
  bool GetModified() override { return modified_ || transaction_->InTransaction(); }
  bool GetPooled() override { return false; }
  void SetPooled(bool) override {}
  int32_t GetTransactionId() override;

  // For the statements and tests of this back end.
  int64_t TransactionId64() const { return transaction_->TransactionId(); }
  TIBDatabase& Database() { return db_; }
  TIBTransaction& DefaultTransaction() { return *transaction_; }
  TIBTransaction* ActiveSubTransaction() const { return sub_active_ ? sub_.get() : nullptr; }
  const std::vector<std::string>& TransactionParams() const { return transaction_->Params; }
  int32_t AttachmentId() const { return attachment_id_; }
  const std::string& EngineVersion() const { return engine_version_; }
  int32_t DbLockCount() const { return lock_count_; }
  int32_t CachedQueryCount() const;
  const std::vector<std::string>& TablesToDrop() const { return tables_to_drop_; }
  void StartDefaultTransactionIfNeeded();
  // The default transaction once started; before that the reading transaction.
  TIBTransaction& TransactionForReading();
  bool DefaultTransactionStarted() const { return transaction_->InTransaction(); }

  // The statement cache.
  bool CacheQuery(TqelIBQuery* query);
  TqelIBQuery* TakeCachedQuery(std::string_view sql);
  void UncacheQuery(TqelIBQuery* query);
  void ClearQueryCache();
  // A statement's release: to the cache or freed.
  void ReleaseQuery(TqelIBQuery* query);
  void ForgetQuery(TqelIBQuery* query) { queries_.erase(query); }
  // A statement changed the schema in the current transaction: the process's table
  // metadata of this database is forgotten now and once more when the change commits.
  void NoteSchemaChange();

  static std::string TempTableColumnsToDdl(const std::string& body);

 private:
  TqelIBConnection() = default;

  std::unique_ptr<TIBTransaction> NewTransaction(uint32_t wait_ms);
  void ExecuteMetadataStatement(const std::string& sql, uint32_t wait_ms,
                                TIBTransaction* transaction);
  void CloseAllStatements();
  // At a call's end: the reading transaction lets its statements go (they bind again when
  // next run) and ends when it has lived its time.
  void FinishReads();
  // Ends the transaction by `end` (a commit or a rollback) and its reads; the schema
  // cache and the transaction's transient objects are cleaned up whether it ended or not.
  void EndTransaction(const std::function<void()>& end);
  void EndCall();
  int64_t LockWaitMs() const;
  void EndReader();
  friend class TReaderSweeper;
  // The sweeper's visit between calls: ends an old reader and unprepares the cached
  // statements of a connection left idle. False once nothing is left for a later visit
  // until the connection's next call ends.
  bool SweepIdle();
  void ReleaseTransientObjects();
  void DropPendingViews();
  void DropPendingTables();
  void DropLeftovers();
  void ReadDatabaseIdentity();
  void EnsureSystemTables();
  bool RelationExists(const std::string& name);
  void DeclareScriptFunctions();
  std::string ReadEngineVersion();
  class ForgetSubTransaction;
  void EndSubTransactions(bool commit);
  void LockName(const std::string& name);
  void EndLockTransaction(bool commit);
  bool WaitMetadataMutex();
  void LoadFieldMetadata(TqelTableMetadata& metadata);
  void LoadIndexMetadata(TqelTableMetadata& metadata);
  ComPtr<IqelQuery> Query(const std::string& sql);

  TIBDatabase db_;
  std::unique_ptr<TIBTransaction> transaction_;
  // Asked for by StartTransaction and not yet started on the database.
  bool start_pending_ = false;
  // The reading transaction, its start, and whether a call is under way; the lock keeps the
  // sweeper's visits off the reader while the owner uses it.
  std::mutex reader_lock_;
  std::unique_ptr<TIBTransaction> reader_;
  uint64_t reader_started_ = 0;
  bool in_call_ = false;
  uint64_t call_ended_ = 0;
  // The statement cache lives across calls; its lock is for the sweeper's visits.
  mutable std::mutex cache_lock_;
  std::multimap<std::size_t, TqelIBQuery*> cache_;  // by the hash of the text
  // The entry of the statement taken out last, for the next one put back: a call that
  // takes its statement and puts it back allocates nothing here.
  std::multimap<std::size_t, TqelIBQuery*>::node_type spare_cache_entry_;
  bool started_here_ = false;
  std::string dialect_, data_source_, guid_, tag_;
  std::vector<std::string> views_to_drop_, tables_to_drop_;
  std::vector<std::string> temp_in_use_;  // sorted, no duplicates
  int32_t attachment_id_ = 0;
  std::unique_ptr<platform::NamedMutex> metadata_mutex_;
  int32_t temp_mark_ = 0, temp_mark_previous_ = 0;
  std::string engine_version_;
  // The subtransaction, active, set aside, or both (one object in either role).
  std::unique_ptr<TIBTransaction> sub_;
  bool sub_active_ = false, sub_aside_ = false;
  int32_t sub_count_ = 0, lock_count_ = 0;
  // The transaction that holds the rows of the database locks, and nothing else.
  std::unique_ptr<TIBTransaction> lock_tr_;
  // The names this connection holds database locks on. Each also holds the name's turn
  // among this process's connections (LockTurns), given back when the name leaves the set.
  class LockedNames {
   public:
    LockedNames() = default;
    LockedNames(const LockedNames&) = delete;
    LockedNames& operator=(const LockedNames&) = delete;
    ~LockedNames() { clear(); }
    size_t count(const std::string& name) const { return names_.count(name); }
    void insert(const std::string& name) { names_.insert(name); }
    void clear();

   private:
    std::set<std::string> names_;
  };
  LockedNames locked_names_;
  bool modified_ = false;
  bool schema_changed_ = false;
  void ForgetSchemaIfChanged();
  std::set<TqelIBQuery*> queries_;  // live statements, for the connection's release
};

}  // namespace qel
