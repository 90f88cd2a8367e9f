#include "server/methods/node_invoker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/keyed_cache.h"
#include "foundation/log_files.h"
#include "foundation/os_error.h"
#include "foundation/server_settings.h"
#include "platform/program.h"
#include "platform/runtime_folder.h"
#include "server/server.h"

namespace qel {
namespace {

constexpr char kBridgeFailed[] = "Error running node bridge";
// How long a starting child may take to say it is ready.
constexpr int kStartLimitMs = 30000;
// How often a waiting read looks at the call's cancel.
constexpr int kCancelPollMs = 200;
// How long a call waits for a free place among the broker's node children.
constexpr int kSlotWaitMs = 60000;
// The entry script ends a child idle this long (it frees the child's place and memory);
// the broker starts a new child instead of one idle for kReuseLimitMs, so that no call is
// written to a child about to end.
constexpr int kReuseLimitMs = 15000;
// JavaScript calls nested in each other on one thread, at most: each level beyond the
// first may run a child of its own.
constexpr int kMaxNestedCalls = 8;
static_assert(kReuseLimitMs + 5000 <= kNodeIdleExitMs);

// By default one child per processor core, and at least one for each process that runs
// calls (the workers and the master): a worker runs one call at a time, and with fewer
// places than workers the workers took the places from one another's idle children, each
// new child costing a node start, and every JavaScript call waited for starts under load.
int32_t NodeProcessLimit() {
  const int32_t configured = TqelServerCfg::JavaScriptProcesses();
  if (configured > 0) return configured;
  const unsigned cores = std::thread::hardware_concurrency();
  const int32_t workers = TqelServer::ConcurrentWorkersFor(TqelServerCfg::MaxWorkers(), cores);
  return std::max({2, static_cast<int32_t>(cores), workers + 1});
}

// The places of the broker's node children, shared by all its processes: one file per
// place in the runtime folder, named after the program's folder (brokers of other folders
// count apart), locked by the child that holds it. The lock is handed to the child as a
// descriptor, so the system frees the place when the child ends, however it ends. The
// file holds the child's process id once the child is ready; a process waiting for a
// place asks those children to end when idle (SIGUSR2, which the entry script takes as
// "end now unless a call runs"), so that idle children of other processes make way.
class TNodeSlot {
 public:
  ~TNodeSlot() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Descriptor() const { return fd_; }

  // Waits for a free place up to wait_ms, while can_continue says yes. Each time it asks
  // one holder more to make way (a child that runs a call does not): asking every holder
  // at once ended every idle child of the other processes for one new child, and each of
  // them then started a child again at its next call.
  bool Take(int wait_ms, const std::function<bool()>& can_continue) {
    const int32_t places = NodeProcessLimit();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int32_t nudged = 0;
    for (int round = 0;; ++round) {
      bool nudge = round % 10 == 0;
      for (int32_t i = 0; i < places; ++i) {
        const int fd = ::open(PathOf(i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          // No id until the new child is ready: an old one may belong to anybody by now.
          if (::ftruncate(fd, 0) != 0) {
            ::close(fd);
            continue;
          }
          fd_ = fd;
          return true;
        }
        // Held: its child is alive, and so is the id it wrote.
        if (nudge && i >= nudged) {
          NudgeHolder(fd);
          nudged = i + 1;
          nudge = false;
        }
        ::close(fd);
      }
      // None held from there on: the next time, from the first place.
      if (nudge) nudged = 0;
      if (std::chrono::steady_clock::now() >= deadline || !can_continue()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Writes the ready child's id into the place's file.
  static void Publish(int fd, pid_t child) {
    const std::string text = std::to_string(child);
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      WriteLog(1, "NODE_BRIDGE_SLOT_NOT_WRITTEN");
  }

 private:
  static std::string PathOf(int32_t place) {
    static const std::string& prefix = *new std::string(
        "qel_node_" + std::to_string(std::hash<std::string>{}(platform::ProgramFolder())) + "_");
    return platform::RuntimeFolder::ObjectPath(prefix + std::to_string(place), "slot");
  }

  static void NudgeHolder(int fd) {
    char text[16] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return;
    const long pid = std::strtol(text, nullptr, 10);
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGUSR2);
  }

  int fd_ = -1;
};

// Children that end by themselves (idle, or asked to make way) while their invoker waits
// in the pool are reaped within a second, rather than staying defunct until the invoker's
// next call or the process's end. Each invoker watches its child from its start until it
// lets it go; Forget returns once the reaper no longer touches the child. With no child
// left running the reaper sleeps until the next one starts.
class TChildReaper {
 public:
  void Watch(TProcess* child) {
    std::lock_guard guard(lock_);
    children_.insert(child);
    started_child_ = true;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    wake_.notify_one();
  }
  void Forget(TProcess* child) {
    std::lock_guard guard(lock_);
    children_.erase(child);
  }

 private:
  void Run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return started_child_; });
      started_child_ = false;
      for (;;) {
        bool running = false;
        // Reaps one that ended; one reaped already answers without a system call.
        for (TProcess* child : children_) running = child->IsRunning() || running;
        if (!running) break;
        wake_.wait_for(guard, std::chrono::seconds(1));
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::set<TProcess*> children_;
  bool started_ = false;
  bool started_child_ = false;  // a child was watched since the reaper last looked
};

// Made once and kept for the life of the process, as its thread is.
TChildReaper& Reaper() {
  static TChildReaper* const reaper = new TChildReaper;
  return *reaper;
}

class TNodePool final : public TCache<TNodeInvoker> {
 public:
  explicit TNodePool(std::string debugger) : debugger_(std::move(debugger)) {}

 protected:
  std::unique_ptr<TNodeInvoker> NewObject() override {
    return std::make_unique<TNodeInvoker>(debugger_, platform::ProgramFolder());
  }

 private:
  std::string debugger_;
};

// JavaScript calls running on this thread. A method's query may call another method,
// which runs on the same thread while the caller's child waits for the answer, holding
// its invoker and its place: such a nested call never waits for either, since what it
// would wait for may be its own caller's.
thread_local int calls_on_thread = 0;

struct TCallOnThread {
  TCallOnThread() { ++calls_on_thread; }
  ~TCallOnThread() { --calls_on_thread; }
  TCallOnThread(const TCallOnThread&) = delete;
  TCallOnThread& operator=(const TCallOnThread&) = delete;
};

std::mutex pool_lock;
TNodePool* pool = nullptr;  // made once, kept for the life of the process

TNodePool& Pool(const std::string& debugger) {
  std::lock_guard guard(pool_lock);
  if (pool == nullptr) {
    pool = new TNodePool(debugger);
    // One child under a debugger, so that the one attached sees every call.
    pool->SetCapacity(debugger.empty() ? NodeProcessLimit() : 1);
  }
  return *pool;
}

}  // namespace

TNodeInvoker::TNodeInvoker(std::string debugger_argument, std::string folder)
    : debugger_(std::move(debugger_argument)), folder_(std::move(folder)) {}

TNodeInvoker::~TNodeInvoker() {
  if (child_) {
    Reaper().Forget(child_.get());
    // Its input closes with it: the entry script ends at the end of its input.
    child_->SetStopWait(2000);
  }
}

pid_t TNodeInvoker::ChildId() const { return child_ ? child_->ProcessId() : -1; }

void TNodeInvoker::NoteEnded() {
  // A child that ended by itself (idle, or asked to make way) before it said anything of
  // the call has run nothing of it.
  left_idle_ = child_ && lines_read_ == 0 && child_->WaitFor(1000) == TProcess::WaitResult::kObject0 &&
               child_->ExitCode() == 0;
}

void TNodeInvoker::DropChild() {
  if (!child_) return;
  Reaper().Forget(child_.get());
  child_.reset();
}

void TNodeInvoker::EndUnplacedChild() {
  if (placed_ || !child_) return;
  try {
    child_->Stop(0, true);
  } catch (...) {
  }
  DropChild();
  buffer_.clear();
}

void TNodeInvoker::Fail(const std::string& message) {
  if (slot_ >= 0) {
    ::close(slot_);
    slot_ = -1;
  }
  if (child_) {
    try {
      child_->Stop(0, true);
    } catch (...) {
    }
    DropChild();
  }
  buffer_.clear();
  throw Exception(message);
}

void TNodeInvoker::EnsureStarted(IqelInput* input) {
  const auto now = std::chrono::steady_clock::now();
  if (child_ && placed_ && child_->IsRunning() && now - last_used_ < std::chrono::milliseconds(kReuseLimitMs))
    return;
  const bool nested = calls_on_thread > 1;
  if (child_) {
    try {
      child_->Stop(0, true);
    } catch (...) {
    }
  }
  DropChild();
  buffer_.clear();
  TNodeSlot slot;
  // A nested call takes a free place when there is one, else runs on a child beyond the
  // bound, which ends with the call.
  placed_ = slot.Take(nested ? 0 : kSlotWaitMs, [input] { return input == nullptr || input->CanContinue(); });
  if (!placed_) {
    if (!nested)
      throw Exception("Every one of the broker's " + std::to_string(NodeProcessLimit()) +
                      " JavaScript processes stayed busy");
    WriteLog(1, "NODE_BRIDGE_NESTED_CHILD");
  }
  std::vector<std::string> arguments;
  if (!debugger_.empty()) {
    arguments.push_back(debugger_);
    arguments.push_back("--nolazy");
  }
  arguments.push_back(folder_ + kNodeEntryScript);
  auto child = std::make_unique<TProcess>();
  child->SetUsePipes(true);
  child->SetStopWait(2000);
  child->SetInheritedDescriptor(slot.Descriptor());
  try {
    child->Start("node", arguments, folder_, true, false);
  } catch (const std::exception& e) {
    WriteLog(0, std::string("NODE_BRIDGE_START_FAILED ") + e.what(), "FAULTS");
    throw Exception(kBridgeFailed);
  }
  child_ = std::move(child);
  Reaper().Watch(child_.get());
  slot_ = ::fcntl(slot.Descriptor(), F_DUPFD_CLOEXEC, 0);
  if (!child_->IsRunning()) Fail(kBridgeFailed);
  // The entry script's first line says it is ready; what it says does not matter.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  while (buffer_.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) Fail(kBridgeFailed);
    pollfd ready{child_->OutputReader(), POLLIN, 0};
    if (::poll(&ready, 1, kCancelPollMs) <= 0) continue;
    char block[4096];
    const std::size_t got = child_->ReadOutput(block, sizeof block);
    if (got == 0) Fail(kBridgeFailed);
    buffer_.append(block, got);
  }
  buffer_.erase(0, buffer_.find('\n') + 1);
  if (slot_ >= 0) {
    TNodeSlot::Publish(slot_, child_->ProcessId());
    ::close(slot_);
    slot_ = -1;
  }
  WriteLog(1, "NODE_BRIDGE_STARTED PID=" + std::to_string(child_->ProcessId()));
}

std::string TNodeInvoker::ReadLine(IqelInput* input) {
  static const std::string& cancelled = LastingAnsi("A requisição foi cancelada");
  std::size_t searched = 0;
  for (;;) {
    if (limit_s_ > 0 && std::chrono::steady_clock::now() >= deadline_)
      Fail("The JavaScript call ran past its limit of " + std::to_string(limit_s_) + " s");
    const std::size_t end = buffer_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      ++lines_read_;
      return line;
    }
    searched = buffer_.size();
    if (buffer_.size() > kMaxLineBytes)
      Fail("A line from the node bridge is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    pollfd ready{child_->OutputReader(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, kCancelPollMs);
    if (polled <= 0) {
      if (input != nullptr && !input->CanContinue()) Fail(cancelled);
      continue;
    }
    char block[65535];
    const std::size_t got = child_->ReadOutput(block, sizeof block);
    if (got == 0) {  // node ended in the middle of the call
      NoteEnded();
      Fail(kBridgeFailed);
    }
    buffer_.append(block, got);
  }
}

void TNodeInvoker::WriteLine(const std::string& line) {
  try {
    child_->WriteInput(line + "\n");
  } catch (const std::exception&) {
    NoteEnded();
    Fail(kBridgeFailed);
  }
}

void TNodeInvoker::InvokeModule(const std::string& full_name, IqelInput* input, IqelOutput*,
                                IqelDataPool*) {
  // One more child when the first ended by itself before it read the call.
  for (int attempt = 0;; ++attempt) {
    EnsureStarted(input);
    limit_s_ = TqelServerCfg::JavaScriptCallLimit();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(limit_s_, 0));
    lines_read_ = 0;
    left_idle_ = false;
    try {
      WriteLine(InvokeLine(full_name, input));
      Exchange(input);
      last_used_ = std::chrono::steady_clock::now();
      EndUnplacedChild();
      return;
    } catch (...) {
      last_used_ = std::chrono::steady_clock::now();
      if (attempt == 0 && left_idle_) continue;
      EndUnplacedChild();
      throw;
    }
  }
}

void TNodeInvoker::Exchange(IqelInput* input) {
  for (;;) {
    const std::string line = ReadLine(input);
    std::string reply;
    const bool go_on = HandleMessage(line, reply);
    if (!reply.empty()) WriteLine(reply);
    if (!go_on) return;
  }
}

void RunJavaScriptMethod(const std::string& full_name, IqelInput* input, IqelOutput* output,
                         IqelDataPool* data_pool) {
  const bool nested = calls_on_thread > 0;
  const TCallOnThread on_thread;
  if (nested && calls_on_thread > kMaxNestedCalls)
    throw Exception("JavaScript calls nested more than " + std::to_string(kMaxNestedCalls) + " deep");
  TNodePool& nodes = Pool({});
  TCacheBucket<TNodeInvoker>* bucket = nested ? nodes.TryAcquire() : nodes.Acquire();
  if (bucket == nullptr) {
    // Its callers hold the pool's invokers, perhaps all of them: this call gets one of its
    // own, which ends with it.
    TNodeInvoker own({}, platform::ProgramFolder());
    own.Invoke(full_name, input, output, data_pool);
    return;
  }
  try {
    bucket->object->Invoke(full_name, input, output, data_pool);
  } catch (...) {
    nodes.Release(bucket);
    throw;
  }
  nodes.Release(bucket);
}

void StartJavaScriptBridge(const std::string& debugger_argument) { Pool(debugger_argument); }

}  // namespace qel
