// A connection over a database held in memory, for the change logger and the pool where
// a test must make the database misbehave on cue (a failing check or commit, a
// transaction left open, an access intent) and for counting what the pool asked of it.
// Keys come from unique indexes declared per table (their fields typed where declared); a select answers the rows declared
// for its exact text.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection_factory_registry.h"
#include "db/db_interfaces.h"
#include "db/params.h"
#include "db/table_metadata.h"
#include "foundation/exception.h"

namespace qel::testing {

// One type per column, and rows holding their values in the same column order. Values are integers
// whatever the type says; a row shorter than types raises when the absent column is read.
struct TMemoryRows {
  std::vector<TFieldType> types;
  std::vector<std::vector<int64_t>> rows;
};

// What every connection of the dialect "MEMORY" shares.
struct TMemoryDatabase {
  // Guards the maps and vectors below; the counters and flags are atomic and are used without it.
  // It is not recursive, so a test holding it must not call PrepareQuery, GetTableMetadata, a
  // query's Open or a save point method, which take it themselves.
  std::mutex lock;
  std::map<std::string, std::vector<std::vector<std::string>>> unique_indexes;  // per table
  std::map<std::string, std::map<std::string, TFieldType>> field_types;  // per table, by field
  // A select that differs from its key by as little as a space or the case of a letter is not
  // found, and PrepareQuery raises.
  std::map<std::string, TMemoryRows> selects;  // by exact text
  std::map<std::string, std::vector<std::string>> select_params;  // names a select binds
  std::vector<std::string> bound;  // "NAME=value" bound by the last select
  std::vector<std::string> save_point_steps;  // "savepoint X", "rollback to X"
  // A connection adds to opened when it is constructed and again at each OpenDatabase. Only
  // CloseDatabase adds to closed; destroying a connection does not.
  std::atomic<int> opened{0}, closed{0}, checks{0}, cleanups{0}, commits{0}, rollbacks{0};
  std::atomic<int> metadata_reads{0};
  // These are switches, not one-shot triggers: once set, they fail each matching call until the
  // test clears them or calls Reset.
  std::atomic<bool> fail_check{false}, fail_open{false}, fail_commit{false};
  std::atomic<int> access_intent{kAnyAccessIntent};

  // Made on first use, which the language keeps to one thread, and kept until the process ends.
  // What one test declares is therefore still there for the next unless Reset is called.
  static TMemoryDatabase& Instance() {
    static TMemoryDatabase database;
    return database;
  }
  // Clears the shared state only. Connections that are still alive keep their own intent,
  // transaction and pooled flags, and queries already prepared keep their copy of the rows.
  void Reset() {
    std::lock_guard guard(lock);
    unique_indexes.clear();
    field_types.clear();
    selects.clear();
    select_params.clear();
    bound.clear();
    save_point_steps.clear();
    opened = closed = checks = cleanups = commits = rollbacks = metadata_reads = 0;
    fail_check = fail_open = fail_commit = false;
    access_intent = kAnyAccessIntent;
  }
};

// Reads through references to the query's rows and cursor, so a move of the query shows here at
// once and Rebind has nothing to do. The query must outlive this object for the same reason.
class TMemoryFields final : public RefCounted, public IqelFields {
 public:
  explicit TMemoryFields(const TMemoryRows& rows, const std::size_t& row) : rows_(rows), row_(row) {}
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  int32_t GetDataType(int32_t index) override { return FieldTypeCode(rows_.types.at(index)); }
  // Both look-ups are checked: a cursor past the last row, or an index outside the row, raises
  // std::out_of_range. A negative index becomes a huge unsigned one and raises too.
  void GetValue(int32_t index, TqelVarData* result) override {
    VarData(rows_.rows.at(row_).at(index)).CopyTo(result);
  }
  void GetValueByName(const char*, TqelVarData*) override { throw Exception("unused"); }
  // The columns share one name and IndexOf finds none, so callers have to read fields by position.
  void GetName(int32_t, IqelString** result) override { PutQelString("F", result); }
  int32_t GetCount() override { return static_cast<int32_t>(rows_.types.size()); }
  bool IsNull(int32_t) override { return false; }
  bool IsBlob(int32_t) override { return false; }
  int32_t IndexOf(const char*) override { return -1; }
  void GetBlobValue(int32_t, TqelVarData*) override { throw Exception("unused"); }
  int32_t GetBlobBytes(int32_t, IqelString**) override { throw Exception("unused"); }
  void Rebind() override {}
  void GetData(int32_t, void*, int32_t) override { throw Exception("unused"); }
  int32_t GetSize(int32_t index) override {
    return rows_.types.at(index) == TFieldType::kLargeint ? 8 : 4;
  }
  bool GetRequired(int32_t) override { return true; }

 private:
  const TMemoryRows& rows_;
  const std::size_t& row_;
};

// Holds its own copy of the declared rows, so later changes to the shared database do not reach a
// prepared query. The expected course is to set the parameters, call Open, then read and step with
// MoveBy until Eof.
class TMemoryQuery final : public RefCounted, public IqelQuery {
 public:
  TMemoryQuery(std::string sql, TMemoryRows rows, std::vector<std::string> param_names)
      : sql_(std::move(sql)), rows_(std::move(rows)) {
    // params_ already exists here, because its member initializer runs before the constructor's
    // body. The parameters are integers to suit Open, which records them as such.
    for (const std::string& name : param_names) params_->Params().Add(name, TFieldType::kInteger);
  }
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  // The temporary pointer takes a reference of its own and Detach passes it to the caller, so
  // params_ stays valid for the query.
  void GetParams(IqelParams** result) override { *result = ComPtr<IqelParams>(params_.Get()).Detach(); }
  void GetFields(IqelFields** result) override {
    *result = ComPtr<IqelFields>(new TMemoryFields(rows_, row_)).Detach();
  }
  bool GetActive() override { return open_; }
  // The cursor is not held to the row count: stepping past the last row is what makes Eof true. A
  // negative step works by unsigned wrap-around, so from row 2 a step of -1 gives row 1, while
  // from row 0 it lands far past the end and Eof is true.
  int32_t MoveBy(int32_t rows) override {
    row_ += static_cast<std::size_t>(rows);
    return rows;
  }
  void First() override { row_ = 0; }
  void GetBookmark(IqelString** result) override { PutQelString("", result); }
  void SetBookmark(const char*) override { throw Exception("unused"); }
  bool Eof() override { return row_ >= rows_.rows.size(); }
  void Prepare() override {}
  void UnPrepare() override {}
  // Replaces the shared record of bound values, so a test sees those of the latest Open only. A
  // parameter CODE set to 17 is recorded as "CODE=17". The lock is held until the cursor has been
  // put back to the first row.
  void Open() override {
    std::lock_guard guard(TMemoryDatabase::Instance().lock);
    auto& bound = TMemoryDatabase::Instance().bound;
    bound.clear();
    for (int32_t i = 0; i < params_->GetCount(); ++i) {
      VarData value;
      params_->GetValue(i, value.Out());
      bound.push_back(params_->Params().Item(i).name + "=" + std::to_string(value.AsInt64()));
    }
    open_ = true;
    row_ = 0;
  }
  // Leaves rows and cursor as they are; it is the next Open that returns to the first row.
  void Close() override { open_ = false; }
  void Reserved1() override {}
  void GetSQL(IqelString** result) override { PutQelString(sql_, result); }
  void SetSQL(const char*) override { throw Exception("unused"); }
  void ExecSQL() override { throw Exception("unused"); }
  void SetCacheable(bool) override {}
  int32_t RowsAffected() override { return 0; }
  void Materialize(IqelData**) override { throw Exception("unused"); }
  // Answers the cursor position: after two steps of one row from the start it gives 2.
  int32_t GetRowsFetched() override { return static_cast<int32_t>(row_); }
  bool GetUniDirectional() override { return true; }
  void SetUniDirectional(bool) override {}
  void Refresh() override {}
  void Reserved2() override {}
  bool GetPrepared() override { return true; }
  int32_t GetTransactionId() override { return 1; }

 private:
  std::string sql_;
  TMemoryRows rows_;
  ComPtr<TqelParams> params_ = TqelParams::Create(std::make_unique<TParams>());
  std::size_t row_ = 0;
  bool open_ = false;
};

// Keeps only its alias, intent, transaction flag and pooled flag to itself. Counters, failures and
// declared data live in the shared database, so a test can steer and observe connections that the
// pool created and holds.
class TMemoryConnection final : public RefCounted, public IqelConnection {
 public:
  TMemoryConnection(std::string alias, int32_t intent) : alias_(std::move(alias)) {
    TMemoryDatabase& db = TMemoryDatabase::Instance();
    // Comes before the count, so a refused connection is not counted as opened.
    if (db.fail_open) throw Exception("unavailable database");
    // The shared value only decides whether the requested intent is kept. While it is
    // kAnyAccessIntent the request is ignored and the connection answers kAnyAccessIntent; with
    // any other value the connection takes the intent it was asked for, not the shared one.
    access_intent_ = db.access_intent == kAnyAccessIntent ? kAnyAccessIntent : intent;
    ++db.opened;
  }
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

  void GetTag(IqelString** result) override { PutQelString("", result); }
  void GetDialect(IqelString** result) override { PutQelString("MEMORY", result); }
  void GetDataSourceName(IqelString** result) override { PutQelString(alias_, result); }
  void SetTag(const char*) override {}
  // A refused commit raises before anything changes: the transaction stays open and commits is not
  // raised, so the caller still has something to roll back.
  void Commit() override {
    if (Db().fail_commit) throw Exception("commit refused by the database");
    in_transaction_ = false;
    ++Db().commits;
  }
  // When Commit raises, the flag is not touched and the transaction remains open, whatever restart
  // says.
  void CommitRetaining(bool restart) override {
    Commit();
    in_transaction_ = restart;
  }
  void Rollback() override {
    in_transaction_ = false;
    ++Db().rollbacks;
  }
  void StartTransaction() override { in_transaction_ = true; }
  bool InTransaction() override { return in_transaction_; }
  // An open transaction is dropped here without adding to rollbacks, so that counter shows
  // explicit calls of Rollback only.
  void CloseDatabase() override {
    in_transaction_ = false;
    ++Db().closed;
  }
  // Shares its counter with the constructor, but does not look at fail_open.
  void OpenDatabase() override { ++Db().opened; }
  // Counted before it can fail, so checks includes the failed ones.
  void CheckConnection() override {
    ++Db().checks;
    if (Db().fail_check) throw Exception("connection lost");
  }
  void NewQuery(IqelQuery**) override { Unused(); }
  // Prepares without opening; the cursor and the bound values are dealt with in Open. A select
  // with no entry in select_params gets an empty list, hence no parameters. Looking it up may
  // insert that entry, which is one reason the lock is held.
  void PrepareQuery(const char* sql, IqelQuery** result) override {
    std::lock_guard guard(Db().lock);
    const std::string text = TextArg(sql).data();
    auto found = Db().selects.find(text);
    if (found == Db().selects.end()) throw Exception("no rows declared for: " + text);
    *result = ComPtr<IqelQuery>(new TMemoryQuery(text, found->second, Db().select_params[text])).Detach();
  }
  // A table that was never declared gives metadata without fields or indexes rather than an error.
  // The look-ups may add empty entries to the shared maps, so they need the lock even though this
  // only reads.
  void GetTableMetadata(const char* table, bool, IqelTableMetadata** result) override {
    ++Db().metadata_reads;
    std::lock_guard guard(Db().lock);
    const std::string name = TextArg(table).data();
    ComPtr<TqelTableMetadata> metadata = TqelTableMetadata::Create(name);
    for (const auto& [field, type] : Db().field_types[name])
      metadata->AddField(field, type, 0, 0, false, false, {});
    int n = 0;
    // Indexes are numbered in the order declared. For {{"A","B"},{"C"}} this adds UQ0 over "A;B"
    // and UQ1 over "C".
    for (const auto& fields : Db().unique_indexes[name]) {
      std::string text;
      for (const std::string& field : fields) text += (text.empty() ? "" : ";") + field;
      metadata->AddIndex("UQ" + std::to_string(n++), text, {}, false, false, true);
    }
    *result = metadata.Detach();
  }
  void GetTableNames(bool, bool, IqelString**) override { Unused(); }
  bool TableExists(const char*) override { Unused(); }
  void ExecuteDDL(const char*) override { Unused(); }
  void CreateView(const char*, const char*, const char*) override { Unused(); }
  void AcquireTempTable(const char*, const char*, IqelString**) override { Unused(); }
  // Built from the alias, so "main" gives "MEMORY-main". Connections to two aliases thus count as
  // different databases although they share the same declared data.
  void GetDatabaseGuid(IqelString** result) override { PutQelString("MEMORY-" + alias_, result); }
  void CleanupTemporaryObjects() override { ++Db().cleanups; }
  void CancelRunningStatements() override {}
  void BeginSavePoint(const char* name) override { Step(std::string("savepoint ") + name); }
  void RollBackToSavePoint(const char* name) override { Step(std::string("rollback to ") + name); }
  void GetFilterOptions(bool, TFilterOptionBits* result) override { *result = 0; }
  int32_t GetCapabilities() override { return 0; }
  int32_t GetAccessIntent() override { return access_intent_; }
  void BeginTempTableScope() override {}
  void EndTempTableScope() override {}
  void BeginSubTransaction() override { Unused(); }
  void CommitSubTransaction() override { Unused(); }
  void RollbackSubTransaction() override { Unused(); }
  void SuspendSubTransaction() override { Unused(); }
  void ResumeSubTransaction() override { Unused(); }
  void DbLock(const char*) override {}
  void DbUnlock() override {}
  void SetModified(bool) override {}
  bool GetModified() override { return false; }
  bool GetPooled() override { return pooled_; }
  void SetPooled(bool pooled) override { pooled_ = pooled; }
  int32_t GetTransactionId() override { return 1; }

 private:
  static TMemoryDatabase& Db() { return TMemoryDatabase::Instance(); }
  // Being marked noreturn lets TableExists, which must return a bool, consist of this call alone.
  [[noreturn]] static void Unused() { throw Exception("not used by these tests"); }
  // Steps of all connections go into one list, which keeps their order across connections.
  static void Step(const std::string& step) {
    std::lock_guard guard(Db().lock);
    Db().save_point_steps.push_back(step);
  }

  std::string alias_;
  int32_t access_intent_;
  bool in_transaction_ = false;
  bool pooled_ = false;
};

class TMemoryConnectionFactory final : public RefCounted, public IqelConnectionFactory {
 public:
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  // A failure raised by the connection's constructor passes straight to the caller, and result is
  // then not assigned.
  void CreateConnection(const char* alias, int32_t intent, IqelConnection** result) override {
    *result = ComPtr<IqelConnection>(new TMemoryConnection(TextArg(alias).data(), intent)).Detach();
  }
};

// Registers "MEMORY" once per process.
inline void RegisterMemoryConnections() {
  // The initializer of a local static runs once even if several threads arrive together, so tests
  // may call this as often as they like without registering the factory again.
  static const bool registered = [] {
    RegisterConnectionFactory<TMemoryConnectionFactory>("MEMORY");
    return true;
  }();
  (void)registered;
}

}  // namespace qel::testing
