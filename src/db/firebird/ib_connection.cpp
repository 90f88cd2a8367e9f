// The Firebird back end's connection: opening, transactions, subtransactions, database
// locks, savepoints, temporary tables and views, the catalogue and the statement cache.
#include "db/firebird/ib_connection.h"

#include <ibase.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "db/ascii_names.h"
#include "db/connection_factory_registry.h"
#include "db/db_errors.h"
#include "db/firebird/script_functions.h"
#include "db/system_tables.h"
#include "db/table_metadata.h"
#include "foundation/crc32.h"
#include "foundation/log_files.h"
#include "foundation/secure_random.h"
#include "platform/debug_output.h"
#include "platform/program.h"

namespace qel {
namespace {

constexpr size_t kMaxCachedQueries = 250;
// How long a reading transaction serves calls before the next call boundary ends it.
constexpr uint64_t kReaderLifeMs = 1000;
// How long cached statements stay prepared on a connection left idle between calls. A
// prepared statement holds its tables against other attachments' metadata changes, so an
// idle connection lets its statements go; the next call prepares them again.
constexpr uint64_t kIdleStatementsMs = 1000;
// A connection idle this long is pinged when it is checked: a server restarted meanwhile
// has dropped it without a word.
constexpr uint64_t kIdlePingMs = 1000;
// The sweeper is a function's static: connections freed after it (at exit) skip it.
std::atomic<bool> sweeper_alive{false};
constexpr uint32_t kMetadataMutexWaitMs = 60000;
constexpr uint32_t kTempTableWaitMs = 10000;
// How long a database lock (DbLock) waits for the other holders of its name.
constexpr int64_t kLockWaitMs = 600000;

std::mutex cleaned_lock;
std::vector<std::string> cleaned_databases;  // sorted
std::mutex declared_lock;
std::vector<std::string> declared_databases;  // sorted: script functions checked
std::mutex system_tables_lock;
std::set<std::string> system_tables_checked;  // databases whose system tables exist

// The tables the back end keeps its own state in, made on first use of a database, each
// by "create table " and its definition. The one row of qelsys_main is the database
// identity, and the row whose write lock serializes metadata changes.
struct TSystemTable {
  const char* name;
  const char* definition;
};
constexpr TSystemTable kSystemTables[] = {
    {"QELSYS_MAIN", kMainTableColumns},
    {"QELSYS_MUTEX", "qelsys_mutex(name varchar(100) not null primary key)"},
    {"QELSYS_TRACE",
     "qelsys_trace(user_name varchar(60), method_name varchar(100),"
     " trace_level integer, trace_limit integer, trace_type integer)"},
    {"QELSYS_EVENT_ARGS", kEventArgsTableColumns},
    {"QELSYS_EVENT", kEventTableColumns},
    {"QELSYS_TMP_TABLES",
     "qelsys_tmp_tables(body_hash integer, try_count integer,"
     " body blob sub_type 1, name varchar(64))"},
};

bool worker_process = false;

int32_t RandomBelowMax() { return static_cast<int32_t>(SecureRandomBelow(2147483647)); }

std::string LowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string Elapsed(int64_t start) { return std::to_string(ElapsedMilliseconds(start)); }

// Errors of the connection itself rather than of the request: the network, the attachment
// or the database going away.
bool IsConnectionFailure(int64_t code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_att_shutdown:
    case isc_shutdown:
    case isc_shutinprog:
    case isc_io_error:
      return true;
    default:
      return false;
  }
}

// Transaction parameters of a data source's type: "INTRBASE" never waits for locks.
std::vector<std::string> DefaultTransactionParams(const std::string& db_type) {
  std::vector<std::string> params{"read_committed", "rec_version"};
  if (UpperAscii(db_type) == "INTRBASE") {
    params.push_back("nowait");
  } else {
    params.push_back("wait");
    params.push_back("lock_timeout=600");
  }
  return params;
}

// Runs one statement of this back end's own (no parameters but those given).
class Statement {
 public:
  Statement(TIBDatabase& db, TIBTransaction& tr, const std::string& sql) : sql_(db, &tr) {
    sql_.SetSQL(sql);
  }
  TIBSQL* operator->() { return &sql_; }
  TIBSQL& operator*() { return sql_; }

 private:
  TIBSQL sql_;
};

}  // namespace

void SetIBWorkerProcess(bool worker) { worker_process = worker; }

void RegisterIBConnectionFactories() {
  for (const char* name : {"INTRBASE", "FIREBIRD", "FIREBIRD21"})
    RegisterConnectionFactory<TqelIBConnectionFactory>(name);
}

// ---- the factory ----

HRESULT TqelIBConnectionFactory::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelConnectionFactory) {
    *object = static_cast<IqelConnectionFactory*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelIBConnectionFactory::CreateConnection(const char* alias, int32_t,
                                               IqelConnection** result) {
  const std::string name(TextArg(alias));
  const TDataSourceInfo info = ReadAliasEntry(
      name, [](std::string_view a, TDataSourceInfo& i, const void*) { GetDataSourceInfo(a, i); },
      nullptr);
  // Nothing is opened for an alias the file does not name: an empty database name would
  // reach the engine as a path.
  if (info.Database.empty())
    throw EDatabaseError("Unknown data source \"" + name + "\": it is not a configured alias");
  *result = TqelIBConnection::Open(name, info).Detach();
}

TDataSourceInfo TqelIBConnectionFactory::ReadAliasEntry(const std::string& alias,
                                                        TReadEntry read, const void* data) {
  TDataSourceInfo info;
  read(alias, info, data);
  for (char separator : {'_', '!'}) {
    const auto at = alias.find(separator);
    if (info.Database.empty() && at != std::string::npos) {
      info = TDataSourceInfo{};
      read(std::string_view(alias).substr(0, at), info, data);
    }
  }
  return info;
}

// ---- the reading transactions' sweeper ----

// Visits every connection four times a second: between calls, it ends a reading
// transaction that has lived its time and unprepares the cached statements of a connection
// idle for a while.
class TReaderSweeper {
 public:
  static TReaderSweeper& Instance() {
    static TReaderSweeper sweeper;
    return sweeper;
  }
  static void Forget(TqelIBConnection* connection) {
    if (sweeper_alive.load()) Instance().Remove(connection);
  }
  void Add(TqelIBConnection* connection) {
    std::lock_guard guard(lock_);
    connections_.insert(connection);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  void Remove(TqelIBConnection* connection) {
    std::lock_guard guard(lock_);
    connections_.erase(connection);
  }
  ~TReaderSweeper() {
    sweeper_alive.store(false);
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  TReaderSweeper() { sweeper_alive.store(true); }
  void Run() {
    std::unique_lock guard(lock_);
    while (!stop_) {
      wake_.wait_for(guard, std::chrono::milliseconds(250));
      if (stop_) break;
      for (TqelIBConnection* connection : connections_) connection->SweepIdle();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::set<TqelIBConnection*> connections_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- opening ----

ComPtr<TqelIBConnection> TqelIBConnection::Open(const std::string& alias,
                                                const TDataSourceInfo& info) {
  ComPtr<TqelIBConnection> c(new TqelIBConnection());
  c->db_.DatabaseName = info.Database;
  c->transaction_ = std::make_unique<TIBTransaction>(c->db_);
  c->transaction_->Name = "DEFAULT";
  c->transaction_->Params = DefaultTransactionParams(info.DbType);
  c->db_.Params = {"lc_ctype=" + info.CodePage, "user_name=" + info.User,
                   "password=" + info.Password};
  c->data_source_ = alias;
  c->dialect_ = info.DbType;
  c->OpenDatabase();
  TReaderSweeper::Instance().Add(c.Get());
  return c;
}

TqelIBConnection::~TqelIBConnection() {
  TReaderSweeper::Forget(this);
  try {
    ClearQueryCache();
  } catch (...) {
  }
  for (TqelIBQuery* query : std::set<TqelIBQuery*>(queries_)) query->Detach();
  queries_.clear();
  try {
    if (sub_) {
      if (sub_->InTransaction()) sub_->Rollback();
      sub_.reset();
    }
    if (lock_tr_) {
      if (lock_tr_->InTransaction()) lock_tr_->Rollback();
      lock_tr_.reset();
    }
    if (transaction_ && transaction_->InTransaction()) transaction_->Rollback();
  } catch (...) {
  }
  EndReader();
  transaction_.reset();
  try {
    db_.Close();
  } catch (...) {
  }
}

HRESULT TqelIBConnection::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelConnection) {
    *object = static_cast<IqelConnection*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelIBConnection::StartDefaultTransactionIfNeeded() {
  if (!transaction_->InTransaction()) transaction_->StartTransaction();
  start_pending_ = false;
}

TIBTransaction& TqelIBConnection::TransactionForReading() {
  if (transaction_->InTransaction() || !start_pending_) {
    StartDefaultTransactionIfNeeded();
    return *transaction_;
  }
  std::lock_guard guard(reader_lock_);
  if (!reader_) {
    reader_ = std::make_unique<TIBTransaction>(db_);
    reader_->Name = "READER";
    reader_->Params = {"read", "read_committed", "rec_version", "wait"};
  }
  if (!reader_->InTransaction()) {
    reader_->StartTransaction();
    reader_started_ = platform::GetTickCount64();
  }
  return *reader_;
}

void TqelIBConnection::FinishReads() {
  std::lock_guard guard(reader_lock_);
  if (!reader_) return;
  reader_->ReleaseStatements();
  // Temporary objects this call made are dropped next: the reader must not hold them.
  const bool drops_pending = !views_to_drop_.empty() || !tables_to_drop_.empty();
  if (reader_->InTransaction() &&
      (drops_pending || platform::GetTickCount64() - reader_started_ >= kReaderLifeMs)) {
    reader_->Rollback();
  }
}

void TqelIBConnection::EndCall() {
  // Only now may the sweeper take the connection for idle: the transaction's end has
  // closed and dropped what it had to on this thread.
  std::lock_guard guard(reader_lock_);
  in_call_ = false;
  call_ended_ = platform::GetTickCount64();
}

void TqelIBConnection::SweepIdle() {
  std::unique_lock guard(reader_lock_, std::try_to_lock);
  if (!guard || in_call_) return;
  const uint64_t now = platform::GetTickCount64();
  if (reader_ && reader_->InTransaction() && now - reader_started_ >= kReaderLifeMs) {
    try {
      reader_->Rollback();
    } catch (const std::exception& e) {
      WriteLog(1, std::string("IBX_READER_END_ERROR ") + e.what());
    }
  }
  if (now - call_ended_ < kIdleStatementsMs) return;
  // The statements stay in the cache, unprepared: taking one prepares it again. No call
  // can start meanwhile (it takes the reader's lock), and the cache's lock keeps the
  // owner from taking one while its handle goes.
  std::lock_guard cache_guard(cache_lock_);
  for (auto& [key, query] : cache_) {
    if (!query->SQL().Prepared()) continue;
    try {
      query->SQL().FreeHandle();
    } catch (const std::exception& e) {
      WriteLog(1, std::string("IBX_IDLE_STATEMENT_ERROR ") + e.what());
    }
  }
}

int32_t TqelIBConnection::GetTransactionId() {
  // Whoever asks for the number is about to use the transaction.
  if (start_pending_) StartDefaultTransactionIfNeeded();
  return static_cast<int32_t>(TransactionId64());
}

void TqelIBConnection::EndReader() {
  std::lock_guard guard(reader_lock_);
  in_call_ = false;
  if (!reader_) return;
  try {
    if (reader_->InTransaction()) reader_->Rollback();
  } catch (...) {
  }
  reader_.reset();
}

void TqelIBConnection::OpenDatabase() {
  metadata_mutex_.reset();
  db_.Open();
  EnsureSystemTables();
  StartDefaultTransactionIfNeeded();
  try {
    ReadDatabaseIdentity();
  } catch (...) {
  }
  if (transaction_->InTransaction()) transaction_->Commit();
  metadata_mutex_ = std::make_unique<platform::NamedMutex>("QEL_BROKER_MML_" + data_source_);
  DeclareScriptFunctions();
  engine_version_ = ReadEngineVersion();
  Rollback();
  std::lock_guard guard(reader_lock_);
  call_ended_ = platform::GetTickCount64();
}

void TqelIBConnection::ReadDatabaseIdentity() {
  guid_.clear();
  const bool was_active = transaction_->InTransaction();
  StartDefaultTransactionIfNeeded();
  try {
    Statement q(db_, *transaction_, "select guid from qelsys_main");
    q->ExecQuery();
    if (!q->Eof()) guid_ = q->FieldAsString(0);
  } catch (const Exception&) {
  }
  try {
    Statement q(db_, *transaction_, "select current_connection from rdb$database");
    q->ExecQuery();
    if (!q->Eof()) attachment_id_ = static_cast<int32_t>(q->FieldAsInt64(0));
  } catch (const Exception&) {
  }
  if (!was_active && transaction_->InTransaction()) transaction_->Commit();
}

bool TqelIBConnection::RelationExists(const std::string& name) {
  TIBTransaction tr(db_);
  tr.Params = {"read", "read_committed", "rec_version", "nowait"};
  tr.StartTransaction();
  bool found = false;
  {
    Statement q(db_, tr, "select 1 from rdb$relations where rdb$relation_name = :name");
    q->Prepare();
    q->SetParamString(0, name);
    q->ExecQuery();
    found = !q->Eof();
  }
  tr.Commit();
  return found;
}

// Once per database and process: the system tables are made when missing. Another
// connection or process may make them at the same moment; whoever loses that race finds
// them made. A user without the right to make them still gets a working connection: what
// needs them then fails with the database's own message.
void TqelIBConnection::EnsureSystemTables() {
  std::lock_guard lock(system_tables_lock);
  if (system_tables_checked.count(db_.DatabaseName)) return;
  bool complete = true;
  for (const TSystemTable& table : kSystemTables) {
    try {
      // A failed make is another first user's make under way: it is looked for again
      // once that one has had time to commit.
      for (int attempt = 1; !RelationExists(table.name); ++attempt) {
        try {
          ExecuteMetadataStatement(std::string("create table ") + table.definition, 0, nullptr);
          WriteLog(1, std::string("IBX_CREATE_SYSTEM_TABLE ") + table.name);
          break;
        } catch (const EIBInterBaseError& e) {
          if (attempt >= 20 || e.IBErrorCode() == kIscNoPrivilege) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    } catch (const Exception& e) {
      complete = false;
      WriteLog(0, std::string("IBX_CREATE_SYSTEM_TABLE_ERROR ") + table.name + ":" + e.Message());
    }
  }
  // The identity row, once.
  try {
    TIBTransaction tr(db_);
    tr.Params = {"read_committed", "rec_version", "wait", "lock_timeout=10"};
    tr.StartTransaction();
    try {
      bool empty = false;
      {
        Statement q(db_, tr, "select count(*) from qelsys_main");
        q->ExecQuery();
        empty = !q->Eof() && q->FieldAsInt64(0) == 0;
      }
      if (empty) {
        Statement ins(db_, tr, "insert into qelsys_main(guid, datecreated, datechanged)"
                              " values(:guid, current_date, current_date)");
        ins->Prepare();
        ins->SetParamString(0, NewGuid().ToString());
        ins->ExecQuery();
      }
      tr.Commit();
    } catch (...) {
      if (tr.InTransaction()) tr.Rollback();
      throw;
    }
  } catch (const Exception& e) {
    // Another first user added the row (its key refuses a second).
    WriteLog(1, "IBX_SYSTEM_ROW " + e.Message());
  }
  // Looked at once per process either way: a user who may not make them is not kept
  // waiting at every connection.
  if (!complete) WriteLog(0, "IBX_SYSTEM_TABLES_INCOMPLETE " + data_source_);
  system_tables_checked.insert(db_.DatabaseName);
}

// Once per database and process: the functions scripts call that the engine lacks are
// declared when missing. A user without the right to create them still gets a working
// connection; statements that call them then fail with the database's own message.
void TqelIBConnection::DeclareScriptFunctions() {
  {
    std::lock_guard lock(declared_lock);
    auto at = std::lower_bound(declared_databases.begin(), declared_databases.end(),
                               db_.DatabaseName);
    if (at != declared_databases.end() && *at == db_.DatabaseName) return;
    declared_databases.insert(at, db_.DatabaseName);
  }
  try {
    std::vector<TScriptFunction> missing;
    {
      StartDefaultTransactionIfNeeded();
      missing = MissingScriptFunctions(db_, *transaction_);
      transaction_->Commit();
    }
    if (missing.empty() || !WaitMetadataMutex()) return;
    struct Unlock {
      platform::NamedMutex* m;
      ~Unlock() { m->Release(); }
    } unlock{metadata_mutex_.get()};
    StartDefaultTransactionIfNeeded();
    missing = MissingScriptFunctions(db_, *transaction_);
    transaction_->Commit();
    for (const TScriptFunction& f : missing) {
      try {
        ExecuteMetadataStatement(f.ddl, 0, nullptr);
        WriteLog(1, std::string("IBX_DECLARE_FUNCTION ") + f.name);
      } catch (const Exception& e) {
        WriteLog(0, std::string("IBX_DECLARE_FUNCTION_ERROR ") + f.name + ":" + e.Message());
      }
    }
  } catch (const Exception& e) {
    if (transaction_->InTransaction()) transaction_->Rollback();
    WriteLog(0, "IBX_DECLARE_FUNCTION_ERROR " + e.Message());
  }
}

std::string TqelIBConnection::ReadEngineVersion() {
  StartDefaultTransactionIfNeeded();
  Statement q(db_, *transaction_,
              "SELECT rdb$get_context('SYSTEM', 'ENGINE_VERSION') as version from rdb$database");
  q->ExecQuery();
  return q->Eof() ? std::string() : q->FieldAsString(0);
}

void TqelIBConnection::CloseDatabase() {
  ClearQueryCache();
  CloseAllStatements();
  if (sub_) {
    if (sub_->InTransaction()) sub_->Rollback();
    sub_.reset();
    sub_active_ = sub_aside_ = false;
    sub_count_ = 0;
  }
  EndLockTransaction(false);
  if (transaction_->InTransaction()) transaction_->Rollback();
  start_pending_ = false;
  EndReader();
  db_.Close();
}

void TqelIBConnection::CheckConnection() {
  if (db_.Connected() && !db_.Lost()) {
    uint64_t idle;
    {
      std::lock_guard guard(reader_lock_);
      idle = in_call_ ? 0 : platform::GetTickCount64() - call_ended_;
    }
    if (idle >= kIdlePingMs) db_.Ping();
  }
  if (db_.Connected() && db_.Lost()) {
    // Whatever the attachment held is gone with it; a new one is opened below.
    WriteLog(1, "IBX_CONNECTION_LOST");
    try {
      CloseDatabase();
    } catch (const std::exception&) {
      db_.Close();
    }
  }
  if (!db_.Connected()) OpenDatabase();
  // The component layer keeps one database per transaction; the other check is kept.
  const auto& statements = db_.Statements();
  if (statements.size() > 2 + static_cast<size_t>(CachedQueryCount())) {
    std::string text = "Count=" + std::to_string(statements.size());
    int slot = 0;
    for (TIBSQL* sql : statements) {
      (void)sql;
      text += " " + std::to_string(slot++) + ":clsnm:TIBSQL";
    }
    throw Exception("Logical error: SQLObjectCount>0 aquiring IBXDB! " + text);
  }
}

// ---- transactions ----

// Whatever the subtransaction's end does, the connection forgets it afterwards.
class TqelIBConnection::ForgetSubTransaction {
 public:
  explicit ForgetSubTransaction(TqelIBConnection& connection) : connection_(connection) {}
  ~ForgetSubTransaction() {
    // Never committed by being freed: what was not committed on purpose is undone.
    try {
      if (connection_.sub_ && connection_.sub_->InTransaction()) connection_.sub_->Rollback();
    } catch (...) {
    }
    connection_.sub_.reset();
    connection_.sub_active_ = connection_.sub_aside_ = false;
  }

 private:
  TqelIBConnection& connection_;
};

void TqelIBConnection::EndSubTransactions(bool commit) {
  ForgetSubTransaction forget(*this);
  if (sub_ && sub_->InTransaction()) {
    if (commit)
      sub_->Commit();
    else
      sub_->Rollback();
  }
}

void TqelIBConnection::StartTransaction() {
  const int64_t start = GetTimerTicks();
  // A subtransaction still alive from the last request holds nothing worth keeping.
  EndSubTransactions(false);
  sub_count_ = 0;
  EndLockTransaction(false);
  if (transaction_->InTransaction()) throw Exception("Transaction is active");
  {
    std::lock_guard guard(reader_lock_);
    in_call_ = true;
  }
  start_pending_ = true;
  started_here_ = true;
  WriteLog(1, [&] { return "IBX_START_TRANSACTION TIME:" + Elapsed(start); });
}

void TqelIBConnection::Commit() {
  const int64_t start = GetTimerTicks();
  WriteLog(1, "IBX_COMMIT_START");
  // Refused before anything is committed, so that the caller may still roll back.
  if (sub_count_ > 0) throw Exception("Pending sub transaction");
  struct End {
    TqelIBConnection& connection;
    ~End() { connection.EndCall(); }
  } end{*this};
  try {
    start_pending_ = false;
    try {
      if (transaction_->InTransaction()) transaction_->Commit();
    } catch (const EIBInterBaseError& e) {
      // The request may have reached the database before the connection failed.
      if (IsConnectionFailure(e.IBErrorCode())) throw ECommitOutcomeUnknown(e.Message());
      throw;
    }
    FinishReads();
  } catch (...) {
    ForgetSchemaIfChanged();
    ReleaseTransientObjects();
    throw;
  }
  ForgetSchemaIfChanged();
  ReleaseTransientObjects();
  WriteLog(1, [&] { return "IBX_COMMIT_END TIME:" + Elapsed(start); });
}

void TqelIBConnection::CommitRetaining(bool restart) {
  const int64_t start = GetTimerTicks();
  if (sub_active_) throw Exception("Pending sub transaction");
  if (start_pending_) StartDefaultTransactionIfNeeded();
  WriteLog(1, "IBX_COMMIT_RETAINING_START_CLOSE_QUERIES");
  CloseAllStatements();
  WriteLog(1, "IBX_COMMIT_RETAINING_DB_COMMIT");
  auto cleanup = [&] {
    ForgetSchemaIfChanged();
    WriteLog(1, "IBX_COMMIT_RETAINING_CLEANUP");
    ReleaseTransientObjects();
    if (restart && !transaction_->InTransaction()) {
      WriteLog(1, "IBX_COMMIT_RETAINING_RESTART");
      transaction_->StartTransaction();
    }
  };
  try {
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  WriteLog(1, [&] { return "IBX_COMMIT_RETAINING TIME:" + Elapsed(start); });
}

void TqelIBConnection::Rollback() {
  const int64_t start = GetTimerTicks();
  struct End {
    TqelIBConnection& connection;
    ~End() { connection.EndCall(); }
  } end{*this};
  // Whatever a subtransaction did is undone first; the locks end after it.
  sub_count_ = 0;
  try {
    EndSubTransactions(false);
  } catch (const Exception& e) {
    WriteLog(1, "IBX_ROLLBACK_SUB_ERROR " + e.Message());
  }
  try {
    start_pending_ = false;
    if (transaction_->InTransaction()) transaction_->Rollback();
    FinishReads();
  } catch (...) {
    ForgetSchemaIfChanged();
    ReleaseTransientObjects();
    throw;
  }
  ForgetSchemaIfChanged();
  ReleaseTransientObjects();
  WriteLog(1, [&] { return "IBX_ROLLBACK TIME:" + Elapsed(start); });
}

void TqelIBConnection::NoteSchemaChange() {
  schema_changed_ = true;
  ClearCachedTableMetadata(this);
}

// Whether a DDL text makes or drops one of the system's temporary objects ("TMP_" names,
// which the metadata cache never holds): those leave the cache alone, as they come and go
// with every request that uses them.
bool TqelIBConnection::IsTemporaryObjectDdl(const std::string& sql) {
  std::vector<std::string> words;
  std::string word;
  for (char c : sql + " ") {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
      if (!word.empty()) words.push_back(UpperAscii(word));
      word.clear();
      if (words.size() > 6) break;
    } else {
      word += c;
    }
  }
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "TABLE" || words[i] == "VIEW" || words[i] == "PROCEDURE")
      return words[i + 1].compare(0, 4, "TMP_") == 0;
  return false;
}

void TqelIBConnection::ForgetSchemaIfChanged() {
  if (!schema_changed_) return;
  schema_changed_ = false;
  ClearCachedTableMetadata(this);
}

void TqelIBConnection::CloseAllStatements() {
  ClearQueryCache();
  WriteLog(5, [&] { return "CLOSE_QUERIES COUNT=" + std::to_string(db_.Statements().size()); });
  for (TIBSQL* sql : db_.Statements()) sql->Close();
}

void TqelIBConnection::ReleaseTransientObjects() {
  if (!views_to_drop_.empty() || !tables_to_drop_.empty()) CloseAllStatements();
  DropPendingViews();
  DropPendingTables();
  temp_in_use_.clear();
  temp_mark_ = 0;
  if (lock_count_ > 0) {
    try {
      EndLockTransaction(true);
    } catch (const Exception& e) {
      WriteLog(1, "IBX_UNLOCK_ERROR " + e.Message());
    }
  }
}

void TqelIBConnection::DropPendingViews() {
  while (!views_to_drop_.empty()) {
    try {
      ExecuteMetadataStatement("DROP VIEW " + views_to_drop_.back(), 0, nullptr);
    } catch (...) {
    }
    views_to_drop_.pop_back();
  }
}

void TqelIBConnection::DropPendingTables() {
  for (size_t i = 0; i < tables_to_drop_.size();) {
    try {
      ExecuteMetadataStatement("drop table " + tables_to_drop_[i], 0, nullptr);
      tables_to_drop_.erase(tables_to_drop_.begin() + static_cast<ptrdiff_t>(i));
    } catch (...) {
      ++i;  // tried again at the next end of a transaction
    }
  }
}

std::unique_ptr<TIBTransaction> TqelIBConnection::NewTransaction(uint32_t wait_ms) {
  auto tr = std::make_unique<TIBTransaction>(db_);
  if (wait_ms > 0) {
    // The lock wait is given in seconds.
    tr->Params = {"read_committed", "rec_version", "wait",
                  "lock_timeout=" + std::to_string(std::max<uint32_t>(wait_ms / 1000, 1))};
  } else {
    tr->Params = {"nowait"};
  }
  tr->StartTransaction();
  if (wait_ms == 0) return tr;
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    try {
      Statement q(db_, *tr, "update qelsys_main set datechanged=datechanged");
      q->ExecQuery();
      return tr;
    } catch (const Exception&) {
      tr->Rollback();
      if (std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(wait_ms)) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tr->StartTransaction();
    }
  }
}

void TqelIBConnection::ExecuteMetadataStatement(const std::string& sql, uint32_t wait_ms,
                                                TIBTransaction* transaction) {
  // A cached statement on a table would hold it against the change.
  ClearQueryCache();
  std::unique_ptr<TIBTransaction> owned;
  if (!transaction) {
    owned = NewTransaction(wait_ms);
    transaction = owned.get();
  }
  try {
    TIBSQL q(db_, transaction);
    q.ParamCheck = false;
    q.SetSQL(sql);
    q.ExecQuery();
    q.Close();
    if (owned) {
      const int64_t start = GetTimerTicks();
      owned->Commit();
      WriteLog(1, [&] { return "IBX_META_COMMIT TIME:" + Elapsed(start); });
      if (!IsTemporaryObjectDdl(sql)) ClearCachedTableMetadata(this);
    } else if (!IsTemporaryObjectDdl(sql)) {
      NoteSchemaChange();
    }
  } catch (const Exception& e) {
    platform::OutputDebugText("RUN_MML_ERROR:" + e.Message());
    if (owned && owned->InTransaction()) {
      try {
        owned->Rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

// ---- subtransactions and locks ----

void TqelIBConnection::BeginSubTransaction() {
  if (sub_count_ > 0) {
    ResumeSubTransaction();
  } else {
    if (sub_active_) throw Exception("Subtransaction is already active");
    auto tr = std::make_unique<TIBTransaction>(db_);
    tr->Name = "SUB_TRANSACTION";
    tr->Params = transaction_->Params;
    tr->StartTransaction();
    sub_ = std::move(tr);
    sub_active_ = true;
    sub_aside_ = false;
  }
  ++sub_count_;
}

void TqelIBConnection::CommitSubTransaction() {
  if (--sub_count_ != 0) return;
  ForgetSubTransaction forget(*this);
  if (!sub_active_) throw Exception("Subtransaction is not active");
  if (sub_->InTransaction()) sub_->Commit();
}

void TqelIBConnection::RollbackSubTransaction() {
  if (--sub_count_ != 0) return;
  ForgetSubTransaction forget(*this);
  try {
    if (sub_ && sub_->InTransaction()) sub_->Rollback();
  } catch (...) {
  }
}

void TqelIBConnection::SuspendSubTransaction() {
  sub_aside_ = sub_active_;
  sub_active_ = false;
}

void TqelIBConnection::ResumeSubTransaction() {
  if (sub_aside_) sub_active_ = true;
}

void TqelIBConnection::EndLockTransaction(bool commit) {
  lock_count_ = 0;
  // The turns go once the database has let the locks go.
  struct Clear {
    LockedNames& names;
    ~Clear() { names.clear(); }
  } clear{locked_names_};
  std::unique_ptr<TIBTransaction> tr = std::move(lock_tr_);
  if (!tr || !tr->InTransaction()) return;
  if (commit)
    tr->Commit();
  else
    tr->Rollback();
}

// How long a lock waits for its holders: as the transactions of the data source wait
// ("nowait": not at all; "lock_timeout=N": N seconds).
int64_t TqelIBConnection::LockWaitMs() const {
  int64_t wait = kLockWaitMs;
  for (const std::string& param : transaction_->Params) {
    if (param == "nowait") return 0;
    if (param.rfind("lock_timeout=", 0) == 0) wait = std::atoll(param.c_str() + 13) * 1000;
  }
  return wait;
}

void TqelIBConnection::LockName(const std::string& name) {
  // A waiter whose holder commits is told of an update conflict: the lock is free then, and
  // it asks again, until its time is up, as often as other waiters get there first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockWaitMs());
  std::optional<Statement> sel;
  for (int attempt = 1;; ++attempt) {
    const auto asked = std::chrono::steady_clock::now();
    try {
      if (!sel) {
        sel.emplace(db_, *lock_tr_, "select name from qelsys_mutex where name=:name with lock");
        (*sel)->Prepare();
      }
      (*sel)->SetParamString(0, name);
      (*sel)->ExecQuery();
      if ((*sel)->Eof()) {
        Statement ins(db_, *lock_tr_, "insert into qelsys_mutex (name) values (:name)");
        ins->Prepare();
        ins->SetParamString(0, name);
        ins->ExecQuery();
      } else {
        (*sel)->FieldAsString(0);
      }
      return;
    } catch (const EIBInterBaseError& e) {
      const bool conflict = e.IBErrorCode() == kIscDeadlock || e.IBErrorCode() == kIscLockConflict;
      if (attempt >= 5 && (!conflict || std::chrono::steady_clock::now() >= until)) throw;
      if (!conflict) sel.reset();
      // A transaction that does not wait ("nowait") hears of the conflict at once.
      if (conflict && std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } catch (const Exception&) {
      if (attempt >= 5) throw;
      sel.reset();
    }
  }
}

// The connections of this process that want the database lock of one name queue here and
// ask the database one at a time, in their turn: a lock's release then wakes one waiter of
// this process, not every waiting connection to fight over it again.
class LockTurns {
 public:
  static LockTurns& Instance() {
    static LockTurns turns;
    return turns;
  }
  bool Take(const std::string& name, std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    Turn& turn = turns_[name];
    const uint64_t ticket = turn.next++;
    const bool mine = turn.wake.wait_for(guard, wait, [&] { return turn.serving == ticket; });
    if (!mine) {
      // Its place is skipped when it comes.
      turn.skipped.insert(ticket);
      return false;
    }
    return true;
  }
  void Give(const std::string& name) {
    std::lock_guard guard(lock_);
    const auto found = turns_.find(name);
    if (found == turns_.end()) return;
    Turn& turn = found->second;
    ++turn.serving;
    while (turn.skipped.erase(turn.serving) > 0) ++turn.serving;
    if (turn.serving == turn.next) {
      turns_.erase(found);
      return;
    }
    turn.wake.notify_all();
  }

 private:
  struct Turn {
    uint64_t next = 0;
    uint64_t serving = 0;
    std::set<uint64_t> skipped;
    std::condition_variable wake;
  };
  std::mutex lock_;
  std::map<std::string, Turn> turns_;
};

void TqelIBConnection::LockedNames::clear() {
  for (const std::string& name : names_) LockTurns::Instance().Give(name);
  names_.clear();
}

void TqelIBConnection::DbLock(const char* name) {
  const std::string lock_name(TextArg(name));
  if (lock_count_ > 0 && locked_names_.count(lock_name)) {
    ++lock_count_;
    return;
  }
  if (!LockTurns::Instance().Take(lock_name, std::chrono::milliseconds(LockWaitMs())))
    throw Exception("Error locking:time out waiting for " + lock_name);
  struct GiveBack {
    const std::string& name;
    bool taken = true;
    ~GiveBack() {
      if (taken) LockTurns::Instance().Give(name);
    }
  } turn{lock_name};
  // The lock rows live in a transaction of their own, which holds nothing else: ending it
  // commits no statement of the call, whatever the call's own transaction does.
  const bool fresh = !lock_tr_;
  try {
    if (fresh) {
      auto tr = std::make_unique<TIBTransaction>(db_);
      tr->Name = "LOCK_TRANSACTION";
      tr->Params = transaction_->Params;
      tr->StartTransaction();
      lock_tr_ = std::move(tr);
    }
    LockName(lock_name);
  } catch (const Exception& e) {
    if (fresh) {
      try {
        EndLockTransaction(false);
      } catch (...) {
      }
    }
    throw Exception("Error locking:" + e.Message());
  }
  locked_names_.insert(lock_name);
  turn.taken = false;
  ++lock_count_;
}

void TqelIBConnection::DbUnlock() {
  if (lock_count_ <= 0) return;
  if (--lock_count_ == 0) EndLockTransaction(true);
}

// ---- savepoints ----

void TqelIBConnection::BeginSavePoint(const char* name) {
  const std::string point(TextArg(name));
  WriteLog(1, [&] { return "IBX_BEGIN_SAVEPOINT " + point; });
  StartDefaultTransactionIfNeeded();
  CloseAllStatements();
  Statement q(db_, *transaction_, "savepoint " + point);
  q->ParamCheck = false;
  q->ExecQuery();
}

void TqelIBConnection::RollBackToSavePoint(const char* name) {
  const std::string point(TextArg(name));
  WriteLog(1, [&] { return "IBX_ROLLBACK_SAVEPOINT " + point; });
  StartDefaultTransactionIfNeeded();
  Statement q(db_, *transaction_, "rollback to savepoint " + point);
  q->ParamCheck = false;
  q->ExecQuery();
}

// ---- statements and their cache ----

void TqelIBConnection::NewQuery(IqelQuery** result) {
  auto* query = new TqelIBQuery(*this, sub_active_ ? sub_.get() : transaction_.get());
  queries_.insert(query);
  *result = ComPtr<IqelQuery>(query).Detach();
}

void TqelIBConnection::PrepareQuery(const char* sql, IqelQuery** result) {
  if (!sub_active_) {
    if (TqelIBQuery* cached = TakeCachedQuery(TextArg(sql))) {
      *result = ComPtr<IqelQuery>(cached).Detach();
      return;
    }
  }
  const std::string text(TextArg(sql));
  ComPtr<IqelQuery> query;
  NewQuery(query.Receive());
  query->SetSQL(text.c_str());
  *result = query.Detach();
}

ComPtr<IqelQuery> TqelIBConnection::Query(const std::string& sql) {
  ComPtr<IqelQuery> query;
  NewQuery(query.Receive());
  query->SetSQL(sql.c_str());
  return query;
}

int32_t TqelIBConnection::CachedQueryCount() const {
  std::lock_guard guard(cache_lock_);
  return static_cast<int32_t>(cache_.size());
}

bool TqelIBConnection::CacheQuery(TqelIBQuery* query) {
  if (sub_active_ || !started_here_) return false;
  const std::size_t key = std::hash<std::string_view>{}(query->Text());
  std::lock_guard guard(cache_lock_);
  if (cache_.size() >= kMaxCachedQueries) return false;
  auto range = cache_.equal_range(key);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second->Text() == query->Text()) return false;
  query->Close();
  if (spare_cache_entry_.empty()) {
    cache_.emplace(key, query);
  } else {
    spare_cache_entry_.key() = key;
    spare_cache_entry_.mapped() = query;
    cache_.insert(std::move(spare_cache_entry_));
  }
  return true;
}

TqelIBQuery* TqelIBConnection::TakeCachedQuery(std::string_view sql) {
  const std::size_t key = std::hash<std::string_view>{}(sql);
  std::lock_guard guard(cache_lock_);
  auto range = cache_.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    // The text must match exactly: 'a' and 'A' are different values.
    if (it->second->Text() == sql) {
      TqelIBQuery* query = it->second;
      spare_cache_entry_ = cache_.extract(it);
      return query;
    }
  }
  return nullptr;
}

void TqelIBConnection::UncacheQuery(TqelIBQuery* query) {
  std::lock_guard guard(cache_lock_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second == query) {
      cache_.erase(it);
      return;
    }
  }
}

void TqelIBConnection::ClearQueryCache() {
  decltype(cache_) cached;
  {
    std::lock_guard guard(cache_lock_);
    cached.swap(cache_);
  }
  for (auto& [key, query] : cached) {
    try {
      delete query;
    } catch (...) {
    }
  }
  started_here_ = false;
}

void TqelIBConnection::ReleaseQuery(TqelIBQuery* query) {
  if (!query->Cacheable() || !query->SQL().Prepared() || query->QueryPrepareRatio() <= 0.1 ||
      !CacheQuery(query)) {
    delete query;
  }
}

// ---- temporary tables and views ----

std::string TqelIBConnection::TempTableColumnsToDdl(const std::string& body) {
  std::vector<std::string> pieces;
  std::string piece;
  int depth = 0;
  for (char c : body) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  std::string out;
  for (const std::string& p : pieces) {
    std::string item = Trim(p) + ",";
    std::string upper = UpperAscii(item);
    for (size_t at = upper.find("MEMO,"); at != std::string::npos; at = upper.find("MEMO,", at)) {
      item.replace(at, 5, "BLOB SUB_TYPE 1 SEGMENT SIZE 80,");
      upper.replace(at, 5, "BLOB SUB_TYPE 1 SEGMENT SIZE 80,");
      at += 32;
    }
    out += item;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

bool TqelIBConnection::WaitMetadataMutex() {
  return metadata_mutex_ && metadata_mutex_->WaitFor(kMetadataMutexWaitMs);
}

void TqelIBConnection::AcquireTempTable(const char* body_arg, const char*, IqelString** result) {
  const std::string body(TextArg(body_arg));
  const uint32_t hash = CRC32OfString(body);
  auto in_use = [this](const std::string& name) {
    return std::binary_search(temp_in_use_.begin(), temp_in_use_.end(), name);
  };
  auto mark_in_use = [this](const std::string& name) {
    auto at = std::lower_bound(temp_in_use_.begin(), temp_in_use_.end(), name);
    if (at == temp_in_use_.end() || *at != name) temp_in_use_.insert(at, name);
  };
  {
    ComPtr<IqelQuery> q;
    PrepareQuery("select body,name from qelsys_tmp_tables where body_hash=:body_hash order by try_count",
                 q.Receive());
    ComPtr<IqelParams> params;
    q->GetParams(params.Receive());
    const VarData h(int32_t(static_cast<int32_t>(hash)));
    params->SetValue(0, 3, h.In());
    q->Open();
    ComPtr<IqelFields> fields;
    q->GetFields(fields.Receive());
    while (!q->Eof()) {
      VarData b, n;
      fields->GetValue(0, b.Out());
      fields->GetValue(1, n.Out());
      const std::string name = Trim(n.AsString());
      if (b.AsString() == body && !in_use(name)) {
        mark_in_use(name);
        PutQelString(name, result);
        return;
      }
      q->MoveBy(1);
    }
  }
  if (!WaitMetadataMutex()) throw Exception("Timeout creating table:" + body);
  struct Unlock {
    platform::NamedMutex* m;
    ~Unlock() { m->Release(); }
  } unlock{metadata_mutex_.get()};

  const int64_t start = GetTimerTicks();
  auto tr = NewTransaction(kTempTableWaitMs);
  std::string name;
  try {
    const std::string base = "TMP_EXT_" + std::to_string(hash);
    int n = 0;
    while (in_use(n == 0 ? base : base + std::to_string(n))) ++n;
    name = n == 0 ? base : base + std::to_string(n);
    bool exists = false;
    bool registered = true;
    if (n >= 3) {
      name = "TMP_" + std::to_string(getpid()) + "_" + std::to_string(RandomBelowMax());
      registered = false;
    } else {
      try {
        Statement probe(db_, *tr, "select first 1 * from " + name);
        probe->ParamCheck = false;
        probe->ExecQuery();
        exists = true;
        if (!probe->Eof()) throw EDatabaseError("Session table already filled");
      } catch (const EDatabaseError&) {
        throw;
      } catch (const Exception&) {
        exists = false;
      }
    }
    if (!exists) {
      ExecuteMetadataStatement(
          "create global temporary table " + name + "(" + TempTableColumnsToDdl(body) + ")", 0,
          tr.get());
      WriteLog(0, "CREATE_TABLE_CREATE TIME:" + Elapsed(start) + " BODY:" + body, "TMPIBX");
    }
    if (registered) {
      // Metadata made in this transaction must be committed before rows refer to it.
      Statement ins(db_, *tr,
                    "insert into qelsys_tmp_tables(body_hash,try_count,body,name) "
                    "values(:body_hash,:try_count,:body,:name)");
      ins->Prepare();
      ins->SetParamInt64(0, static_cast<int32_t>(hash));
      ins->SetParamInt64(1, n);
      ins->SetParamString(2, body);
      ins->SetParamString(3, name);
      ins->ExecQuery();
      mark_in_use(name);
    } else {
      tables_to_drop_.push_back(name);
    }
    tr->Commit();
  } catch (const EDatabaseError& e) {
    if (tr->InTransaction()) tr->Rollback();
    throw Exception(e.Message());
  } catch (...) {
    if (tr->InTransaction()) tr->Rollback();
    throw;
  }
  PutQelString(name, result);
}

void TqelIBConnection::BeginTempTableScope() {
  temp_mark_previous_ = temp_mark_;
  temp_mark_ = static_cast<int32_t>(temp_in_use_.size());
}

void TqelIBConnection::EndTempTableScope() {
  while (static_cast<int32_t>(temp_in_use_.size()) > temp_mark_) {
    const std::string name = temp_in_use_.back();
    ComPtr<IqelQuery> q;
    PrepareQuery(("delete from " + name).c_str(), q.Receive());
    q->ExecSQL();
    temp_in_use_.pop_back();
  }
  temp_mark_ = temp_mark_previous_;
}

void TqelIBConnection::ExecuteDDL(const char* sql) {
  const std::string text(TextArg(sql));
  try {
    ExecuteMetadataStatement(text, 0, nullptr);
  } catch (const Exception&) {
    if (text.find("TMP_EXT") == std::string::npos) throw;
  }
}

void TqelIBConnection::CreateView(const char* view, const char* columns, const char* select) {
  const std::string select_text(TextArg(select));
  if (!WaitMetadataMutex()) throw Exception("Timeout creating view:" + select_text);
  struct Unlock {
    platform::NamedMutex* m;
    ~Unlock() { m->Release(); }
  } unlock{metadata_mutex_.get()};
  const std::string name(TextArg(view));
  ExecuteDDL(("create view " + name + "(" + std::string(TextArg(columns)) + ") as " + select_text).c_str());
  views_to_drop_.push_back(name);
}

void TqelIBConnection::CleanupTemporaryObjects() {
  if (worker_process) return;
  try {
    std::lock_guard lock(cleaned_lock);
    auto at = std::lower_bound(cleaned_databases.begin(), cleaned_databases.end(),
                               db_.DatabaseName);
    if (at == cleaned_databases.end() || *at != db_.DatabaseName) {
      cleaned_databases.insert(at, db_.DatabaseName);
      DropLeftovers();
    }
  } catch (...) {
  }
  temp_in_use_.clear();
  tables_to_drop_.clear();
  views_to_drop_.clear();
}

namespace {

// The first column of every row of an opened query, trimmed.
std::vector<std::string> FirstColumnTexts(ComPtr<IqelQuery> q) {
  std::vector<std::string> texts;
  q->Open();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  while (!q->Eof()) {
    VarData v;
    f->GetValue(0, v.Out());
    texts.push_back(Trim(v.AsString()));
    q->MoveBy(1);
  }
  return texts;
}

// The process id in a name that starts with the prefix and goes on with "<pid>_"; 0 when
// the name is not of that form.
pid_t PidInName(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t at = prefix.size();
  pid_t pid = 0;
  const size_t first = at;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && at - first < 9)
    pid = pid * 10 + (name[at++] - '0');
  if (at == first || at >= name.size() || name[at] != '_') return 0;
  return pid;
}

// Only a process that is surely gone leaves objects to clean: one that lives, or that
// cannot be asked, keeps them. An object still in use elsewhere refuses its drop anyway.
bool ProcessGone(pid_t pid) {
  return pid > 0 && pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// The objects that requests of processes now gone left behind: private temporary tables
// ("TMP_<pid>_…"), temporary views ("TMP_VIEW_<pid>_…") and the procedures of recursive
// queries ("TMP_RH_<pid>_…", "TMP_RB_<pid>_…"); and shared temporary tables ("TMP_EXT_…")
// that were made but never registered for reuse.
void TqelIBConnection::DropLeftovers() {
  ComPtr<IqelString> packed;
  GetTableNames(false, true, packed.Receive());
  std::set<std::string> registered;
  for (std::string& name : FirstColumnTexts(Query("select trim(name) from qelsys_tmp_tables")))
    registered.insert(std::move(name));
  for (const std::string& name : ReadTableNames(packed.Get())) {
    if (name.compare(0, 9, "TMP_VIEW_") == 0) {
      if (ProcessGone(PidInName(name, "TMP_VIEW_"))) views_to_drop_.push_back(name);
    } else if (name.compare(0, 8, "TMP_EXT_") == 0) {
      if (!registered.count(name)) tables_to_drop_.push_back(name);
    } else if (ProcessGone(PidInName(name, "TMP_"))) {
      tables_to_drop_.push_back(name);
    }
  }
  std::vector<std::string> heads, bodies;
  for (const std::string& name :
       FirstColumnTexts(Query("select trim(rdb$procedure_name) from rdb$procedures "
                              "where rdb$procedure_name starting with 'TMP_R'"))) {
    if (ProcessGone(PidInName(name, "TMP_RH_"))) heads.push_back(name);
    else if (ProcessGone(PidInName(name, "TMP_RB_"))) bodies.push_back(name);
  }
  // A head calls its body: heads go first.
  for (const auto* list : {&heads, &bodies}) {
    for (const std::string& name : *list) {
      try {
        ExecuteMetadataStatement("drop procedure " + name, 0, nullptr);
      } catch (const Exception& e) {
        WriteLog(1, "IBX_CLEANUP_ERROR " + name + ":" + e.Message());
      }
    }
  }
  DropPendingViews();
  DropPendingTables();
}

void TqelIBConnection::CancelRunningStatements() {
  try {
    db_.CancelOperation();
  } catch (...) {
  }
}

// ---- catalogue ----

void TqelIBConnection::GetTableNames(bool, bool include_views, IqelString** result) {
  std::string sql = "Select RDB$RELATION_NAME from RDB$RELATIONS  where ";
  if (!include_views) sql += "RDB$VIEW_BLR is NULL and ";
  sql += " RDB$SYSTEM_FLAG = 0 ORDER BY RDB$RELATION_NAME";
  auto q = Query(sql);
  q->Open();
  ComPtr<IqelFields> fields;
  q->GetFields(fields.Receive());
  TqelTableNames names;
  while (!q->Eof()) {
    VarData v;
    fields->GetValue(0, v.Out());
    names.push_back(Trim(v.AsString()));
    q->MoveBy(1);
  }
  PutTableNames(names, result);
}

bool TqelIBConnection::TableExists(const char* table) { return TableNameExists(this, TextArg(table)); }

void TqelIBConnection::GetTableMetadata(const char* table, bool with_indexes,
                                        IqelTableMetadata** result) {
  auto metadata = TqelTableMetadata::Create(std::string(TextArg(table)));
  metadata->OnLoadFields = [this](TqelTableMetadata& m) { LoadFieldMetadata(m); };
  metadata->OnLoadIndexes = [this](TqelTableMetadata& m) { LoadIndexMetadata(m); };
  metadata->SetLoadIndexes(with_indexes);
  *result = ComPtr<IqelTableMetadata>(metadata.Get()).Detach();
}

void TqelIBConnection::LoadFieldMetadata(TqelTableMetadata& metadata) {
  const std::string table = metadata.TableName();
  for (const std::string& candidate : {UpperAscii(table), table, LowerAscii(table)}) {
    struct Extra {
      std::string default_text;
      bool not_null = false;
      bool computed = false;
    };
    std::map<std::string, Extra> extras;
    try {
      auto q = Query(
          " select rf.rdb$field_name, coalesce(f.rdb$computed_source,rf.rdb$default_source), "
          "rf.rdb$null_flag,f.rdb$computed_source  from rdb$relation_fields rf left join "
          "rdb$fields f on rf.rdb$field_source=f.rdb$field_name  where rf.rdb$relation_name=:t ");
      ComPtr<IqelParams> params;
      q->GetParams(params.Receive());
      const VarData t(candidate);
      params->SetValue(0, 1, t.In());
      q->Open();
      ComPtr<IqelFields> f;
      q->GetFields(f.Receive());
      while (!q->Eof()) {
        VarData name, def, flag;
        f->GetValue(0, name.Out());
        f->GetValue(1, def.Out());
        f->GetValue(2, flag.Out());
        Extra e;
        e.default_text = Trim(def.AsString());
        if (UpperAscii(e.default_text.substr(0, 8)) == "DEFAULT ")
          e.default_text = e.default_text.substr(8);
        e.not_null = !flag.IsNull() && flag.AsInt64() == 1;
        e.computed = !f->IsNull(3);
        extras[Trim(name.AsString())] = e;
        q->MoveBy(1);
      }
    } catch (const Exception&) {
    }
    // The columns as a statement over the table describes them.
    try {
      auto q = Query("select * from \"" + candidate + "\" where 1=0");
      ComPtr<IqelFields> f;
      q->GetFields(f.Receive());
      for (int32_t i = 0; i < f->GetCount(); ++i) {
        const std::string name = ReadText([&](IqelString** r) { f->GetName(i, r); });
        const TFieldType type = FieldTypeOfCode(f->GetDataType(i));
        int32_t size = 0;
        switch (type) {
          case TFieldType::kString: size = f->GetSize(i); break;
          case TFieldType::kSmallint:
          case TFieldType::kWord: size = 2; break;
          case TFieldType::kInteger:
          case TFieldType::kDate:
          case TFieldType::kTime: size = 4; break;
          case TFieldType::kFloat:
          case TFieldType::kCurrency:
          case TFieldType::kDateTime:
          case TFieldType::kLargeint: size = 8; break;
          case TFieldType::kBCD: size = 34; break;
          default: break;
        }
        auto e = extras.find(name);
        if (e != extras.end())
          metadata.AddField(name, type, size, 0, e->second.not_null || f->GetRequired(i),
                            e->second.computed, e->second.default_text);
        else
          metadata.AddField(name, type, size, 0, f->GetRequired(i), false, "");
      }
    } catch (const Exception&) {
    }
    if (metadata.GetFieldCount() > 0) {
      try {
        auto q = Query("select case when rdb$view_blr is null then 0 else 1 end from rdb$relations "
                       "where rdb$relation_name=:t");
        ComPtr<IqelParams> params;
        q->GetParams(params.Receive());
        const VarData t(candidate);
        params->SetValue(0, 1, t.In());
        q->Open();
        if (!q->Eof()) {
          ComPtr<IqelFields> f;
          q->GetFields(f.Receive());
          VarData view;
          f->GetValue(0, view.Out());
          metadata.SetIsView(view.AsInt64() == 1);
        }
      } catch (const Exception&) {
      }
      return;
    }
  }
}

void TqelIBConnection::LoadIndexMetadata(TqelTableMetadata& metadata) {
  const std::string table = metadata.TableName();
  for (const std::string& candidate : {UpperAscii(table), table, LowerAscii(table)}) {
    auto q = Query(
        "select trim(rdb$index_name),rdb$unique_flag,rdb$index_type,rdb$expression_source from "
        "rdb$indices i where rdb$relation_name=:table_name");
    ComPtr<IqelParams> params;
    q->GetParams(params.Receive());
    const VarData t(candidate);
    params->SetValue(0, 1, t.In());
    q->Open();
    ComPtr<IqelFields> f;
    q->GetFields(f.Receive());
    while (!q->Eof()) {
      VarData name, unique, type, expression;
      f->GetValue(0, name.Out());
      f->GetValue(1, unique.Out());
      f->GetValue(2, type.Out());
      f->GetBlobValue(3, expression.Out());
      std::string fields_text;
      if (f->IsNull(3)) {
        auto s = Query(
            "select trim(s.rdb$field_name) from rdb$index_segments s where "
            "s.rdb$index_name=:idx_name order by s.rdb$field_position");
        ComPtr<IqelParams> sp;
        s->GetParams(sp.Receive());
        sp->SetValue(0, 1, name.In());
        s->Open();
        ComPtr<IqelFields> sf;
        s->GetFields(sf.Receive());
        while (!s->Eof()) {
          VarData field;
          sf->GetValue(0, field.Out());
          fields_text += field.AsString() + ";";
          s->MoveBy(1);
        }
        if (!fields_text.empty()) fields_text.pop_back();
      } else {
        const std::string source = UpperAscii(expression.AsString());
        for (int32_t k = 0; k < metadata.GetFieldCount(); ++k) {
          TqelFieldMetadata& field = metadata.Field(k);
          if (field.GetComputed() &&
              UpperAscii(ReadText([&](IqelString** r) { field.GetDefaultValue(r); })) == source) {
            fields_text = ReadText([&](IqelString** r) { field.GetName(r); });
            break;
          }
        }
      }
      metadata.AddIndex(name.AsString(), fields_text, "", false,
                        !type.IsNull() && type.AsInt64() == 1,
                        !unique.IsNull() && unique.AsInt64() == 1);
      q->MoveBy(1);
    }
    if (metadata.GetIndexCount() > 0) return;
  }
}

void TqelIBConnection::GetFilterOptions(bool force_compatibility, TFilterOptionBits* result) {
  TFilterOptionBits bits = (1ull << 3) | (1ull << 11) | (1ull << 16) | (1ull << 37);
  if (force_compatibility) bits &= ~(1ull << 11);
  if (engine_version_.compare(0, 3, "3.0") == 0) bits |= 1ull << 34;
  *result = bits;
}

}  // namespace qel
