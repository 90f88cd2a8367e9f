// The processes of this machine as /proc shows them: id, parent, state and command name,
// for tests that look for the children a broker started.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qel::test {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;
  std::string command;
};

inline std::vector<ProcessEntry> ProcessTable() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return table;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    const size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    ProcessEntry process;
    process.pid = pid;
    process.command = line.substr(open + 1, close - open - 1);
    std::sscanf(line.c_str() + close + 1, " %c %d", &process.state, &process.parent);
    table.push_back(std::move(process));
  }
  ::closedir(proc);
  return table;
}

// A process that exists and has not ended (a zombie has ended).
inline bool Running(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return false;
  const size_t close = text.rfind(')');
  char state = 0;
  if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c", &state) != 1) return false;
  return state != 'Z' && state != 'X';
}

// The live children of a process (a broker's workers).
inline std::vector<int> LivingChildrenOf(pid_t parent) {
  std::vector<int> children;
  for (const ProcessEntry& entry : ProcessTable())
    if (entry.parent == parent && Running(entry.pid)) children.push_back(entry.pid);
  return children;
}

// The live processes of that command name below a process, however deep (a broker's
// workers' children too).
inline std::vector<pid_t> DescendantsNamed(pid_t root, const std::string& command) {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> named;
  for (const ProcessEntry& process : ProcessTable()) {
    if (process.state == 'Z') continue;
    parents[process.pid] = process.parent;
    if (process.command == command) named.push_back(process.pid);
  }
  std::vector<pid_t> under;
  for (const pid_t pid : named) {
    pid_t at = pid;
    for (int depth = 0; depth < 8 && at > 1; ++depth) {
      const auto found = parents.find(at);
      if (found == parents.end()) break;
      at = found->second;
      if (at == root) {
        under.push_back(pid);
        break;
      }
    }
  }
  return under;
}

// The ended, unreaped (defunct) processes of that command name below a process, however
// deep.
inline std::vector<pid_t> DefunctDescendantsNamed(pid_t root, const std::string& command) {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> defunct;
  for (const ProcessEntry& process : ProcessTable()) {
    parents[process.pid] = process.parent;
    if (process.state == 'Z' && process.command == command) defunct.push_back(process.pid);
  }
  std::vector<pid_t> under;
  for (const pid_t pid : defunct) {
    pid_t at = pid;
    for (int depth = 0; depth < 8 && at > 1; ++depth) {
      const auto found = parents.find(at);
      if (found == parents.end()) break;
      at = found->second;
      if (at == root) {
        under.push_back(pid);
        break;
      }
    }
  }
  return under;
}

}  // namespace qel::test
