// The connection's transactions: the default transaction (asked for at a call's start,
// begun on the database at its first statement that is not a plain select), its commit and
// rollback with what ends with them, the subtransaction, and savepoints.
#include "db/firebird/ib_connection.h"

#include <ibase.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "db/db_errors.h"
#include "db/firebird/ib_connection_helpers.h"
#include "foundation/log_files.h"

namespace qel {

using ib_connection_detail::Elapsed;
using ib_connection_detail::Statement;

namespace {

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

}  // namespace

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
  modified_ = false;
  WriteLog(1, [&] { return "IBX_START_TRANSACTION TIME:" + Elapsed(start); });
}

void TqelIBConnection::EndTransaction(const std::function<void()>& end) {
  modified_ = false;
  try {
    start_pending_ = false;
    end();
    FinishReads();
  } catch (...) {
    ForgetSchemaIfChanged();
    ReleaseTransientObjects();
    throw;
  }
  ForgetSchemaIfChanged();
  ReleaseTransientObjects();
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
  EndTransaction([&] {
    try {
      if (transaction_->InTransaction()) transaction_->Commit();
    } catch (const EIBInterBaseError& e) {
      // The request may have reached the database before the connection failed.
      if (IsConnectionFailure(e.IBErrorCode())) throw ECommitOutcomeUnknown(e.Message());
      throw;
    }
  });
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
    modified_ = false;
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
  EndTransaction([&] {
    if (transaction_->InTransaction()) transaction_->Rollback();
  });
  WriteLog(1, [&] { return "IBX_ROLLBACK TIME:" + Elapsed(start); });
}

// ---- subtransactions ----

void TqelIBConnection::BeginSubTransaction() {
  if (sub_count_ > 0) {
    ResumeSubTransaction();
  } else {
    if (sub_active_) throw Exception("Subtransaction is already active");
    auto tr = std::make_unique<TIBTransaction>(db_);
    tr->Name = "SUB_TRANSACTION";
    tr->Params = transaction_->Params;
    tr->StartTransaction();
    // Its work commits apart from the call's, but it is the call's work.
    modified_ = true;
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

}  // namespace qel
