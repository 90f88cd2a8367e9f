/*
 * Reads the TracerPid line of /proc/self/status: a nonzero number means a tracer; zero or an
 * unreadable file means none.
 */
#include "platform/debugger.h"

#include <fstream>
#include <string>

namespace qel::platform {

bool IsDebuggerPresent() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) != 0) continue;
    const auto digit = line.find_first_of("123456789");
    return digit != std::string::npos;
  }
  return false;
}

}  // namespace qel::platform
