#include "server/port/socket_client_thread.h"

#include "server/port/client_connection.h"

namespace qel {

TqelSocketClientThread::TqelSocketClientThread(bool create_suspended,
                                               TServerClientWinSocket* socket)
    : TServerClientThread(create_suspended, socket) {}

void TqelSocketClientThread::ClientExecute() {
  // Every connection of the listener is made by its socket factory.
  if (auto* connection = dynamic_cast<TqelClientConnection*>(ClientSocket())) {
    connection->Serve(*this);
  }
}

}  // namespace qel
