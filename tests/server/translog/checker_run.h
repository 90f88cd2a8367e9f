// Runs the transaction log's checker program (QEL_TLCHECK_PROGRAM, which the test target
// defines) on a log folder or part file: its exit code and what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace qel::test {

struct CheckerRun {
  int exit_code = -1;
  std::string output;
};

inline CheckerRun RunChecker(const std::string& argument) {
  CheckerRun run;
  const std::string command = std::string("'") + QEL_TLCHECK_PROGRAM + "' '" + argument + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qel::test
