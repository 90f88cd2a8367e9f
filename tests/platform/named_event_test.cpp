// Named auto-reset events between processes, and the shared objects every process opens
// or makes.
#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/shared_memory.h"

namespace qel::platform {
namespace {

TEST(NamedEvent, WakesAWaiterInAnotherProcessOnce) {
  // The process id keeps test runs that overlap from meeting in the same event.
  const std::string name = "QEL_TEST_EVENT_" + std::to_string(::getpid());
  auto event = NamedEvent::Create(name);
  EXPECT_FALSE(event->WaitFor(10));
  const pid_t child = ::fork();
  // The child opens the event by name instead of using the inherited object. It leaves through
  // _exit, so it runs neither the parent's cleanup nor the remaining tests, and its exit code
  // tells whether the open worked.
  if (child == 0) {
    auto opened = NamedEvent::Open(name);
    if (opened) opened->Set();
    ::_exit(opened ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child has already ended, so the set state must outlast the process that made it.
  EXPECT_TRUE(event->WaitFor(10000));
  EXPECT_FALSE(event->WaitFor(10));  // auto-reset
  EXPECT_EQ(NamedEvent::Open("QEL_TEST_EVENT_NOBODY"), nullptr);
}

TEST(SharedMemory, OpenOrCreateSharesOneObjectAndLeavesItInPlace) {
  const std::string name = "QEL_TEST_SHARED_" + std::to_string(::getpid());
  {
    TSharedMemory first(name, 64, TSharedMemory::Mode::kOpenOrCreate);
    EXPECT_EQ(first.Data()[10], 0);
    first.Data()[10] = 7;
    TSharedMemory second(name, 64, TSharedMemory::Mode::kOpenOrCreate);
    EXPECT_EQ(second.Data()[10], 7);
  }
  TSharedMemory again(name, 64, TSharedMemory::Mode::kOpen);  // still there
  EXPECT_EQ(again.Data()[10], 7);
  // The object outlives the handles that used it, so the test has to remove it by name.
  EXPECT_TRUE(TSharedMemory::Remove(name));
}

}  // namespace
}  // namespace qel::platform
