/*
 * Checks that a message name gets one number, the same in every process that asks. Child processes
 * stand in for separate programs, and a table file named by the test lets two of them meet on a
 * fresh table. Names that hash to the same slot get the closest look, since their numbers must not
 * depend on who asks first once the table holds them.
 */
#include "platform/window_messages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "temp_folder.h"

namespace qel::platform {
namespace {

// Runs body in a fresh child process and reads back the number it answers.
uint32_t InChild(const std::function<uint32_t()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  // The child works on its own copy of memory, so whatever body registers there is unknown to the
  // parent; only the pipe brings the number back.
  const pid_t child = ::fork();
  if (child == 0) {
    const uint32_t value = body();
    (void)!::write(fds[1], &value, sizeof value);
    ::_exit(0);
  }
  uint32_t value = 0;
  // A failed fork or a short read gives 0, the same answer as for a refused name, so callers
  // expecting a number notice both.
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
  // 0 lies outside the range 0xC000 to 0xFFFF and marks a refused name, here an empty one and one
  // of 256 characters.
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  EXPECT_EQ(RegisterWindowMessage(std::string(256, 'm')), 0u);
}

TEST(WindowMessages, EveryControlOffsetNameIsOneMessage) {
  const uint32_t plain = RegisterWindowMessage("ControlOfs");
  // Whatever follows "ControlOfs" is ignored, while "ControlOf", one letter short, is a name of
  // its own.
  EXPECT_EQ(RegisterWindowMessage("ControlOfs0040000000000A2C"), plain);
  EXPECT_EQ(RegisterWindowMessage("ControlOfs00400000000001F4"), plain);
  EXPECT_NE(RegisterWindowMessage("ControlOf"), plain);
}

TEST(WindowMessages, TwoProcessesAgreeWhateverElseTheyRegistered) {
  const auto run = [](const char* prefix, const char* control) {
    return [=] {
      // Each child first registers fifty names that the other does not, so the two reach the
      // control name with different histories.
      for (int i = 0; i < 50; ++i) RegisterWindowMessage(prefix + std::to_string(i));
      return RegisterWindowMessage(control);
    };
  };
  const uint32_t first = InChild(run("first-", "ControlOfs0040000000001111"));
  const uint32_t second = InChild(run("second-", "ControlOfs0040000000002222"));
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);
}

// FNV-1a as the table takes a name's first choice of slot, to find two names that want
// the same number.
uint32_t FirstChoice(const std::string& upper_name) {
  // The hash works on bytes, so the name must already be in upper case; the remainder picks one of
  // 16384 slots.
  uint32_t hash = 2166136261u;
  for (unsigned char c : upper_name) hash = (hash ^ c) * 16777619u;
  return hash % 0x4000;
}

TEST(WindowMessages, NamesThatWantOneNumberGetTheSameNumbersInEveryOrder) {
  std::string a = "QEL_CLASH_0";
  std::string b;
  // One candidate in about 16384 shares the slot of a, so a million tries are ample.
  for (int i = 1; b.empty() && i < 1000000; ++i) {
    const std::string candidate = "QEL_CLASH_" + std::to_string(i);
    if (FirstChoice(candidate) == FirstChoice(a)) b = candidate;
  }
  ASSERT_FALSE(b.empty());
  testing::TempFolder folder;
  const std::string table = folder / "window_messages.table";
  // Each call has its own process, so the second can learn of the first only through the table
  // file.
  const uint32_t a_first = InChild([&] { return RegisterWindowMessageIn(table, a); });
  const uint32_t b_second = InChild([&] { return RegisterWindowMessageIn(table, b); });
  // Another process registers them the other way round, and a third again.
  EXPECT_EQ(InChild([&] {
              // Asking for b first must not hand it the number that a already holds in the table.
              RegisterWindowMessageIn(table, b);
              return RegisterWindowMessageIn(table, a);
            }),
            a_first);
  EXPECT_EQ(InChild([&] { return RegisterWindowMessageIn(table, b); }), b_second);
  EXPECT_NE(a_first, b_second);
  EXPECT_EQ(RegisterWindowMessageIn(table, "qel_clash_0"), a_first);
}

TEST(WindowMessages, ATornLineInTheTableIsSkipped) {
  testing::TempFolder folder;
  const std::string table = folder / "window_messages.table";
  // The table starts with a piece of a line that has no end.
  testing::WriteFile(table, "C00");
  const uint32_t message = RegisterWindowMessageIn(table, "AfterTheTear");
  EXPECT_GE(message, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageIn(table, "AfterTheTear"), message);
}

TEST(WindowMessages, ManyNamesGetDistinctNumbers) {
  std::set<uint32_t> seen;
  // With 2000 names spread evenly over 16384 slots, some 120 pairs would want the same one, so
  // distinct numbers depend on clashes being resolved.
  for (int i = 0; i < 2000; ++i) {
    const uint32_t message = RegisterWindowMessage("qel-many-" + std::to_string(i));
    ASSERT_NE(message, 0u);
    seen.insert(message);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace qel::platform
