// qelguard: keeps the broker of its own folder running (src/guard/guard.h).
//   qelguard [guard [port]]
// Started from the broker's folder, as "qelguard guard 6015": the broker it starts then
// shows no tray of its own. The process ends at once with the guard's exit code, as the
// broker's does; a broker that cannot be started at all ends the guard with exit code 1,
// another guard already running for the folder with exit code 2.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "guard/guard.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  qel::platform::CommandLine::Set(argc, argv);
  int exit_code = 1;
  try {
    exit_code = qel::TGuard(qel::platform::CommandLine::Arguments()).Run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qelguard: %s\n", error.what());
  }
  std::fflush(nullptr);
  std::_Exit(exit_code);
}
