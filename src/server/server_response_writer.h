// The thread that runs one request of a package after the first, with its own pipeline
// object, and writes its reply. It starts at once and is waited for by its handler.
#pragma once

#include <thread>

#include "server/pack_server_client.h"

namespace qel {

class TqelServerResponseWriter {
 public:
  TqelServerResponseWriter(TqelPackServerClient& handler, TqelPackage& package,
                           TqelServerCommand& command, TqelPackServerClient::Request& request);
  // Waits for the thread.
  ~TqelServerResponseWriter();
  TqelServerResponseWriter(const TqelServerResponseWriter&) = delete;
  TqelServerResponseWriter& operator=(const TqelServerResponseWriter&) = delete;

  void WaitFor();

 private:
  std::thread thread_;
};

}  // namespace qel
