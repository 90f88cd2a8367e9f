// What the server side of a measurement spent, read from outside the calls: CPU time of a
// process's threads (their schedstat, kept per thread so that a thread that ends between
// two looks takes nothing away), context switches, heap allocations (through the
// preloaded malloc counter) and system calls (the kernel's own count of system call
// entries, through `perf stat` on the threads; where perf cannot attach, the read and
// write calls of /proc/<pid>/io, which leave out socket sends and receives, futexes and
// polls, and are printed as such). Header-only.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qel::bench {

// The name the drivers give their client threads: their cost is the client's, not the
// server's.
constexpr char kClientThreadName[] = "driver-client";

// CPU time of the calling thread.
inline int64_t ThreadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct ThreadCost {
  double cpu_ns = 0;
  double switches = 0;
};
using ThreadCosts = std::map<std::string, ThreadCost>;

// Every thread of the process but the driver's clients.
inline ThreadCosts ReadThreadCosts(const std::string& pid) {
  ThreadCosts cost;
  const std::string root = "/proc/" + pid + "/task";
  DIR* tasks = ::opendir(root.c_str());
  if (tasks == nullptr) return cost;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string at = root + "/" + entry->d_name + "/";
    char text[256] = {};
    FILE* file = std::fopen((at + "comm").c_str(), "r");
    if (file == nullptr) continue;
    const bool client = std::fgets(text, sizeof text, file) != nullptr &&
                        std::strncmp(text, kClientThreadName, sizeof kClientThreadName - 1) == 0;
    std::fclose(file);
    if (client) continue;
    ThreadCost& mine = cost[entry->d_name];
    if ((file = std::fopen((at + "schedstat").c_str(), "r")) != nullptr) {
      unsigned long long ns = 0;
      if (std::fscanf(file, "%llu", &ns) == 1) mine.cpu_ns = static_cast<double>(ns);
      std::fclose(file);
    }
    if ((file = std::fopen((at + "status").c_str(), "r")) != nullptr) {
      while (std::fgets(text, sizeof text, file) != nullptr) {
        unsigned long long n = 0;
        if (std::sscanf(text, "voluntary_ctxt_switches: %llu", &n) == 1 ||
            std::sscanf(text, "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
          mine.switches += static_cast<double>(n);
        }
      }
      std::fclose(file);
    }
  }
  ::closedir(tasks);
  return cost;
}

// What the threads alive at the second look spent since the first (all of it when new).
inline ThreadCost CostBetween(const ThreadCosts& before, const ThreadCosts& after) {
  ThreadCost spent;
  for (const auto& [tid, now] : after) {
    const auto then = before.find(tid);
    spent.cpu_ns += now.cpu_ns - (then != before.end() ? then->second.cpu_ns : 0);
    spent.switches += now.switches - (then != before.end() ? then->second.switches : 0);
  }
  return spent;
}

// The living children of a process.
inline std::vector<pid_t> ChildPidsOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string text;
    if (!std::getline(file, text)) continue;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent && state != "Z") children.push_back(std::atoi(name.c_str()));
  }
  return children;
}

// Every thread of a process and of its children (a server and its worker processes;
// thread ids are unique across processes).
inline ThreadCosts ProcessTreeCosts(pid_t parent) {
  ThreadCosts costs = ReadThreadCosts(std::to_string(parent));
  for (const pid_t child : ChildPidsOf(parent)) costs.merge(ReadThreadCosts(std::to_string(child)));
  return costs;
}

// The CPU time of a process and of each of its children so far, by process id: the
// processes' own totals (user and system time, in clock ticks), which keep what their
// ended threads spent; coarser than the threads' figures.
inline ThreadCosts ProcessTreeTotals(pid_t parent) {
  static const double ns_per_tick = 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  ThreadCosts totals;
  const auto add = [&](pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) return;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11) user = std::stoull(field);
      if (i == 12) system = std::stoull(field);
    }
    totals[std::to_string(pid)].cpu_ns = static_cast<double>(user + system) * ns_per_tick;
  };
  add(parent);
  for (const pid_t child : ChildPidsOf(parent)) add(child);
  return totals;
}

// The read and write system calls the process made so far (syscr + syscw), or -1.
inline double ReadWriteCalls(const std::string& pid) {
  FILE* file = std::fopen(("/proc/" + pid + "/io").c_str(), "r");
  if (file == nullptr) return -1;
  char text[256];
  double total = 0;
  int found = 0;
  while (std::fgets(text, sizeof text, file) != nullptr) {
    unsigned long long n = 0;
    if (std::sscanf(text, "syscr: %llu", &n) == 1 || std::sscanf(text, "syscw: %llu", &n) == 1) {
      total += static_cast<double>(n);
      ++found;
    }
  }
  std::fclose(file);
  return found == 2 ? total : -1;
}

// The allocations of this process so far (the preloaded counter's), or -1 without it.
inline int64_t OwnAllocations() {
  using Counter = uint64_t (*)();
  static const auto counter =
      reinterpret_cast<Counter>(::dlsym(RTLD_DEFAULT, "qel_bench_allocations"));
  return counter != nullptr ? static_cast<int64_t>(counter()) : -1;
}

// Where a preloaded child publishes its count: the driver sets the folder in its own
// environment before it starts the child (see malloc_counter.c).
class ChildAllocations {
 public:
  ChildAllocations() {
    if (OwnAllocations() < 0) return;  // not preloaded: the child would not count either
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qelallocations-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ::setenv("QEL_BENCH_ALLOCATIONS_DIR", folder_.c_str(), 1);
  }
  ~ChildAllocations() {
    ::unsetenv("QEL_BENCH_ALLOCATIONS_DIR");
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  ChildAllocations(const ChildAllocations&) = delete;
  ChildAllocations& operator=(const ChildAllocations&) = delete;

  // The child's count so far, or -1.
  int64_t Of(int pid) const {
    if (folder_.empty()) return -1;
    const std::string path = folder_ + "/" + std::to_string(pid) + ".allocations";
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return -1;
    uint64_t count = 0;
    const bool read = std::fread(&count, sizeof count, 1, file) == 1;
    std::fclose(file);
    return read ? static_cast<int64_t>(count) : -1;
  }

 private:
  std::string folder_;
};

// The system call entries of some threads (or a whole process) between Start and Stop,
// counted by `perf stat -e raw_syscalls:sys_enter`. Threads made after Start are not
// counted. Count answers -1 when perf is missing or not allowed to attach.
class SyscallCount {
 public:
  SyscallCount() = default;
  ~SyscallCount() { Stop(); }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;

  // target: "-p" and a process id, or "-t" and a comma list of thread ids.
  void Start(const std::string& option, const std::string& target) {
    Stop();
    char name[] = "/tmp/qelsyscalls-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    ::close(fd);
    output_ = name;
    std::vector<std::string> words = {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter",
                                      "-o", output_, option, target};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&perf_, "perf", &actions, nullptr, argv.data(), environ) != 0) perf_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
    // perf attaches after it starts; the calls it would miss are those of this pause.
    if (perf_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // Stops the count; answers it, or -1.
  double Stop() {
    if (perf_ == 0) return -1;
    ::kill(perf_, SIGINT);
    int status = 0;
    ::waitpid(perf_, &status, 0);
    perf_ = 0;
    double count = -1;
    if (FILE* file = std::fopen(output_.c_str(), "r")) {
      char text[512];
      while (std::fgets(text, sizeof text, file) != nullptr) {
        if (std::strstr(text, "raw_syscalls:sys_enter") == nullptr) continue;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end != text) count = value;
      }
      std::fclose(file);
    }
    ::unlink(output_.c_str());
    return count;
  }

 private:
  pid_t perf_ = 0;
  std::string output_;
};

// The thread ids of this process but the driver's clients and its main thread (which
// starts the clients: counters pass to the threads a counted thread makes), as perf's -t
// list.
inline std::string ServerThreadList() {
  std::string list;
  const std::string main_thread = std::to_string(::getpid());
  for (const auto& [tid, cost] : ReadThreadCosts("self")) {
    (void)cost;
    if (tid == main_thread) continue;
    if (!list.empty()) list += ',';
    list += tid;
  }
  return list;
}

// CPU of a process's threads while `run` runs, in nanoseconds, and its context switches.
template <typename Run>
void AddProcessCost(double& cpu_ns, double& switches, const std::string& pid, const Run& run) {
  const ThreadCosts before = ReadThreadCosts(pid);
  run();
  const ThreadCost spent = CostBetween(before, ReadThreadCosts(pid));
  cpu_ns += spent.cpu_ns;
  switches += spent.switches;
}

}  // namespace qel::bench
