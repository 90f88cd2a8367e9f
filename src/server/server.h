// The broker's process-wide server object, made once by the main block. Its role follows
// the worker number: the master (-1) listens on TCP and owns the worker pool and the
// coordinators; a worker (0 or more) serves the requests its master forwards over the
// worker's pipe. It holds the settings the request pipeline reads, the counts of running
// requests and connected clients, the pause state with the operational event, and the
// lists of running commands and connected clients.
//
// Start-up and shutdown run the server's services in a fixed order (see server.cpp);
// a service whose subsystem is not part of this build is skipped with the log line
// "SERVICE_NOT_AVAILABLE " and its name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/local_event.h"
#include "platform/local_semaphore.h"
#include "server/port/request_statistics.h"
#include "server/pipeline/running_command.h"
#include "server/sessions/session_manager.h"
#include "server/sessions/session_snapshot.h"
#include "server/pipeline/trace_settings.h"
#include "server/workers/worker_recycle_rule.h"
#include "wire/resource_versioner.h"

namespace qel {

class TEventManager;
class TEventManagerCoordServer;
class TqelIPCClientThread;
class TqelSocketListener;
class TRequestCache;
class TRequestCacheCoord;
class TWorkerCache;
class TWorkerItem;
struct TWorkerHandoff;
class TqelTransactionLog;
class TqelEvolveWatcher;
class TqelServerScheduller;
class TFirebirdServer;

inline constexpr char kReplicationAgentTarget[] = "TARVELL/RPL_AGENT/1.0";
inline constexpr int32_t kAgentServerStopping = 20004;

class TqelServer {
 public:
  static constexpr int32_t kMasterWorkerNumber = -1;
  static constexpr uint32_t kWorkerTaskGovernorInterval = 10000;
  static constexpr uint8_t kSingleProcess = 1;
  static constexpr uint8_t kMultiProcess = 2;

  // Reads the settings and makes the server's parts; logs "SERVER_STARTED". Raises
  // Exception "TqelServer is a sigleton. Can not start more than once." while another
  // server object exists.
  TqelServer();
  // Stops and frees everything in order; never raises.
  ~TqelServer();
  TqelServer(const TqelServer&) = delete;
  TqelServer& operator=(const TqelServer&) = delete;

  // Starts the role. In a worker it returns once the master has closed the worker's pipe.
  void Start();
  // Stops the scheduler, cancels running requests and closes the listener (the master)
  // or the pipe thread (a worker); called by the destructor.
  void StopServices();

  // Role, as the main block sets it before Start.
  int32_t WorkerNumber() const { return worker_number_; }
  void SetWorkerNumber(int32_t number) { worker_number_ = number; }
  bool IsWorker() const { return worker_number_ != kMasterWorkerNumber; }
  // The TCP listener of the master, made on first use (overlapped reads, 100 cached
  // threads); Start opens it on the listener port.
  TqelSocketListener& SocketListener();
  // The TCP listener's port (the base port).
  int32_t ListenerPort() const { return listener_port_; }
  void SetListenerPort(int32_t port) { listener_port_ = port; }
  // 1 single-process, 2 multi-process; starts as the multi_process_mode setting.
  uint8_t ProcessMode() const { return process_mode_; }
  void SetProcessMode(uint8_t mode) { process_mode_ = mode; }
  // What the worker pool passes to every worker it starts (set by Start in the master).
  const std::string& WorkerArguments() const { return worker_arguments_; }

  // Settings taken at construction.
  uint8_t MultiProcessMode() const { return multi_process_mode_; }
  bool DebugMemory() const { return debug_memory_; }
  uint16_t MaxTasks() const { return max_tasks_; }
  uint16_t ConcurrentWorkers() const { return concurrent_workers_; }
  bool CacheEnabled() const { return cache_enabled_; }
  uint32_t TaskGovernorInterval() const { return task_governor_interval_; }
  const TRecycleLimits& RecycleLimits() const { return recycle_limits_; }
  int32_t Priority() const { return priority_; }
  // The version counters of cached results ("cache/resource.idx"), from Start on in the
  // installation's shared table (ResourceVersionTable); null when the file could not be
  // used, and then the request cache stays off.
  TqelRVersioner* ResourceVersioner() const { return resource_versioner_.get(); }
  // This process's way into the request cache; none before Start or when the cache could
  // not be reached (requests then run as misses).
  TRequestCache* RequestCache() const { return request_cache_.get(); }
  // The master's coordinator of the request cache; none in a worker.
  TRequestCacheCoord* RequestCacheCoordinator() const { return cache_coordinator_.get(); }
  // The shared-memory domain of this installation's request cache: the coordinator's name
  // and the instance name, so that brokers of different folders never share channels.
  static std::string RequestCacheDomain();
  // The shared-memory table of the installation's version counters.
  static std::string ResourceVersionTable();
  // This process's event manager (events and their handlers) and, in the master, the
  // installation's event coordination server; null before Start.
  TEventManager* EventManager() const { return event_manager_.get(); }
  TEventManagerCoordServer* EventCoordServer() const { return event_coord_server_.get(); }
  // The registry version the pipeline puts on requests ("QELEVENTS/HASLISTENERS/1.0"); 0
  // without an event coordination server.
  int32_t EventNamesVersion() const;
  // The record of data-changing calls ("translog/translog.tlg"); null unless the setting
  // transaction_log turns it on.
  TqelTransactionLog* TransactionLog() const { return transaction_log_.get(); }

  // Pause: new requests wait for the operational event while running ones finish.
  bool Paused() const { return paused_.load(); }
  void SetPaused(bool paused);
  // What a request does before it runs: waits up to the time-out for the operational
  // event while holding the pause lock, so that a pause cannot complete meanwhile.
  bool WaitOperational(uint32_t timeout_ms);
  // Non-system requests without a concurrency limit of their own take one unit. A unit
  // keeps the semaphore it came from: the server closes and lets go of it at shutdown,
  // while requests may still hold units (null from then on).
  std::shared_ptr<platform::LocalSemaphore> TaskSemaphore() const;

  // Requests running in this process, kept by the request pipeline.
  void BeginRequest(bool system_method);
  void EndRequest(bool system_method);
  int32_t RunningCount() const { return running_count_.load(); }
  int32_t SystemRunningCount() const { return system_running_count_.load(); }

  // Rate and count of the requests served on TCP connections, kept by their threads.
  TqelRequestStatistics& RequestStatistics() { return request_statistics_; }

  // Commands while they run (the same one may be listed twice).
  void AddRunningCommand(TRunningCommand* command);
  void RemoveRunningCommand(TRunningCommand* command);
  // Cancels every running command with the request id, or all of them for -1; answers 0.
  int32_t CancelTask(int32_t request_id);
  // Running commands of the method, compared without case.
  int32_t ActiveTaskCount(const std::string& method_name) const;
  // One line per running command, or "No tasks running".
  std::string TaskListText() const;
  // Calls visit for each running command, each pinned until visited (see the task list).
  void ForEachRunningCommand(const std::function<void(const TRunningCommand&)>& visit) const;

  // Client threads (TCP) and pipe threads (worker) while they run.
  void AddConnectedClient(const void* client);
  void RemoveConnectedClient(const void* client);
  int32_t ClientCount() const;

  // Sessions, through the session manager.
  TqelSession* AcquireSession(const std::string& key, IqelTagBag* tags, bool administrative,
                              std::string& message, uint8_t& level,
                              const std::string& address = {});
  // Releases one holder of the session listed under the key, if any.
  void ReleaseSession(const std::string& key);
  void ReleaseSessionRef(TqelSession* session);
  // Releases a session made for one request and ends it.
  void ReleaseAndEndSession(TqelSession* session);
  void RefuseSession(TqelSession* session);
  void KillSession(const std::string& key);
  // Kills the session and, when no request holds it, ends it at once (a session made for
  // one request, ended after it).
  void EndSession(const std::string& key);
  // The session with one more holder, or null.
  TqelSession* FindSession(const std::string& key);
  int32_t CountUserSessions(const std::string& user);
  int32_t CountLoginSessions(const std::string& user);
  // The live session a client logged in with this ticket: its key and identity.
  bool FindLogin(const std::string& ticket, std::string& key, TqelSessionIdentity& identity);
  // A copy of the session list, taken now.
  std::unique_ptr<TqelSessionSnapShot> SessionSnapshot();
  TqelSessionManager& SessionManager() { return *session_manager_; }

  // Whether a worker with this usage is to be replaced on its release (reason appended).
  bool MustRecycleWorker(const TWorkerUsage& usage, std::string& reason) const;
  bool MustRecycleWorker(TWorkerItem& worker, std::string& reason) const;

  // The master's worker processes (multi-process mode; null otherwise or before Start).
  TWorkerCache* WorkerCache() const { return worker_cache_.get(); }
  // A worker for one forwarded call, with one more call counted on it. Raises when none
  // comes (see TWorkerCache::Acquire, and TWorkerHandoff for a request that may be sent
  // into it while it waits).
  TWorkerItem* AcquireWorker(const std::string& description, const std::function<bool()>& cancelled,
                             TWorkerHandoff* handoff = nullptr);
  // Gives the worker back; it is replaced when discard is set or its recycling rule says so.
  void ReleaseWorker(TWorkerItem*& worker, bool discard, std::string reason);
  // Ends idle workers (see TWorkerCache::ExpireIdle); 0 drops all of them.
  void RecycleIdleWorkers(int64_t max_idle_ms);
  // The scheduler's turn: ends the workers idle longer than a third of the recycling time
  // limit, an hour at most.
  void RecycleIdleWorkers();

  // The trace settings of a request of the user calling the method on the alias (zeros
  // while the modules initialize, or when nothing matches).
  TqelTraceEntry TraceSettings(const std::string& alias, const std::string& user,
                               const std::string& method);
  // The alias's trace table is read again at its next request.
  void ResetTraceSettings(const std::string& alias);

  void LockDispatch() { dispatch_lock_.lock(); }
  void UnlockDispatch() { dispatch_lock_.unlock(); }

  // Ends the program: WM_QUIT to the thread that made the server, and message 20004 to
  // the replication agent's target on the event channel (when nobody listens there, the
  // failed send is ignored).
  void RequestShutdown();

  // The first step of the stop, before the HTTP gateway is stopped: calls that come from
  // now on are refused, the running ones are cancelled and calls waiting for a task unit
  // give up at once, so that no call waits for a part of the server the stop frees later.
  void BeginStop();
  bool ShuttingDown() const { return shutting_down_.load(); }
  bool InitializingModules() const { return initializing_modules_.load(); }
  // Runs "<lib>:<lib>.module.initialize" for each library file "<lib>.qel" of the
  // program's folder (in name order) whose library offers it, logging "INITIALIZING
  // <file>"; a failure is logged as "ERROR_INITIALIZING <file> MSG:<message>" and the next
  // file follows. Start does this unless the command line says NOINIT.
  void InitModules();
  // Reads every library file "<lib>.qel" of the program's folder (its index), before the
  // process takes calls: a worker connects to its master's pipe, and so is handed calls,
  // only after this, and the master opens its port after it. A library that cannot be
  // read is logged as "LIBRARY_NOT_LOADED <file> MSG:<message>" (its calls fail with that
  // reason and it is tried again at its next use); the others serve on.
  void LoadLibraries();

  // The largest of max_workers, 3 per processor and 5.
  static uint16_t ConcurrentWorkersFor(uint16_t max_workers, unsigned processors);
  // 15% of the concurrent workers, but 2 when that is 1 or less.
  static int32_t SchedulerThreadsFor(uint16_t concurrent_workers);
  // Server objects alive in the process (0 or 1).
  static int32_t ServerCount();

 private:
  void ReadSettings();
  void StartMaster();
  void StartWorker();
  // A worker's life: serves the master's pipe until it closes.
  void RunWorkerLoop();
  void OpenResourceVersioner();
  void ShareResourceVersions();
  void StartRequestCache();
  void OpenTransactionLog();
  void StartEventManager();
  void StartFirebirdServer();
  void StopFirebirdServer();
  void FreeServices();

  std::atomic<bool> shutting_down_{false};
  mutable std::mutex task_semaphore_lock_;
  std::shared_ptr<platform::LocalSemaphore> task_semaphore_;
  std::atomic<int32_t> running_count_{0};
  std::atomic<int32_t> system_running_count_{0};
  std::atomic<bool> paused_{false};
  std::unique_ptr<platform::LocalEvent> operational_event_;
  TqelRequestStatistics request_statistics_;
  std::mutex pause_lock_;
  std::unique_ptr<TqelSessionManager> session_manager_;
  std::unique_ptr<TqelSocketListener> listener_;
  std::unique_ptr<TqelRVersioner> resource_versioner_;
  std::unique_ptr<TRequestCacheCoord> cache_coordinator_;
  std::unique_ptr<TRequestCache> request_cache_;
  std::unique_ptr<TWorkerCache> worker_cache_;
  std::unique_ptr<TqelIPCClientThread> pipe_loop_;
  std::unique_ptr<TqelTransactionLog> transaction_log_;
  std::unique_ptr<TEventManagerCoordServer> event_coord_server_;
  std::unique_ptr<TEventManager> event_manager_;
  TqelTraceSettings trace_settings_;
  std::unique_ptr<TqelEvolveWatcher> evolve_watcher_;
  std::unique_ptr<TqelServerScheduller> scheduler_;

  // Guards the list only; cancel and task listing call into the commands of a copy,
  // each pinned until its visit is over: a command leaving the list waits only while it
  // is pinned.
  mutable std::mutex commands_lock_;
  mutable std::condition_variable commands_visited_;
  mutable std::unordered_map<const TRunningCommand*, int32_t> pinned_commands_;
  template <typename Visit>
  void VisitRunningCommands(Visit visit) const;
  std::vector<TRunningCommand*> running_commands_;
  mutable std::mutex clients_lock_;
  std::vector<const void*> connected_clients_;

  uint8_t multi_process_mode_ = kMultiProcess;
  std::unique_ptr<TFirebirdServer> firebird_server_;
  bool debug_memory_ = false;
  uint16_t max_tasks_ = 100;
  uint16_t concurrent_workers_ = 5;
  bool cache_enabled_ = false;
  uint32_t task_governor_interval_ = 30000;
  TRecycleLimits recycle_limits_;
  int32_t priority_ = 0;

  int32_t worker_number_ = kMasterWorkerNumber;
  int32_t listener_port_ = 0;
  uint8_t process_mode_ = kMultiProcess;
  std::string worker_arguments_;
  std::recursive_mutex dispatch_lock_;
  std::atomic<bool> initializing_modules_{false};
  const uint32_t owner_thread_id_;
};

}  // namespace qel
