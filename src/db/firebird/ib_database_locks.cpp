// Database-wide named locks: rows of qelsys_mutex locked by a transaction of the
// connection's own that holds nothing else, so that ending the locks never commits the
// call's work. The connections of one process take turns per name before they ask the
// database.
#include "db/firebird/ib_connection.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "db/firebird/ib_connection_helpers.h"

namespace qel {

using ib_connection_detail::Statement;

namespace {

// How long a database lock (DbLock) waits for the other holders of its name.
constexpr int64_t kLockWaitMs = 600000;

}  // namespace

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

}  // namespace qel
