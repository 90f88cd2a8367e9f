#include "server/server.h"

#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>

#include "server/unfailing.h"
#include "contract/interface_registry.h"
#include "foundation/ansi_case.h"
#include "foundation/crc32.h"
#include "foundation/exception.h"
#include "foundation/log_class.h"
#include "foundation/log_files.h"
#include "foundation/server_settings.h"
#include "foundation/transaction_log_settings.h"
#include "platform/command_line.h"
#include "platform/debug_output.h"
#include "platform/debugger.h"
#include "platform/message_loop.h"
#include "platform/program.h"
#include "platform/runtime_folder.h"
#include "stream/buffer_manager.h"
#include "server/seams/data_pool_services.h"
#include "recordset/recordset.h"
#include "server/cache/request_cache.h"
#include "server/cache/request_cache_coord.h"
#include "server/workers/admission_limits.h"
#include "server/events/event_coord_server.h"
#include "server/events/event_manager.h"
#include "server/workers/ipc_client_thread.h"
#include "server/pipeline/server_command.h"
#include "server/server_instance.h"
#include "server/port/socket_listener.h"
#include "server/workers/worker_cache.h"
#include "server/firebird_server.h"
#include "server/control/evolve_watcher.h"
#include "server/scheduler/scheduler.h"
#include "server/translog/transaction_log.h"
#include "wire/bandwidth_control.h"
#include "wire/ip_event.h"
#include "wire/package.h"

// Order of the server's life, with the services that slot into it:
//   construction: settings, logs, package bandwidth and buffer pool, resource versioner
//     (else no request cache),
//     transaction log, locks and lists, task semaphore, operational event, worker pool,
//     evolve watcher and trace cache;
//   Start (master): cache folder, request-cache coordinator and cache, event coordination
//     server and event manager, worker arguments, module initialization, TCP listener,
//     scheduler;
//   Start (worker): request cache, event-manager client, module initialization, pipe loop;
//   destruction: scheduler, running commands, listener or pipe thread, task semaphore,
//     pause cleared, worker pool, event manager, caches, the rest.

namespace qel {
namespace {

constexpr int32_t kBufferBlockSize = 65536;
constexpr auto kPauseDrainSleep = std::chrono::milliseconds(100);

std::atomic<int32_t> g_server_count{0};

void LogNotAvailable(const char* service) {
  WriteLog(0, std::string("SERVICE_NOT_AVAILABLE ") + service);
}

// The processors this process may run on: a broker pinned to some cores (taskset, a
// container's cpuset) sizes its workers for those, not for the whole machine.
unsigned ProcessorCount() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

void MakeFolder(const std::string& path) {
  std::string partial;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    partial = path.substr(0, slash);
    ::mkdir(partial.c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

}  // namespace

TqelServer::TqelServer() : owner_thread_id_(platform::GetCurrentThreadId()) {
  if (g_server_count.fetch_add(1) != 0) {
    g_server_count.fetch_sub(1);
    throw Exception("TqelServer is a sigleton. Can not start more than once.");
  }
  try {
    SetLogSizeLimit(TqelServerCfg::LogSizeLimit());
    SetGlobalLogLevel(TqelServerCfg::LogLevel());
    const unsigned processors = ProcessorCount();
    WriteLog(0, "CORE_COUNT:" + std::to_string(processors));
    if (!platform::IsDebuggerPresent() || platform::CommandLine::FindSwitch("ASYNCLOG"))
      StartAsyncLogWriter();
    ReadSettings();
    concurrent_workers_ = ConcurrentWorkersFor(TqelServerCfg::MaxWorkers(), processors);
    WriteLog(0, "CONCURRENT_WORKERS:" + std::to_string(concurrent_workers_));
    // max_workers is a floor, not a ceiling: the line says what the number came from.
    WriteLog(0, "CONCURRENT_WORKERS_FROM max_workers=" + std::to_string(TqelServerCfg::MaxWorkers()) +
                    " processors=" + std::to_string(processors) +
                    " (the largest of max_workers, 3 per processor and 5)");

    SetMaxBandwidth(TqelServerCfg::MaxBandwidth());
    SetPackageBufferSize(kBufferBlockSize);
    if (TqelServerCfg::UseBufferManager()) {
      SetUseBufferManager(true);
      SetStreamBufferSize(kBufferBlockSize);
    }
    OpenResourceVersioner();

    // A max_tasks of 0 would leave no unit to take; one unit keeps requests moving.
    task_semaphore_ = std::make_shared<platform::LocalSemaphore>(std::max<int32_t>(max_tasks_, 1),
                                                                 std::max<int32_t>(max_tasks_, 1));
    operational_event_ = std::make_unique<platform::LocalEvent>(true, true);
    process_mode_ = multi_process_mode_;
    TqelSessionManager::Options session_options;
    session_options.limits.per_address = static_cast<size_t>(TqelServerCfg::SessionsPerAddress());
    session_options.limits.anonymous = static_cast<size_t>(TqelServerCfg::AnonymousSessions());
    session_options.limits.total = static_cast<size_t>(TqelServerCfg::MaxSessions());
    session_manager_ = std::make_unique<TqelSessionManager>(std::move(session_options));
    if (DataPoolAvailable()) {
      evolve_watcher_ = std::make_unique<TqelEvolveWatcher>(*this);
    } else {
      LogNotAvailable("EVOLVE_WATCHER");
    }
    WriteLog(1, "SERVER_STARTED");
  } catch (...) {
    g_server_count.fetch_sub(1);
    throw;
  }
}

void TqelServer::ReadSettings() {
  task_governor_interval_ = static_cast<uint32_t>(TqelServerCfg::TaskGovernorInterval());
  debug_memory_ = TqelServerCfg::DebugMem();
  max_tasks_ = TqelServerCfg::MaxTasks();
  cache_enabled_ = TqelServerCfg::CacheEnabled();
  recycle_limits_.call_limit = TqelServerCfg::ProcessRecycleLimit();
  recycle_limits_.time_limit_ms = TqelServerCfg::ProcessRecycleTimeLimit();
  recycle_limits_.memory_limit = TqelServerCfg::ProcessRecycleMemLimit();
  priority_ = TqelServerCfg::Priority();
  multi_process_mode_ = TqelServerCfg::MultiProcessMode();
}

void TqelServer::OpenResourceVersioner() {
  // The folder may not exist yet on a first start; without it the cache would stay off.
  MakeFolder(platform::ProgramFolder() + "cache");
  try {
    resource_versioner_ = std::make_unique<TqelRVersioner>();
    resource_versioner_->Open(platform::ProgramFolder() + "cache/resource.idx");
  } catch (const std::exception& error) {
    WriteLog(0, std::string("RESOURCE_VERSIONER_ERROR ") + error.what());
    resource_versioner_.reset();
    cache_enabled_ = false;
  }
}

std::string TqelServer::ResourceVersionTable() {
  return "qelResourceVersions_" + InstanceName() + "_" +
         std::to_string(CRC32OfString(platform::RuntimeFolder::Path()));
}

// The master makes the installation's shared version table from the file and its workers
// open it, so that a write in any process makes the cached results of every process stale.
// A process that cannot share the counters keeps them to itself and serves no cached
// results.
void TqelServer::ShareResourceVersions() {
  if (!resource_versioner_) return;
  try {
    resource_versioner_->OpenShared(platform::ProgramFolder() + "cache/resource.idx",
                                    ResourceVersionTable(), !IsWorker());
  } catch (const std::exception& error) {
    WriteLog(0, std::string("RESOURCE_VERSIONER_ERROR ") + error.what());
    cache_enabled_ = false;
    try {
      resource_versioner_->Open(platform::ProgramFolder() + "cache/resource.idx");
    } catch (const std::exception&) {
      resource_versioner_.reset();
    }
  }
}

std::string TqelServer::RequestCacheDomain() {
  return TRequestCache::DefaultDomain() + "_" + InstanceName();
}

// With the cache on, the master starts the coordinator (which empties "cache/", keeping the
// version counters the resource versioner holds open there) and uses its index directly;
// a worker attaches to the channel its -RCACHE names. A cache that cannot
// start leaves the broker serving without it.
void TqelServer::StartRequestCache() {
  // With the cache off, no process keeps or serves results, not even for requests that
  // ask for the cache.
  if (!cache_enabled_) {
    WriteLog(1, "REQUEST_CACHE_OFF");
    return;
  }
  const std::string index = platform::ProgramFolder() + "cache/cache.idx";
  try {
    std::string channel;
    if (IsWorker()) {
      channel = platform::CommandLine::ValueAfter("-RCACHE");
    } else {
      WriteLog(1, "STARTING_REQUEST_CACHE_COORDINATOR");
      cache_coordinator_ = std::make_unique<TRequestCacheCoord>(
          index, std::vector<std::string>{"resource.idx"}, RequestCacheDomain());
      cache_coordinator_->Start();
      channel = std::to_string(cache_coordinator_->ChannelNumber());
      // The master holds the index itself: its look-ups need no message to its own thread.
      request_cache_ = std::make_unique<TRequestCache>(cache_coordinator_->Index());
    }
    if (!request_cache_)
      request_cache_ = std::make_unique<TRequestCache>(index, channel, RequestCacheDomain());
    request_cache_->SetMemoryLimit(TqelServerCfg::CacheMemoryLimit());
    WriteLog(1, "REQUEST_CACHE_STARTED CHANNEL:" + channel);
  } catch (const std::exception& error) {
    WriteLog(0, std::string("REQUEST_CACHE_ERROR ") + error.what());
    request_cache_.reset();
    cache_coordinator_.reset();
  }
}

void TqelServer::OpenTransactionLog() {
  if (!TransactionLogSetting()) {
    WriteLog(1, "TRANSACTION_LOG_OFF");
    return;
  }
  try {
    transaction_log_ = std::make_unique<TqelTransactionLog>(platform::ProgramFolder() + "translog/translog.tlg",
                                                            TransactionLogRetentionSetting());
    WriteLog(1, "TRANSACTION_LOG_ON");
  } catch (const std::exception& error) {
    WriteLog(0, std::string("TRANSACTION_LOG_ERROR ") + error.what(), "FAULTS");
  }
}

uint16_t TqelServer::ConcurrentWorkersFor(uint16_t max_workers, unsigned processors) {
  const auto per_processor = static_cast<int64_t>(std::nearbyint(3.0 * processors));
  const int64_t workers = std::max<int64_t>({max_workers, per_processor, 5});
  return static_cast<uint16_t>(workers);
}

int32_t TqelServer::SchedulerThreadsFor(uint16_t concurrent_workers) {
  const auto threads = static_cast<int32_t>(std::nearbyint(0.15 * concurrent_workers));
  return threads <= 1 ? 2 : threads;
}

int32_t TqelServer::ServerCount() {
  return g_server_count.load();
}

void TqelServer::Start() {
  // Recordsets shaped by a contract's name find it through the repository, which every
  // process opens here: a master that runs no module initializers (its workers run the
  // calls) still shapes the login's security calls by their contracts.
  QELInterfaces();
  if (IsWorker()) task_governor_interval_ = kWorkerTaskGovernorInterval;
  DataPoolServices().SetCleanupOnFirstConnection(!IsWorker());
  if (IsWorker())
    StartWorker();
  else
    StartMaster();
}

void TqelServer::StartWorker() {
  WriteLog(1, "STARTING_IPC_LISTENER");
  SetMaxBandwidth(0);
  ShareResourceVersions();
  StartRequestCache();
  StartEventManager();
  // The master hands a worker calls once it connected to its pipe, which it does only
  // after this (RunWorkerLoop).
  LoadLibraries();
  if (!platform::CommandLine::FindSwitch("NOINIT")) {
    WriteLog(1, "INITING_MODULES");
    InitModules();
  }
  WriteLog(1, "STARTING_IPC_WORKER");
  RunWorkerLoop();
}

void TqelServer::RunWorkerLoop() {
  pipe_loop_.reset();
  pipe_loop_ = std::make_unique<TqelIPCClientThread>(this, worker_number_);
  pipe_loop_->Run();
}

void TqelServer::StartMaster() {
  // Before any process of this broker opens a database file: see firebird_server.h.
  if (process_mode_ != kSingleProcess) StartFirebirdServer();
  // Calls forwarded to workers are recorded here too: the master is the log's only writer.
  OpenTransactionLog();
  WriteLog(1, "START_LISTEN:" + std::to_string(listener_port_));
  MakeFolder(platform::ProgramFolder() + "cache");
  ShareResourceVersions();
  StartRequestCache();
  StartEventManager();

  // Without a coordinator (the cache is off) the channel number reads 0 and workers start
  // no cache; workers only test that -EVMAN has a value.
  const int32_t cache_channel = cache_coordinator_ ? cache_coordinator_->ChannelNumber() : 0;
  worker_arguments_ = "-PORT " + std::to_string(listener_port_) + " -RCACHE " +
                      std::to_string(cache_channel) + " -EVMAN 0";
  if (platform::CommandLine::FindSwitch("NOINIT")) {
    worker_arguments_ += " -NOINIT";
  } else if (process_mode_ != kMultiProcess) {
    WriteLog(1, "INITING_MODULES");
    InitModules();
  }
  // A master that starts no workers is the only writer of its logs' files (one broker
  // runs per program file); workers and their master share them.
  SetLogFilesShared(process_mode_ != kSingleProcess || IsWorker());
  if (process_mode_ != kSingleProcess) {
    worker_cache_ = std::make_unique<TWorkerCache>(concurrent_workers_);
    worker_cache_->SetPipeBaseName(InstanceName());
    worker_cache_->SetWorkerArgs(worker_arguments_);
  } else {
    LogNotAvailable("WORKER_POOL");
  }
  InstallAdmissionLimits(*this);
  // The master reads the contracts of the calls it takes (and of the answers its workers
  // send back) before its port opens.
  LoadLibraries();
  // QEL_LISTEN_ADDRESS binds one address (tests keep the broker on loopback); without it
  // the listener takes every local address.
  if (const char* address = std::getenv("QEL_LISTEN_ADDRESS")) {
    SocketListener().SetAddress(address);
  }
  SocketListener().SetPort(listener_port_);
  try {
    SocketListener().Open();
  } catch (const std::exception& error) {
    // Named as the gateway names its ports: which port could not be had, and why.
    throw Exception("TCP_STARTUP_FAIL (" + std::to_string(listener_port_) + "):" + error.what());
  }
  if (DataPoolAvailable()) {
    const std::string folder = platform::ProgramFolder();
    scheduler_ = std::make_unique<TqelServerScheduller>(
        this, SchedulerThreadsFor(concurrent_workers_), folder, SchedulerDataSource(folder));
    scheduler_->Start();
  } else {
    LogNotAvailable("SCHEDULER");
  }
}

void TqelServer::StartFirebirdServer() {
  firebird_server_ = std::make_unique<TFirebirdServer>(TqelServerCfg::FirebirdServer(),
                                                       platform::ProgramFolder() + "firebird-server");
  if (!firebird_server_->Start()) firebird_server_.reset();
}

void TqelServer::StopFirebirdServer() {
  if (!firebird_server_) return;
  // The master's own connections to it go first, while it still answers.
  Unfailing([] { DataPoolServices().FlushDataPools(false); });
  WriteLog(1, "SERVER_SHUTDOWN_STOPPING_FIREBIRD_SERVER");
  firebird_server_.reset();
}

void TqelServer::StartEventManager() {
  if (!IsWorker()) {
    // Each data source's store is made over the asking call's data pool, or with a data
    // pool of its own (a request without a call), per use.
    event_coord_server_ = std::make_unique<TEventManagerCoordServer>(
        InstanceName(), true, [](const std::string& data_source, IqelDataPool* pool) {
          return DataPoolServices().CreateEventStore(data_source, pool);
        });
    event_manager_ = std::make_unique<TEventManager>(event_coord_server_.get(), "");
    return;
  }
  // A worker only needs the instance name of the coordination pipe.
  std::string address;
  for (int i = 1; i <= platform::CommandLine::ParamCount(); ++i) {
    if (AnsiUpperCase(platform::CommandLine::ParamStr(i)) == "-EVMAN")
      address = platform::CommandLine::ParamStr(i + 1);
  }
  if (address.empty()) {
    LogNotAvailable("EVENT_MANAGER");
    return;
  }
  event_coord_server_ = std::make_unique<TEventManagerCoordServer>(InstanceName(), false, nullptr);
  event_manager_ = std::make_unique<TEventManager>(event_coord_server_.get(), address);
}

int32_t TqelServer::EventNamesVersion() const {
  return event_manager_ && !IsWorker() ? event_manager_->GetNamesVersion() : 0;
}

namespace {

// The library files "<lib>.qel" of the program's folder, in name order.
std::vector<std::string> LibraryFiles() {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(platform::ProgramFolder(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && AnsiUpperCase(name.substr(name.size() - 4)) == ".QEL" &&
        entry.is_regular_file(error)) {
      files.push_back(name);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

void TqelServer::LoadLibraries() {
  TQELInterfaces& interfaces = QELInterfaces();
  for (const std::string& file : LibraryFiles()) {
    // An extension library ("lib!name.qel") is read with its base.
    if (file.find('!') != std::string::npos) continue;
    try {
      interfaces.GetLibrary(file.substr(0, file.size() - 4));
    } catch (const std::exception& failure) {
      WriteLog(0, "LIBRARY_NOT_LOADED " + file + " MSG:" + failure.what());
    }
  }
}

void TqelServer::InitModules() {
  TQELInterfaces& interfaces = QELInterfaces();
  const std::vector<std::string> files = LibraryFiles();

  TqelServerCommand command(this, {}, nullptr, false);
  command.SetForwarded(IsWorker());
  initializing_modules_ = true;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{initializing_modules_};
  for (const std::string& file : files) {
    const std::string library = file.substr(0, file.size() - 4);
    try {
      if (!interfaces.InterfaceExists(library + ".module.initialize")) continue;
      WriteLog(1, "INITIALIZING " + file);
      command.RunMethod(library + ":" + library + ".module.initialize", {}, false, {});
    } catch (const std::exception& failure) {
      WriteLog(1, "ERROR_INITIALIZING " + file + " MSG:" + failure.what());
    }
  }
}

void TqelServer::StopServices() {
  WriteLog(1, "SERVER_SHUTDOWN_STOPPING_SCHEDULLER");
  if (scheduler_) Unfailing([this] { scheduler_->Stop(); });
  WriteLog(1, "SERVER_SHUTDOWN_CANCELLING_RUNNING_TASKS");
  CancelTask(-1);
  if (IsWorker()) {
    WriteLog(1, "SERVER_SHUTDOWN_STOPPING_WORKER_THREADS");
    if (pipe_loop_) pipe_loop_->Stop();
    return;
  }
  // The workers' grace period runs while the listener's connections drain.
  if (worker_cache_) worker_cache_->BeginShutdown();
  WriteLog(1, "SERVER_SHUTDOWN_STOPPING_SOCKET_LISTENER");
  if (listener_) listener_->Close();
  WriteLog(1, "SERVER_SHUTDOWN_STOPPING_CACHE");
}

void TqelServer::BeginStop() {
  WriteLog(1, "SERVER_BEGIN_STOP");
  shutting_down_ = true;
  CancelTask(-1);
  std::lock_guard guard(task_semaphore_lock_);
  if (task_semaphore_) task_semaphore_->Close();
}

TqelServer::~TqelServer() {
  platform::OutputDebugText("Shutting down");
  WriteLog(1, "SERVER_SHUTDOWN");
  shutting_down_ = true;
  Unfailing([this] { StopServices(); });
  Unfailing([this] { listener_.reset(); });
  Unfailing([this] { FreeServices(); });
  g_server_count.fetch_sub(1);
}

std::shared_ptr<platform::LocalSemaphore> TqelServer::TaskSemaphore() const {
  std::lock_guard guard(task_semaphore_lock_);
  return task_semaphore_;
}

void TqelServer::FreeServices() {
  {
    // Waiters give up at once; holders give their units back to the semaphore they keep.
    std::lock_guard guard(task_semaphore_lock_);
    if (task_semaphore_) task_semaphore_->Close();
    task_semaphore_.reset();
  }
  evolve_watcher_.reset();
  SetPaused(false);
  WriteLog(1, "SERVER_SHUTDOWN_STOPPING_WORKER_PROCESSES");
  platform::OutputDebugText("Deleting WorkerProcessCache");
  if (!IsWorker()) RemoveAdmissionLimits();
  worker_cache_.reset();
  pipe_loop_.reset();
  // After the workers, which reach their databases through it.
  StopFirebirdServer();
  WriteLog(1, "SERVER_SHUTDOWN_STOPPING_EVENT_MANAGER");
  event_manager_.reset();
  event_coord_server_.reset();
  WriteLog(1, "SERVER_SHUTDOWN_STOPPING_CACHE_MANAGER");
  request_cache_.reset();
  if (cache_coordinator_) {
    cache_coordinator_->Stop();
    cache_coordinator_.reset();
    // The domain belongs to this installation's master; its workers have ended.
    TIPCSConnection::RemoveDomain(RequestCacheDomain());
  }
  WriteLog(1, "SERVER_SHUTDOWN_CLEANING");
  operational_event_.reset();
  session_manager_.reset();
  resource_versioner_.reset();
  transaction_log_.reset();
  {
    std::lock_guard<std::mutex> guard(commands_lock_);
    running_commands_.clear();
  }
  {
    std::lock_guard<std::mutex> guard(clients_lock_);
    connected_clients_.clear();
  }
  WriteLog(1, "SERVER_SHUTDOWN_DEINIT");
  Unfailing([] { DataPoolServices().CloseChangeLogFiles(); });
  CloseAllLogs();
  WriteLog(1, "SERVER_SHUTDOWN_END");
}

void TqelServer::SetPaused(bool paused) {
  if (!operational_event_) return;
  if (!paused) {
    operational_event_->Set();
    paused_ = false;
    return;
  }
  operational_event_->Reset();
  // The lock is taken only for the test: requests waiting to be admitted hold it, so the
  // pause waits for them too.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(pause_lock_);
      if (running_count_.load() <= 1) break;
    }
    std::this_thread::sleep_for(kPauseDrainSleep);
  }
  paused_ = true;
  DataPoolServices().ReopenChangeLogFiles();
  DataPoolServices().FlushDataPools(true);
}

TqelSocketListener& TqelServer::SocketListener() {
  if (!listener_) listener_ = std::make_unique<TqelSocketListener>(this);
  return *listener_;
}

bool TqelServer::WaitOperational(uint32_t timeout_ms) {
  // The running request is counted before it waits, so a pause that begins after this
  // test still waits for it: requests pass a set event without the pause lock.
  if (operational_event_ && operational_event_->IsSet()) return true;
  std::lock_guard<std::mutex> guard(pause_lock_);
  return operational_event_ && operational_event_->WaitFor(timeout_ms);
}

void TqelServer::BeginRequest(bool system_method) {
  running_count_.fetch_add(1);
  if (system_method) system_running_count_.fetch_add(1);
}

void TqelServer::EndRequest(bool system_method) {
  running_count_.fetch_sub(1);
  if (system_method) system_running_count_.fetch_sub(1);
}

void TqelServer::AddRunningCommand(TRunningCommand* command) {
  std::lock_guard<std::mutex> guard(commands_lock_);
  running_commands_.push_back(command);
}

void TqelServer::RemoveRunningCommand(TRunningCommand* command) {
  std::unique_lock<std::mutex> guard(commands_lock_);
  const auto it = std::find(running_commands_.begin(), running_commands_.end(), command);
  if (it != running_commands_.end()) running_commands_.erase(it);
  // A visit that holds the command still needs it.
  commands_visited_.wait(guard, [&] { return !pinned_commands_.contains(command); });
}

template <typename Visit>
void TqelServer::VisitRunningCommands(Visit visit) const {
  std::vector<TRunningCommand*> commands;
  {
    std::lock_guard<std::mutex> guard(commands_lock_);
    commands = running_commands_;
    for (const TRunningCommand* command : commands) ++pinned_commands_[command];
  }
  // Unpins each command once it has been visited, and, when a visit raises, the rest.
  struct Pins {
    const TqelServer& server;
    const std::vector<TRunningCommand*>& commands;
    std::size_t next = 0;
    void UnpinUpTo(std::size_t end) {
      {
        std::lock_guard<std::mutex> guard(server.commands_lock_);
        for (; next < end; ++next) {
          const auto pin = server.pinned_commands_.find(commands[next]);
          if (--pin->second == 0) server.pinned_commands_.erase(pin);
        }
      }
      server.commands_visited_.notify_all();
    }
    ~Pins() { UnpinUpTo(commands.size()); }
  } pins{*this, commands};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    visit(*commands[i]);
    pins.UnpinUpTo(i + 1);
  }
}

int32_t TqelServer::CancelTask(int32_t request_id) {
  try {
    VisitRunningCommands([&](TRunningCommand& command) {
      if (request_id == -1 || command.RequestId() == request_id) command.Cancel();
    });
  } catch (...) {
    platform::OutputDebugText("Error cancelling task");
    throw;
  }
  return 0;
}

int32_t TqelServer::ActiveTaskCount(const std::string& method_name) const {
  int32_t count = 0;
  VisitRunningCommands([&](const TRunningCommand& command) {
    if (AnsiSameText(command.MethodName(), method_name)) ++count;
  });
  return count;
}

void TqelServer::ForEachRunningCommand(
    const std::function<void(const TRunningCommand&)>& visit) const {
  VisitRunningCommands([&](const TRunningCommand& command) { visit(command); });
}

std::string TqelServer::TaskListText() const {
  const uint32_t now = platform::GetTickCount();
  std::string text;
  VisitRunningCommands([&](const TRunningCommand& command) {
    text += "id:" + std::to_string(command.RequestId()) + " client:" + command.ClientAddress() +
            ", ellapsed time:" + std::to_string(now - command.StartTick()) +
            ", trans.:" + command.Description() + (command.IsSystemMethod() ? " (system)" : "") +
            "\r\n";
  });
  return text.empty() ? "No tasks running" : text;
}

void TqelServer::AddConnectedClient(const void* client) {
  std::lock_guard<std::mutex> guard(clients_lock_);
  connected_clients_.push_back(client);
}

void TqelServer::RemoveConnectedClient(const void* client) {
  std::lock_guard<std::mutex> guard(clients_lock_);
  const auto it = std::find(connected_clients_.begin(), connected_clients_.end(), client);
  if (it != connected_clients_.end()) connected_clients_.erase(it);
}

int32_t TqelServer::ClientCount() const {
  std::lock_guard<std::mutex> guard(clients_lock_);
  return static_cast<int32_t>(connected_clients_.size());
}

TqelSession* TqelServer::AcquireSession(const std::string& key, IqelTagBag* tags,
                                        bool administrative, std::string& message, uint8_t& level,
                                        const std::string& address) {
  return session_manager_->AcquireSession(key, tags, administrative, message, level, address);
}

void TqelServer::ReleaseSession(const std::string& key) {
  TqelSession* session = nullptr;
  if (!session_manager_->LockedLookup(key, session)) return;
  try {
    session_manager_->ReleaseSession(session);
  } catch (...) {
    session_manager_->Unlock();
    throw;
  }
  session_manager_->Unlock();
}

void TqelServer::ReleaseSessionRef(TqelSession* session) {
  session_manager_->ReleaseSession(session);
}

void TqelServer::ReleaseAndEndSession(TqelSession* session) {
  session_manager_->ReleaseAndEndSession(session);
}

void TqelServer::RefuseSession(TqelSession* session) {
  session_manager_->MarkDead(session);
}

void TqelServer::KillSession(const std::string& key) {
  session_manager_->KillSession(key);
}

void TqelServer::EndSession(const std::string& key) {
  session_manager_->EndSession(key);
}

TqelSession* TqelServer::FindSession(const std::string& key) {
  return session_manager_->FindSession(key);
}

int32_t TqelServer::CountUserSessions(const std::string& user) {
  return session_manager_->CountUserSessions(user);
}

int32_t TqelServer::CountLoginSessions(const std::string& user) {
  return session_manager_->CountLoginSessions(user);
}

bool TqelServer::FindLogin(const std::string& ticket, std::string& key,
                           TqelSessionIdentity& identity) {
  return session_manager_->FindLogin(ticket, key, identity);
}

std::unique_ptr<TqelSessionSnapShot> TqelServer::SessionSnapshot() {
  auto snapshot = std::make_unique<TqelSessionSnapShot>(*session_manager_);
  snapshot->Refresh();
  return snapshot;
}

bool TqelServer::MustRecycleWorker(const TWorkerUsage& usage, std::string& reason) const {
  return qel::MustRecycleWorker(recycle_limits_, usage, platform::GetTickCount(),
                                &ProcessRandomBelow, reason);
}

bool TqelServer::MustRecycleWorker(TWorkerItem& worker, std::string& reason) const {
  TWorkerUsage usage;
  usage.call_count = worker.call_count;
  usage.start_tick = worker.created;
  usage.working_set = worker.RecentWorkingSet();
  return MustRecycleWorker(usage, reason);
}

TWorkerItem* TqelServer::AcquireWorker(const std::string& description,
                                       const std::function<bool()>& cancelled,
                                       TWorkerHandoff* handoff) {
  if (!worker_cache_) throw EqelWorkerError("No worker processes in this process");
  TWorkerItem* worker = worker_cache_->Acquire(description, cancelled, handoff);
  ++worker->call_count;
  return worker;
}

void TqelServer::ReleaseWorker(TWorkerItem*& worker, bool discard, std::string reason) {
  if (worker == nullptr) return;
  if (!discard && MustRecycleWorker(*worker, reason)) {
    worker->call_count = 0;
    discard = true;
  }
  if (worker_cache_) worker_cache_->Release(worker, discard, std::move(reason));
}

TqelTraceEntry TqelServer::TraceSettings(const std::string& alias, const std::string& user,
                                         const std::string& method) {
  // Names that are no data source have no table to read (system libraries, a broker
  // without data sources).
  if (InitializingModules() || alias.empty() || !DataPoolAvailable() ||
      !DataPoolServices().IsKnownDataSource(alias))
    return {};
  return trace_settings_.Lookup(alias, user, method);
}

void TqelServer::ResetTraceSettings(const std::string& alias) { trace_settings_.Reset(alias); }

void TqelServer::RecycleIdleWorkers(int64_t max_idle_ms) {
  if (worker_cache_) worker_cache_->ExpireIdle(max_idle_ms);
}

void TqelServer::RecycleIdleWorkers() {
  constexpr int64_t kLongestIdleMs = 3600000;
  // A limit below 3 ms would read as "drop every worker"; an idle worker stays at least 1 ms.
  const int64_t third = std::max<int64_t>(recycle_limits_.time_limit_ms / 3, 1);
  RecycleIdleWorkers(std::min(third, kLongestIdleMs));
}

void TqelServer::RequestShutdown() {
  platform::PostThreadMessage(owner_thread_id_, platform::WM_QUIT);
  // Tells the replication agent, when one listens, that the broker stops.
  try {
    TIPEvent channel;
    channel.Send(kReplicationAgentTarget, kAgentServerStopping);
  } catch (const std::exception&) {
  }
}

}  // namespace qel
