/*
 * Finds the running executable through /proc once, derives its folder and base name from that
 * path, and reads a steady clock in milliseconds.
 */
#include "platform/program.h"

#include <unistd.h>

#include <chrono>
#include <climits>

namespace qel::platform {

std::string ProgramPath() {
  // Never destroyed: destructors of other statics still log while the process exits.
  static const std::string& path = *new std::string([] {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink adds no terminating NUL, so the length comes from n; a failure gives an empty path.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }());
  return path;
}

std::string ProgramFolder() {
  const std::string path = ProgramPath();
  return path.substr(0, path.find_last_of('/') + 1);
}

std::string ProgramName() {
  const std::string path = ProgramPath();
  std::string name = path.substr(path.find_last_of('/') + 1);
  const auto dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Keeps the low 32 bits: 4294967301 becomes 5, so compare ticks by unsigned subtraction.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

}  // namespace qel::platform
