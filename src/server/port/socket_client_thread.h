// A thread of the broker listener's cache. Whenever the socket server hands it a
// connection with work, it serves that connection's packages (TqelClientConnection) and
// gives the connection back when no more data is waiting.
#pragma once

#include "wire/server_client_thread.h"

namespace qel {

class TqelSocketClientThread : public TServerClientThread {
 public:
  TqelSocketClientThread(bool create_suspended, TServerClientWinSocket* socket);

 protected:
  void ClientExecute() override;
};

}  // namespace qel
