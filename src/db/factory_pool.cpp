/*
 * Lends database connections, pooled per data source alias, to owners named by a plain pointer.
 * Acquire finds or creates the alias's factory, which joins the owner's present loan, lends an
 * idle connection, opens a new one below the limit, or queues the caller. Release rolls back what
 * was left open and normally pushes the connection on a lock-free list, which TakeReturned later
 * sorts, under the factory's lock, to waiters, idle heaps or closing. A background thread closes
 * connections that stay idle too long. Process-wide settings, read through the free functions at
 * the end, steer the limits and times.
 */
#include "db/factory_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "db/connection_factory_registry.h"
#include "db/data_source.h"
#include "foundation/instance_serial.h"
#include "foundation/log_files.h"
#include "foundation/server_settings.h"
#include "foundation/shared_mon.h"
#include "platform/debug_output.h"
#include "platform/program.h"

namespace qel {

namespace {

constexpr uint64_t kMillisecondsPerDay = 86400000;
// Marks the idle limit as not set: the server setting applies.
constexpr uint64_t kIdleLimitFromSettings = UINT64_MAX;

// The plain values are atomics so that lending calls read them without a lock; the two functions
// cannot be copied that way and are guarded by clear_lock.
struct PoolSettings {
  std::atomic<int32_t> max_db{0};  // 0: the server setting
  std::atomic<uint32_t> wait_timeout{60000};
  std::atomic<uint32_t> release_interval{60000};
  std::atomic<uint64_t> idle_limit{kIdleLimitFromSettings};
  std::atomic<bool> worker{false};
  std::mutex clear_lock;
  std::function<void()> clear_translation_cache;
  TDataSourceReader data_source_reader;
  // Whether data_source_reader is set, read without the lock by every call.
  std::atomic<bool> has_data_source_reader{false};
};

// Built on first use, so a setter called while other static objects are still being constructed
// finds it ready.
PoolSettings& Settings() {
  static PoolSettings settings;
  return settings;
}

// Process-wide numbers for the log lines.
std::atomic<int32_t> g_live_connections{0};
// Counts up and is not reused. The idle heaps order connections by it, so a smaller number means
// an older connection.
std::atomic<int32_t> g_last_connection_number{0};

// The factory this thread used last: the next call of the same alias goes to it without
// the pool lock. Factories live as long as their pool; the serial tells the pools apart.
struct LastFactory {
  uint64_t pool = 0;
  std::string alias;
  TqelPooledConnectionFactory* factory = nullptr;
};
thread_local LastFactory t_last_factory;

struct MonitorCounters {
  int32_t in_list_bug;
  int32_t wait_count;
  MonitorCounters()
      : in_list_bug(SharedMon()->RegisterCounter("DATAPOOL.INLISTBUG")),
        wait_count(SharedMon()->RegisterCounter("DATAPOOL.WAITCOUNT")) {}
};

MonitorCounters& Counters() {
  static MonitorCounters counters;
  return counters;
}

// Folds A to Z and nothing else, whatever the locale: "Main" equals "MAIN", while bytes outside
// that range must match exactly. The sizes are compared first because std::equal reads as many
// characters of b as a has.
bool SameAsciiLetters(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// ---------------------------------------------------------------------------------------

TqelConnectionItem::TqelConnectionItem(TqelPooledConnectionFactory* factory)
    : ConnectionNumber(++g_last_connection_number),
      LastCleanTick(platform::GetTickCount64()),
      factory_(factory) {
  // Paired with the decrement in the destructor, which also runs when opening fails, so CNT in the
  // log follows the number of live items.
  const int32_t live = ++g_live_connections;
  WriteLog(0,
           "NEW_CONNECTION ID:" + std::to_string(ConnectionNumber) + " CNT:" +
               std::to_string(live) + " MAIN:" + (IsWorkerProcess() ? "0" : "1"),
           "DB");
}

TqelConnectionItem::~TqelConnectionItem() {
  try {
    DropParked();  // what was prepared on the connection goes before it
    // The logger was given the bare connection pointer in OpenItem, so it must go while the
    // connection still exists.
    ChangeLogger.reset();
    Connection.Reset();
  } catch (...) {
    // the back end failed to disconnect; the connection is gone for the pool either way
  }
  const int32_t live = --g_live_connections;
  WriteLog(0,
           "DESTROY_CONNECTION ID:" + std::to_string(ConnectionNumber) + " CNT:" +
               std::to_string(live),
           "DB");
}

// ---------------------------------------------------------------------------------------

struct TqelPooledConnectionFactory::Waiter {
  explicit Waiter(const void* who) : owner(who) {}
  // GiveToNext makes the loan in this owner's name before the waiting thread runs again, and
  // Aquire uses it to see whether the same owner is already queued.
  const void* owner;
  TqelConnectionItem* item = nullptr;  // handed over, with the owner and a count of 1
  bool retry = false;                  // a place became free: try again
  // One condition per waiter, so notify_one wakes exactly the thread that was served and keeps the
  // queue order.
  std::condition_variable wake;
};

// The idle limit and the cleanup switch are copied here: a later SetDataPoolIdleLimit or
// SetCleanupSwitch reaches factories created after it, not this one.
TqelPooledConnectionFactory::TqelPooledConnectionFactory(ComPtr<IqelConnectionFactory> factory,
                                                         std::string alias, bool cleanup_first)
    : factory_(std::move(factory)),
      alias_(std::move(alias)),
      idle_limit_ms_(DataPoolIdleLimit()),
      cleanup_first_(cleanup_first) {}

TqelPooledConnectionFactory::~TqelPooledConnectionFactory() = default;

std::size_t TqelPooledConnectionFactory::Count() {
  std::lock_guard guard(lock_);
  return items_.size();
}

// Turns days into whole milliseconds, rounded: 0.5 days gives 43200000. A tiny positive value is
// raised to 1, because 0 means that idle connections are not closed; zero and negative input
// select that.
void TqelPooledConnectionFactory::SetIdleLimit(double days) {
  std::lock_guard guard(lock_);
  idle_limit_ms_ = days > 0 ? std::max<uint64_t>(
                                  1, static_cast<uint64_t>(days * kMillisecondsPerDay + 0.5))
                            : 0;
}

void TqelPooledConnectionFactory::SetCleaningInterval(uint32_t milliseconds) {
  cleaning_interval_.store(milliseconds);
}

// The connection has no item, so it does not count against the pool's limit and is not given back
// through Release; its life is that of the caller's reference.
ComPtr<IqelConnection> TqelPooledConnectionFactory::OpenOwnConnection(const std::string& alias) {
  ComPtr<IqelConnection> connection;
  factory_->CreateConnection(alias.c_str(), 0, connection.Receive());
  if (!connection) throw EDataPoolError("Could not open a connection for " + alias);
  return connection;
}

TqelPooledConnectionFactory::ItemPtr TqelPooledConnectionFactory::OpenItem(const std::string& alias,
                                                                          int32_t intent) {
  // The item exists before its connection does, so a failed open still uses up a number and logs
  // both NEW_CONNECTION and DESTROY_CONNECTION. Aquire calls this without the lock, since
  // connecting can take long.
  auto item = std::make_unique<TqelConnectionItem>(this);
  const int64_t start = GetTimerTicks();
  factory_->CreateConnection(alias.c_str(), intent, item->Connection.Receive());
  if (!item->Connection) throw EDataPoolError("Could not open a connection for " + alias);
  item->Connection->SetPooled(true);
  const std::string took = "NEW_CONNECTION TIME:" + std::to_string(ElapsedMilliseconds(start));
  WriteLog(1, took, "DB");
  if (ElapsedMilliseconds(start) > 1000) WriteLog(1, took, "SLOW_DB");
  // What the connection reports counts, not what was asked for: PutIdle picks the idle list by
  // this value, and RemoveIdle must find the item there again.
  item->AccessIntent = item->Connection->GetAccessIntent();
  item->ChangeLogger = std::make_unique<TChangeLogger>();
  item->ChangeLogger->SetConnection(item->Connection.Get());
  return item;
}

// At most this many objects wait with one connection; the oldest goes first.
constexpr size_t kMaxParkedPerConnection = 8;

void TqelConnectionItem::Park(ComPtr<IUnknown> object) {
  // Declared before the guard, so the object pushed out is released after parked_lock_ is free
  // again; freeing it may reach the connection. With 8 parked, a ninth pushes out the first.
  ComPtr<IUnknown> oldest;
  std::lock_guard guard(parked_lock_);
  if (parked_.size() >= kMaxParkedPerConnection) {
    oldest = std::move(parked_.front());
    parked_.erase(parked_.begin());
  }
  parked_.push_back(std::move(object));
}

// Looks from the oldest object on and hands over the first match, or an empty pointer when nothing
// matches. The predicate runs with parked_lock_ held, and parked objects must not be null, as they
// are dereferenced here.
ComPtr<IUnknown> TqelConnectionItem::TakeParked(const std::function<bool(IUnknown&)>& matches) {
  std::lock_guard guard(parked_lock_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (!matches(*it->Get())) continue;
    ComPtr<IUnknown> found = std::move(*it);
    parked_.erase(it);
    return found;
  }
  return {};
}

void TqelConnectionItem::DropParked() {
  std::vector<ComPtr<IUnknown>> dropped;
  {
    std::lock_guard guard(parked_lock_);
    dropped.swap(parked_);
  }
  dropped.clear();  // outside the lock: freeing them may reach the connection
}

size_t TqelConnectionItem::ParkedCount() {
  std::lock_guard guard(parked_lock_);
  return parked_.size();
}

// Runs once per new loan, without the factory's lock; a call that joins a loan skips it. The
// borrower therefore gets a checked connection with a transaction already started, and a
// transaction found open beforehand is an error.
void TqelPooledConnectionFactory::Prepare(TqelConnectionItem& item, bool cleanup) {
  if (item.Connection->InTransaction()) {
    platform::OutputDebugText("!!LOGICAL ERROR!!");
    throw EDataPoolError("Logical error: Transaction is already active!");
  }
  item.Connection->CheckConnection();
  item.ChangeLogger->RetryMarkers();
  if (cleanup) {
    item.DropParked();
    item.Connection->CleanupTemporaryObjects();
  }
  item.ChangeLogger->StartTransaction();
}

// The caller holds lock_ and should let the returned item die after unlocking, because its
// destructor disconnects. Gives null when the item is not in items_. The item leaves the idle heap
// and the owner map too, so no pointer to it stays behind there.
TqelPooledConnectionFactory::ItemPtr TqelPooledConnectionFactory::Detach(TqelConnectionItem* item) {
  auto found = items_.find(item);
  if (found == items_.end()) return nullptr;
  ItemPtr detached = std::move(found->second);
  items_.erase(found);
  RemoveIdle(item);
  ForgetOwner(item);
  // A place is free: the first waiter may open a connection of its own.
  if (!waiting_.empty()) {
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    CountWaiters();
    // Unlike GiveToNext this hands over no connection: the woken thread runs its loop in Aquire
    // again and finds the free place by itself.
    next->retry = true;
    next->wake.notify_one();
  }
  return detached;
}

// The caller holds lock_. With a waiter present the item goes straight to it and never becomes
// idle, so a newcomer cannot overtake the queue.
void TqelPooledConnectionFactory::GiveToNext(TqelConnectionItem* item) {
  if (waiting_.empty()) {
    PutIdle(item);
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  CountWaiters();
  Lend(item, next->owner);
  next->item = item;
  next->wake.notify_one();
}

// Needs no lock. A failed exchange reloads head, so the link is written again on each try. Items
// leave the list only through an exchange of the whole chain, so a head that changes and comes
// back does no harm.
void TqelPooledConnectionFactory::PushReturned(TqelConnectionItem* item) {
  TqelConnectionItem* head = returned_.load(std::memory_order_relaxed);
  do {
    item->returned_next_ = head;
  } while (!returned_.compare_exchange_weak(head, item));
}

void TqelPooledConnectionFactory::TakeReturned(std::vector<ItemPtr>& dead) {
  if (returned_.load() == nullptr) return;
  // Takes the whole chain in one step; later pushes start a new one. The newest return comes
  // first: after A and then B were pushed, B is served before A.
  TqelConnectionItem* next = returned_.exchange(nullptr);
  while (next != nullptr) {
    TqelConnectionItem* item = next;
    // The link is read and cleared before the item moves on, since its next return writes the
    // field anew.
    next = std::exchange(item->returned_next_, nullptr);
    ForgetOwner(item, std::exchange(item->returned_owner_, nullptr));
    if (item->Closing.load()) {
      if (ItemPtr gone = Detach(item)) dead.push_back(std::move(gone));
    } else {
      GiveToNext(item);
    }
  }
}

// Makes the first reference of a loan under lock_. The map node kept from the item's previous loan
// is given the new key and inserted again, so repeated lending needs no allocation for the entry.
void TqelPooledConnectionFactory::Lend(TqelConnectionItem* item, const void* owner) {
  item->Owner = owner;
  item->RefCount.store(1);
  if (item->owner_entry_.empty()) {
    owners_[owner] = item;
    return;
  }
  item->owner_entry_.key() = owner;
  item->owner_entry_.mapped() = item;
  auto inserted = owners_.insert(std::move(item->owner_entry_));
  // The owner still has an entry, for example for an item that is closing. The insert then changes
  // nothing and gives the node back: the entry is pointed at the new item and the node is kept for
  // a later loan.
  if (!inserted.inserted) {
    inserted.position->second = item;
    item->owner_entry_ = std::move(inserted.node);
  }
}

// For items whose Owner is still set. Release moves the owner to returned_owner_ on its fast path,
// and TakeReturned passes that value to the other overload.
void TqelPooledConnectionFactory::ForgetOwner(TqelConnectionItem* item) {
  ForgetOwner(item, item->Owner);
  item->Owner = nullptr;
}

// The owner's entry goes when it still names the item: a later loan to the same owner
// has replaced it otherwise.
void TqelPooledConnectionFactory::ForgetOwner(TqelConnectionItem* item, const void* owner) {
  if (owner == nullptr) return;
  auto held = owners_.find(owner);
  if (held != owners_.end() && held->second == item) {
    // The extracted node is saved for the next Lend; if the item already holds one, the entry is
    // simply erased.
    if (item->owner_entry_.empty())
      item->owner_entry_ = owners_.extract(held);
    else
      owners_.erase(held);
  }
}

namespace {

// Heap order with the smallest number (the oldest connection) on top.
bool YoungerFirst(const TqelIdleItems::Entry& a, const TqelIdleItems::Entry& b) {
  return a.number > b.number;
}

}  // namespace

TqelIdleItems* TqelPooledConnectionFactory::IdleOf(int32_t intent) {
  for (TqelIdleItems& list : idle_)
    if (list.intent == intent) return &list;
  return nullptr;
}

// Tries the list of the wanted intent first and then that of kAnyAccessIntent; null means neither
// has an idle connection. With numbers 7, 3 and 5 idle in a list, 3 is lent, so the younger ones
// stay unused longer and reach the idle limit.
TqelConnectionItem* TqelPooledConnectionFactory::TakeIdle(int32_t intent) {
  for (const int32_t wanted : {intent, kAnyAccessIntent}) {
    TqelIdleItems* list = IdleOf(wanted);
    if (list == nullptr || list->heap.empty()) continue;
    // pop_heap only moves the top entry to the back of the vector, where it is read and then
    // removed.
    std::pop_heap(list->heap.begin(), list->heap.end(), YoungerFirst);
    TqelConnectionItem* item = list->heap.back().item;
    list->heap.pop_back();
    item->idle_ = false;
    return item;
  }
  return nullptr;
}

void TqelPooledConnectionFactory::PutIdle(TqelConnectionItem* item) {
  TqelIdleItems* list = IdleOf(item->AccessIntent);
  if (list == nullptr) list = &idle_.emplace_back(TqelIdleItems{item->AccessIntent, {}});
  list->heap.push_back({item->ConnectionNumber, item});
  std::push_heap(list->heap.begin(), list->heap.end(), YoungerFirst);
  item->idle_ = true;
}

void TqelPooledConnectionFactory::RemoveIdle(TqelConnectionItem* item) {
  if (!item->idle_) return;
  item->idle_ = false;
  TqelIdleItems* list = IdleOf(item->AccessIntent);
  if (list == nullptr) return;
  auto found = std::find_if(list->heap.begin(), list->heap.end(),
                            [item](const TqelIdleItems::Entry& entry) { return entry.item == item; });
  if (found == list->heap.end()) return;
  // Erasing from the middle breaks the heap order, so the heap is rebuilt; otherwise pop_heap
  // could later give a wrong entry.
  list->heap.erase(found);
  std::make_heap(list->heap.begin(), list->heap.end(), YoungerFirst);
}

// Searches across the intents and returns the matching item with the smallest number, or null.
// Entries younger than the best match so far are skipped without calling the predicate.
TqelConnectionItem* TqelPooledConnectionFactory::OldestIdle(
    const std::function<bool(const TqelConnectionItem&)>& matches) {
  TqelConnectionItem* oldest = nullptr;
  for (const TqelIdleItems& list : idle_) {
    for (const TqelIdleItems::Entry& entry : list.heap) {
      if (oldest != nullptr && oldest->ConnectionNumber < entry.number) continue;
      if (matches(*entry.item)) oldest = entry.item;
    }
  }
  return oldest;
}

// Joins a loan the owner already has by raising its count, or returns null when there is nothing
// to join. The caller holds lock_, but Release lowers counts without it, hence the
// compare-exchange loop.
TqelConnectionItem* TqelPooledConnectionFactory::OwnersItem(const void* owner) {
  auto held = owners_.find(owner);
  if (held == owners_.end()) return nullptr;
  TqelConnectionItem* item = held->second;
  // After CloseAll an owner that asks again gets a separate loan; the closing item keeps its
  // present holders and goes at their last Release.
  if (item->Closing.load()) return nullptr;
  // The owner's last holder may be giving it back on another thread: a count that reached
  // 0 is not raised again here.
  int32_t count = item->RefCount.load();
  while (count > 0) {
    if (item->RefCount.compare_exchange_weak(count, count + 1)) return item;
  }
  return nullptr;
}

bool TqelPooledConnectionFactory::Aquire(const void* owner, const std::string& alias,
                                         TqelConnectionItem*& item, int32_t intent) {
  item = nullptr;
  // Fixed once for the whole call: a waiter that is told to retry goes on with the time that is
  // left, not with a new time-out.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(DataPoolWaitTimeout());
  std::vector<ItemPtr> dead;  // returns of a closed pool, freed outside the lock
  std::unique_lock lock(lock_);
  for (;;) {
    TakeReturned(dead);
    // False tells the caller that it shares a running loan: Prepare is not called, and the
    // transaction already open goes on.
    if (TqelConnectionItem* held = OwnersItem(owner)) {
      item = held;
      return false;
    }
    TqelConnectionItem* found = TakeIdle(intent);
    if (found) Lend(found, owner);
    // Opening happens outside the lock, so opening_ reserves the place meanwhile. With a limit of
    // 10, 8 items and 2 being opened, 8 + 2 < 10 is false and the next caller has to wait.
    if (!found && static_cast<int32_t>(items_.size()) + opening_ < DataPoolMaxDB()) {
      ++opening_;
      lock.unlock();
      ItemPtr made;
      try {
        made = OpenItem(alias, intent);
      } catch (...) {
        lock.lock();
        --opening_;
        throw;
      }
      lock.lock();
      --opening_;
      // The bare pointer is taken before made is moved into items_, which owns the item from then
      // on.
      found = made.get();
      Lend(found, owner);
      items_.emplace(found, std::move(made));
    }
    if (!found) {
      const bool listed = std::any_of(waiting_.begin(), waiting_.end(),
                                      [&](const Waiter* w) { return w->owner == owner; });
      // Lives on this stack frame, so its pointer must be off waiting_ before the frame is left or
      // the loop starts again.
      Waiter waiter(owner);
      if (listed) {
        SharedMon()->IncrementCounter(Counters().in_list_bug);  // this wait ends by time-out
      } else {
        waiting_.push_back(&waiter);
        CountWaiters();
        // A return that came before it saw the waiter is on the list: it is taken in now,
        // and the first waiters get what came back.
        TakeReturned(dead);
      }
      SharedMon()->IncrementCounter(Counters().wait_count);
      // The predicate lets spurious wake-ups sleep on. It is also tested after the time-out, so a
      // hand-over made just before the thread got the lock back still counts.
      waiter.wake.wait_until(lock, deadline, [&] { return waiter.item || waiter.retry; });
      SharedMon()->DecrementCounter(Counters().wait_count);
      // Whoever hands over or signals takes the waiter off the list under this lock, so a
      // departed waiter is never handed anything.
      auto self = std::find(waiting_.begin(), waiting_.end(), &waiter);
      if (self != waiting_.end()) {
        waiting_.erase(self);
        CountWaiters();
      }
      if (waiter.retry) continue;
      if (!waiter.item)
        throw EDataPoolError("Timeout waiting for a free session. High level of concurrency");
      // GiveToNext has already set the owner and a count of 1, so no Lend follows here.
      found = waiter.item;
    }
    // Runs at most once per factory, and only when items_ holds just this connection. The flag is
    // cleared under the lock, before the work, so no second caller starts it.
    const bool cleanup = cleanup_first_ && items_.size() == 1;
    if (cleanup) cleanup_first_ = false;
    lock.unlock();
    try {
      Prepare(*found, cleanup);
    } catch (...) {
      // A connection that could not be prepared does not go back to the pool. Errors while closing
      // it are swallowed so that the caller sees the original one; Detach then frees the place and
      // lets the first waiter try.
      try {
        found->DropParked();
        found->Connection->CloseDatabase();
      } catch (...) {
      }
      ItemPtr dead;
      {
        std::lock_guard guard(lock_);
        dead = Detach(found);
      }
      throw;
    }
    item = found;
    return true;
  }
}

void TqelPooledConnectionFactory::Release(TqelConnectionItem* item) {
  if (item == nullptr) return;
  // The decrement tells exactly one thread that it was the last holder, and that thread does the
  // work below. Earlier releases end after the count, and one release too many is undone and
  // reported.
  const int32_t left = item->RefCount.fetch_sub(1) - 1;
  if (left < 0) {
    item->RefCount.fetch_add(1);
    throw EDataPoolError("!Logical error releasing connection. RefCount<0!");
  }
  if (left > 0) return;
  // The count reached 0 on this thread: until the item is put back below, nobody else
  // lends it (its owner's map entry no longer raises the count, and it is in no idle list).
  const uint64_t closes_before = closes_.load();
  // Read after closes_: a CloseAll that sets the flag after this read also raises closes_ past
  // closes_before, so the check after the push notices it. In the other order a complete close
  // could slip in between the two reads and be missed.
  const bool closing = item->Closing.load();
  const uint32_t interval = cleaning_interval_.load();

  // A connection that cannot be reopened (its server is gone) is discarded rather than
  // lent again: the next borrower opens a new one, which fails at once while the server
  // is away and succeeds as soon as it is back.
  bool broken = false;
  if (!closing) {
    // Nothing a holder left open goes on to the next borrower, whatever way its holders
    // ended: work none of them committed is rolled back here, and a connection that cannot
    // roll back is reconnected.
    try {
      if (item->Connection->InTransaction()) {
        WriteLog(0, "ROLLBACK_ON_RELEASE ID:" + std::to_string(item->ConnectionNumber), "DB");
        item->ChangeLogger->Rollback();
      }
    } catch (const std::exception& e) {
      WriteLog(0, std::string("ROLLBACK_ON_RELEASE_ERROR:") + e.what(), "DB");
      item->NeedsCleaning = true;
    }
    try {
      item->Connection->CheckConnection();
    } catch (const std::exception&) {
      WriteLog(1, "TEST_ERROR", "DB");
      item->NeedsCleaning = true;
    }
    const uint64_t now = platform::GetTickCount64();
    // With an interval of 60000, a connection last cleaned at tick 100000 is reconnected by a
    // return at 160001, but not by one at 160000. An interval of 0 leaves just the cleaning that
    // NeedsCleaning asks for.
    if (item->NeedsCleaning || (interval > 0 && now - item->LastCleanTick > interval)) {
      WriteLog(1, "CONNECTION_CLEANING", "DB");
      try {
        item->DropParked();
        item->Connection->CloseDatabase();
        item->Connection->OpenDatabase();
        item->NeedsCleaning = false;
        item->LastCleanTick = platform::GetTickCount64();
      } catch (const std::exception& e) {
        WriteLog(1, std::string("CONNECTION_DISCARDED ") + e.what(), "DB");
        broken = true;
      }
    }
  }
  // Until it is on the list of returns, the item is this thread's alone.
  item->LastReleaseTick = platform::GetTickCount64();
  if (!closing && !broken) {
    // The owner map may be changed only under the lock, so the owner travels with the item and
    // TakeReturned removes the entry later.
    item->returned_owner_ = std::exchange(item->Owner, nullptr);
    PushReturned(item);
    // The item may be lent again from here on: it is not touched any more. A waiter or a
    // close that came meanwhile saw the return, or is seen here and served under the lock.
    if (waiters_.load() == 0 && closes_.load() == closes_before) return;
    std::vector<ItemPtr> dead;
    std::lock_guard guard(lock_);
    TakeReturned(dead);
    return;
  }
  // Declared before the guard and so destroyed after it: a detached item disconnects when the lock
  // is free again.
  ItemPtr dead;
  std::lock_guard guard(lock_);
  ForgetOwner(item);
  if (item->Closing.load() || broken)
    dead = Detach(item);
  else
    GiveToNext(item);
}

void TqelPooledConnectionFactory::AddReference(TqelConnectionItem* item) {
  // The caller holds a reference: the count cannot reach 0 meanwhile.
  if (item->RefCount.fetch_add(1) <= 0) {
    item->RefCount.fetch_sub(1);
    throw EDataPoolError("!Logical error referencing a free connection!");
  }
}

// Takes out one expired connection per turn and closes it after unlocking, so borrowers wait for a
// short search and not for a disconnect. Ends when nothing has expired or the limit is 0.
void TqelPooledConnectionFactory::ReleaseIdle() {
  for (;;) {
    ItemPtr dead;
    std::vector<ItemPtr> closed;
    {
      // The releaser's pass (not a lend) walks the idle connections.
      std::lock_guard guard(lock_);
      TakeReturned(closed);
      if (idle_limit_ms_ == 0) return;
      const uint64_t now = platform::GetTickCount64();
      // The idle time counts from LastReleaseTick, which Release sets before an item can reach an
      // idle heap.
      TqelConnectionItem* expired = OldestIdle([&](const TqelConnectionItem& entry) {
        return now - entry.LastReleaseTick > idle_limit_ms_;
      });
      if (expired) dead = Detach(expired);
    }
    if (!dead) return;
    WriteLog(1, "RELEASING_DBCONN", "DB");
    try {
      dead->ChangeLogger.reset();
      dead->Connection.Reset();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("RELEASING_DBCONN_ERROR:") + e.what(), "DB");
    }
    dead.reset();
  }
}

void TqelPooledConnectionFactory::MarkAllForCleaning() {
  std::lock_guard guard(lock_);
  // Closes nothing: Release sees the mark when the last holder gives the connection back, and
  // reconnects it then.
  for (const auto& [key, entry] : items_) entry->NeedsCleaning = true;
}

void TqelPooledConnectionFactory::CloseAll() {
  std::vector<ItemPtr> dead;
  {
    std::lock_guard guard(lock_);
    // Lent items and those still on the list of returns are not idle, so they are marked and go
    // when they are given back or taken in. Idle ones have no holder and are detached right below.
    for (auto& [key, entry] : items_) {
      if (!entry->idle_) entry->Closing = true;
    }
    // A return that has not seen the close yet is on the list, taken in here (and freed
    // as closing); one that sees it takes the list in itself.
    closes_.fetch_add(1);
    TakeReturned(dead);
    const auto any = [](const TqelConnectionItem&) { return true; };
    while (TqelConnectionItem* idle = OldestIdle(any)) dead.push_back(Detach(idle));
  }
}

// ---------------------------------------------------------------------------------------

class TqelFactoryPool::Releaser {
 public:
  explicit Releaser(TqelFactoryPool& pool) : pool_(pool), thread_([this] { Run(); }) {}
  ~Releaser() {
    {
      // Set under the lock, so the thread cannot miss it between testing its wait condition and
      // falling asleep. The join then waits for a pass that is still running.
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Wake() {
    {
      std::lock_guard guard(lock_);
      woken_ = true;
    }
    wake_.notify_all();
  }

 private:
  // Often enough that a connection is freed at most half an idle limit late.
  static std::chrono::milliseconds Period() {
    // With an idle limit of 30000 and an interval of 60000 the period is 15000. The floor of 10
    // keeps a very small limit from making the thread spin, and without an idle limit the interval
    // applies unchanged.
    uint64_t period = Settings().release_interval.load();
    const uint64_t idle = DataPoolIdleLimit();
    if (idle > 0) period = std::min<uint64_t>(period, std::max<uint64_t>(idle / 2, 10));
    return std::chrono::milliseconds(period);
  }

  void Run() {
    if (const auto& monitor = SharedMon()) monitor->ThreadStarted("DataPool releaser");
    std::unique_lock lock(lock_);
    while (!stop_) {
      // Unlocked for the pass because ReleaseIdle takes the pool's lock, while WakeReleaser takes
      // the pool's lock first and this one second; holding both in the opposite order could
      // deadlock.
      lock.unlock();
      WriteLog(7, "RELEASING_DBCONN_START", "DB");
      // An exception leaving a thread function would end the process, so a failed pass is dropped
      // and the next period tries again.
      try {
        pool_.ReleaseIdle();
      } catch (...) {
      }
      WriteLog(7, "RELEASING_DBCONN_END", "DB");
      lock.lock();
      // woken_ remembers a Wake that came during the pass, so the wait returns at once and a
      // changed period takes effect without delay.
      wake_.wait_for(lock, Period(), [this] { return stop_ || woken_; });
      woken_ = false;
    }
    if (const auto& monitor = SharedMon()) monitor->ThreadEnded();
  }

  TqelFactoryPool& pool_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool woken_ = false;
  // Declared last, because Run starts at once and uses the members above, which must be
  // initialised by then.
  std::thread thread_;
};

TqelFactoryPool::TqelFactoryPool() : serial_(NewInstanceSerial()) {
  // The monitor and the logs are made first so that they outlive the pool at exit.
  Counters();
  IsLogLevelEnabled(0);
  // Started in the body, after the pool's members exist, as the thread's first pass uses the lock
  // and the factory list immediately.
  releaser_ = std::make_unique<Releaser>(*this);
}

// Joins the thread before the factories are destroyed, since its pass works on them through bare
// pointers.
TqelFactoryPool::~TqelFactoryPool() { releaser_.reset(); }

TqelFactoryPool& TqelFactoryPool::Instance() {
  static TqelFactoryPool pool;
  return pool;
}

TqelPooledConnectionFactory* TqelFactoryPool::Find(const std::string& alias) {
  std::lock_guard guard(lock_);
  for (const auto& factory : factories_)
    if (SameAsciiLetters(factory->Alias(), alias)) return factory.get();
  return nullptr;
}

void TqelFactoryPool::WakeReleaser() {
  std::lock_guard guard(lock_);
  if (releaser_) releaser_->Wake();
}

bool TqelFactoryPool::Acquire(const void* owner, const std::string& alias,
                              TqelConnectionItem*& item, int32_t intent) {
  LastFactory& last = t_last_factory;
  TqelPooledConnectionFactory* factory =
      last.pool == serial_ && last.alias == alias ? last.factory : FindOrCreate(alias);
  // The remembered alias must match exactly, while Find ignores the case of letters. If "main"
  // follows "Main", the slow path finds the same factory and the stored spelling stays as it was.
  if (factory != last.factory) last = {serial_, alias, factory};
  return factory->Aquire(owner, alias, item, intent);
}

ComPtr<IqelConnection> TqelFactoryPool::OpenOwnConnection(const std::string& alias) {
  return FindOrCreate(alias)->OpenOwnConnection(alias);
}

TqelPooledConnectionFactory* TqelFactoryPool::FindOrCreate(const std::string& alias) {
  TqelPooledConnectionFactory* factory = Find(alias);
  if (factory == nullptr) {
    TDataSourceInfo info;
    TDataSourceReader reader;
    {
      // The reader is copied out so that it runs without clear_lock; it may be slow or change the
      // settings itself.
      std::lock_guard guard(Settings().clear_lock);
      reader = Settings().data_source_reader;
    }
    if (reader)
      reader(alias, info);
    else
      GetDataSourceInfo(alias, info);
    ComPtr<IqelConnectionFactory> connections = GetConnectionFactory(info.DbType);
    if (!connections)
      throw EDataPoolError("Could not find a driver for " + alias + "(" + info.DbType + ")");
    // Neither the data source nor the driver was looked up under the lock, so another thread may
    // have added the alias meanwhile. The second search keeps one factory per alias.
    std::lock_guard guard(lock_);
    for (const auto& existing : factories_)
      if (SameAsciiLetters(existing->Alias(), alias)) factory = existing.get();
    if (factory == nullptr) {
      factories_.push_back(
          std::make_unique<TqelPooledConnectionFactory>(connections, alias, cleanup_switch_));
      factory = factories_.back().get();
    }
  }
  return factory;
}

void TqelFactoryPool::Release(TqelConnectionItem* item) {
  if (item != nullptr) item->Factory()->Release(item);
}

void TqelFactoryPool::AddReference(TqelConnectionItem* item) {
  item->Factory()->AddReference(item);
}

// Copies the pointers and works without the pool's lock, so a slow disconnect does not stop other
// threads from finding their factory. The bare pointers stay valid because factories live as long
// as the pool.
void TqelFactoryPool::ReleaseIdle() {
  std::vector<TqelPooledConnectionFactory*> factories;
  {
    std::lock_guard guard(lock_);
    for (const auto& factory : factories_) factories.push_back(factory.get());
  }
  for (TqelPooledConnectionFactory* factory : factories) factory->ReleaseIdle();
}

void TqelFactoryPool::CloseAll(bool stop_releaser) {
  std::unique_ptr<Releaser> releaser;
  if (stop_releaser) {
    std::lock_guard guard(lock_);
    releaser = std::move(releaser_);
  }
  // The join must happen with lock_ free: the thread's pass may be waiting for that very lock in
  // ReleaseIdle.
  releaser.reset();
  std::vector<TqelPooledConnectionFactory*> factories;
  {
    std::lock_guard guard(lock_);
    for (const auto& factory : factories_) factories.push_back(factory.get());
  }
  for (TqelPooledConnectionFactory* factory : factories) factory->CloseAll();
}

void TqelFactoryPool::MarkAllForCleaning() {
  std::lock_guard guard(lock_);
  for (const auto& factory : factories_) factory->MarkAllForCleaning();
}

void TqelFactoryPool::SetCleanupSwitch(bool value) {
  std::lock_guard guard(lock_);
  cleanup_switch_ = value;
}

// ---------------------------------------------------------------------------------------

int32_t DataPoolMaxDB() {
  // Zero and negative values both mean not set. The server setting is read on first need and then
  // kept, whereas a value from SetDataPoolMaxDB counts from the next check in Aquire.
  const int32_t set = Settings().max_db.load();
  if (set > 0) return set;
  static const int32_t from_settings = TqelServerCfg::MaxDB();
  return from_settings;
}

void SetDataPoolMaxDB(int32_t value) { Settings().max_db = value; }
uint32_t DataPoolWaitTimeout() { return Settings().wait_timeout.load(); }
void SetDataPoolWaitTimeout(uint32_t milliseconds) { Settings().wait_timeout = milliseconds; }
void SetDataPoolReleaseInterval(uint32_t milliseconds) {
  // Stored before the wake-up, so the thread works out its next period from the new value.
  Settings().release_interval = milliseconds;
  TqelFactoryPool::Instance().WakeReleaser();
}
uint32_t DataPoolReleaseInterval() { return Settings().release_interval.load(); }

uint64_t DataPoolIdleLimit() {
  // An explicit 0 is a real choice and turns the idle limit off, which is why UINT64_MAX marks the
  // unset state. The server value is multiplied by 1000, so 300 becomes 300000, and a negative one
  // counts as 0.
  const uint64_t set = Settings().idle_limit.load();
  if (set != kIdleLimitFromSettings) return set;
  static const uint64_t from_settings =
      static_cast<uint64_t>(std::max<int32_t>(TqelServerCfg::DbIdleLimit(), 0)) * 1000;
  return from_settings;
}

void SetDataPoolIdleLimit(uint64_t milliseconds) {
  Settings().idle_limit = milliseconds;
  TqelFactoryPool::Instance().WakeReleaser();
}

bool IsWorkerProcess() { return Settings().worker.load(); }
void SetIsWorkerProcess(bool worker) { Settings().worker = worker; }

void SetDataSourceReader(TDataSourceReader reader) {
  std::lock_guard guard(Settings().clear_lock);
  Settings().data_source_reader = std::move(reader);
  // Kept in step with the function under the same lock; an empty reader clears the flag, and
  // FindOrCreate falls back to GetDataSourceInfo.
  Settings().has_data_source_reader.store(static_cast<bool>(Settings().data_source_reader));
}

bool IsKnownDataSource(const std::string& alias) {
  // With a reader set, an alias counts as known without being looked up; a wrong one shows up only
  // when a connection is requested.
  if (Settings().has_data_source_reader.load()) return true;
  return IsConfiguredDataSource(alias);
}

void SetSqlTranslationCacheClear(std::function<void()> clear) {
  std::lock_guard guard(Settings().clear_lock);
  Settings().clear_translation_cache = std::move(clear);
}

// Calls a copy outside clear_lock, so the callback may itself use the setters that take this lock.
// Does nothing when no callback is set.
void ForgetTranslatedSql() {
  std::function<void()> clear;
  {
    std::lock_guard guard(Settings().clear_lock);
    clear = Settings().clear_translation_cache;
  }
  if (clear) clear();
}

void CloseAllPooledConnections(bool stop_releaser) {
  TqelFactoryPool::Instance().CloseAll(stop_releaser);
  ForgetTranslatedSql();
}

// Marking lets connections live on and reconnect at their next final release; the other way closes
// idle ones now and lent ones when they come back. Both drop the translated SQL as well.
void FlushDataPools(bool mark_for_cleaning) {
  if (mark_for_cleaning) {
    TqelFactoryPool::Instance().MarkAllForCleaning();
    ForgetTranslatedSql();
  } else {
    CloseAllPooledConnections();
  }
}

// Affects factories created from now on, because a factory copies the switch in its constructor.
void SetCleanupOnFirstConnection(bool cleanup) {
  TqelFactoryPool::Instance().SetCleanupSwitch(cleanup);
}

}  // namespace qel
