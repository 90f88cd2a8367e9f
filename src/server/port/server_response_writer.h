// One request of a package after the first, with its own pipeline object: it runs on the
// process's pool of request threads and writes its reply. Its handler waits for it; a
// request that no pool thread took by then runs on the handler's own thread.
#pragma once

#include "server/port/pack_server_client.h"
#include "server/workers/task_pool.h"

namespace qel {

class TqelServerResponseWriter {
 public:
  TqelServerResponseWriter(TqelPackServerClient& handler, TqelPackage& package,
                           TqelServerCommand& command, TqelPackServerClient::Request& request);
  // Waits for the request.
  ~TqelServerResponseWriter();
  TqelServerResponseWriter(const TqelServerResponseWriter&) = delete;
  TqelServerResponseWriter& operator=(const TqelServerResponseWriter&) = delete;

  void WaitFor();

 private:
  TqelTaskPool::TaskHandle task_;
};

}  // namespace qel
