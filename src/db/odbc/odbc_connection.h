// The ODBC back end's connections: TqelODBCConnection carries what every ODBC dialect
// shares (the single driver transaction, subtransactions on a second connection, views
// made for a transaction, the catalogue), and the dialect classes change what differs:
// MonetDB, Vertica and Oracle (metadata queries, session set-up, savepoints) and
// PostgreSQL (translator options, database locks, client encoding); SQL Server's is in
// sql_server_connection.h. The factories read
// the data source, build the connection string (values braced) and open the connection;
// RegisterODBCConnectionFactories registers them by dialect name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db_interfaces.h"
#include "db/odbc/odbc_api.h"

namespace qel {

class TqelODBCQuery;
class TqelODBCQueryWithCursor;
struct TDataSourceInfo;
class TqelTableMetadata;

class TqelODBCConnection : public IqelConnection {
 public:
  TqelODBCConnection();
  virtual ~TqelODBCConnection();

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return ++ref_count_; }
  int32_t Release() override;

  void GetTag(IqelString** result) override { PutQelString(tag_, result); }
  void GetDialect(IqelString** result) override;
  void GetDataSourceName(IqelString** result) override { PutQelString(data_source_name_, result); }
  void SetTag(const char* tag) override { tag_ = TextArg(tag); }
  void Commit() override;
  void CommitRetaining(bool restart) override;
  void Rollback() override;
  void StartTransaction() override;
  bool InTransaction() override { return database_.InTransaction(); }
  void CloseDatabase() override;
  void OpenDatabase() override;
  // Before a connection is lent again: one idle for a second is pinged; one whose link is
  // lost (the server restarted) is closed and opened anew.
  // The check marks the connection unused: a cut link met by the first statement of the
  // use that follows reopens it (ReopenAfterCutLink) and the statement runs once more.
  void CheckConnection() override;
  void NewQuery(IqelQuery** result) override;
  void PrepareQuery(const char* sql, IqelQuery** result) override;
  void GetTableMetadata(const char* table, bool with_indexes, IqelTableMetadata** result) override;
  void GetTableNames(bool reserved, bool include_views, IqelString** result) override;
  bool TableExists(const char* table) override;
  void ExecuteDDL(const char* sql) override;
  void CreateView(const char* view, const char* columns, const char* select) override;
  void AcquireTempTable(const char* body, const char* global, IqelString** table) override;
  void GetDatabaseGuid(IqelString** result) override { PutQelString(database_guid_, result); }
  void CleanupTemporaryObjects() override {}
  void CancelRunningStatements() override;
  void BeginSavePoint(const char* name) override;
  void RollBackToSavePoint(const char* name) override;
  void GetFilterOptions(bool force_compatibility, TFilterOptionBits* result) override;
  int32_t GetCapabilities() override { return 0; }
  int32_t GetAccessIntent() override { return access_intent_; }
  void BeginTempTableScope() override {}
  void EndTempTableScope() override {}
  void BeginSubTransaction() override;
  void CommitSubTransaction() override;
  void RollbackSubTransaction() override;
  void SuspendSubTransaction() override;
  void ResumeSubTransaction() override;
  void DbLock(const char* name) override;
  void DbUnlock() override;
  void SetModified(bool modified) override { modified_ = modified; }
  // Marked, or something that may change data ran in this transaction.
  bool GetModified() override { return modified_ || database_.MayHaveChanged(); }
  bool GetPooled() override { return database_.AllowAutoCommit; }
  void SetPooled(bool pooled) override { database_.AllowAutoCommit = pooled; }
  int32_t GetTransactionId() override { return transaction_id_; }

  // Set by the factories before OpenDatabase.
  void SetUp(const std::string& dialect, const std::string& alias,
             std::vector<std::pair<std::string, std::string>> params, int32_t access_intent);
  TOdbcDatabase& Database() { return database_; }
  bool Mars() const { return mars_; }
  int32_t TransactionDepth() const { return transaction_depth_; }

  // Cursor queries of this connection register themselves (drivers with one active result).
  void RegisterCursor(TqelODBCQueryWithCursor* cursor);
  void UnregisterCursor(TqelODBCQueryWithCursor* cursor);
  // A statement of `runner` is about to run: the other cursors copy their results.
  void BeforeStatement(TqelODBCQueryWithCursor* runner);

  // Queries of this connection register themselves, so that a connection that goes first
  // leaves them only their release.
  void RegisterQuery(TqelODBCQuery* query) { live_queries_.push_back(query); }
  void UnregisterQuery(TqelODBCQuery* query);
  // The prepared-statement cache: a released query whose statement is prepared waits,
  // closed, for the next PrepareQuery of exactly its text. Answers whether it was kept.
  bool CacheQuery(TqelODBCQuery* query);
  void ClearQueryCache();
  size_t CachedQueryCount() const { return cached_queries_; }
  static constexpr size_t kMaxCachedQueries = 250;

 protected:
  virtual void DropWorkTables();
  virtual void LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata);
  virtual void EndTransactionCleanup();
  // Work done right after connecting (session settings). Texts cross the wire in the
  // system's own character set: a server known to convert is asked to.
  virtual void AfterConnect();
  void AddFieldsOfQuery(const std::string& sql, TqelTableMetadata& metadata);
  // A query on this connection itself, also while a subtransaction is open.
  ComPtr<IqelQuery> NewOwnQuery();
  bool InCommitRetaining() const { return in_commit_retaining_; }
  // Starts the driver transaction unless one is active; answers whether it did.
  bool EnsureTransaction();
  // ExecuteDDL's work; the statements the back end makes itself (savepoints, views and
  // temporary tables of a transaction) are no schema change.
  void RunDDL(const std::string& sql, bool schema_change);
  // A savepoint's statement: `statement` followed by the checked name; beginning one
  // starts the transaction when none is active.
  void RunBeginSavePoint(const std::string& statement, const char* name);
  void RunRollBackToSavePoint(const std::string& statement, const char* name);

  std::string dialect_;
  std::string data_source_name_;
  std::vector<std::string> work_tables_;
  bool mars_ = false;
  int32_t access_intent_ = 0;
  // The dialect keeps prepared statements between calls (cache_queries_), and beyond the
  // transaction that prepared them (cache_across_transactions_): a database that re-plans
  // its prepared statements itself when the schema changes. Kept for one transaction only,
  // a statement is kept when its prepare cost more than a tenth of its execution.
  bool cache_queries_ = false;
  bool cache_across_transactions_ = false;

 private:
  void CloseOpenDatasets();
  // Opens the connection anew after its link was cut, in the transaction state the use
  // had (begun or not); raises when it cannot.
  void ReopenAfterCutLink();
  void EmptyQueryCache();
  void DropSubReferences();
  TqelODBCQuery* TakeCachedQuery(std::string_view sql);

  TOdbcDatabase database_;
  uint64_t last_checked_ = 0;  // tick of the last CheckConnection
  int32_t ref_count_ = 0;
  std::string database_guid_;
  std::string tag_;
  std::vector<std::string> created_views_;
  int32_t transaction_depth_ = 0;
  ComPtr<IqelConnection> sub_connection_;
  ComPtr<IqelConnection> suspended_sub_;
  ComPtr<IqelConnection> spare_sub_;
  std::chrono::steady_clock::time_point spare_sub_created_;
  int32_t sub_depth_ = 0;
  bool modified_ = false;
  bool in_commit_retaining_ = false;
  int32_t transaction_id_ = 0;
  std::vector<TqelODBCQueryWithCursor*> cursor_queries_;
  std::vector<TqelODBCQuery*> live_queries_;
  // By the exact text, looked up without a copy of it. A query taken out leaves its entry
  // empty for its return, so that a statement run again and again costs no allocation
  // here; empty entries go when the cache is full. A returning query brings its text's
  // hash (OdbcTextHash), so that its text is not hashed again.
  struct TKnownHash {
    std::string_view text;
    size_t hash;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return OdbcTextHash(text); }
    size_t operator()(const TKnownHash& key) const { return key.hash; }
  };
  struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const TKnownHash& a, std::string_view b) const { return a.text == b; }
    bool operator()(std::string_view a, const TKnownHash& b) const { return a == b.text; }
  };
  std::unordered_map<std::string, TqelODBCQuery*, TextHash, TextEqual> query_cache_;
  size_t cached_queries_ = 0;  // entries that hold a query
  bool cache_allowed_ = false;  // a transaction began since the cache was last emptied
};

class TqelMONETDBConnection final : public TqelODBCConnection {
 protected:
  void LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) override;
};

class TqelVERTICAConnection final : public TqelODBCConnection {
 protected:
  void LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) override;
  void AfterConnect() override;
};

class TqelORACLEDBConnection final : public TqelODBCConnection {
 public:
  void BeginSavePoint(const char* name) override;
  void RollBackToSavePoint(const char* name) override;
  void GetFilterOptions(bool force_compatibility, TFilterOptionBits* result) override;

 protected:
  void LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) override;
  void AfterConnect() override;
};

// PostgreSQL through psqlODBC: several results may be open on one connection (the driver
// reads each whole), savepoints, database locks as transaction-scoped advisory locks, and
// the client encoding set to Windows-1252, the system's own. Prepared statements (kept on
// the server, see OdbcConnectionParams) stay cached across transactions: the server
// re-plans them itself when a table they read changes. A failed statement in a
// transaction undoes itself only, through savepoints of TOdbcDatabase set where needed.
class TqelPOSTGRESConnection final : public TqelODBCConnection {
 public:
  TqelPOSTGRESConnection() {
    mars_ = true;
    cache_queries_ = true;
    cache_across_transactions_ = true;
    // The driver's own statement-level rollback is off (see OdbcConnectionParams).
    Database().OwnStatementRollback = true;
    // Each result is read whole at execution (no declare/fetch, see OdbcConnectionParams).
    Database().WholeResults = true;
    Database().FoldedNamesUpper = true;
  }
  void BeginSavePoint(const char* name) override;
  void RollBackToSavePoint(const char* name) override;
  void GetFilterOptions(bool force_compatibility, TFilterOptionBits* result) override;
  void DbLock(const char* name) override;
  void AcquireTempTable(const char* body, const char* global, IqelString** table) override;
  // How long a database lock waits for its holder when the session sets no bound.
  static constexpr const char* kLockWait = "600s";

 protected:
  void LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) override;
  void AfterConnect() override;

 private:
  std::string TextOf(const std::string& sql, const std::string& value);
  void LoadIndexMetadata(const std::string& table, TqelTableMetadata& metadata);
};

// A table, view or savepoint name as it may be written into a statement (letters, digits,
// "_", "$", "." and double-quoted parts); anything else raises EDatabaseError.
const std::string& CheckedOdbcObjectName(const std::string& name);

// The connection-string entries of a data source for a dialect: "DSN" with the database
// text, then "UID" and "PWD" where the dialect takes them from the data source.
std::vector<std::pair<std::string, std::string>> OdbcConnectionParams(const std::string& dialect,
                                                                      const TDataSourceInfo& info);

// Registers "ODBC", "MONETDB", "VERTICA", "MSSQL", "ORACLE" and "POSTGRES", in that order.
void RegisterODBCConnectionFactories();

}  // namespace qel
