// The process-wide pool of database connections: one pooled factory per data-source
// alias, created on the first request for it, lending at most MaxDB connections per alias
// to the per-request data pools, first come first served, with a bounded wait. Each
// connection travels with its change logger, which carries its transaction steps. A
// connection is checked when it is lent and when it comes back; one that fails the check
// on its way back is reconnected. The "DataPool releaser" thread frees connections idle
// past the idle limit (the server setting db_idle_limit unless set).
//
// Lending and giving back do not walk the pool: each factory keeps its idle connections
// in a heap per access intent, the oldest on top (the oldest idle one is lent first, so
// that connections beyond what the load needs grow idle and are freed), and the
// connection each owner holds in a map. A lend takes the factory's lock once; a holder's
// extra references are counted without it. The last one given back takes no lock while
// nobody waits: the connection goes on a list of returns, which whoever next takes the
// lock (a lend, the releaser, a close) moves into the idle sets first, so every lend still
// sees every idle connection. A return that finds a borrower waiting, or a close begun,
// takes the lock and moves the returns itself.
//
// Locks: the pool lock guards the list of factories only (each thread remembers the last
// factory it used); a factory's lock guards its items, lists, owners and waiters. Neither
// is held while a borrower waits or while the database is asked anything (opening,
// checking, cleaning, closing).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/change_logger.h"
#include "db/data_source.h"
#include "db/db_interfaces.h"
#include "foundation/com.h"
#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EDataPoolError, Exception);

class TqelPooledConnectionFactory;
class TqelConnectionItem;

// The idle connections of one access intent, in a heap with the oldest on top. Each entry
// carries the connection's number, so that ordering them reads no connection.
struct TqelIdleItems {
  struct Entry {
    int32_t number;
    TqelConnectionItem* item;
  };
  int32_t intent;
  std::vector<Entry> heap;
};
using TqelItemOwners = std::unordered_map<const void*, TqelConnectionItem*>;

// One database connection of the pool.
class TqelConnectionItem {
 public:
  // Counts the connection as live and writes "NEW_CONNECTION" to the log "DB".
  explicit TqelConnectionItem(TqelPooledConnectionFactory* factory);
  // Releases the connection and the logger; writes "DESTROY_CONNECTION".
  ~TqelConnectionItem();
  TqelConnectionItem(const TqelConnectionItem&) = delete;
  TqelConnectionItem& operator=(const TqelConnectionItem&) = delete;

  // Holders; 0 is idle or on its way back. Raised from 0 only under the factory's lock;
  // a holder adds and drops its own references without it.
  std::atomic<int32_t> RefCount{0};
  // The borrowing data pool: set under the factory's lock, cleared by the last holder.
  const void* Owner = nullptr;
  std::atomic<bool> Closing{false};  // freed when given back (the pool was closed meanwhile)
  const int32_t ConnectionNumber;
  ComPtr<IqelConnection> Connection;
  std::unique_ptr<TChangeLogger> ChangeLogger;
  int32_t AccessIntent = 0;       // what the connection answered when it was made
  uint64_t LastReleaseTick = 0;   // monotonic milliseconds the count last returned to 0
  uint64_t LastCleanTick = 0;     // monotonic milliseconds
  std::atomic<bool> NeedsCleaning{false};  // set by a flush from any thread

  // Objects of the layers above kept with the connection between its loans (a script's
  // data command with its parsed statements). Only a holder of the item
  // parks or takes them; they go whenever the connection is reopened or freed, and never
  // hold a reference on the item.
  void Park(ComPtr<IUnknown> object);
  // The parked objects that match (in parking order), taken out of the item.
  ComPtr<IUnknown> TakeParked(const std::function<bool(IUnknown&)>& matches);
  // Frees every parked object; when the object's own state is stale, for instance.
  void DropParked();
  size_t ParkedCount();

  TqelPooledConnectionFactory* Factory() const { return factory_; }

 private:
  friend class TqelPooledConnectionFactory;
  TqelPooledConnectionFactory* factory_;
  std::mutex parked_lock_;
  std::vector<ComPtr<IUnknown>> parked_;
  bool idle_ = false;  // in its factory's idle heaps (under the factory's lock)
  // On the factory's list of returns: the next one there, and the owner the connection
  // was lent to (its entry in the owner map goes when the return is taken in).
  TqelConnectionItem* returned_next_ = nullptr;
  const void* returned_owner_ = nullptr;
  // The entry of the owner map while the item is out of it, kept so that a loan and its
  // return allocate nothing (under the factory's lock).
  TqelItemOwners::node_type owner_entry_;
};

// The connections of one alias.
class TqelPooledConnectionFactory {
 public:
  TqelPooledConnectionFactory(ComPtr<IqelConnectionFactory> factory, std::string alias,
                              bool cleanup_first);
  ~TqelPooledConnectionFactory();
  TqelPooledConnectionFactory(const TqelPooledConnectionFactory&) = delete;
  TqelPooledConnectionFactory& operator=(const TqelPooledConnectionFactory&) = delete;

  // Lends a connection to the owner (see TqelFactoryPool::Acquire).
  bool Aquire(const void* owner, const std::string& alias, TqelConnectionItem*& item,
              int32_t intent);
  // Gives one reference back.
  void Release(TqelConnectionItem* item);
  // A connection of the alias outside the pool (see TqelFactoryPool::OpenOwnConnection).
  ComPtr<IqelConnection> OpenOwnConnection(const std::string& alias);
  // One more reference for a holder of the item (its count must be above 0).
  void AddReference(TqelConnectionItem* item);
  // Frees the idle connections released longer ago than the idle limit.
  void ReleaseIdle();
  void MarkAllForCleaning();
  // Frees the idle connections now and every busy one when it is given back.
  void CloseAll();

  const std::string& Alias() const { return alias_; }
  // 0 switches either off; the idle limit starts at the process's (DataPoolIdleLimit),
  // the cleaning interval at 0.
  void SetIdleLimit(double days);
  void SetCleaningInterval(uint32_t milliseconds);
  // Connections of the alias, busy or idle.
  std::size_t Count();

 private:
  struct Waiter;
  using ItemPtr = std::unique_ptr<TqelConnectionItem>;

  ItemPtr OpenItem(const std::string& alias, int32_t intent);
  void Prepare(TqelConnectionItem& item, bool cleanup);
  ItemPtr Detach(TqelConnectionItem* item);
  void GiveToNext(TqelConnectionItem* item);
  // Puts a connection given back by its last holder on the list of returns.
  void PushReturned(TqelConnectionItem* item);
  // Under the lock: moves the returns into the idle sets (or to the first waiters); those
  // of a closed pool go to `dead`, to be freed outside the lock.
  void TakeReturned(std::vector<ItemPtr>& dead);
  // The lists under the lock.
  void Lend(TqelConnectionItem* item, const void* owner);
  void ForgetOwner(TqelConnectionItem* item);
  void ForgetOwner(TqelConnectionItem* item, const void* owner);
  void CountWaiters() { waiters_.store(static_cast<int32_t>(waiting_.size())); }
  TqelIdleItems* IdleOf(int32_t intent);
  TqelConnectionItem* TakeIdle(int32_t intent);
  // The oldest idle connection that matches, or null.
  TqelConnectionItem* OldestIdle(const std::function<bool(const TqelConnectionItem&)>& matches);
  void PutIdle(TqelConnectionItem* item);
  void RemoveIdle(TqelConnectionItem* item);
  // A reference more for the owner's connection, or null when it holds none.
  TqelConnectionItem* OwnersItem(const void* owner);

  ComPtr<IqelConnectionFactory> factory_;
  std::unordered_map<TqelConnectionItem*, ItemPtr> items_;  // every connection, busy or idle
  // Idle connections by the access intent they answered (a list per intent met).
  std::vector<TqelIdleItems> idle_;
  TqelItemOwners owners_;  // the connection an owner holds
  std::deque<Waiter*> waiting_;       // arrival order
  // Read by returns without the lock: how many wait (set under the lock whenever waiting_
  // changes), and how many closes began.
  std::atomic<int32_t> waiters_{0};
  std::atomic<uint64_t> closes_{0};
  std::atomic<TqelConnectionItem*> returned_{nullptr};  // the list of returns, newest first
  std::string alias_;
  std::mutex lock_;
  int32_t opening_ = 0;               // connections being opened outside the lock
  uint64_t idle_limit_ms_ = 0;
  std::atomic<uint32_t> cleaning_interval_{0};  // read by every return without the lock
  bool cleanup_first_;
};

class TqelFactoryPool {
 public:
  TqelFactoryPool();
  ~TqelFactoryPool();
  TqelFactoryPool(const TqelFactoryPool&) = delete;
  TqelFactoryPool& operator=(const TqelFactoryPool&) = delete;

  // The pool of the process.
  static TqelFactoryPool& Instance();

  // Lends a connection of the alias to the owner, with one reference for the caller: the
  // one the owner already holds, an idle one of the same intent (or of a connection that
  // serves any), a new one while the alias has fewer than MaxDB, or the first one given
  // back while the owner waits (at most the wait time-out). True when the connection was
  // prepared for the owner during the call (transaction started), false when the owner
  // already held it.
  bool Acquire(const void* owner, const std::string& alias, TqelConnectionItem*& item,
               int32_t intent);
  void Release(TqelConnectionItem* item);
  // One more reference for whoever already holds one (a data pool handing the connection
  // to its data commands).
  void AddReference(TqelConnectionItem* item);
  // Frees every connection (busy ones when given back) and, unless told otherwise, stops
  // the releaser.
  void CloseAll(bool stop_releaser = true);
  void MarkAllForCleaning();
  void SetCleanupSwitch(bool value);
  // The factory of an alias, or null.
  TqelPooledConnectionFactory* Find(const std::string& alias);
  // A connection of the alias of its own, outside the pool (neither lent nor counted
  // against MaxDB), for work that must commit apart from any caller's transaction: the
  // broker's own tables made at their first use. The caller's reference closes it.
  ComPtr<IqelConnection> OpenOwnConnection(const std::string& alias);
  // One pass of the releaser over every factory.
  void ReleaseIdle();
  // Lets the releaser start its next pass now (after its period was changed).
  void WakeReleaser();

 private:
  class Releaser;

  TqelPooledConnectionFactory* FindOrCreate(const std::string& alias);

  const uint64_t serial_;  // tells this pool's factories in the threads' memory
  std::unique_ptr<Releaser> releaser_;
  std::mutex lock_;
  std::vector<std::unique_ptr<TqelPooledConnectionFactory>> factories_;
  bool cleanup_switch_ = false;
};

// Connections per alias (the server setting MaxDB unless set) and the longest wait for a
// free one (60000 ms unless set); both for tests and tools.
int32_t DataPoolMaxDB();
void SetDataPoolMaxDB(int32_t value);
uint32_t DataPoolWaitTimeout();
void SetDataPoolWaitTimeout(uint32_t milliseconds);
// The releaser's period (60000 ms unless set; never longer than half the idle limit).
void SetDataPoolReleaseInterval(uint32_t milliseconds);
uint32_t DataPoolReleaseInterval();
// How long a connection stays idle before the releaser frees it, in milliseconds, for
// factories made afterwards: the server setting db_idle_limit (seconds) unless set; 0 off.
uint64_t DataPoolIdleLimit();
void SetDataPoolIdleLimit(uint64_t milliseconds);

// How the pool reads an alias's data source (GetDataSourceInfo unless set; tools and
// tests point it at a file of their own). An empty function puts the default back.
using TDataSourceReader = std::function<void(std::string_view alias, TDataSourceInfo& info)>;
void SetDataSourceReader(TDataSourceReader reader);
// Whether the alias is a configured data source (IsConfiguredDataSource); with a reader
// installed, every alias is.
bool IsKnownDataSource(const std::string& alias);

// Whether this process is a worker (the broker tells it at start).
bool IsWorkerProcess();
void SetIsWorkerProcess(bool worker);

// The facade the server core calls. True marks every pooled connection for cleaning,
// false closes them all; both then clear the SQL translation cache.
void FlushDataPools(bool mark_for_cleaning);
// Without stop_releaser the releaser goes on (a schema evolution while the server runs).
void CloseAllPooledConnections(bool stop_releaser = true);
void SetCleanupOnFirstConnection(bool cleanup);
// The SQL translator (a higher subsystem) installs how its cache is cleared.
void SetSqlTranslationCacheClear(std::function<void()> clear);
// Runs what SetSqlTranslationCacheClear installed: the translator forgets the tables' fields
// it learnt and its translations (after a schema change).
void ForgetTranslatedSql();

}  // namespace qel
