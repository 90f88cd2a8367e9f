// The smaller parts of the guard: the spacing of restarts and of refused logins, the login
// file, the folder's lock, the broker's command line, and the processes it finds and ends
// by their program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "guard/guard.h"
#include "guard/guard_lock.h"
#include "guard/guard_login.h"
#include "guard/login_backoff.h"
#include "guard/process_paths.h"
#include "guard/restart_spacing.h"
#include "platform/program.h"
#include "platform/temp_folder.h"

namespace qel::test {
namespace {

// Tests parts of the guard one at a time, without running a guard. Restart spacing and login
// backoff are handed the time as an argument, so their tests count up a clock of their own and
// never wait. The lock and login tests use real files in a temporary folder, and the tests of a
// killed lock holder and of process paths start real processes, which they must also end.
struct SpacingCase {
  const char* name;
  std::vector<uint64_t> lives;  // how long each start lived, in turn
  // One delay for each life, at the same index: the pause between that end and the next start.
  std::vector<uint64_t> delays;
};

void PrintTo(const SpacingCase& c, std::ostream* os) { *os << c.name; }

class RestartSpacingTest : public ::testing::TestWithParam<SpacingCase> {};

// Plays the guard's loop: start, live, end, pause.
TEST_P(RestartSpacingTest, QuickEndsAreSpacedMoreAndMore) {
  const SpacingCase& c = GetParam();
  TRestartSpacing spacing;
  uint64_t now = 1000000;
  std::vector<uint64_t> delays;
  for (const uint64_t life : c.lives) {
    spacing.Started(now);
    now += life;
    const uint64_t delay = spacing.DelayAfterEnd(now);
    delays.push_back(delay);
    // The pause passes on the clock too, so the next start falls where the guard would make it.
    now += delay;
  }
  EXPECT_EQ(delays, c.delays);
}

// The first quick end costs nothing, the second 1000, and from there the delay doubles. After
// 32000 it would be 64000, so the limit of 60000 takes over. A life of 20000 clears the count, and
// the quick end after it is free again.
INSTANTIATE_TEST_SUITE_P(
    Lives, RestartSpacingTest,
    ::testing::Values(SpacingCase{"ALongLifeRestartsAtOnce", {3600000, 10000}, {0, 0}},
                      SpacingCase{"TheFirstQuickEndRestartsAtOnce", {3600000, 50}, {0, 0}},
                      SpacingCase{"QuickEndsDouble",
                                  {50, 50, 50, 50, 50},
                                  {0, 1000, 2000, 4000, 8000}},
                      SpacingCase{"UpToTheLimit",
                                  {50, 50, 50, 50, 50, 50, 50, 50, 50},
                                  {0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},
                      SpacingCase{"ALongLifeClearsTheCount", {50, 50, 50, 20000, 50, 50}, {0, 1000, 2000, 0, 0, 1000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight refusals in a row, with a new try made at the earliest moment allowed.
TEST(LoginBackoffTest, RefusalsWaitLongerAndLongerAndAreLoggedOnce) {
  TLoginBackoff backoff;
  uint64_t now = 5000000;
  EXPECT_TRUE(backoff.MayTry(now));
  std::vector<uint64_t> waits;
  std::vector<bool> logged;
  for (int i = 0; i < 8; ++i) {
    logged.push_back(backoff.Refused(now, "wrong password"));
    waits.push_back(backoff.RetryAt() - now);
    // The edge is exact: one tick before RetryAt a try is still refused, at RetryAt it is allowed.
    EXPECT_FALSE(backoff.MayTry(now + waits.back() - 1));
    now += waits.back();
    EXPECT_TRUE(backoff.MayTry(now));
  }
  // The wait doubles from 10000; after 160000 it would be 320000 and is held at 300000.
  EXPECT_EQ(waits, (std::vector<uint64_t>{10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000}));
  EXPECT_EQ(logged, (std::vector<bool>{true, false, false, false, false, false, false, false}));
  // Nor is another text (the broker's own wait after refusals).
  EXPECT_FALSE(backoff.Refused(now, "wait before trying again"));
  // The message is kept up to date even when the refusal is not logged.
  EXPECT_EQ(backoff.LastMessage(), "wait before trying again");
  // A new broker is tried at once; its refusal is not logged again.
  backoff.Restart();
  EXPECT_TRUE(backoff.MayTry(now));
  EXPECT_FALSE(backoff.Refused(now, "user removed"));
  // Restart brings the wait back to its first step but remembers that a refusal was logged;
  // Succeeded, below, forgets that as well.
  EXPECT_EQ(backoff.RetryAt() - now, 10000u);
  // After a login that worked, a refusal is logged again.
  backoff.Succeeded();
  EXPECT_TRUE(backoff.MayTry(now));
  EXPECT_TRUE(backoff.Refused(now, "user removed"));
}

TEST(GuardLockTest, OneHolderPerFolderAndTheSecondLearnsWho) {
  testing::TempFolder folder;
  const std::string path = folder / kGuardLockFileName;
  {
    const TGuardLock first(path);
    ASSERT_TRUE(first.Held());
    // The lock tells holders apart even within one process: the second is refused though the
    // process id it reads is its own.
    const TGuardLock second(path);
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(second.Holder(), ::getpid());
  }
  // Given back with its holder.
  const TGuardLock third(path);
  EXPECT_TRUE(third.Held());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The lock file gives the group and others no rights.
  EXPECT_EQ(status.st_mode & 077, 0u);
}

// A process that ends without a word (killed) gives the lock back with it.
TEST(GuardLockTest, AKilledHolderLeavesTheLockFree) {
  testing::TempFolder folder;
  const std::string path = folder / kGuardLockFileName;
  // The pipe tells the parent when the child has tried the lock; without it the parent could get
  // there first and take the lock itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const TGuardLock held(path);
    (void)!::write(ready[1], held.Held() ? "y" : "n", 1);
    // Holds the lock for about 60 seconds, so the child ends by itself should the parent fail
    // before killing it. It leaves through _exit, which skips the destructors and exit handlers
    // copied from the parent.
    for (int i = 0; i < 6000; ++i) ::usleep(10000);
    ::_exit(0);
  }
  char answer = 0;
  // Blocks until the child has written its byte.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(answer, 'y');
  {
    const TGuardLock refused(path);
    EXPECT_FALSE(refused.Held());
    EXPECT_EQ(refused.Holder(), child);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Tried only after waitpid has returned, when the system has taken back what the dead child
  // held.
  const TGuardLock taken(path);
  EXPECT_TRUE(taken.Held());
}

// found and problem are separate, since a missing file gives neither a login nor a problem.
struct LoginCase {
  const char* name;
  const char* text;  // null: no file
  mode_t mode;
  bool found;
  const char* problem;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class GuardLoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(GuardLoginTest, OnlyAPrivateFileWithAUserIsUsed) {
  const LoginCase& c = GetParam();
  testing::TempFolder folder;
  const std::string path = folder / kGuardLoginFileName;
  // The mode is set after writing because the rights of a new file depend on the process's umask.
  if (c.text != nullptr) {
    testing::WriteFile(path, c.text);
    ::chmod(path.c_str(), c.mode);
  }
  std::string problem;
  const auto login = ReadGuardLogin(path, problem);
  EXPECT_EQ(login.has_value(), c.found);
  EXPECT_EQ(problem, c.problem);
  if (login) {
    EXPECT_EQ(login->user, "guard");
    EXPECT_EQ(login->password, "s3cret");
  }
}

// The two files open to others hold the same good text as the accepted one, so it is their mode
// alone that has them refused.
INSTANTIATE_TEST_SUITE_P(
    Files, GuardLoginTest,
    ::testing::Values(
        LoginCase{"NoFileMeansNoLogin", nullptr, 0600, false, ""},
        LoginCase{"OwnerOnly", "[LOGIN]\nuser=guard\npassword=s3cret\n", 0600, true, ""},
        LoginCase{"ReadableByOthers", "[LOGIN]\nuser=guard\npassword=s3cret\n", 0644, false,
                  "GUARD_LOGIN_FILE_NOT_PRIVATE"},
        LoginCase{"ReadableByTheGroup", "[LOGIN]\nuser=guard\npassword=s3cret\n", 0640, false,
                  "GUARD_LOGIN_FILE_NOT_PRIVATE"},
        LoginCase{"WithoutUser", "[LOGIN]\npassword=s3cret\n", 0600, false, "GUARD_LOGIN_FILE_WITHOUT_USER"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file is read again when it changes: a mended password, a file made private, a file
// removed; an untouched file is not read again.
TEST(GuardLoginFileTest, AChangedFileIsReadAgain) {
  testing::TempFolder folder;
  const std::string path = folder / kGuardLoginFileName;
  TGuardLoginFile file(path);
  // Refresh tells whether something changed, not whether there is a login. It is false here, with
  // no file before or after, and true further down when the file is removed.
  EXPECT_FALSE(file.Refresh());
  EXPECT_FALSE(file.Login().has_value());
  const auto write = [&](const std::string& password, mode_t mode) {
    testing::WriteFile(path, "[LOGIN]\nuser=guard\npassword=" + password + "\n");
    ::chmod(path.c_str(), mode);
  };
  write("wrong", 0600);
  EXPECT_TRUE(file.Refresh());
  ASSERT_TRUE(file.Login().has_value());
  EXPECT_EQ(file.Login()->password, "wrong");
  EXPECT_FALSE(file.Refresh());
  // Both passwords have five letters, so the file keeps its size and the change can't be seen from
  // that.
  write("right", 0600);
  EXPECT_TRUE(file.Refresh());
  ASSERT_TRUE(file.Login().has_value());
  EXPECT_EQ(file.Login()->password, "right");
  // Written again as it was: nothing new to log in with.
  write("right", 0600);
  EXPECT_FALSE(file.Refresh());
  ::chmod(path.c_str(), 0644);
  // A chmod touches neither the content nor the modification time, and still has to be noticed.
  EXPECT_TRUE(file.Refresh());
  EXPECT_FALSE(file.Login().has_value());
  EXPECT_EQ(file.Problem(), "GUARD_LOGIN_FILE_NOT_PRIVATE");
  ::chmod(path.c_str(), 0600);
  EXPECT_TRUE(file.Refresh());
  // Making the file private again clears the problem and brings the login back without a new
  // write.
  EXPECT_EQ(file.Problem(), "");
  ASSERT_TRUE(file.Login().has_value());
  EXPECT_EQ(file.Login()->password, "right");
  std::remove(path.c_str());
  EXPECT_TRUE(file.Refresh());
  EXPECT_FALSE(file.Login().has_value());
}

struct ArgumentsCase {
  const char* name;
  // The guard's list starts with the program's own name, which the broker's list leaves out.
  std::vector<std::string> guard;
  std::vector<std::string> broker;
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class BrokerArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(BrokerArgumentsTest, TheFirstTwoGoOnAndThePortIsNamed) {
  EXPECT_EQ(TGuard::BrokerArguments(GetParam().guard), GetParam().broker);
}

// With "guard" and "7000" both go on as they are, and the port follows once more after -PORT.
// Empty arguments are dropped, and an empty port adds no -PORT. A third argument such as -NOMSG is
// not handed on.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BrokerArgumentsTest,
    ::testing::Values(ArgumentsCase{"None", {"qelguard"}, {}},
                      ArgumentsCase{"GuardOnly", {"qelguard", "guard"}, {"guard"}},
                      ArgumentsCase{"GuardAndPort", {"qelguard", "guard", "7000"}, {"guard", "7000", "-PORT", "7000"}},
                      ArgumentsCase{"EmptyFirst", {"qelguard", "", "7000"}, {"7000", "-PORT", "7000"}},
                      ArgumentsCase{"EmptyPort", {"qelguard", "guard", ""}, {"guard"}},
                      ArgumentsCase{"MoreAreNotPassed", {"qelguard", "guard", "7000", "-NOMSG"},
                                    {"guard", "7000", "-PORT", "7000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two copies of one program in two folders, each running.
class ProcessPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (testing::TempFolder* folder : {&mine_, &other_}) {
      // The copy gets a name of its own, so that looking for it or ending it by name can't hit
      // another sleep on the machine.
      const std::string copy = *folder / "qelguardsleeper";
      std::filesystem::copy_file("/bin/sleep", copy);
      ::chmod(copy.c_str(), 0700);
      auto process = std::make_unique<TProcess>();
      process->SetStopWait(1000);
      process->Start(copy, {"30"}, folder->Path(), true, false);
      // Index 0 belongs to mine_, index 1 to other_; the test relies on this order.
      processes_.push_back(std::move(process));
    }
  }

  testing::TempFolder mine_;
  testing::TempFolder other_;
  // Declared after the folders and so destroyed before them, while the programs' files are still
  // there.
  std::vector<std::unique_ptr<TProcess>> processes_;
};

TEST_F(ProcessPathsTest, OnlyTheProgramOfTheFolderIsEnded) {
  EXPECT_TRUE(IsProcessRunning(mine_ / "qelguardsleeper"));
  // Being found takes just the program's name, whatever its folder or case. Ending goes by the
  // full path, so of the two copies one is ended.
  EXPECT_TRUE(IsProcessRunning("/elsewhere/QELGUARDSLEEPER"));
  EXPECT_EQ(KillProcessesByPath(mine_ / "qelguardsleeper"), 1);
  // The end is awaited before counting again, so the second call has nothing left to find in this
  // folder.
  EXPECT_EQ(processes_[0]->WaitFor(5000), TProcess::WaitResult::kObject0);
  EXPECT_TRUE(processes_[1]->IsRunning());
  EXPECT_EQ(KillProcessesByPath(mine_ / "qelguardsleeper"), 0);
}

TEST(ProcessPathsSelfTest, TheCallerIsFoundByItsProgramsName) {
  // The test program looks for itself, which needs no second process.
  EXPECT_TRUE(IsProcessRunning(platform::ProgramPath()));
  EXPECT_FALSE(IsProcessRunning("/nowhere/no-such-program-name"));
}

}  // namespace
}  // namespace qel::test
