#include "guard/process_paths.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "foundation/ansi_case.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr int kEndWait = 2000;

struct TProcessEntry {
  pid_t pid;
  std::string program;  // the program file's full path
};

// The processes whose program can be read (those of this user).
std::vector<TProcessEntry> Snapshot() {
  std::vector<TProcessEntry> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    std::string program = fs::read_symlink(entry.path() / "exe", unreadable).string();
    if (unreadable || program.empty()) continue;
    // A program file replaced while it runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
    entries.push_back({static_cast<pid_t>(std::atol(name.c_str())), std::move(program)});
  }
  return entries;
}

std::string UpperFileName(const std::string& path) {
  return AnsiUpperCase(fs::path(path).filename().string());
}

// Kills the process and waits (bounded) until it has ended.
void EndProcess(pid_t pid) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (::kill(pid, SIGKILL) == 0 && handle >= 0) {
    pollfd ended{handle, POLLIN, 0};
    ::poll(&ended, 1, kEndWait);
  }
  if (handle >= 0) ::close(handle);
  ::usleep(5000);
}

}  // namespace

bool IsProcessRunning(const std::string& path) {
  const std::string wanted = UpperFileName(path);
  for (const TProcessEntry& entry : Snapshot())
    if (UpperFileName(entry.program) == wanted) return true;
  return false;
}

int KillProcessesByPath(const std::string& path) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(path, error);
  const std::string target = error ? path : canonical.string();
  const std::string wanted = UpperFileName(path);
  const pid_t self = ::getpid();
  int ended = 0;
  for (const TProcessEntry& entry : Snapshot()) {
    if (entry.pid == self || UpperFileName(entry.program) != wanted) continue;
    // The file name matched; only the very file is ended (paths keep their case here).
    if (entry.program != target) continue;
    EndProcess(entry.pid);
    ++ended;
  }
  return ended;
}

}  // namespace qel
