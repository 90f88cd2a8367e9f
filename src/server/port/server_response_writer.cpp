/*
 * Hands one request to the shared pool on construction and waits for it in WaitFor or the
 * destructor. The task captures its arguments by reference, so they must outlive the writer.
 */
#include "server/port/server_response_writer.h"

#include "foundation/shared_mon.h"

namespace qel {

TqelServerResponseWriter::TqelServerResponseWriter(TqelPackServerClient& handler,
                                                   TqelPackage& package,
                                                   TqelServerCommand& command,
                                                   TqelPackServerClient::Request& request)
    : task_(TqelTaskPool::Requests().Submit([&handler, &package, &command, &request] {
        const ComPtr<ISharedMon>& monitor = SharedMon();
        monitor->ThreadStarted("Server command");
        // Whatever the request throws ends here, so ThreadEnded still pairs with ThreadStarted.
        try {
          handler.ExecuteRequest(package, command, request);
        } catch (...) {
        }
        monitor->ThreadEnded();
      })) {}

TqelServerResponseWriter::~TqelServerResponseWriter() {
  WaitFor();
}

void TqelServerResponseWriter::WaitFor() {
  if (task_) {
    TqelTaskPool::Requests().Wait(task_);
    // Dropping the handle makes a second WaitFor return at once.
    task_.reset();
  }
}

}  // namespace qel
