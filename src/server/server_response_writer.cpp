/*
 * Runs one request on its own thread from construction on, between the monitor's start and end
 * notices. The four arguments are captured by reference, so they must outlive the thread, which
 * the destructor joins.
 */
#include "server/server_response_writer.h"

#include "foundation/shared_mon.h"

namespace qel {

TqelServerResponseWriter::TqelServerResponseWriter(TqelPackServerClient& handler,
                                                   TqelPackage& package,
                                                   TqelServerCommand& command,
                                                   TqelPackServerClient::Request& request)
    : thread_([&handler, &package, &command, &request] {
        const ComPtr<ISharedMon> monitor = SharedMon();
        monitor->ThreadStarted("Server command");
        // An exception leaving a thread's function would end the process; caught here, it also
        // lets ThreadEnded run.
        try {
          handler.ExecuteRequest(package, command, request);
        } catch (...) {
        }
        monitor->ThreadEnded();
      }) {}

TqelServerResponseWriter::~TqelServerResponseWriter() {
  WaitFor();
}

void TqelServerResponseWriter::WaitFor() {
  // After a join joinable() is false, so the destructor may follow an explicit wait.
  if (thread_.joinable()) thread_.join();
}

}  // namespace qel
