// Named pipes between processes: listening, connecting, time-outs, the one-instance rule
// across processes, a pipe left by a process that died, and a peer that goes away.
#include "foundation/named_pipe_stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "foundation/os_error.h"

// Every change of the process-wide umask made by code of this program is counted here:
// the program's own call resolves to this definition, which passes it on to the kernel.
std::atomic<int> umask_changes{0};

extern "C" mode_t umask(mode_t mask) noexcept {
  ++umask_changes;
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace qel {
namespace {

using TAccess = TNamedPipeStream::TAccess;

std::string UniquePipeName(const char* what) {
  static int counter = 0;
  return std::string("TEST_") + what + "_" + std::to_string(getpid()) + "_" +
         std::to_string(++counter);
}

// Runs body in a child process and answers its exit code (the body's result).
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct PipePair {
  explicit PipePair(const std::string& name)
      : server(name, TAccess::kDuplex), client(name, TAccess::kDuplex) {
    server.Open();
    std::thread connect([&] { connected = client.Connect(2000, true); });
    listened = server.Listen(2000);
    connect.join();
  }
  TNamedPipeServerStream server;
  TNamedPipeClientStream client;
  bool connected = false;
  bool listened = false;
};

TEST(NamedPipeStream, BytesTravelBothWays) {
  PipePair pair(UniquePipeName("RoundTrip"));
  ASSERT_TRUE(pair.connected);
  ASSERT_TRUE(pair.listened);
  pair.client.WriteBuffer("ping", 4);
  char buffer[4] = {};
  pair.server.ReadBuffer(buffer, 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  pair.server.WriteBuffer("pong", 4);
  pair.client.ReadBuffer(buffer, 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");
}

TEST(NamedPipeStream, ReadThatTimesOutGivesZeroAndPipeStaysUsable) {
  PipePair pair(UniquePipeName("Timeout"));
  pair.server.SetTimeout(50);
  char byte = 0;
  EXPECT_EQ(pair.server.Read(&byte, 1), 0);
  pair.client.WriteBuffer("x", 1);
  EXPECT_EQ(pair.server.Read(&byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST(NamedPipeStream, PeerThatGoesAwayRaisesBrokenPipe) {
  PipePair pair(UniquePipeName("Broken"));
  pair.client.Close();
  char byte = 0;
  try {
    pair.server.Read(&byte, 1);
    FAIL() << "read from a closed peer";
  } catch (const EOSError& error) {
    EXPECT_EQ(error.ErrorCode(), EPIPE);
  }
  EXPECT_THROW(pair.server.WriteBuffer("abc", 3), EOSError);
}

// A read awaiting the answer to what was sent waits within the time-out in force at each
// read, however it changed since the one before, and afterwards a plain read keeps its own
// time-out (or none).
TEST(NamedPipeStream, AwaitedReadsKeepEachReadsTimeOut) {
  struct Step {
    const char* name;
    bool awaited;
    int32_t timeout_ms;       // 0: no limit
    int32_t answer_after_ms;  // -1: no answer comes
    int64_t expected;         // bytes read
  };
  const Step steps[] = {
      {"awaited, nothing comes", true, 50, -1, 0},
      {"awaited, answer within the time-out", true, 2000, 30, 1},
      {"awaited, shorter time-out", true, 20, -1, 0},
      {"plain, no limit after an awaited time-out, late answer", false, 0, 150, 1},
      {"awaited, no limit, late answer", true, 0, 150, 1},
      {"plain, time-out, nothing comes", false, 40, -1, 0},
      {"awaited, same time-out again", true, 40, -1, 0},
      {"awaited, answer already there", true, 40, 0, 1},
  };
  PipePair pair(UniquePipeName("Awaited"));
  ASSERT_TRUE(pair.connected);
  ASSERT_TRUE(pair.listened);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    pair.server.SetTimeout(step.timeout_ms);
    if (step.answer_after_ms == 0) pair.client.WriteBuffer("a", 1);
    std::thread answer;
    if (step.answer_after_ms > 0) {
      answer = std::thread([&pair, &step] {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.answer_after_ms));
        pair.client.WriteBuffer("a", 1);
      });
    }
    char byte = 0;
    const auto started = std::chrono::steady_clock::now();
    const int64_t got =
        step.awaited ? pair.server.ReadAwaited(&byte, 1) : pair.server.Read(&byte, 1);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    if (answer.joinable()) answer.join();
    EXPECT_EQ(got, step.expected);
    if (got == 1) {
      EXPECT_EQ(byte, 'a');
    }
    if (step.answer_after_ms > 0) {
      EXPECT_GE(waited, step.answer_after_ms - 5);
    }
    // A read with a time-out and nothing to read ends near it, not at an earlier read's.
    if (step.expected == 0) {
      EXPECT_GE(waited, step.timeout_ms - 5);
      EXPECT_LT(waited, 10000);
    }
  }
  pair.client.Close();
  pair.server.SetTimeout(1000);
  char byte = 0;
  try {
    pair.server.ReadAwaited(&byte, 1);
    FAIL() << "awaited read from a closed peer";
  } catch (const EOSError& error) {
    EXPECT_EQ(error.ErrorCode(), EPIPE);
  }
}

TEST(NamedPipeStream, SingleInstanceNameIsTakenForOtherProcesses) {
  const std::string name = UniquePipeName("Single");
  TNamedPipeServerStream first(name, TAccess::kDuplex);
  first.Open();
  EXPECT_EQ(InChild([&] {
              TNamedPipeServerStream second(name, TAccess::kDuplex);
              try {
                second.Open();
              } catch (const EOSError& error) {
                return error.ErrorCode() == EADDRINUSE ? 0 : 2;
              }
              return 1;
            }),
            0);
  TNamedPipeServerStream same_process(name, TAccess::kDuplex);
  EXPECT_THROW(same_process.Open(), EOSError);
}

TEST(NamedPipeStream, PipeOfAProcessThatDiedCanBeOpenedAgain) {
  const std::string name = UniquePipeName("Leftover");
  EXPECT_EQ(InChild([&] {
              TNamedPipeServerStream server(name, TAccess::kDuplex);
              server.Open();
              kill(getpid(), SIGKILL);  // no clean-up runs
              return 0;
            }),
            -SIGKILL);
  TNamedPipeClientStream client(name, TAccess::kDuplex);
  EXPECT_FALSE(client.Connect(0, false));  // the leftover refuses: busy, not an error
  // A client that waits on the leftover keeps trying until the new server listens.
  TNamedPipeServerStream server(name, TAccess::kDuplex);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    server.Open();
  });
  EXPECT_TRUE(client.Connect(5000, true));
  late.join();
}

TEST(NamedPipeStream, ClientInAnotherProcessTalksToServer) {
  const std::string name = UniquePipeName("Process");
  TNamedPipeServerStream server(name, TAccess::kDuplex);
  server.Open();
  const pid_t pid = fork();
  if (pid == 0) {
    TNamedPipeClientStream client(name, TAccess::kDuplex);
    if (!client.Connect(5000, true)) _exit(1);
    client.WriteBuffer("hello", 5);
    char reply[2] = {};
    client.ReadBuffer(reply, 2);
    _exit(std::string(reply, 2) == "ok" ? 0 : 2);
  }
  ASSERT_TRUE(server.Listen(5000));
  char buffer[5] = {};
  server.ReadBuffer(buffer, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  server.WriteBuffer("ok", 2);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(NamedPipeStream, ServerOfSeveralInstancesServesEachClientOnce) {
  const std::string name = UniquePipeName("Instances");
  TNamedPipeServerStream a(name, TAccess::kDuplex), b(name, TAccess::kDuplex);
  a.SetMaxInstances(2);
  b.SetMaxInstances(2);
  a.Open();
  b.Open();
  TNamedPipeClientStream one(name, TAccess::kDuplex), two(name, TAccess::kDuplex);
  ASSERT_TRUE(one.Connect(1000, false));
  ASSERT_TRUE(two.Connect(1000, false));
  ASSERT_TRUE(a.Listen(1000));
  ASSERT_TRUE(b.Listen(1000));
  one.WriteBuffer("1", 1);
  two.WriteBuffer("2", 1);
  char x = 0, y = 0;
  a.ReadBuffer(&x, 1);
  b.ReadBuffer(&y, 1);
  EXPECT_EQ(std::string({x, y}), "12");
  // Disconnect frees the instance for the next client.
  a.Disconnect();
  TNamedPipeClientStream three(name, TAccess::kDuplex);
  ASSERT_TRUE(three.Connect(1000, false));
  EXPECT_TRUE(a.Listen(1000));
}

TEST(NamedPipeStream, ListenWithoutClientTimesOut) {
  TNamedPipeServerStream server(UniquePipeName("NoClient"), TAccess::kDuplex);
  server.Open();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.Listen(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

// A listen without a limit, run on a thread of its own: its result once it ended, or
// nothing when it was still waiting after the patience (a client then ends it).
std::optional<bool> ListenOnAThread(TNamedPipeServerStream& server,
                                    const std::function<void()>& meanwhile = {}) {
  std::promise<bool> listened;
  std::future<bool> result = listened.get_future();
  std::thread listening([&] { listened.set_value(server.Listen(-1)); });
  if (meanwhile) meanwhile();
  const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) {
    TNamedPipeClientStream release(server.Name(), TAccess::kDuplex);
    release.Connect(5000, true);
    listening.join();
    return std::nullopt;
  }
  listening.join();
  return result.get();
}

// A server that stops cancels the listen of its serving thread: the listen ends with no
// client, and so does every later one; a client that already waits is still taken, and
// another server of the same name listens on.
TEST(NamedPipeStream, CancelledListenEndsAndStaysCancelled) {
  const std::string name = UniquePipeName("Cancel");
  TNamedPipeServerStream server(name, TAccess::kDuplex), other(name, TAccess::kDuplex);
  server.SetMaxInstances(2);
  other.SetMaxInstances(2);
  server.Open();
  other.Open();
  EXPECT_EQ(ListenOnAThread(server, [&] { server.CancelListen(); }), std::optional<bool>(false));
  EXPECT_EQ(ListenOnAThread(server), std::optional<bool>(false));

  TNamedPipeClientStream waiting(name, TAccess::kDuplex);
  ASSERT_TRUE(waiting.Connect(1000, false));
  EXPECT_EQ(ListenOnAThread(server), std::optional<bool>(true));
  server.Disconnect();

  TNamedPipeClientStream next(name, TAccess::kDuplex);
  ASSERT_TRUE(next.Connect(1000, false));
  EXPECT_EQ(ListenOnAThread(other), std::optional<bool>(true));
}

TEST(NamedPipeStream, WaitingForAPipe) {
  const std::string name = UniquePipeName("Wait");
  TNamedPipeClientStream client(name, TAccess::kDuplex);
  try {
    client.WaitForPipe(0, true);
    FAIL();
  } catch (const ENamedPipeError& error) {
    EXPECT_STREQ(error.what(), "Invalid timeout value (0).");
  }
  EXPECT_FALSE(client.WaitForPipe(1000, false));  // no retry: answers at once
  EXPECT_FALSE(client.WaitForPipe(120, true));
  EXPECT_FALSE(client.Connect(0, false));  // no wait, nobody there

  TNamedPipeServerStream server(name, TAccess::kDuplex);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    server.Open();
  });
  EXPECT_TRUE(client.Connect(5000, true));
  late.join();
}

// A server makes its pipe owner-only through the socket's own permissions and never
// touches the process-wide umask, which threads creating files at the same time rely on.
TEST(NamedPipeStream, ServerPipeIsOwnerOnlyWithoutChangingTheUmask) {
  const mode_t kept = umask(0);  // the most permissive mask a process can have
  umask_changes = 0;
  {
    TNamedPipeServerStream server(UniquePipeName("Mode"), TAccess::kDuplex);
    server.Open();
    EXPECT_EQ(umask_changes.load(), 0);
    struct stat info {};
    ASSERT_EQ(::stat(TNamedPipeStream::PathOf(server.Name()).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  umask(kept);
}

// Waiting for a pipe whose name holds something else than a pipe: no pipe, whatever
// error an earlier call left behind.
TEST(NamedPipeStream, WaitingForANameThatIsNoPipe) {
  const std::string name = UniquePipeName("NoPipe");
  const std::string path = TNamedPipeStream::PathOf(name);
  std::ofstream(path) << "not a pipe";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  TNamedPipeClientStream client(name, TAccess::kDuplex);
  errno = EIO;
  EXPECT_FALSE(client.WaitForPipe(1000, false));
  errno = EACCES;
  EXPECT_FALSE(client.WaitForPipe(60, true));
  ::unlink(path.c_str());
}

TEST(NamedPipeStream, StateErrorsHaveTheirTexts) {
  const std::string name = UniquePipeName("States");
  TNamedPipeClientStream client(name, TAccess::kDuplex);
  char byte = 0;
  try {
    client.Read(&byte, 1);
    FAIL();
  } catch (const ENamedPipeError& error) {
    EXPECT_STREQ(error.what(), "This operation is illegal when the pipe is closed.");
  }
  TNamedPipeServerStream server(name, TAccess::kDuplex);
  server.SetOverlapped(false);
  server.Open();
  try {
    server.Listen(10);
    FAIL();
  } catch (const ENamedPipeError& error) {
    EXPECT_STREQ(error.what(), "This operation requires a pipe with an overlapped feature enabled.");
  }
  try {
    server.Open();
    FAIL();
  } catch (const ENamedPipeError& error) {
    EXPECT_STREQ(error.what(), "This operation is illegal when the pipe is open.");
  }
}

}  // namespace
}  // namespace qel
