// A database-wide named lock kept as a row of the table qelsys_mutex: the open
// transaction of a second connection to the same database updates the row (inserting it
// the first time), and the database makes every other holder of that name wait until
// that transaction ends. The lock therefore serialises all connections, processes and
// servers that share the database, whatever the caller's own transaction does, and
// ending it never commits the caller's work. Used by the SQL Server dialect; the
// statements are plain SQL, so any database with row locks serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/com.h"

namespace qel {

class TOdbcTableLock {
 public:
  // Opens the second connection (same data source, read-write), when one is needed.
  using TOpenHolder = std::function<ComPtr<IqelConnection>()>;

  explicit TOdbcTableLock(TOpenHolder open_holder) : open_holder_(std::move(open_holder)) {}
  void SetOpenHolder(TOpenHolder open_holder) { open_holder_ = std::move(open_holder); }
  ~TOdbcTableLock();
  TOdbcTableLock(const TOdbcTableLock&) = delete;
  TOdbcTableLock& operator=(const TOdbcTableLock&) = delete;

  // The outermost call takes the row (waiting for another holder); a nested call of a
  // name already held only counts, one of another name takes that row too, in the same
  // transaction. A failure raises "Error locking:" with the database's message; the
  // outermost call's failure ends the second connection's transaction, a nested one's
  // leaves the names held before.
  void Lock(const std::string& name);
  // Undoes one Lock; the last one commits the second connection's transaction, which
  // releases the row. Without a Lock left to undo it does nothing.
  void Unlock();
  // Releases the lock whatever the depth (the caller's transaction ended).
  void ReleaseAll();
  int32_t Depth() const { return depth_; }
  // From another thread: cancels a statement of the second connection waiting for a row.
  void Cancel();

 private:
  void TakeRow(IqelConnection& holder, const std::string& name);
  void TakeAnotherRow(IqelConnection& holder, const std::string& name);
  void EndHolderTransaction(bool commit);

  TOpenHolder open_holder_;
  std::mutex holder_lock_;  // guards holder_ for Cancel
  ComPtr<IqelConnection> holder_;
  std::chrono::steady_clock::time_point holder_opened_;
  int32_t depth_ = 0;
  std::vector<std::string> names_;  // held, in the order taken
};

}  // namespace qel
