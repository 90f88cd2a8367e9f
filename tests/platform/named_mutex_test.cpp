/*
 * Checks that a mutex known by name excludes other objects, threads and processes, and that it
 * reports an owner that died. Two of the tests that fork order their steps with two pipes: "held"
 * tells the parent that the child owns the mutex, and "done" tells the child to let go. Children
 * report through their exit code and leave by _exit, so the parent's cleanup does not run twice.
 */
#include "platform/named_mutex.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime_folder.h"

namespace qel::platform {
namespace {

// A forked child has another process id, so a name both sides need must be built before the fork.
std::string UniqueName(const std::string& what) {
  return "QEL_TEST_" + what + "_" + std::to_string(::getpid());
}

// Removes the mutex's file from the runtime folder when the test ends.
struct RemoveFile {
  std::string path;
  explicit RemoveFile(const std::string& name) : path(RuntimeFolder::ObjectPath(name, "mutex")) {}
  ~RemoveFile() { ::unlink(path.c_str()); }
};

// One byte through a pipe, waiting at most ten seconds.
bool ReadByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  // A time-out makes poll return 0 and an error -1; both give false without a read that could
  // block.
  return ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1;
}

bool WriteByte(int fd) {
  const char c = 1;
  return ::write(fd, &c, 1) == 1;
}

// Waits at most ten seconds for a child; its exit code, or -1.
int WaitChild(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, so 1000 rounds of 10 ms make up
    // the ten seconds. A child still running after that is killed and then reaped.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// After a fork both processes keep both ends open, so a child that dies causes no end of file; it
// is the time-out in ReadByte that ends the wait.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

TEST(NamedMutex, FileIsOwnerOnly) {
  // Declared before the mutex and therefore destroyed after it, so the file goes only once the
  // handle is gone.
  RemoveFile remove(UniqueName("MODE"));
  NamedMutex mutex(UniqueName("MODE"));
  ASSERT_TRUE(mutex.Valid());
  struct stat st {};
  ASSERT_EQ(::stat(RuntimeFolder::ObjectPath(mutex.Name(), "mutex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NamedMutex, TwoHandlesOfOneNameExclude) {
  RemoveFile remove(UniqueName("HANDLES"));
  NamedMutex a(UniqueName("HANDLES"));
  NamedMutex b("Global\\" + UniqueName("HANDLES"));
  ASSERT_TRUE(a.WaitFor(0));
  EXPECT_FALSE(b.WaitFor(20));
  a.Release();
  EXPECT_TRUE(b.WaitFor(1000));
  EXPECT_FALSE(b.Abandoned());
  EXPECT_FALSE(a.WaitFor(0));
  b.Release();
  a.Acquire();
  EXPECT_FALSE(b.WaitFor(0));
  a.Release();
}

TEST(NamedMutex, ThreadsExcludeThroughOneObjectAndThroughTwo) {
  RemoveFile remove(UniqueName("THREADS"));
  NamedMutex a(UniqueName("THREADS"));
  NamedMutex b(UniqueName("THREADS"));
  int counter = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads share one object and even threads the other, so exclusion is needed both
      // within an object and between the two.
      NamedMutex& mutex = t % 2 ? a : b;
      for (int i = 0; i < 200; ++i) {
        if (!mutex.WaitFor(10000)) {
          ++failures;
          continue;
        }
        // Read and write are split, with a yield between them, to invite a lost update: two
        // threads inside together could both read 5 and both store 6. Only full exclusion gives 4
        // * 200 = 800.
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        mutex.Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, 800);
}

TEST(NamedMutex, ExcludesAnotherProcess) {
  const std::string name = UniqueName("PROCESS");
  RemoveFile remove(name);
  Pipe held, done;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Built after the fork, as is the parent's, so the two processes have only the name in common.
    NamedMutex mutex(name);
    if (!mutex.WaitFor(10000)) ::_exit(2);
    if (!WriteByte(held.fd[1])) ::_exit(4);
    const bool told = ReadByte(done.fd[0]);
    mutex.Release();
    ::_exit(told ? 0 : 3);
  }
  NamedMutex mutex(name);
  ASSERT_TRUE(ReadByte(held.fd[0]));
  // The byte from "held" proves that the child owns the mutex by now, so this wait has to run out.
  EXPECT_FALSE(mutex.WaitFor(50));
  ASSERT_TRUE(WriteByte(done.fd[1]));
  EXPECT_TRUE(mutex.WaitFor(10000));
  EXPECT_FALSE(mutex.Abandoned());
  mutex.Release();
  EXPECT_EQ(WaitChild(child), 0);
}

TEST(NamedMutex, OwnerThatDiedLeavesItAbandoned) {
  const std::string name = UniqueName("ABANDONED");
  RemoveFile remove(name);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedMutex mutex(name);
    // The child exits while it owns the mutex. The parent reaps it first, so the owner is surely
    // dead when the wait below begins.
    mutex.Acquire();
    ::_exit(0);
  }
  ASSERT_EQ(WaitChild(child), 0);
  NamedMutex mutex(name);
  ASSERT_TRUE(mutex.WaitFor(1000));
  // The wait succeeds although nobody released the mutex, and the flag warns that the state it
  // guards may be half changed. After a proper release the next wait clears it.
  EXPECT_TRUE(mutex.Abandoned());
  mutex.Release();
  ASSERT_TRUE(mutex.WaitFor(1000));
  EXPECT_FALSE(mutex.Abandoned());
  mutex.Release();
}

// A child made by fork that keeps using its parent's object must still be excluded.
TEST(NamedMutex, ForkedChildSharingTheObjectIsExcluded) {
  RemoveFile remove(UniqueName("FORK"));
  // Built before the fork, so each process has a copy of the same object, with whatever
  // descriptors it holds open; the copies must still count as two owners.
  NamedMutex shared(UniqueName("FORK"));
  Pipe held, done;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!shared.WaitFor(10000)) ::_exit(2);
    if (!WriteByte(held.fd[1])) ::_exit(4);
    const bool told = ReadByte(done.fd[0]);
    shared.Release();
    ::_exit(told ? 0 : 3);
  }
  ASSERT_TRUE(ReadByte(held.fd[0]));
  EXPECT_FALSE(shared.WaitFor(50));
  ASSERT_TRUE(WriteByte(done.fd[1]));
  EXPECT_TRUE(shared.WaitFor(10000));
  shared.Release();
  EXPECT_EQ(WaitChild(child), 0);
}

TEST(NamedMutex, UnusableNameFailsEveryWait) {
  const std::string name = UniqueName("FOLDER");
  const std::string path = RuntimeFolder::ObjectPath(name, "mutex");
  // A folder where the mutex's file belongs makes the name unusable. The constructor must not
  // throw; WaitFor then reports failure with false, and Acquire, which has no result to return,
  // throws.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  NamedMutex mutex(name);
  EXPECT_FALSE(mutex.Valid());
  EXPECT_FALSE(mutex.WaitFor(10));
  EXPECT_THROW(mutex.Acquire(), std::system_error);
  mutex.Release();
  ::rmdir(path.c_str());
}

}  // namespace
}  // namespace qel::platform
