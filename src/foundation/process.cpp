// Child processes over posix_spawn. The child is reaped through a pidfd (polled with a
// time-out), so waits are bounded and no SIGCHLD handler is needed; the pid stays ours
// until it is reaped, which makes signalling it by pid safe.
#include "foundation/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

#include "foundation/os_error.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPipeSize = 65536;
// After SIGKILL the child can only be held up by the kernel; don't wait forever for it.
constexpr int kKillWait = 5000;
constexpr int kIdleNice = 19;
// Without pidfds the wait polls the child this often.
constexpr int kPollStep = 10;

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) RaiseLastOSError();
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(read_end, F_SETPIPE_SZ, kPipeSize);
  }
  ~Pipe() {
    CloseFd(read_end);
    CloseFd(write_end);
  }
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int TakeRead() { return std::exchange(read_end, -1); }
  int TakeWrite() { return std::exchange(write_end, -1); }
};

void Check(int rc) {
  if (rc != 0) RaiseOSError(rc);
}

std::string ArgumentText(const std::vector<std::string>& arguments, bool quoted) {
  std::string text = " ";
  for (const auto& argument : arguments) {
    if (argument.empty()) continue;
    text += quoted ? "\"" + argument + "\"" : argument;
    text += ' ';
  }
  return text;
}

// The child starts with no blocked signals and the default action for the signals a
// server commonly ignores or blocks, so SIGTERM reaches it as a request to quit.
void SetCleanSignals(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigemptyset(&none);
  Check(posix_spawnattr_setsigmask(&attributes, &none));
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&defaults, signal);
  }
  Check(posix_spawnattr_setsigdefault(&attributes, &defaults));
}

int OpenPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Milliseconds left until the deadline, at most a day per step; -1 for no deadline.
int Remaining(bool unlimited, Clock::time_point deadline) {
  if (unlimited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 86400000));
}

}  // namespace

TProcess::TProcess(const std::string& program, const std::string& directory, int output_handle,
                   bool idle_priority, const std::vector<std::string>& arguments) {
  output_handle_ = output_handle;
  hidden_ = true;
  idle_priority_ = idle_priority;
  Launch(program, arguments, ArgumentText(arguments, false), directory);
}

std::unique_ptr<TProcess> TProcess::CreateQuoted(const std::string& program, bool detached,
                                                 bool idle_priority,
                                                 const std::vector<std::string>& arguments) {
  auto process = std::make_unique<TProcess>();
  process->detached_ = detached;
  process->idle_priority_ = idle_priority;
  process->Launch(program, arguments, ArgumentText(arguments, true), "");
  return process;
}

TProcess::~TProcess() {
  if (stop_on_free_) {
    try {
      Stop(stop_wait_, true);
    } catch (const std::exception&) {
      // Freeing never raises; a child that outlived SIGKILL is left to the reaper below.
    }
  }
  Release();
}

void TProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& directory, bool hidden, bool idle_priority) {
  hidden_ = hidden;
  idle_priority_ = idle_priority;
  Launch(program, arguments, ArgumentText(arguments, false), directory);
}

void TProcess::Launch(const std::string& program, const std::vector<std::string>& arguments,
                      std::string argument_text, const std::string& directory) {
  if (IsRunning()) throw ProcessException("Process is already running");
  Release();
  program_ = program;
  arguments_ = std::move(argument_text);

  FileActions files;
  std::unique_ptr<Pipe> input, output;
  if (use_pipes_) {
    input = std::make_unique<Pipe>();
    output = std::make_unique<Pipe>();
    Check(posix_spawn_file_actions_adddup2(&files.actions, input->read_end, STDIN_FILENO));
    Check(posix_spawn_file_actions_adddup2(&files.actions, output->write_end, STDOUT_FILENO));
  } else if (output_handle_ >= 0) {
    Check(posix_spawn_file_actions_adddup2(&files.actions, output_handle_, STDOUT_FILENO));
  }
  if (!directory.empty()) {
    Check(posix_spawn_file_actions_addchdir_np(&files.actions, directory.c_str()));
  }
  constexpr int kInheritedDescriptor = STDERR_FILENO + 1;
  if (inherited_handle_ >= 0)
    Check(posix_spawn_file_actions_adddup2(&files.actions, inherited_handle_, kInheritedDescriptor));
  Check(posix_spawn_file_actions_addclosefrom_np(
      &files.actions, inherited_handle_ >= 0 ? kInheritedDescriptor + 1 : kInheritedDescriptor));

  SpawnAttributes spawn;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (detached_) flags |= POSIX_SPAWN_SETSID;
  Check(posix_spawnattr_setflags(&spawn.attributes, flags));
  SetCleanSignals(spawn.attributes);

  std::vector<std::string> argv_text{program};
  for (const auto& argument : arguments) {
    if (!argument.empty()) argv_text.push_back(argument);
  }
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  Check(
      posix_spawnp(&pid, program.c_str(), &files.actions, &spawn.attributes, argv.data(), environ));
  if (idle_priority_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kIdleNice);
  {
    std::lock_guard lock(state_mutex_);
    pid_ = pid;
    pidfd_ = OpenPidfd(pid);
    ended_ = false;
    forced_ = false;
    exit_code_ = kStillActive;
  }
  if (use_pipes_) {
    input_writer_ = input->TakeWrite();
    output_reader_ = output->TakeRead();
  }
}

// Collects the child's status once it has ended; true when it has.
bool TProcess::TryReap() {
  std::lock_guard lock(state_mutex_);
  if (pid_ <= 0 || ended_) return pid_ > 0;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
    // Someone else reaped it (SIGCHLD ignored process-wide): it has ended, status unknown.
    if (errno != ECHILD) return false;
    ended_ = true;
    exit_code_ = 0;
    return true;
  }
  if (info.si_pid == 0) return false;
  ended_ = true;
  if (info.si_code == CLD_EXITED) {
    exit_code_ = static_cast<uint32_t>(info.si_status);
  } else {
    exit_code_ =
        forced_ && info.si_status == SIGKILL ? 1 : 128 + static_cast<uint32_t>(info.si_status);
  }
  return true;
}

bool TProcess::IsRunning() {
  return pid_ > 0 && !TryReap();
}

uint32_t TProcess::ExitCode() {
  TryReap();
  std::lock_guard lock(state_mutex_);
  return exit_code_;
}

TProcess::WaitResult TProcess::WaitFor(int milliseconds) {
  if (pid_ <= 0) return WaitResult::kFailed;
  const bool unlimited = milliseconds < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : milliseconds);
  for (;;) {
    if (TryReap()) return WaitResult::kObject0;
    const int left = Remaining(unlimited, deadline);
    if (left == 0) return WaitResult::kTimeout;
    if (pidfd_ >= 0) {
      pollfd watch{pidfd_, POLLIN, 0};
      if (::poll(&watch, 1, left) < 0 && errno != EINTR) return WaitResult::kFailed;
    } else {
      const int step = left < 0 ? kPollStep : std::min(left, kPollStep);
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
  }
}

// Through the pidfd when there is one: a child that another thread reaped meanwhile is
// then not mistaken for a new process that took its id.
void TProcess::Signal(int signal_number) {
  if (pidfd_ >= 0) {
    static_cast<void>(::syscall(SYS_pidfd_send_signal, pidfd_, signal_number, nullptr, 0));
    return;
  }
  std::lock_guard lock(state_mutex_);
  if (!ended_) ::kill(pid_, signal_number);
}

void TProcess::Stop(int milliseconds, bool force) {
  if (!IsRunning()) return;
  Signal(SIGTERM);
  if (WaitFor(milliseconds) == WaitResult::kObject0) return;
  if (!force) throw ProcessException("Process is not responding");
  {
    std::lock_guard lock(state_mutex_);
    forced_ = true;
  }
  Signal(SIGKILL);
  WaitFor(kKillWait);
}

uint64_t TProcess::GetWorkingSetSize() {
  if (!IsRunning()) return 0;
  // Holding the lock keeps the pid from being reaped (and reused) while it is read.
  std::lock_guard lock(state_mutex_);
  std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

void TProcess::WriteInput(std::string_view data) {
  if (input_writer_ < 0) RaiseOSError(EBADF);
  // A child that closed its input must not kill us with SIGPIPE: block it for this
  // thread and take the pending signal back after EPIPE.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(input_writer_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE) {
    const timespec no_wait{};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) RaiseOSError(error);
}

std::size_t TProcess::ReadOutput(void* buffer, std::size_t count) {
  if (output_reader_ < 0) RaiseOSError(EBADF);
  for (;;) {
    const ssize_t n = ::read(output_reader_, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) RaiseLastOSError();
  }
}

void TProcess::CloseInput() {
  if (input_writer_ >= 0) ::close(input_writer_);
  input_writer_ = -1;
}

// Closes every descriptor; a child still running is reaped by a thread of its own when
// it ends, so it never lingers as a zombie.
void TProcess::Release() {
  CloseInput();
  if (output_reader_ >= 0) ::close(output_reader_);
  output_reader_ = -1;
  std::lock_guard lock(state_mutex_);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  if (pid_ > 0 && !ended_) {
    std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
  }
  pid_ = -1;
  ended_ = false;
}

}  // namespace qel
