// Reading a child process's output in tests, with a bound on the wait.
#pragma once

#include <poll.h>

#include <chrono>
#include <string>

#include "foundation/process.h"

namespace qel::test {

// The child's output up to its next line end, or what came before it ended or the
// patience ran out.
inline std::string ReadOutputLine(TProcess& process, std::chrono::milliseconds patience) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{process.OutputReader(), POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    char c;
    if (process.ReadOutput(&c, 1) == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace qel::test
