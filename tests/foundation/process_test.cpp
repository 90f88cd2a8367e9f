/*
 * Starts real child programs through TProcess and checks their arguments, pipes, exit codes,
 * stopping and cleanup. Most children are small shell scripts or a long sleep. Where a test
 * depends on a signal trap, the script prints "ready" after setting it and the test reads that
 * line before calling Stop; otherwise the signal could arrive too early. Waits that should succeed
 * are bounded by kPatience, while short waits are used where a timeout is the expected result.
 */
#include "foundation/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os_error.h"
#include "foundation/process_output.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr int kPatience = 10000;  // ms: how long a test waits for a child that should end

// A shell script as the child program under test.
std::vector<std::string> Script(const std::string& script) {
  // These are the arguments alone; the caller names /bin/sh as the program.
  return {"-c", script};
}

std::unique_ptr<TProcess> StartPiped(const std::string& program,
                                     const std::vector<std::string>& arguments) {
  auto process = std::make_unique<TProcess>();
  // The pipes have to be asked for before Start, which is when the child receives its descriptors.
  process->SetUsePipes(true);
  process->Start(program, arguments, "", true, false);
  return process;
}

std::string ReadAll(TProcess& process) {
  std::string all;
  char buffer[4096];
  // A count of 0 marks the end of the output. The loop therefore blocks until the child closes its
  // side, usually by ending.
  for (std::size_t n; (n = process.ReadOutput(buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  return all;
}

// True once no process answers to pid any more: ended and reaped (a zombie answers).
bool Gone(pid_t pid) {
  for (int i = 0; i < kPatience / 10; ++i) {
    // Signal 0 delivers nothing and just tests whether the id exists. With 1000 rounds of 10 ms
    // the wait lasts about 10 seconds at most.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ignores SIGTERM and says so on its output once the trap is set.
const char kStubborn[] = "trap '' TERM; echo ready; while :; do sleep 0.1; done";

class ProcessFolder {
 public:
  ProcessFolder() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string. The canonical form
    // matters because a test compares this path with what pwd prints, and the temporary folder may
    // be reached through a link.
    std::string pattern = (fs::temp_directory_path() / "qel_process_XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  ~ProcessFolder() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The text starts with a space and has one after each argument kept, quoted or not. The empty
// argument leaves no extra space or pair of quotes behind.
TEST(Process, ArgumentTextLeavesOutEmptyArguments) {
  TProcess plain("/bin/true", "", -1, false, {"a", "", "b"});
  EXPECT_EQ(plain.Arguments(), " a b ");
  EXPECT_EQ(plain.Program(), "/bin/true");
  EXPECT_TRUE(plain.Hidden());
  auto quoted = TProcess::CreateQuoted("/bin/true", false, false, {"a", "", "b"});
  EXPECT_EQ(quoted->Arguments(), " \"a\" \"b\" ");
  EXPECT_FALSE(quoted->Hidden());
  EXPECT_EQ(plain.WaitFor(kPatience), TProcess::WaitResult::kObject0);
  EXPECT_EQ(quoted->WaitFor(kPatience), TProcess::WaitResult::kObject0);
}

// Each argument reaches the child whole: no shell splits or interprets it.
TEST(Process, ArgumentsReachTheChildUnparsed) {
  // With -c, the shell takes "name" as $0 and hands the rest to "$@". The empty argument is left
  // out here too, so four bracketed items come back instead of five.
  auto process = StartPiped(
      "/bin/sh", {"-c", "printf '[%s]' \"$@\"", "name", "a b", "", "c;d", "$HOME", "'q'"});
  EXPECT_EQ(ReadAll(*process), "[a b][c;d][$HOME]['q']");
  EXPECT_EQ(process->WaitFor(kPatience), TProcess::WaitResult::kObject0);
  EXPECT_EQ(process->ExitCode(), 0u);
}

// A child ended by a signal reports 128 plus the signal number: 128 + 9 = 137 for the last case.
TEST(Process, ReportsExitCodes) {
  const struct {
    const char* script;
    uint32_t exit_code;
  } cases[] = {
      {"exit 0", 0}, {"exit 1", 1}, {"exit 42", 42}, {"exit 255", 255}, {"kill -9 $$", 137},
  };
  for (const auto& c : cases) {
    TProcess process("/bin/sh", "", -1, false, Script(c.script));
    EXPECT_EQ(process.WaitFor(kPatience), TProcess::WaitResult::kObject0) << c.script;
    EXPECT_FALSE(process.IsRunning()) << c.script;
    EXPECT_EQ(process.ExitCode(), c.exit_code) << c.script;
  }
}

TEST(Process, RunsUntilStoppedAndReportsStillActive) {
  TProcess process("sleep", "", -1, false, {"30"});  // found on PATH
  EXPECT_TRUE(process.IsRunning());
  EXPECT_EQ(process.ExitCode(), TProcess::kStillActive);
  EXPECT_EQ(process.WaitFor(50), TProcess::WaitResult::kTimeout);
  EXPECT_GT(process.GetWorkingSetSize(), 0u);
  // Without force the child gets SIGTERM, which sleep does not handle, hence the code 128 +
  // SIGTERM.
  process.Stop(kPatience, false);
  EXPECT_FALSE(process.IsRunning());
  EXPECT_EQ(process.ExitCode(), 128u + SIGTERM);
  EXPECT_EQ(process.GetWorkingSetSize(), 0u);
  process.Stop(kPatience, false);  // an ended child: nothing to do
}

TEST(Process, ChildThatHandlesTheQuitRequestEndsWithItsOwnCode) {
  auto process = StartPiped("/bin/sh", Script("trap 'exit 7' TERM; echo ready; "
                                              "while :; do sleep 0.05; done"));
  ASSERT_EQ(test::ReadOutputLine(*process, std::chrono::milliseconds(kPatience)), "ready");
  process->Stop(kPatience, false);
  EXPECT_EQ(process->ExitCode(), 7u);
}

TEST(Process, ChildIgnoringTheQuitRequestIsKilledOnlyWhenForced) {
  auto process = StartPiped("/bin/sh", Script(kStubborn));
  ASSERT_EQ(test::ReadOutputLine(*process, std::chrono::milliseconds(kPatience)), "ready");
  try {
    // The wait runs out without force, so Stop raises and leaves the child running for the second,
    // forced call.
    process->Stop(200, false);
    FAIL() << "no exception";
  } catch (const ProcessException& e) {
    EXPECT_STREQ(e.what(), "Process is not responding");
    EXPECT_EQ(e.ClassName(), "ProcessException");
  }
  EXPECT_TRUE(process->IsRunning());
  process->Stop(200, true);
  EXPECT_FALSE(process->IsRunning());
  // A forced kill reports 1, not the 137 that a SIGKILL from elsewhere gives.
  EXPECT_EQ(process->ExitCode(), 1u);
}

TEST(Process, FreeingKillsAStubbornChildAfterTheStopWait) {
  pid_t pid;
  {
    auto process = StartPiped("/bin/sh", Script(kStubborn));
    ASSERT_EQ(test::ReadOutputLine(*process, std::chrono::milliseconds(kPatience)), "ready");
    EXPECT_EQ(process->StopWait(), TProcess::kDefaultStopWait);
    EXPECT_TRUE(process->StopOnFree());
    // The shorter wait keeps the destructor from spending the full default before it kills the
    // child. The id is copied out because the object is gone when it is checked.
    process->SetStopWait(200);
    pid = process->ProcessId();
  }
  EXPECT_TRUE(Gone(pid));
}

TEST(Process, WithoutStopOnFreeTheChildOutlivesTheObject) {
  pid_t pid;
  {
    TProcess process("sleep", "", -1, false, {"30"});
    process.SetStopOnFree(false);
    pid = process.ProcessId();
  }
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(Gone(pid));  // reaped although its object is gone
}

TEST(Process, PipesCarryInputAndOutput) {
  auto process = StartPiped("/bin/cat", {});
  process->WriteInput("hello\nworld\n");
  // cat ends when its input does; without this close ReadAll would wait forever.
  process->CloseInput();
  EXPECT_EQ(ReadAll(*process), "hello\nworld\n");
  EXPECT_EQ(process->WaitFor(kPatience), TProcess::WaitResult::kObject0);
}

// More than the pipes hold: the writer and the reader must work at the same time.
TEST(Process, PipesCarryLargeData) {
  auto process = StartPiped("/bin/cat", {});
  std::string data;
  for (int i = 0; data.size() < 1 << 20; ++i) data += std::to_string(i) + ',';
  // On a single thread, WriteInput would block once both pipes were full, with nobody reading what
  // cat sends back. The input is closed on this thread too, after the last byte.
  std::thread writer([&] {
    process->WriteInput(data);
    process->CloseInput();
  });
  const std::string echoed = ReadAll(*process);
  writer.join();
  EXPECT_EQ(echoed, data);
}

TEST(Process, WritingToAChildThatClosedItsInputRaises) {
  auto process = StartPiped("/bin/true", {});
  // Waiting for the end guarantees that the pipe's reading side is closed. Written earlier, the
  // byte could land in the pipe's buffer and no error would show.
  ASSERT_EQ(process->WaitFor(kPatience), TProcess::WaitResult::kObject0);
  try {
    process->WriteInput("x");
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), EPIPE);
    EXPECT_EQ(e.ClassName(), "EOSError");
  }
}

TEST(Process, OutputHandleAndDirectory) {
  ProcessFolder folder;
  const fs::path log = folder.Path() / "out.txt";
  const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The third argument is the descriptor that receives the child's output; the other tests pass
    // -1 for none. The second is the folder the child starts in, which pwd confirms.
    TProcess process("/bin/sh", folder.Path().string(), fd, false, Script("echo out; pwd"));
    EXPECT_EQ(process.WaitFor(kPatience), TProcess::WaitResult::kObject0);
  }
  ::close(fd);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "out\n" + folder.Path().string() + "\n");
}

// Descriptors the parent opened without close-on-exec stay with the parent.
TEST(Process, ChildGetsOnlyTheStandardDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);
  // The probe means something only for a number above the three standard descriptors, which the
  // child does have.
  ASSERT_GT(fd, STDERR_FILENO);
  const std::string probe =
      "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo open || echo closed";
  auto process = StartPiped("/bin/sh", Script(probe));
  EXPECT_EQ(ReadAll(*process), "closed\n");
  ::close(fd);
}

TEST(Process, StartFailuresRaiseTheSystemError) {
  try {
    TProcess process("/nonexistent/program", "", -1, false, {});
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), ENOENT);
    // rfind with position 0 tests for a prefix, leaving the system's own wording after it open.
    EXPECT_EQ(std::string(e.what()).rfind("System Error.  Code: 2.\r\n", 0), 0u) << e.what();
  }
  EXPECT_THROW(TProcess("/bin/true", "/nonexistent/folder", -1, false, {}), EOSError);
}

TEST(Process, StartWhileTheChildRunsIsRefused) {
  TProcess process("sleep", "", -1, false, {"30"});
  try {
    process.Start("/bin/true", {}, "", true, false);
    FAIL() << "no exception";
  } catch (const ProcessException& e) {
    EXPECT_STREQ(e.what(), "Process is already running");
  }
  // Start is refused until the running child has ended; the same object can then take a new one,
  // and the exit code is that of the new child.
  process.Stop(kPatience, true);
  process.Start("/bin/sh", Script("exit 3"), "", true, false);  // a new child once ended
  EXPECT_EQ(process.WaitFor(kPatience), TProcess::WaitResult::kObject0);
  EXPECT_EQ(process.ExitCode(), 3u);
}

// Queries on an object without a child give neutral answers, and Stop returns quietly. WaitFor
// reports failure rather than a timeout, and WriteInput raises because there is no pipe.
TEST(Process, BareInstanceHasNoChild) {
  TProcess process;
  EXPECT_FALSE(process.IsRunning());
  EXPECT_EQ(process.ExitCode(), 0u);
  EXPECT_EQ(process.WaitFor(10), TProcess::WaitResult::kFailed);
  EXPECT_EQ(process.GetWorkingSetSize(), 0u);
  EXPECT_EQ(process.InputWriter(), -1);
  EXPECT_THROW(process.WriteInput("x"), EOSError);
  process.Stop(10, false);
}

TEST(Process, IdlePriorityAndDetachedChildren) {
  TProcess idle("sleep", "", -1, true, {"30"});
  // getpriority may return -1 as a valid priority, so errno is the way to tell an error apart and
  // has to be cleared first.
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(idle.ProcessId())), 19);
  auto detached = TProcess::CreateQuoted("sleep", true, false, {"30"});
  EXPECT_TRUE(detached->Detached());
  // A detached child leads a session of its own, so its session id equals its process id. The
  // attached one stays in the session of the test.
  EXPECT_EQ(::getsid(detached->ProcessId()), detached->ProcessId());
  TProcess attached("sleep", "", -1, false, {"30"});
  EXPECT_EQ(::getsid(attached.ProcessId()), ::getsid(0));
}

}  // namespace
}  // namespace qel
