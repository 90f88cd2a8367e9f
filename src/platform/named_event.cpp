/*
 * Passes a signal between processes through one flag in a named shared-memory object, guarded by a
 * mutex and a condition that live beside it. The creating side builds these objects and publishes
 * them through ready last; an opening side maps the same memory and hands it out only after seeing
 * ready. Setting and resetting change the flag under the lock, and a wait consumes it under the
 * same lock, so one signal satisfies one wait. A separate check searches a process's mappings for
 * the event's memory.
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qel::platform {

struct NamedEvent::Shared {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  int32_t signalled;
  int32_t ready;  // set once the creator has made the objects above
};

namespace {

std::string ObjectName(const std::string& name) {
  return name + ".event";
}

// A holder that died inside the lock leaves it to the next one, whose flag stays valid.
int Lock(pthread_mutex_t& mutex) {
  const int result = ::pthread_mutex_lock(&mutex);
  // EOWNERDEAD still hands this caller the lock. The mutex must be marked consistent before it is
  // unlocked, or later attempts to lock it fail with ENOTRECOVERABLE.
  if (result == EOWNERDEAD) {
    ::pthread_mutex_consistent(&mutex);
    return 0;
  }
  return result;
}

}  // namespace

NamedEvent::NamedEvent(std::unique_ptr<TSharedMemory> memory) : memory_(std::move(memory)) {}

NamedEvent::~NamedEvent() = default;

NamedEvent::Shared& NamedEvent::State() const {
  return *reinterpret_cast<Shared*>(memory_->Data());
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name,
                                               const TSecurityAttributes* attributes) {
  auto memory = std::make_unique<TSharedMemory>(ObjectName(name), sizeof(Shared),
                                                TSharedMemory::Mode::kCreateFresh, attributes);
  std::unique_ptr<NamedEvent> event(new NamedEvent(std::move(memory)));
  Shared& state = event->State();
  pthread_mutexattr_t mutex_attributes;
  ::pthread_mutexattr_init(&mutex_attributes);
  ::pthread_mutexattr_setpshared(&mutex_attributes, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&mutex_attributes, PTHREAD_MUTEX_ROBUST);
  int result = ::pthread_mutex_init(&state.mutex, &mutex_attributes);
  ::pthread_mutexattr_destroy(&mutex_attributes);
  if (result != 0) throw std::system_error(result, std::generic_category(), "event " + name);
  pthread_condattr_t condition_attributes;
  ::pthread_condattr_init(&condition_attributes);
  ::pthread_condattr_setpshared(&condition_attributes, PTHREAD_PROCESS_SHARED);
  ::pthread_condattr_setclock(&condition_attributes, CLOCK_MONOTONIC);
  result = ::pthread_cond_init(&state.condition, &condition_attributes);
  ::pthread_condattr_destroy(&condition_attributes);
  if (result != 0) throw std::system_error(result, std::generic_category(), "event " + name);
  state.signalled = 0;
  // The release store pairs with the acquire load in Open: a process that reads 1 also sees the
  // finished mutex, condition and flag, so this must stay the last write.
  __atomic_store_n(&state.ready, 1, __ATOMIC_RELEASE);
  return event;
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::string& name) {
  try {
    auto memory = std::make_unique<TSharedMemory>(ObjectName(name), sizeof(Shared),
                                                  TSharedMemory::Mode::kOpen);
    std::unique_ptr<NamedEvent> event(new NamedEvent(std::move(memory)));
    if (__atomic_load_n(&event->State().ready, __ATOMIC_ACQUIRE) != 1) return nullptr;
    return event;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

void NamedEvent::Set() {
  Shared& state = State();
  if (Lock(state.mutex) != 0) return;
  // The flag does not count: two calls before a wait release just one.
  state.signalled = 1;
  ::pthread_cond_signal(&state.condition);
  ::pthread_mutex_unlock(&state.mutex);
}

void NamedEvent::Reset() {
  Shared& state = State();
  if (Lock(state.mutex) != 0) return;
  state.signalled = 0;
  ::pthread_mutex_unlock(&state.mutex);
}

bool NamedEvent::Remove(const std::string& name) {
  return TSharedMemory::Remove(ObjectName(name));
}

bool NamedEvent::HeldBy(const std::string& name, int32_t pid) {
  if (pid <= 0) return false;
  const int maps = ::open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (maps < 0) return errno != ENOENT && errno != ESRCH;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(maps, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(maps);
  // glibc keeps shared-memory objects as files of /dev/shm; a mapping's line ends with its
  // file's path.
  const std::string file = "/dev/shm" + TSharedMemory::ObjectNameOf(ObjectName(name));
  for (std::size_t at = text.find(file); at != std::string::npos; at = text.find(file, at + 1)) {
    const std::size_t end = at + file.size();
    // The path must end here, or a longer file name that begins with this one would count. Linux
    // appends " (deleted)" when the name is gone but the mapping lives on.
    if (end == text.size() || text[end] == '\n' || text.compare(end, 10, " (deleted)") == 0) return true;
  }
  return false;
}

bool NamedEvent::WaitFor(uint32_t milliseconds) {
  Shared& state = State();
  timespec deadline {};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Carries whole seconds: 700000000 ns plus 500 ms gives 1200000000, which becomes one more
  // second and 200000000 ns. Left uncarried, the timed wait would return EINVAL, and the loop
  // below, which ends only on a signal or ETIMEDOUT, would spin.
  if (deadline.tv_nsec >= 1000000000L) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000L;
  }
  if (Lock(state.mutex) != 0) return false;
  int result = 0;
  while (!state.signalled && result != ETIMEDOUT) {
    result = ::pthread_cond_timedwait(&state.condition, &state.mutex, &deadline);
    if (result == EOWNERDEAD) {
      ::pthread_mutex_consistent(&state.mutex);
      result = 0;
    }
  }
  // Read after the loop, so a signal that arrives just as the time runs out still counts. Clearing
  // it before the unlock keeps a second waiter from taking the same signal.
  const bool signalled = state.signalled != 0;
  state.signalled = 0;
  ::pthread_mutex_unlock(&state.mutex);
  return signalled;
}

}  // namespace qel::platform
