// qelbroker: the application server's program. Everything it does lives in the server
// subsystem's main block; this file hands it the command line and ends the process with
// its exit code at once, without the static finalizers, as the broker always has: the
// shutdown has already freed what matters in order, and threads it left behind must not
// meet objects being destroyed.
#include <cstdio>
#include <cstdlib>

#include "datapool/data_pool_registration.h"
#include "db/database_start.h"
#include "gateway/broker_http_gateway.h"
#include "platform/command_line.h"
#include "schema/patcher_registration.h"
#include "server/broker_main.h"

int main(int argc, char** argv) {
  qel::platform::CommandLine::Set(argc, argv);
  // Subsystems that plug into the server (data pool, HTTP gateway, schema evolution)
  // register here.
  qel::StartDatabaseAccess();
  qel::RegisterDataPool();
  qel::RegisterBrokerHttpGateway();
  qel::RegisterDatabasePatcher();
  const int exit_code = qel::TBrokerMain(qel::platform::CommandLine::Arguments()).Run();
  // The broker's end is bounded (TBrokerMain's watchdog); the library gets what is left.
  qel::ShutDownDatabaseAccess(qel::TBrokerMain::kLibraryShutdownWait);
  std::fflush(nullptr);
  std::_Exit(exit_code);
}
