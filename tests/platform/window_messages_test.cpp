#include "platform/window_messages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

namespace qel::platform {
namespace {

// Runs body in a fresh child process and reads back the number it answers.
uint32_t InChild(const std::function<uint32_t()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    const uint32_t value = body();
    (void)!::write(fds[1], &value, sizeof value);
    ::_exit(0);
  }
  uint32_t value = 0;
  if (child < 0 || ::read(fds[0], &value, sizeof value) != sizeof value) value = 0;
  if (child > 0) ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  return value;
}

TEST(WindowMessages, OneNumberPerNameWithoutCase) {
  const uint32_t tray = RegisterWindowMessage("KXTRAY_CM_TRAYICON");
  EXPECT_GE(tray, 0xC000u);
  EXPECT_LE(tray, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessage("kxtray_cm_trayicon"), tray);
  EXPECT_NE(RegisterWindowMessage("TaskbarCreated"), tray);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  EXPECT_EQ(RegisterWindowMessage(std::string(256, 'm')), 0u);
}

TEST(WindowMessages, EveryControlOffsetNameIsOneMessage) {
  const uint32_t plain = RegisterWindowMessage("ControlOfs");
  EXPECT_EQ(RegisterWindowMessage("ControlOfs0040000000000A2C"), plain);
  EXPECT_EQ(RegisterWindowMessage("ControlOfs00400000000001F4"), plain);
  EXPECT_NE(RegisterWindowMessage("ControlOf"), plain);
}

TEST(WindowMessages, TwoProcessesAgreeWhateverElseTheyRegistered) {
  const auto run = [](const char* prefix, const char* control) {
    return [=] {
      for (int i = 0; i < 50; ++i) RegisterWindowMessage(prefix + std::to_string(i));
      return RegisterWindowMessage(control);
    };
  };
  const uint32_t first = InChild(run("first-", "ControlOfs0040000000001111"));
  const uint32_t second = InChild(run("second-", "ControlOfs0040000000002222"));
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);
}

TEST(WindowMessages, ManyNamesGetDistinctNumbers) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t message = RegisterWindowMessage("qel-many-" + std::to_string(i));
    ASSERT_NE(message, 0u);
    seen.insert(message);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace qel::platform
