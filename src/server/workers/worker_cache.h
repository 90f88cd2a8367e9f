// The master's worker processes in multi-process mode. TWorkerCache hands a free worker to
// a request (starting a new one when none is free), takes it back afterwards, and ends the
// workers that are recycled, idle too long, marked for discarding or found dead.
// TWorkerItem is one worker: a copy of the broker started with "-worker <pipe number>"
// and the server end of the numbered pipe it connected to.
//
// Every wait here is bounded and gives up when the caller's cancel test says so: a worker
// that crashes must never leave a request, or the master's shutdown, waiting.
//
// A new worker starts on a thread of its own: the request that asked for it takes
// whichever worker is free first, the new one or one given back meanwhile, so a slow start
// (a loaded machine can take tens of seconds) holds up no request that another worker
// could serve. A request fails only when its own start failed and no worker is free.
//
// A worker that dies is collected at once by the pool's watcher thread, busy or idle: it
// sleeps on the workers' end descriptors (see TProcess::EndHandle) and wakes only when one
// ends. Until
// it is, it stays a zombie that still answers as running to a check of its process id, and
// the embedded database engine, which frees a dead process's locks only once that check
// fails, keeps every other worker waiting for the locks the dead one held.
#pragma once

#include <sys/types.h>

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
#include <vector>

#include "foundation/cancel_signal.h"
#include "foundation/exception.h"

namespace qel {

class TProcess;
class TIPCSServerConnection;

QEL_DECLARE_EXCEPTION(EqelWorkerError, Exception);

// Sends the whole of bytes into a worker's pipe within wait_ms; false when the pipe broke
// (or stayed full) before all of it went in: the worker never had the whole request, and
// ran nothing of it.
bool SendWhole(TIPCSServerConnection& connection, std::string_view bytes, int32_t wait_ms);

// User plus system time of a process so far, in clock ticks of /proc (0 when unknown).
int64_t ProcessCpuTicks(pid_t pid);
// Every CPU's time of the machine so far, in the same ticks.
int64_t MachineCpuTicks();

class TWorkerItem {
 public:
  // How long a started worker has to connect to its pipe.
  static constexpr int32_t kConnectWait = 30000;
  // How long a worker has to end after its pipe closed before it is killed.
  static constexpr int32_t kExitWait = 10000;

  TWorkerItem(std::string pipe_base_name, std::string worker_arguments);
  // Ends the worker (see Shut and Finish); never raises.
  ~TWorkerItem();
  TWorkerItem(const TWorkerItem&) = delete;
  TWorkerItem& operator=(const TWorkerItem&) = delete;

  // Opens a new numbered pipe, starts the worker on it and waits for it to connect; raises
  // EqelWorkerError when it does not (or ends first, or stop is set meanwhile). Nothing
  // when already started.
  void Start(const std::atomic<bool>* stop = nullptr);
  // Closes the master's end of the pipe: the worker's loop ends and the worker exits.
  void Shut();
  // Waits until the deadline (a steady-clock time in ms) for the worker to end, then kills it.
  void Finish(int64_t deadline_ms);

  bool Started() const { return connection_ != nullptr; }
  bool Alive();
  pid_t Pid() const { return pid_.load(); }
  int32_t PipeNumber() const { return pipe_number_; }
  TIPCSServerConnection& Connection() { return *connection_; }
  // Resident bytes of the worker (0 when not running).
  int64_t WorkingSet();
  // The same, read again only when the last reading is older than kWorkingSetAge: the
  // recycling rule looks at it after every call. Called by the holder only.
  int64_t RecentWorkingSet();
  static constexpr uint64_t kWorkingSetAge = 1000;
  // User plus system time of the worker so far, in clock ticks of /proc (0 when unknown).
  int64_t CpuTicks() const;
  // Readable once the worker's process has ended (-1 when none can be had).
  int EndHandle() const;

  // Guarded by the cache's lock.
  bool in_use = false;
  bool starting = false;  // its start runs; not handed out until it connected
  bool discard_mark = false;
  uint32_t last_release = 0;
  // Touched by the holder only.
  int32_t call_count = 0;
  const uint32_t created;
  int64_t cpu_at_last_sample = 0;
  int64_t working_set_read = 0;
  uint64_t working_set_read_at = 0;  // tick count, 0 before the first reading

 private:
  const std::string pipe_base_name_;
  const std::string worker_arguments_;
  std::unique_ptr<TProcess> process_;
  std::unique_ptr<TIPCSServerConnection> connection_;
  std::atomic<pid_t> pid_{0};
  int32_t pipe_number_ = 0;
};

// A request that has to wait for a worker may leave its request package, written out
// whole, with its wait. The request that gives back a worker that stays sends the package
// into that worker's pipe and hands the worker over with its slot: the waiter then sleeps
// once, until the worker's reply comes, and not once for the slot and again for the reply.
struct TWorkerHandoff {
  std::string_view request;       // the package's bytes, kept by the waiter
  TWorkerItem* worker = nullptr;  // the worker the request went into, if it was handed one
  // The waiter woke because the worker's pipe turned readable: the reply has begun to
  // come, and its first receive need not wait for it.
  bool reply_ready = false;
};

// One row of TWorkerCache::GetStats.
struct TWorkerItemStat {
  pid_t pid = 0;
  int64_t cpu_percent = 0;  // share of the whole machine since the previous call
  int64_t working_set = 0;  // bytes
};

// The pool's slots: how many requests may hold a worker at once. A request waits for a
// slot within a bounded time and gives up when cancelled. A slot given back goes straight
// to the request that has waited longest, woken on a word of its own: with 64 clients
// on a full pool, one condition shared by every waiter, with its timed waits, made each
// release wait for the wake-ups of some forty threads on a loaded machine, and the master
// spent more time in giving workers back than in forwarding calls. The waiter is woken
// after the slots' lock is let go, so that it does not wake only to wait for that lock.
class TWorkerSlots {
 public:
  explicit TWorkerSlots(int32_t count);
  ~TWorkerSlots();
  TWorkerSlots(const TWorkerSlots&) = delete;
  TWorkerSlots& operator=(const TWorkerSlots&) = delete;

  // Takes a free slot, waiting up to wait_ms while none is free and looking at cancelled
  // every slice_ms; false when none came free in time or cancelled said so. With a handoff,
  // a slot that comes with a worker (see HandOff) sets its worker.
  bool Take(const std::function<bool()>& cancelled, int32_t wait_ms, int32_t slice_ms,
            TWorkerHandoff* handoff = nullptr);
  void Give();

  enum class THandOff : uint8_t {
    kNone,      // the first waiter left no request: nothing was given
    kHanded,    // the first waiter has the slot and the worker, its request sent
    kSlotOnly,  // the request could not be sent: the first waiter has the slot alone
  };
  // Gives the slot of a worker that stays, with the worker, to the first waiter when it
  // left a request: send puts the request into the worker's pipe, whose socket is pipe_fd.
  THandOff HandOff(TWorkerItem* worker, int pipe_fd,
                   const std::function<bool(std::string_view)>& send);
  int32_t Free() const;
  // Requests waiting for a slot now.
  int32_t Waiting() const;
  // How often waiters woke, for a slot or at the end of a slice: what the waits cost.
  int64_t Wakes() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  // Lives on the waiting request's stack. granted turns 1 under the lock when a slot is
  // given to it; handed turns true once the giver is done with it (its wake sent), and
  // only then may the waiter leave.
  struct TWaiter {
    std::atomic<uint32_t> granted{0};
    std::atomic<bool> handed{false};
    TWorkerHandoff* handoff = nullptr;
    // A waiter that left a request sleeps in its thread's epoll set (see WaitSet): the
    // giver arms the worker's pipe in it, or the always-ready descriptor for a slot alone.
    // -1: on granted.
    int wait_set = -1;
    // What the giver armed in the set (the pipe or the ready descriptor), and whether a
    // wake of the waiter came from it.
    std::atomic<int> armed{-1};
    bool woken_by_armed = false;
  };

  // The calling thread's epoll set for its waits with a request, made at its first such
  // wait and kept until the thread ends (-1 when none could be made): a set made and closed
  // for every wait cost two system calls a call. What a giver arms in it fires once
  // (EPOLLONESHOT) and then stays in it disarmed until armed again or its descriptor
  // closes, so an earlier wait's pipe never wakes a later one.
  static int WaitSet();
  // Arms fd in the waiter's set for one wake, marked with tag; false when it failed.
  static bool Arm(int wait_set, int fd, uint64_t tag);
  // Wakes a waiter already taken off the queue and granted its slot.
  void Wake(TWaiter& waiter);

  mutable std::mutex lock_;
  // An eventfd that always reads as ready: added to a waiter's epoll set, it wakes it.
  int ready_fd_ = -1;
  int32_t free_;
  std::deque<TWaiter*> queue_;  // in order of arrival
  std::atomic<int64_t> wakes_{0};
};

class TWorkerCache {
 public:
  static constexpr int32_t kStartGate = 5;
  // How long Acquire waits for a slot, and for its turn to start a worker.
  static constexpr int32_t kAcquireWait = 60000;

  using TCancelled = std::function<bool()>;

  explicit TWorkerCache(uint16_t size);
  // Ends every worker, in use or not: their pipes close, and a worker still running one
  // grace period (kExitWait) after BeginShutdown, or after this when it was not called, is
  // killed; a worker stuck in its call (in its database client, say) never holds up the
  // master's bounded shutdown.
  ~TWorkerCache();
  // The master begins to shut down: no new worker starts, and the grace period counts
  // from now.
  void BeginShutdown();
  TWorkerCache(const TWorkerCache&) = delete;
  TWorkerCache& operator=(const TWorkerCache&) = delete;

  void SetWorkerArgs(const std::string& text);
  void SetPipeBaseName(const std::string& name);

  // A worker marked in use: the first free one in creation order that still runs, else a
  // new one. Raises EqelWorkerError when no slot comes free within kAcquireWait, when
  // cancelled says so meanwhile, or when a new worker fails to start. With a handoff the
  // worker's life is not looked at: the caller sends its written request and, when the
  // pipe turns out broken, gives the worker back for discarding and asks again.
  TWorkerItem* Acquire(const std::string& reason, const TCancelled& cancelled = {},
                       TWorkerHandoff* handoff = nullptr);
  // Gives the worker back; ends it when discard is set, it carries the discard mark or it
  // is no longer listed, and then sets holder to null. A worker that stays goes straight
  // to the first waiting request that left its request package (see TWorkerHandoff).
  void Release(TWorkerItem*& holder, bool discard, std::string reason);
  // Ends idle workers idle longer than the limit; with a limit below 1 every idle worker
  // ends and those in use get the discard mark.
  void ExpireIdle(int64_t max_idle_ms);
  std::vector<TWorkerItemStat> GetStats();
  // Workers listed now, and their process ids.
  std::vector<pid_t> Pids() const;
  uint16_t Size() const { return size_; }

 private:
  // What became of one start, for the request that asked for it.
  struct TStart {
    bool done = false;
    std::string error;  // empty when the worker started
    std::atomic<bool> exited{false};
    std::thread thread;
  };

  // Lists a new worker and starts it on a thread of its own; called under the lock.
  std::shared_ptr<TStart> LaunchStart(const std::string& reason);
  void RunStart(TWorkerItem* worker, const std::shared_ptr<TStart>& start, std::string reason);
  // Joins the start threads that have ended (all of them, waiting, when all is set).
  void JoinStarts(bool all);
  // The watcher thread: collects dead workers as they end until the pool closes.
  void WatchWorkers();
  // Adds a started worker's end to what the watcher sleeps on; where that fails, the
  // watcher looks every wait slice from then on.
  void WatchEnd(const TWorkerItem& worker);
  // Collects every listed worker that has died; idle ones leave the list and are ended.
  void CollectDead();
  // Closes every pipe, then waits for the workers until the deadline (a steady-clock time in
  // ms; now plus kExitWait when 0) and kills those left.
  static void EndWorkers(std::vector<std::unique_ptr<TWorkerItem>>& workers,
                         int64_t deadline_ms = 0);

  const uint16_t size_;
  mutable std::mutex lock_;
  // A worker came free, a start ended or a dead worker left the list: every request that
  // holds a slot and waits for a worker looks again.
  std::condition_variable unit_freed_;
  TWorkerSlots slots_;
  int32_t free_starts_ = kStartGate;
  std::vector<std::unique_ptr<TWorkerItem>> items_;
  std::vector<std::shared_ptr<TStart>> starts_;  // guarded by starts_lock_
  std::mutex starts_lock_;
  std::atomic<bool> closing_{false};
  std::mutex watch_lock_;
  std::condition_variable watch_stop_;
  bool watch_stopping_ = false;  // guarded by watch_lock_
  // The watcher's epoll set: each started worker's end, once (EPOLLONESHOT), and
  // watch_wake_, raised when it is to stop or to take up timed looks. -1 when it could not
  // be made.
  int watch_set_ = -1;
  TCancelSignal watch_wake_;
  std::atomic<bool> watch_timed_{false};
  std::thread watcher_;
  std::atomic<int64_t> shutdown_started_ms_{0};
  std::string worker_arguments_;
  std::string pipe_base_name_;
  int64_t system_ticks_at_last_sample_ = 0;
};

}  // namespace qel
