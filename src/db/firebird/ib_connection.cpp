// The Firebird back end's connection: its life (opening, closing, the check before it is
// lent), the reading transaction that serves plain selects until a call needs the default
// transaction, and the sweeper that ends old readers and lets idle statements go. The
// connection's other concerns live beside it: transactions and savepoints
// (ib_transactions.cpp), database locks (ib_database_locks.cpp), the statement cache
// (ib_statement_cache.cpp), DDL (ib_schema_changes.cpp), temporary tables and views
// (ib_temporary_objects.cpp), leftovers of dead processes (ib_leftovers.cpp), the first
// attachment's setup (ib_database_setup.cpp) and the catalogue (ib_catalogue.cpp).
#include "db/firebird/ib_connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/ascii_names.h"
#include "foundation/log_files.h"
#include "platform/named_mutex.h"
#include "platform/program.h"

namespace qel {
namespace {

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

}  // namespace

// ---- the reading transactions' sweeper ----

// Visits every connection four times a second: between calls, it ends a reading
// transaction that has lived its time and unprepares the cached statements of a connection
// idle for a while. Once every connection is swept clean it sleeps until a call ends, so
// that an idle process does not wake for it.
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
    WakeIfAsleep();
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
    WakeFromSleep();
    if (thread_.joinable()) thread_.join();
  }
  // A call of a connection ended: a sweeper asleep takes up its visits again. Costs a
  // busy process one read of a word.
  static void NoteCallEnded() {
    if (sweeper_alive.load()) Instance().WakeIfAsleep();
  }

 private:
  TReaderSweeper() { sweeper_alive.store(true); }
  void Run() {
    std::unique_lock guard(lock_);
    while (!stop_) {
      wake_.wait_for(guard, std::chrono::milliseconds(250), [this] { return stop_; });
      if (stop_) break;
      // Asleep from before the visits on: a call that ends during them wakes the sleep.
      asleep_.store(true);
      bool later = false;
      for (TqelIBConnection* connection : connections_) later = connection->SweepIdle() || later;
      if (later) {
        asleep_.store(false);
        continue;
      }
      guard.unlock();
      woken_.wait(false);
      woken_.store(false);
      guard.lock();
    }
  }
  void WakeIfAsleep() {
    if (asleep_.load() && asleep_.exchange(false)) WakeFromSleep();
  }
  void WakeFromSleep() {
    woken_.store(true);
    woken_.notify_one();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::set<TqelIBConnection*> connections_;
  bool stop_ = false;
  std::atomic<bool> asleep_{false};
  std::atomic<bool> woken_{false};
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
  {
    std::lock_guard guard(reader_lock_);
    in_call_ = false;
    call_ended_ = platform::GetTickCount64();
  }
  TReaderSweeper::NoteCallEnded();
}

bool TqelIBConnection::SweepIdle() {
  std::unique_lock guard(reader_lock_, std::try_to_lock);
  if (!guard || in_call_) return true;
  const uint64_t now = platform::GetTickCount64();
  if (reader_ && reader_->InTransaction()) {
    if (now - reader_started_ < kReaderLifeMs) return true;
    try {
      reader_->Rollback();
    } catch (const std::exception& e) {
      WriteLog(1, std::string("IBX_READER_END_ERROR ") + e.what());
    }
  }
  if (now - call_ended_ < kIdleStatementsMs) return true;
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
  return false;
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

void TqelIBConnection::CancelRunningStatements() {
  try {
    db_.CancelOperation();
  } catch (...) {
  }
}

void TqelIBConnection::GetFilterOptions(bool force_compatibility, TFilterOptionBits* result) {
  TFilterOptionBits bits = (1ull << 3) | (1ull << 11) | (1ull << 16) | (1ull << 37);
  if (force_compatibility) bits &= ~(1ull << 11);
  if (engine_version_.compare(0, 3, "3.0") == 0) bits |= 1ull << 34;
  *result = bits;
}

}  // namespace qel
