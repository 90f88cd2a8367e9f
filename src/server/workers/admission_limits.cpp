/*
 * Decides whether a request runs, waits or is refused. The installed hook reads the method's rule
 * from an ini file. Without a positive limit the request takes a unit of the server's task
 * semaphore; otherwise it enters the count of its method's calls and then locks one byte of a file
 * that stands for the group. What was taken belongs to the returned unit, whose destructor gives
 * it back. The parsed ini file is shared between threads and replaced when the file on disk
 * changes.
 */
#include "server/workers/admission_limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "server/pipeline/cancelled_message.h"
#include "foundation/ansi.h"
#include "foundation/instance_serial.h"
#include "foundation/ansi_case.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "platform/runtime_folder.h"
#include "server/pipeline/client_data.h"
#include "server/server.h"
#include "server/pipeline/server_command.h"
#include "server/server_errors.h"
#include "server/server_instance.h"

namespace qel {
namespace {

// For a group whose section sets no concurrency. Being positive, it still sends the group's
// methods to the slots and not to the task semaphore.
constexpr int32_t kGroupDefaultLimit = INT32_MAX;
// How often a wait for a unit looks again, and at the request's cancel.
constexpr auto kPoll = std::chrono::milliseconds(10);
// Length of one wait on the task semaphore, after which closing, cancel and deadline are looked
// at.
constexpr int32_t kTaskSlice = 200;

using Clock = std::chrono::steady_clock;

// A unit of the server's task semaphore, which it keeps: the request may end after the
// server let go of the semaphore.
class TTaskUnit : public TAdmissionUnit {
 public:
  // Made only after a successful wait, so the release in the destructor matches a unit really
  // taken.
  explicit TTaskUnit(std::shared_ptr<platform::LocalSemaphore> semaphore)
      : semaphore_(std::move(semaphore)) {}
  ~TTaskUnit() override { semaphore_->Release(); }

 private:
  std::shared_ptr<platform::LocalSemaphore> semaphore_;
};

// A call of a limited method: its unit, and its place among the method's admitted calls.
class TLimitedUnit : public TAdmissionUnit {
 public:
  TLimitedUnit(std::unique_ptr<TAdmittedCalls::TPlace> place, std::unique_ptr<TAdmissionSlot> slot)
      : place_(std::move(place)), slot_(std::move(slot)) {}

 private:
  // Members are destroyed in reverse order: the slot goes first, then the place, so the method's
  // count covers a call for as long as it holds a slot.
  std::unique_ptr<TAdmittedCalls::TPlace> place_;
  std::unique_ptr<TAdmissionSlot> slot_;
};

TAdmittedCalls& AdmittedCalls() {
  static TAdmittedCalls& calls = *new TAdmittedCalls();  // outlives every request made at exit
  return calls;
}

std::string TimeoutMessage(const std::string& method) {
  return "Tempo limite (1min) aguardando para chamada " + method;
}

TAdmissionConfig& ProgramConfig() {
  static TAdmissionConfig config(platform::ProgramFolder() + kAdmissionFileName,
                                 kAdmissionRecheckMs);
  return config;
}

std::unique_ptr<TAdmissionUnit> Admit(TqelServer& server, TqelServerCommand& command,
                                      TClientData& request) {
  const std::string& method = request.MethodName();
  const TAdmissionRule rule = ProgramConfig().RuleFor(method);
  // Set before any waiting, so a request refused below carries its intent too.
  request.SetAdmissionIntent(rule.intent);
  if (rule.limit <= 0)
    return TakeTaskUnit(server, method, [&command] { return command.Cancelled(); });
  // Twice the limit may be running or waiting, this request among them.
  std::unique_ptr<TAdmittedCalls::TPlace> place =
      AdmittedCalls().Enter(method, 2 * static_cast<int64_t>(rule.limit));
  // With a limit of 5, ten calls of the method may be inside and the eleventh is refused at once.
  // The product is taken in 64 bits because twice the group default does not fit in 32.
  if (!place) throw EqelAdmissionError("Too many concurrent calls to " + method);
  auto slot = TAdmissionSlot::Take(AdmissionKey(rule.group), rule.limit,
                                   [&command] { return command.Cancelled(); });
  // Take answers null for a cancel and for the deadline alike, so the cancel is asked again to
  // choose the message. The throw also destroys the place, which lowers the method's count.
  if (!slot) {
    throw EqelAdmissionError(command.Cancelled() ? CancelledMessage() : TimeoutMessage(method));
  }
  return std::make_unique<TLimitedUnit>(std::move(place), std::move(slot));
}

}  // namespace

struct TAdmissionConfig::State {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  std::unique_ptr<platform::IniFile> file;

  // Device and inode reveal a file replaced by another, size and time one edited in place.
  bool Same(const State& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modified_ns == other.modified_ns;
  }
};

std::unique_ptr<TAdmissionUnit> TakeTaskUnit(const TqelServer& server, const std::string& method,
                                             const std::function<bool()>& cancelled,
                                             int32_t wait_ms) {
  std::shared_ptr<platform::LocalSemaphore> semaphore = server.TaskSemaphore();
  // A server that shuts down takes no new work.
  if (!semaphore) throw EqelAdmissionError(CancelledMessage());
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  // The deadline is tested only after a failed slice, so even a wait of 0 makes one try, and a
  // wait may run over by about a slice.
  while (!semaphore->WaitFor(kTaskSlice)) {
    if (semaphore->Closed() || (cancelled && cancelled()))
      throw EqelAdmissionError(CancelledMessage());
    if (Clock::now() >= deadline) throw EqelAdmissionError(TimeoutMessage(method));
  }
  return std::make_unique<TTaskUnit>(std::move(semaphore));
}

// The serial tells this object from others in the per-thread copies, which an address could not do
// once it is reused.
TAdmissionConfig::TAdmissionConfig(std::string path, int64_t recheck_ms)
    : path_(std::move(path)), recheck_ms_(recheck_ms), serial_(NewInstanceSerial()) {}

// The reference points into the calling thread's copy and holds until that thread's next call of
// Current, on whichever config object.
const TAdmissionConfig::State& TAdmissionConfig::Current() {
  struct Copy {
    uint64_t config = 0;
    uint64_t version = 0;
    std::shared_ptr<const State> state;
  };
  thread_local Copy copy;
  const uint64_t now = platform::GetTickCount64();
  // A time stored by another thread may be later than now; the unsigned difference then wraps to a
  // huge number and the file is merely checked again. A recheck time of 0 checks it on every call.
  if (recheck_ms_ > 0 && now - checked_at_ms_.load(std::memory_order_relaxed) <
                             static_cast<uint64_t>(recheck_ms_)) {
    // The version is read before the state: a copy is never older than its version.
    const uint64_t version = version_.load(std::memory_order_acquire);
    // The usual path: no lock is taken and no reference count touched.
    if (copy.state && copy.config == serial_ && copy.version == version) return *copy.state;
    if (std::shared_ptr<const State> state = state_.load(std::memory_order_acquire)) {
      copy = {serial_, version, std::move(state)};
      return *copy.state;
    }
  }
  // Read before Reread for the same reason: if that publishes a new state, the copy carries the
  // older number and is refreshed once more on the next call.
  const uint64_t version = version_.load(std::memory_order_acquire);
  std::shared_ptr<const State> state = Reread(now);
  copy = {serial_, version, std::move(state)};
  return *copy.state;
}

std::shared_ptr<const TAdmissionConfig::State> TAdmissionConfig::Reread(uint64_t now) {
  State seen;
  // The file is examined before it is parsed. A change between the two leaves the older stamp on
  // the newer content, so the next check sees a difference and reads again.
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0) {
    seen.exists = true;
    seen.device = info.st_dev;
    seen.inode = info.st_ino;
    seen.size = info.st_size;
    seen.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  }
  std::lock_guard guard(lock_);
  std::shared_ptr<const State> state = state_.load(std::memory_order_acquire);
  if (!state || !state->Same(seen)) {
    auto fresh = std::make_shared<State>();
    fresh->exists = seen.exists;
    fresh->device = seen.device;
    fresh->inode = seen.inode;
    fresh->size = seen.size;
    fresh->modified_ns = seen.modified_ns;
    if (fresh->exists) fresh->file = std::make_unique<platform::IniFile>(path_);
    state = std::move(fresh);
    // The state goes out before its version. In the other order a thread could pair the new
    // version with the old state and keep using it.
    state_.store(state, std::memory_order_release);
    version_.fetch_add(1, std::memory_order_release);
  }
  checked_at_ms_.store(now, std::memory_order_relaxed);
  return state;
}

// A method in a group takes the limit from the group's section and its own concurrency is ignored:
// with 3 under the method and 10 under its group, the limit is 10. Without a group, a missing
// concurrency gives 0, which leads to the task semaphore.
TAdmissionRule TAdmissionConfig::RuleFor(const std::string& method) {
  const State& state = Current();
  TAdmissionRule rule;
  if (!state.file) return rule;
  const platform::IniFile& file = *state.file;
  rule.group = file.ReadString(method, "group", "");
  rule.limit = rule.group.empty() ? file.ReadInteger(method, "concurrency", 0)
                                  : file.ReadInteger(rule.group, "concurrency", kGroupDefaultLimit);
  rule.intent = file.ReadInteger(method, "intent", 0);
  return rule;
}

std::unique_ptr<TAdmittedCalls::TPlace> TAdmittedCalls::Enter(const std::string& method,
                                                               int64_t most) {
  std::string key = AnsiUpperCase(method);
  std::lock_guard guard(lock_);
  int32_t& count = counts_[key];
  if (count >= most) {
    // The lookup above creates an entry at 0; a refusal must not leave it behind, as entries exist
    // only for methods with calls inside.
    if (count == 0) counts_.erase(key);
    return nullptr;
  }
  ++count;
  return std::unique_ptr<TPlace>(new TPlace(*this, std::move(key)));
}

int32_t TAdmittedCalls::Count(const std::string& method) const {
  std::lock_guard guard(lock_);
  const auto found = counts_.find(AnsiUpperCase(method));
  return found == counts_.end() ? 0 : found->second;
}

// Expects the key as Enter made it, already in upper case.
void TAdmittedCalls::Leave(const std::string& key) {
  std::lock_guard guard(lock_);
  const auto found = counts_.find(key);
  if (found != counts_.end() && --found->second <= 0) counts_.erase(found);
}

TAdmittedCalls::TPlace::~TPlace() {
  calls_.Leave(key_);
}

std::string AdmissionKey(const std::string& group) {
  return std::to_string(InstanceNumber()) + "_CGRP_" + group;
}

// Unit n is a write lock on byte n: with a limit of 3 and bytes 0 and 1 held, the caller gets unit
// 2. The lock belongs to this open file description, so threads of one process exclude each other
// as processes do. Bytes past the end can be locked, so the file stays empty.
std::unique_ptr<TAdmissionSlot> TAdmissionSlot::Take(const std::string& key, int32_t limit,
                                                     const std::function<bool()>& cancelled,
                                                     int32_t wait_ms) {
  const std::string path = platform::RuntimeFolder::ObjectPath(key, "admission");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw EqelAdmissionError("The admission limit " + key + " cannot be used");
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // Units are tried from the first: the held ones are few, whatever the limit.
    for (int32_t unit = 0; unit < limit; ++unit) {
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      range.l_start = unit;
      range.l_len = 1;
      if (::fcntl(fd, F_OFD_SETLK, &range) == 0)
        return std::unique_ptr<TAdmissionSlot>(new TAdmissionSlot(fd, unit));
      // These two mean that somebody holds the byte, and the next one is tried. Another error ends
      // the round, which is repeated after the pause until cancel or deadline.
      if (errno != EAGAIN && errno != EACCES) break;
    }
    if ((cancelled && cancelled()) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  ::close(fd);
  return nullptr;
}

TAdmissionSlot::~TAdmissionSlot() {
  // Closing the description lets go of its unit.
  ::close(fd_);
}

// The hook keeps a plain pointer, so the server must outlive every call of the hook.
void InstallAdmissionLimits(TqelServer& server) {
  TqelServer* const target = &server;
  SetAdmissionHook([target](TqelServerCommand& command, TClientData& request) {
    return Admit(*target, command, request);
  });
}

// Units already handed out are unaffected; their destructors still give them back.
void RemoveAdmissionLimits() {
  SetAdmissionHook({});
}

int32_t AdmissionIntentOf(const std::string& method) {
  return ProgramConfig().RuleFor(method).intent;
}

}  // namespace qel
