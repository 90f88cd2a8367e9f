// qelbroker: the application server's program. Everything it does lives in the server
// subsystem's main block; this file hands it the command line and ends the process with
// its exit code at once, without the static finalizers, as the broker always has: the
// shutdown has already freed what matters in order, and threads it left behind must not
// meet objects being destroyed.
#include <cstdio>
#include <cstdlib>

#include "db/firebird/fb_client.h"
#include "db/firebird/ib_connection.h"
#include "platform/command_line.h"
#include "server/broker_main.h"

int main(int argc, char** argv) {
  qel::platform::CommandLine::Set(argc, argv);
  // Subsystems that plug into the server (data pool, HTTP gateway) register here.
  // The Firebird engine reads its root once, before any attachment: worker processes
  // inherit the same root and so may open the same database files.
  qel::PrepareEngineRoot();
  qel::RegisterIBConnectionFactories();
  const int exit_code = qel::TBrokerMain(qel::platform::CommandLine::Arguments()).Run();
  std::fflush(nullptr);
  std::_Exit(exit_code);
}
