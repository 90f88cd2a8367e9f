#include "platform/named_event.h"

#include <pthread.h>
#include <time.h>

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

bool NamedEvent::WaitFor(uint32_t milliseconds) {
  Shared& state = State();
  timespec deadline {};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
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
  const bool signalled = state.signalled != 0;
  state.signalled = 0;
  ::pthread_mutex_unlock(&state.mutex);
  return signalled;
}

}  // namespace qel::platform
