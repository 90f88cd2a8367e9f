/*
 * Keeps connections in a list guarded by the pool's lock, where a use count of zero marks one as
 * free to hand out or sweep. Acquiring reserves an entry under the lock and connects after leaving
 * it; releasing either returns the entry to idle or takes it out. Entries taken out are moved to a
 * local that outlives the lock guard, so the goodbye and close in the item's destructor do not
 * block other callers. A single background thread, started by the first new connection, walks all
 * registered pools.
 */
#include "guard/connection_pool.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "foundation/log_files.h"
#include "platform/debug_output.h"
#include "platform/message_loop.h"
#include "platform/program.h"
#include "wire/conn_library.h"

namespace qel {
namespace {

constexpr char kLogName[] = "QELCLIENT";
constexpr char kGoodbye[] = "QELC";
// A goodbye that cannot leave at once is not worth waiting for.
constexpr int32_t kGoodbyeTimeout = 1000;
// The sweeper wakes this often to compare the elapsed time with the interval, so a changed
// interval takes effect without a notification.
constexpr uint32_t kSweeperStep = 200;

std::atomic<int32_t> live_items{0};

void Log(const std::string& text) {
  if (IsLogLevelEnabled(1)) WriteLog(1, text, kLogName);
}

// The one sweeper thread of the process and the list of pools it sweeps.
class TChecker {
 public:
  static TChecker& Instance() {
    static TChecker checker;
    return checker;
  }
  ~TChecker() { Stop(); }

  void Add(TConnectionPool* pool) {
    std::lock_guard guard(pools_lock_);
    pools_.push_back(pool);
  }
  void Remove(TConnectionPool* pool) {
    std::lock_guard guard(pools_lock_);
    pools_.erase(std::remove(pools_.begin(), pools_.end(), pool), pools_.end());
  }

  // The thread stays joinable until Stop joins it, so repeated calls start just one, and a call
  // after Stop starts another.
  void EnsureRunning() {
    std::lock_guard guard(thread_lock_);
    if (thread_.joinable()) return;
    terminated_ = false;
    thread_ = std::thread([this] { Execute(); });
  }

  void Stop() {
    std::lock_guard guard(thread_lock_);
    if (!thread_.joinable()) return;
    {
      // Set under the lock the sweeper waits with; otherwise the notification could fall between
      // its check of the flag and its wait, and be missed. The join below holds thread_lock_, so
      // nothing run by the sweeper may take that lock.
      std::lock_guard wake(wake_lock_);
      terminated_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  std::atomic<uint32_t> interval{TConnectionPool::kSweepInterval};

 private:
  void Execute() {
    uint64_t mark = platform::GetTickCount64();
    std::unique_lock wake(wake_lock_);
    while (!terminated_) {
      if (platform::GetTickCount64() - mark > interval.load()) {
        // Released during the sweep so that Stop can set the flag meanwhile; its join still waits
        // for the sweep to finish. The mark is taken afterwards, so the interval runs from the end
        // of one sweep to the start of the next.
        wake.unlock();
        SweepAll();
        wake.lock();
        mark = platform::GetTickCount64();
      }
      wake_.wait_for(wake, std::chrono::milliseconds(kSweeperStep), [this] { return terminated_; });
    }
  }

  void SweepAll() {
    // Held for the whole sweep, which makes a pool's destructor wait in Remove until no sweep can
    // still be using its pointer.
    std::lock_guard guard(pools_lock_);
    for (TConnectionPool* pool : pools_) pool->SweepIdle();
  }

  std::mutex pools_lock_;
  std::vector<TConnectionPool*> pools_;
  std::mutex thread_lock_;
  std::thread thread_;
  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool terminated_ = false;
};

}  // namespace

TConnectionItem::TConnectionItem(std::string address, bool exclusive)
    : address_(std::move(address)), exclusive_(exclusive) {
  ++live_items;
  const TConnAddress target = ParseConnAddress(address_);
  socket_.SetPort(target.port);
  if (target.numeric)
    socket_.SetAddress(target.host);
  else
    socket_.SetHost(target.host);
  // Set before the first open, because the type cannot be changed while connected.
  socket_.SetClientType(ctBlocking);
}

TConnectionItem::~TConnectionItem() {
  --live_items;
  try {
    TClientWinSocket& socket = socket_.Socket();
    if (socket.Connected()) {
      socket.SetTimeout(kGoodbyeTimeout);
      socket.SendBuf(kGoodbye, 4);
    }
  } catch (...) {
  }
  try {
    socket_.Close();
  } catch (...) {
  }
}

int32_t TConnectionItem::LiveCount() { return live_items.load(); }

void TConnectionItem::OpenSocket() {
  const std::string target = socket_.Host().empty() ? socket_.Address() : socket_.Host();
  Log("OPENING_SOCKET TO " + target);
  if (!socket_.Active()) {
    try {
      socket_.Open();
      // A close resets the connection at once rather than linger over unsent bytes.
      const linger no_linger{1, 0};
      ::setsockopt(socket_.Socket().SocketHandle(), SOL_SOCKET, SO_LINGER, &no_linger,
                   sizeof no_linger);
    } catch (const std::exception& error) {
      Log("OPENING_SOCKET_ERROR TO " + target + ":" + error.what());
      throw;
    }
  }
  Log("OPENING_SOCKET_SUCCESS TO " + target);
}

void TConnectionItem::Reconnect() {
  try {
    socket_.Close();
  } catch (...) {
    // A socket that failed to close is not opened again.
    return;
  }
  try {
    OpenSocket();
  } catch (...) {
  }
}

TConnectionPool::TConnectionPool(int32_t max_idle, uint64_t idle_limit)
    : max_idle_(max_idle), idle_limit_(idle_limit) {
  TChecker::Instance().Add(this);
}

TConnectionPool::~TConnectionPool() {
  // Must come first: once it returns, no sweep can reach this pool. The connections are then freed
  // when the local list goes, after lock_ is released.
  TChecker::Instance().Remove(this);
  std::vector<TEntry> items;
  {
    std::lock_guard guard(lock_);
    items.swap(items_);
    address_counts_.clear();
  }
}

// Called with lock_ held. Zero is skipped because UseConn returns it for failure, and a number
// still in the list is passed over.
TConnHandle TConnectionPool::NewHandle() {
  while (next_handle_ == 0 || FindLocked(next_handle_) != nullptr) ++next_handle_;
  return next_handle_++;
}

// The pointer is good only while lock_ is held and items_ is unchanged, as adding or erasing
// entries moves them.
TConnectionPool::TEntry* TConnectionPool::FindLocked(TConnHandle handle) {
  for (TEntry& entry : items_)
    if (entry.handle == handle) return &entry;
  return nullptr;
}

std::shared_ptr<TConnectionItem> TConnectionPool::RemoveLocked(std::size_t index) {
  // Moved out before the erase so that erasing the entry does not run the connection's destructor
  // under the lock.
  std::shared_ptr<TConnectionItem> item = std::move(items_[index].item);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  const auto count = address_counts_.find(item->Address());
  if (count != address_counts_.end() && --count->second <= 0) address_counts_.erase(count);
  return item;
}

TConnHandle TConnectionPool::AcquireConnection(const std::string& address, bool exclusive) {
  Log("CONNECTION_POOL_START");
  TConnHandle handle = 0;
  std::shared_ptr<TConnectionItem> item;
  bool reused = false;
  {
    std::lock_guard guard(lock_);
    if (!exclusive) {
      for (TEntry& entry : items_) {
        TConnectionItem& candidate = *entry.item;
        // The text is compared as given, so "localhost" and "localhost:6015" do not share
        // connections even though 6015 is the default port.
        if (candidate.exclusive_ || candidate.in_use_ != 0 || candidate.address_ != address)
          continue;
        // Reserves the entry before the lock is dropped, so neither another caller nor a sweep can
        // take it while it is checked and perhaps reopened below.
        candidate.in_use_ = 1;
        candidate.owner_thread_ = platform::GetCurrentThreadId();
        handle = entry.handle;
        item = entry.item;
        reused = true;
        break;
      }
    }
    if (!item) {
      item = std::make_shared<TConnectionItem>(address, exclusive);
      item->in_use_ = 1;
      item->last_use_ = platform::GetTickCount64();
      item->owner_thread_ = platform::GetCurrentThreadId();
      ++address_counts_[address];
      handle = NewHandle();
      items_.push_back(TEntry{handle, item});
    }
  }
  if (!reused) TChecker::Instance().EnsureRunning();
  try {
    // A connection the broker closed while it was idle is opened anew.
    if (reused && !IdleConnectionUsable(item->Socket().Socket())) item->Socket().Close();
    // Does not reconnect a reused socket that is still connected; a new or just closed one is
    // opened here. On failure the entry is removed, so its handle and its place in the address
    // count do not linger.
    item->OpenSocket();
  } catch (...) {
    Discard(handle);
    throw;
  }
  return handle;
}

void TConnectionPool::Discard(TConnHandle handle) {
  // Declared before the guard so that it is destroyed after it, once the lock is free.
  std::shared_ptr<TConnectionItem> closing;
  std::lock_guard guard(lock_);
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].handle == handle) {
      closing = RemoveLocked(i);
      break;
    }
}

void TConnectionPool::ReleaseConnection(TConnHandle handle) {
  std::shared_ptr<TConnectionItem> closing;
  {
    std::lock_guard guard(lock_);
    TEntry* found = FindLocked(handle);
    if (found == nullptr) return;
    TConnectionItem& item = *found->item;
    if (--item.in_use_ > 0) return;
    const auto count = address_counts_.find(item.address_);
    // The count covers connections in use as well as idle and exclusive ones. With a limit of 4
    // and five shared connections out, the first release sees 5 > 4 and closes, leaving 4; the
    // next sees 4 > 4 fail and stays idle.
    if (item.exclusive_ || (count != address_counts_.end() && count->second > max_idle_)) {
      closing = RemoveLocked(static_cast<std::size_t>(found - items_.data()));
    } else {
      item.in_use_ = 0;
      item.last_use_ = platform::GetTickCount64();
      item.owner_thread_ = 0;
    }
  }
}

std::shared_ptr<TConnectionItem> TConnectionPool::Find(TConnHandle handle) {
  std::lock_guard guard(lock_);
  TEntry* entry = FindLocked(handle);
  return entry != nullptr ? entry->item : nullptr;
}

void TConnectionPool::SweepIdle() {
  std::vector<std::shared_ptr<TConnectionItem>> closing;
  {
    std::lock_guard guard(lock_);
    const uint64_t now = platform::GetTickCount64();
    for (std::size_t i = 0; i < items_.size();) {
      const TConnectionItem& item = *items_[i].item;
      // Release times are stamped under this same lock, so none is later than now and the unsigned
      // difference cannot wrap.
      if (item.in_use_ == 0 && now - item.last_use_ >= idle_limit_) {
        // The index stays put, because the next entry has moved into this position.
        closing.push_back(RemoveLocked(i));
        platform::OutputDebugText("Deleteing connpool item, remaining:" +
                                  std::to_string(items_.size()));
      } else {
        ++i;
      }
    }
  }
}

void TConnectionPool::SetMaxIdle(int32_t count) {
  std::lock_guard guard(lock_);
  // Closes nothing by itself: a lower limit is applied as connections are released, and those
  // already idle wait for the sweep.
  max_idle_ = count;
}

int32_t TConnectionPool::Count() {
  std::lock_guard guard(lock_);
  return static_cast<int32_t>(items_.size());
}

void TConnectionPool::SetSweepInterval(uint32_t milliseconds) {
  TChecker::Instance().interval.store(milliseconds);
}

// Blocks until a sweep in progress has ended.
void StopConnectionSweeper() { TChecker::Instance().Stop(); }

}  // namespace qel
