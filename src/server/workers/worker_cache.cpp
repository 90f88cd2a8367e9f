#include "server/workers/worker_cache.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "foundation/log_files.h"
#include "foundation/os_error.h"
#include "foundation/process.h"
#include "platform/debug_output.h"
#include "platform/program.h"
#include "wire/numbered_pipe_connection.h"

namespace qel {
namespace {

constexpr char kWorkersLog[] = "WORKERS";
// How often a wait looks at the caller's cancel test and at a starting worker's life.
constexpr int32_t kWaitSlice = 200;
constexpr int32_t kKillWait = 5000;
// What a worker gets at least, once its pipe closed at the master's shutdown, to end on its
// own before it is killed.
constexpr int64_t kShutdownGraceLeft = 2000;
// How long a request handed over with its worker may take to go into the worker's pipe;
// an idle worker reads at once, and a handed request is small.
constexpr int32_t kHandoffSendWait = 10000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> SplitArguments(const std::string& text) {
  std::vector<std::string> arguments;
  std::istringstream words(text);
  for (std::string word; words >> word;) arguments.push_back(word);
  return arguments;
}

// Sleeps while the word still holds expected, at most ms milliseconds (woken early by
// WakeWord, or for no reason: callers look again).
void WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected, int32_t ms) {
  const timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &wait,
            nullptr, 0);
}

void WakeWord(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

}  // namespace

bool SendWhole(TIPCSServerConnection& connection, std::string_view bytes, int32_t wait_ms) {
  const int32_t previous = connection.SetTimeout(wait_ms);
  struct Restore {
    TIPCSServerConnection& connection;
    int32_t previous;
    ~Restore() { connection.SetTimeout(previous); }
  } restore{connection, previous};
  try {
    for (size_t sent = 0; sent < bytes.size();) {
      const int64_t put =
          connection.Write(bytes.data() + sent, static_cast<int64_t>(bytes.size() - sent));
      if (put <= 0) return false;
      sent += static_cast<size_t>(put);
    }
  } catch (const EOSError&) {
    return false;
  }
  return true;
}

// User plus system time of a process, from the 14th and 15th fields of /proc/<pid>/stat
// (the command name, field 2, may hold blanks and parentheses: fields count from its end).
int64_t ProcessCpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return 0;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  int64_t user = 0;
  int64_t system = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) user = std::atoll(field.c_str());
    if (number == 15) {
      system = std::atoll(field.c_str());
      break;
    }
  }
  return user + system;
}

// Every CPU's time of the machine, from the first line of /proc/stat.
int64_t MachineCpuTicks() {
  std::ifstream file("/proc/stat");
  std::string label;
  if (!(file >> label) || label != "cpu") return 0;
  int64_t total = 0;
  std::string line;
  std::getline(file, line);
  std::istringstream values(line);
  for (int64_t value; values >> value;) total += value;
  return total;
}


TWorkerItem::TWorkerItem(std::string pipe_base_name, std::string worker_arguments)
    : created(platform::GetTickCount()),
      pipe_base_name_(std::move(pipe_base_name)),
      worker_arguments_(std::move(worker_arguments)) {}

TWorkerItem::~TWorkerItem() {
  try {
    Shut();
    Finish(NowMs() + kExitWait);
  } catch (...) {
  }
}

void TWorkerItem::Start(const std::atomic<bool>* stop) {
  if (connection_) return;
  connection_ = std::make_unique<TIPCSServerConnection>(pipe_base_name_);
  pipe_number_ = connection_->OpenNewPipe();
  // The worker watches this process as its master from its first moment.
  std::vector<std::string> arguments{"-worker", std::to_string(pipe_number_), "-MASTERPID",
                                     std::to_string(::getpid())};
  for (std::string& argument : SplitArguments(worker_arguments_)) arguments.push_back(std::move(argument));
  process_ = std::make_unique<TProcess>();
  process_->SetStopWait(kExitWait);
  process_->Start(platform::ProgramPath(), arguments, std::string(), true, false);
  pid_.store(process_->ProcessId());
  const int64_t deadline = NowMs() + kConnectWait;
  // Only the process just started is taken on the pipe: its name is the installation's and
  // the number's, which another process may reach for too.
  pid_t refused = 0;
  while (!connection_->WaitForClient(kWaitSlice, pid_.load())) {
    if (connection_->RefusedClient() != refused) {
      refused = connection_->RefusedClient();
      WriteLog(1, "WORKER_PIPE_REFUSED PID:" + std::to_string(refused), kWorkersLog);
    }
    if (!process_->IsRunning()) {
      throw EqelWorkerError("The worker process ended before it connected (exit code " +
                            std::to_string(process_->ExitCode()) + ")");
    }
    if (NowMs() >= deadline) throw EqelWorkerError("The worker process did not connect in time");
    if (stop != nullptr && stop->load()) throw EqelWorkerError("The worker pool is closing");
  }
}

void TWorkerItem::Shut() {
  if (connection_) connection_->Disconnect();
}

void TWorkerItem::Finish(int64_t deadline_ms) {
  if (process_) {
    const int64_t left = std::max<int64_t>(deadline_ms - NowMs(), 0);
    if (process_->WaitFor(static_cast<int>(left)) != TProcess::WaitResult::kObject0) {
      const pid_t pid = process_->ProcessId();
      if (pid > 0) ::kill(pid, SIGKILL);
      process_->WaitFor(kKillWait);
    }
    process_->SetStopOnFree(false);
    process_.reset();
  }
  connection_.reset();
}

bool TWorkerItem::Alive() {
  return process_ && process_->IsRunning();
}

int64_t TWorkerItem::WorkingSet() {
  return process_ ? static_cast<int64_t>(process_->GetWorkingSetSize()) : 0;
}

int64_t TWorkerItem::RecentWorkingSet() {
  const uint64_t now = platform::GetTickCount64();
  if (working_set_read_at == 0 || now - working_set_read_at >= kWorkingSetAge) {
    working_set_read = WorkingSet();
    working_set_read_at = now == 0 ? 1 : now;
  }
  return working_set_read;
}

int TWorkerItem::EndHandle() const {
  return process_ ? process_->EndHandle() : -1;
}

int64_t TWorkerItem::CpuTicks() const {
  const pid_t pid = pid_.load();
  return pid > 0 ? ProcessCpuTicks(pid) : 0;
}

TWorkerSlots::TWorkerSlots(int32_t count) : free_(count) {
  // Without it, waiters sleep on their word and take slots alone.
  ready_fd_ = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
}

TWorkerSlots::~TWorkerSlots() {
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

int TWorkerSlots::WaitSet() {
  struct TThreadSet {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    ~TThreadSet() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local TThreadSet set;
  return set.fd;
}

bool TWorkerSlots::Arm(int wait_set, int fd, uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = tag;
  // A descriptor armed in this set before and fired since is still in it, disarmed: once
  // a thread has waited on every worker, re-arming is all there is to do.
  if (::epoll_ctl(wait_set, EPOLL_CTL_MOD, fd, &event) == 0) return true;
  return errno == ENOENT && ::epoll_ctl(wait_set, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool TWorkerSlots::Take(const std::function<bool()>& cancelled, int32_t wait_ms,
                        int32_t slice_ms, TWorkerHandoff* handoff) {
  TWaiter self;
  {
    std::lock_guard guard(lock_);
    if (free_ > 0 && queue_.empty()) {
      --free_;
      return true;
    }
    if (handoff != nullptr && ready_fd_ >= 0) {
      self.wait_set = WaitSet();
      if (self.wait_set >= 0) self.handoff = handoff;
    }
    queue_.push_back(&self);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (self.granted.load(std::memory_order_acquire) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if ((cancelled && cancelled()) || left <= 0) {
      std::lock_guard guard(lock_);
      // A slot may have come in the meantime: then it is taken.
      if (self.granted.load(std::memory_order_acquire) != 0) break;
      queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
      return false;
    }
    const auto slice = static_cast<int32_t>(std::min<int64_t>(left, std::max(slice_ms, 1)));
    if (self.wait_set >= 0) {
      epoll_event event{};
      // The tag is the descriptor that fired.
      if (::epoll_wait(self.wait_set, &event, 1, slice) == 1 &&
          self.granted.load(std::memory_order_acquire) != 0)
        self.woken_by_armed = static_cast<int64_t>(event.data.u64) == self.armed.load();
    } else {
      WaitOnWord(self.granted, 0, slice);
    }
    wakes_.fetch_add(1, std::memory_order_relaxed);
  }
  // The giver still holds this frame until its wake went out: a few instructions.
  while (!self.handed.load(std::memory_order_acquire)) std::this_thread::yield();
  if (self.wait_set >= 0 && self.armed.load() >= 0) {
    if (!self.woken_by_armed) {
      // Granted at a slice's end, before what was armed fired: it is taken out again, so
      // that it wakes no later wait of this thread.
      ::epoll_ctl(self.wait_set, EPOLL_CTL_DEL, self.armed.load(), nullptr);
    } else if (handoff != nullptr && handoff->worker != nullptr) {
      handoff->reply_ready = true;
    }
  }
  return true;
}

void TWorkerSlots::Wake(TWaiter& waiter) {
  if (waiter.wait_set < 0) {
    WakeWord(waiter.granted);
    return;
  }
  waiter.armed.store(ready_fd_);
  // When the set refuses it, the waiter finds its slot at the end of its slice.
  if (!Arm(waiter.wait_set, ready_fd_, static_cast<uint64_t>(ready_fd_))) waiter.armed.store(-1);
}

void TWorkerSlots::Give() {
  TWaiter* first = nullptr;
  {
    std::lock_guard guard(lock_);
    if (queue_.empty()) {
      ++free_;
      return;
    }
    first = queue_.front();
    queue_.pop_front();
    first->granted.store(1, std::memory_order_release);
  }
  Wake(*first);
  first->handed.store(true, std::memory_order_release);
}

TWorkerSlots::THandOff TWorkerSlots::HandOff(TWorkerItem* worker, int pipe_fd,
                                             const std::function<bool(std::string_view)>& send) {
  TWaiter* first = nullptr;
  {
    std::lock_guard guard(lock_);
    if (queue_.empty() || queue_.front()->handoff == nullptr || pipe_fd < 0)
      return THandOff::kNone;
    first = queue_.front();
    queue_.pop_front();
    first->granted.store(1, std::memory_order_release);
  }
  // The waiter sleeps on until the worker's reply makes its pipe readable.
  bool sent = false;
  try {
    sent = send(first->handoff->request);
  } catch (...) {
  }
  if (sent) {
    first->armed.store(pipe_fd);
    sent = Arm(first->wait_set, pipe_fd, static_cast<uint64_t>(pipe_fd));
    if (!sent) first->armed.store(-1);
  }
  if (sent) {
    first->handoff->worker = worker;
  } else {
    Wake(*first);
  }
  first->handed.store(true, std::memory_order_release);
  return sent ? THandOff::kHanded : THandOff::kSlotOnly;
}

int32_t TWorkerSlots::Free() const {
  std::lock_guard guard(lock_);
  return free_;
}

int32_t TWorkerSlots::Waiting() const {
  std::lock_guard guard(lock_);
  return static_cast<int32_t>(queue_.size());
}

TWorkerCache::TWorkerCache(uint16_t size) : size_(size), slots_(std::max<int32_t>(size, 1)) {
  watch_set_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = watch_wake_.Fd();
  if (watch_set_ < 0 || watch_wake_.Fd() < 0 ||
      ::epoll_ctl(watch_set_, EPOLL_CTL_ADD, watch_wake_.Fd(), &wake) != 0)
    watch_timed_ = true;
  watcher_ = std::thread([this] { WatchWorkers(); });
}

TWorkerCache::~TWorkerCache() {
  // Starts still waiting for their worker give up within one wait slice.
  closing_ = true;
  {
    std::lock_guard guard(watch_lock_);
    watch_stopping_ = true;
  }
  watch_stop_.notify_all();
  watch_wake_.Raise();
  if (watcher_.joinable()) watcher_.join();
  if (watch_set_ >= 0) ::close(watch_set_);
  JoinStarts(true);
  std::vector<std::unique_ptr<TWorkerItem>> workers;
  {
    std::lock_guard guard(lock_);
    workers = std::move(items_);
    items_.clear();
  }
  int64_t deadline = 0;
  if (const int64_t started = shutdown_started_ms_.load(); started > 0)
    deadline = std::max(started + TWorkerItem::kExitWait, NowMs() + kShutdownGraceLeft);
  EndWorkers(workers, deadline);
}

void TWorkerCache::BeginShutdown() {
  closing_ = true;
  int64_t unset = 0;
  shutdown_started_ms_.compare_exchange_strong(unset, NowMs());
}

void TWorkerCache::EndWorkers(std::vector<std::unique_ptr<TWorkerItem>>& workers,
                              int64_t deadline_ms) {
  // Every pipe closes first, so the workers end side by side within one grace period.
  for (auto& worker : workers) {
    try {
      worker->Shut();
    } catch (...) {
    }
  }
  const int64_t deadline = deadline_ms > 0 ? deadline_ms : NowMs() + TWorkerItem::kExitWait;
  for (auto& worker : workers) {
    try {
      worker->Finish(deadline);
    } catch (...) {
    }
  }
  workers.clear();
}

void TWorkerCache::SetWorkerArgs(const std::string& text) {
  std::lock_guard guard(lock_);
  worker_arguments_ = text;
}

void TWorkerCache::SetPipeBaseName(const std::string& name) {
  std::lock_guard guard(lock_);
  pipe_base_name_ = name;
}

TWorkerItem* TWorkerCache::Acquire(const std::string& reason, const TCancelled& cancelled,
                                   TWorkerHandoff* handoff) {
  if (!slots_.Take(cancelled, kAcquireWait, kWaitSlice, handoff)) {
    throw EqelWorkerError(cancelled && cancelled()
                              ? std::string("No worker process: the request was cancelled")
                              : "No worker process came free within " +
                                    std::to_string(kAcquireWait) + " ms");
  }
  if (handoff != nullptr && handoff->worker != nullptr) return handoff->worker;
  JoinStarts(false);
  TWorkerItem* worker = nullptr;
  std::shared_ptr<TStart> own_start;  // the start this request asked for, if any
  std::vector<std::unique_ptr<TWorkerItem>> dead;
  std::unique_lock guard(lock_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcquireWait);
  std::string failure;
  while (worker == nullptr) {
    for (const auto& item : items_) {
      if (!item->in_use && !item->starting) {
        worker = item.get();
        break;
      }
    }
    if (worker != nullptr) {
      worker->in_use = true;
      // A request written out whole finds a dead worker by its broken pipe, and goes to
      // another worker then: no look at the worker's life first, a system call per call.
      if (handoff != nullptr) break;
      // Held while its life is looked at outside the lock: that check is a system call,
      // and every request taking or giving back a worker waits for this lock.
      guard.unlock();
      const bool alive = worker->Alive();
      guard.lock();
      if (alive) break;
      // Died while idle: it is not handed out again.
      WriteLog(1, "WORKER_RELEASED PID:" + std::to_string(worker->Pid()) + " REASON:WORKER_DIED",
               kWorkersLog);
      const auto it = std::find_if(items_.begin(), items_.end(),
                                   [&](const auto& item) { return item.get() == worker; });
      dead.push_back(std::move(*it));
      items_.erase(it);
      worker = nullptr;
      continue;
    }
    if (own_start && own_start->done) {
      if (!own_start->error.empty()) {
        failure = own_start->error;
        break;
      }
      own_start.reset();  // its worker went to another request: start one more
    }
    // One start at a time per request, at most kStartGate at once, never more workers
    // than slots.
    if (!own_start && free_starts_ > 0 && items_.size() < static_cast<size_t>(size_) &&
        !closing_) {
      own_start = LaunchStart(reason);
      continue;
    }
    if (cancelled && cancelled()) {
      failure = "No worker process: the request was cancelled";
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = "No worker process could be started or came free within " +
                std::to_string(kAcquireWait) + " ms";
      break;
    }
    unit_freed_.wait_for(guard, std::chrono::milliseconds(kWaitSlice));
  }
  if (worker == nullptr) {
    guard.unlock();
    slots_.Give();
    EndWorkers(dead);
    throw EqelWorkerError(failure);
  }
  guard.unlock();
  EndWorkers(dead);
  return worker;
}

std::shared_ptr<TWorkerCache::TStart> TWorkerCache::LaunchStart(const std::string& reason) {
  --free_starts_;
  items_.push_back(std::make_unique<TWorkerItem>(pipe_base_name_, worker_arguments_));
  TWorkerItem* worker = items_.back().get();
  worker->starting = true;
  auto start = std::make_shared<TStart>();
  try {
    start->thread = std::thread([this, worker, start, reason] { RunStart(worker, start, reason); });
  } catch (...) {
    ++free_starts_;
    items_.pop_back();
    throw;
  }
  std::lock_guard starts_guard(starts_lock_);
  starts_.push_back(start);
  return start;
}

void TWorkerCache::RunStart(TWorkerItem* worker, const std::shared_ptr<TStart>& start,
                            std::string reason) {
  std::string error;
  try {
    worker->Start(&closing_);
    WriteLog(1, "WORKER_AQUIRED PID:" + std::to_string(worker->Pid()) + " REASON:" + reason,
             kWorkersLog);
  } catch (const std::exception& failure) {
    error = failure.what();
    if (error.empty()) error = "The worker process could not be started";
    WriteLog(1, "WORKER_START_ERROR MSG:" + error, kWorkersLog);
  }
  std::unique_ptr<TWorkerItem> failed;
  {
    std::lock_guard guard(lock_);
    ++free_starts_;
    if (error.empty()) {
      worker->starting = false;
      worker->last_release = platform::GetTickCount();
      // Under the lock, while the worker is listed, its handle is open.
      WatchEnd(*worker);
    } else {
      const auto it = std::find_if(items_.begin(), items_.end(),
                                   [&](const auto& item) { return item.get() == worker; });
      if (it != items_.end()) {
        WriteLog(1, "WORKER_RELEASED PID:" + std::to_string(worker->Pid()) +
                        " REASON:DISCARD_STARTUP_ERROR:" + error,
                 kWorkersLog);
        failed = std::move(*it);
        items_.erase(it);
      }
    }
    start->error = error;
    start->done = true;
  }
  unit_freed_.notify_all();
  if (failed) {
    try {
      failed->Shut();
      // A pool that closes does not wait for a worker that never connected.
      failed->Finish(closing_ ? NowMs() : NowMs() + TWorkerItem::kExitWait);
    } catch (...) {
    }
    failed.reset();
  }
  start->exited = true;
}

void TWorkerCache::WatchEnd(const TWorkerItem& worker) {
  if (watch_timed_) return;
  const int handle = worker.EndHandle();
  epoll_event end{};
  // Once: a worker that ended stays readable until its holder gives it back.
  end.events = EPOLLIN | EPOLLONESHOT;
  end.data.fd = handle;
  // The set drops the handle by itself when the worker's process object closes it.
  if (handle < 0 || ::epoll_ctl(watch_set_, EPOLL_CTL_ADD, handle, &end) != 0) {
    watch_timed_ = true;
    // The watcher may be asleep without a time-out: it wakes to take up its slices.
    watch_wake_.Raise();
  }
}

void TWorkerCache::WatchWorkers() {
  for (;;) {
    {
      std::lock_guard guard(watch_lock_);
      if (watch_stopping_) return;
    }
    if (watch_timed_) {
      std::unique_lock guard(watch_lock_);
      if (watch_stop_.wait_for(guard, std::chrono::milliseconds(kWaitSlice),
                               [this] { return watch_stopping_; }))
        return;
    } else {
      epoll_event events[16];
      if (::epoll_wait(watch_set_, events, 16, -1) < 0 && errno != EINTR) watch_timed_ = true;
    }
    try {
      CollectDead();
    } catch (...) {
    }
  }
}

void TWorkerCache::CollectDead() {
  std::vector<std::unique_ptr<TWorkerItem>> dead;
  {
    std::lock_guard guard(lock_);
    for (auto it = items_.begin(); it != items_.end();) {
      TWorkerItem& item = **it;
      // A starting worker's process is still being set up by its start thread; a worker in
      // use is collected here too (the check reaps it) and given back by its holder.
      if (item.starting || item.Alive() || item.in_use) {
        ++it;
        continue;
      }
      WriteLog(1, "WORKER_RELEASED PID:" + std::to_string(item.Pid()) + " REASON:WORKER_DIED",
               kWorkersLog);
      dead.push_back(std::move(*it));
      it = items_.erase(it);
    }
  }
  if (dead.empty()) return;
  unit_freed_.notify_all();
  EndWorkers(dead);
}

void TWorkerCache::JoinStarts(bool all) {
  std::vector<std::shared_ptr<TStart>> ended;
  {
    std::lock_guard starts_guard(starts_lock_);
    for (auto it = starts_.begin(); it != starts_.end();) {
      if (all || (*it)->exited) {
        ended.push_back(std::move(*it));
        it = starts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& start : ended)
    if (start->thread.joinable()) start->thread.join();
}

void TWorkerCache::Release(TWorkerItem*& holder, bool discard, std::string reason) {
  if (holder == nullptr) return;
  std::unique_ptr<TWorkerItem> ended;
  bool stays = false;
  {
    std::lock_guard guard(lock_);
    const auto it = std::find_if(items_.begin(), items_.end(),
                                 [&](const auto& item) { return item.get() == holder; });
    if (it != items_.end()) {
      TWorkerItem& item = **it;
      item.last_release = platform::GetTickCount();
      if (discard || item.discard_mark) {
        item.in_use = false;
        if (item.discard_mark) reason += " ITEM_MARK_DISCARD";
        WriteLog(1, "WORKER_RELEASED PID:" + std::to_string(item.Pid()) + " REASON:" + reason,
                 kWorkersLog);
        ended = std::move(*it);
        items_.erase(it);
      } else {
        stays = true;
      }
    } else {
      // The pool ended it already (it was being freed): nothing is left to end here.
      holder = nullptr;
    }
  }
  if (stays) {
    // Still marked in use: a waiting request may take it over as it is.
    TWorkerItem* worker = holder;
    const auto handed = slots_.HandOff(worker, worker->Connection().Handle(),
                                       [worker](std::string_view request) {
                                         return SendWhole(worker->Connection(), request, kHandoffSendWait);
                                       });
    if (handed == TWorkerSlots::THandOff::kHanded) return;
    std::lock_guard guard(lock_);
    const auto it = std::find_if(items_.begin(), items_.end(),
                                 [&](const auto& item) { return item.get() == worker; });
    if (handed == TWorkerSlots::THandOff::kSlotOnly) {
      // Its pipe broke under the request: the worker is gone, and its slot went on.
      WriteLog(1, "WORKER_RELEASED PID:" + std::to_string(worker->Pid()) + " REASON:WORKER_DIED",
               kWorkersLog);
      if (it != items_.end()) {
        ended = std::move(*it);
        items_.erase(it);
      }
    } else {
      worker->in_use = false;
    }
  }
  if (!ended || !stays) slots_.Give();
  unit_freed_.notify_all();
  if (!ended) return;
  holder = nullptr;
  try {
    ended.reset();
  } catch (const std::exception& error) {
    WriteLog(1, std::string("WORKER_ERROR MSG:") + error.what(), kWorkersLog);
    platform::OutputDebugText("Error destroying TWorkerItem");
  }
}

void TWorkerCache::ExpireIdle(int64_t max_idle_ms) {
  std::vector<std::unique_ptr<TWorkerItem>> removed;
  {
    std::lock_guard guard(lock_);
    const uint32_t now = platform::GetTickCount();
    for (auto it = items_.begin(); it != items_.end();) {
      TWorkerItem& item = **it;
      bool stays;
      if (max_idle_ms < 1) {
        if (item.in_use) item.discard_mark = true;
        stays = item.in_use || item.starting;
      } else {
        const uint32_t since = now - item.last_release;
        stays = item.in_use || item.starting || std::min(since, 0u - since) <= max_idle_ms;
      }
      if (stays) {
        ++it;
      } else {
        removed.push_back(std::move(*it));
        it = items_.erase(it);
      }
    }
  }
  EndWorkers(removed);
}

std::vector<TWorkerItemStat> TWorkerCache::GetStats() {
  std::vector<TWorkerItemStat> rows;
  std::vector<TWorkerItem*> workers;
  int64_t machine_delta = 0;
  std::lock_guard guard(lock_);
  const int64_t machine = MachineCpuTicks();
  machine_delta = machine - system_ticks_at_last_sample_;
  system_ticks_at_last_sample_ = machine;
  for (auto& item : items_) {
    TWorkerItemStat row;
    row.pid = item->Pid();
    if (row.pid > 0) {
      row.working_set = item->WorkingSet();
      const int64_t cpu = item->CpuTicks();
      const int64_t delta = cpu - item->cpu_at_last_sample;
      item->cpu_at_last_sample = cpu;
      row.cpu_percent = machine_delta > 0 ? std::llround(100.0 * delta / machine_delta) : 0;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<pid_t> TWorkerCache::Pids() const {
  std::lock_guard guard(lock_);
  std::vector<pid_t> pids;
  for (const auto& item : items_) pids.push_back(item->Pid());
  return pids;
}

}  // namespace qel
