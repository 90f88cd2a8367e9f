// The named lock over qelsys_mutex rows.
#include "db/odbc/odbc_table_lock.h"

#include <algorithm>

#include "foundation/exception.h"
#include "foundation/log_files.h"
#include "recordset/var_data.h"

namespace qel {
namespace {

// The second connection is reused for later locks this long, then made anew.
constexpr auto kTableLockHolderLifetime = std::chrono::milliseconds(600000);
// Two holders may both find no row and both insert it: the later insert fails once the
// earlier commits, and the next attempt finds the row.
constexpr int kTableLockAttempts = 5;

ComPtr<IqelQuery> TableLockStatement(IqelConnection& holder, const char* sql, const std::string& name) {
  ComPtr<IqelQuery> query;
  holder.PrepareQuery(sql, query.Receive());
  ComPtr<IqelParams> params;
  query->GetParams(params.Receive());
  const VarData value(name);
  params->SetValue(0, FieldTypeCode(TFieldType::kString), value.In());
  return query;
}

}  // namespace

TOdbcTableLock::~TOdbcTableLock() {
  try {
    if (depth_ > 0) EndHolderTransaction(false);
  } catch (...) {
  }
}

void TOdbcTableLock::Lock(const std::string& name) {
  if (depth_ > 0) {
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
      // Another name joins the held ones in the same transaction; a failure leaves those.
      try {
        if (!holder_) throw Exception("the lock's connection is gone");
        TakeAnotherRow(*holder_, name);
      } catch (const std::exception& e) {
        throw Exception(std::string("Error locking:") + e.what());
      }
      names_.push_back(name);
    }
    ++depth_;
    return;
  }
  try {
    ComPtr<IqelConnection> holder;
    {
      std::lock_guard<std::mutex> hold(holder_lock_);
      if (holder_ && std::chrono::steady_clock::now() - holder_opened_ > kTableLockHolderLifetime)
        holder_.Reset();
      holder = holder_;
    }
    // Kept between locks outside the pool, the connection may have lost its server
    // meanwhile: checked as the pool checks one it lends, and made anew when that fails.
    if (holder) {
      try {
        holder->CheckConnection();
      } catch (const std::exception&) {
        std::lock_guard<std::mutex> hold(holder_lock_);
        holder_.Reset();
        holder.Reset();
      }
    }
    if (!holder) {
      holder = open_holder_();
      std::lock_guard<std::mutex> hold(holder_lock_);
      holder_ = holder;
      holder_opened_ = std::chrono::steady_clock::now();
    }
    TakeRow(*holder, name);
  } catch (const std::exception& e) {
    try {
      EndHolderTransaction(false);
    } catch (...) {
    }
    throw Exception(std::string("Error locking:") + e.what());
  }
  names_.assign(1, name);
  depth_ = 1;
}

void TOdbcTableLock::TakeAnotherRow(IqelConnection& holder, const std::string& name) {
  for (int attempt = 1;; ++attempt) {
    TableLockStatement(holder, "update qelsys_mutex set name=name where name=:name", name)->ExecSQL();
    ComPtr<IqelQuery> select = TableLockStatement(holder, "select name from qelsys_mutex where name=:Name", name);
    select->Open();
    const bool found = !select->Eof();
    select->Close();
    if (found) return;
    // A failed insert must not end the transaction that holds the other names.
    holder.BeginSavePoint("QEL_TABLE_LOCK");
    try {
      TableLockStatement(holder, "insert into qelsys_mutex (name) values (:name)", name)->ExecSQL();
      return;
    } catch (const std::exception&) {
      if (attempt >= kTableLockAttempts) throw;
      holder.RollBackToSavePoint("QEL_TABLE_LOCK");
    }
  }
}

void TOdbcTableLock::TakeRow(IqelConnection& holder, const std::string& name) {
  for (int attempt = 1;; ++attempt) {
    holder.StartTransaction();
    // The update locks the row when it exists; a failure here (a lock wait that timed
    // out) ends the attempts.
    TableLockStatement(holder, "update qelsys_mutex set name=name where name=:name", name)->ExecSQL();
    ComPtr<IqelQuery> select = TableLockStatement(holder, "select name from qelsys_mutex where name=:Name", name);
    select->Open();
    const bool found = !select->Eof();
    select->Close();
    if (found) return;
    try {
      TableLockStatement(holder, "insert into qelsys_mutex (name) values (:name)", name)->ExecSQL();
      return;
    } catch (const std::exception&) {
      if (attempt >= kTableLockAttempts) throw;
      // Some databases refuse every statement of a transaction after a failed one.
      holder.Rollback();
    }
  }
}

void TOdbcTableLock::Unlock() {
  if (depth_ <= 0) return;
  if (--depth_ > 0) return;
  EndHolderTransaction(true);
}

void TOdbcTableLock::ReleaseAll() {
  if (depth_ <= 0) return;
  depth_ = 0;
  EndHolderTransaction(true);
}

void TOdbcTableLock::EndHolderTransaction(bool commit) {
  depth_ = 0;
  names_.clear();
  ComPtr<IqelConnection> holder;
  {
    std::lock_guard<std::mutex> hold(holder_lock_);
    holder = holder_;
  }
  if (!holder || !holder->InTransaction()) return;
  try {
    if (commit) {
      holder->Commit();
    } else {
      holder->Rollback();
    }
  } catch (...) {
    // A connection whose transaction could not end is not used again.
    std::lock_guard<std::mutex> hold(holder_lock_);
    holder_.Reset();
    throw;
  }
}

void TOdbcTableLock::Cancel() {
  // No reference is taken here: the counts belong to the connection's own thread.
  std::lock_guard<std::mutex> hold(holder_lock_);
  if (holder_) holder_->CancelRunningStatements();
}

}  // namespace qel
