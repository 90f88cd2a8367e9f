/*
 * Sets up loopback servers for the tests and provides a service that echoes one four-byte request,
 * gathering it from as many receives as it takes.
 */
#include "wire/server_fixture.h"

namespace qel::test {

void EchoFour(TServerClientThread& thread) {
  TServerClientWinSocket* socket = thread.ClientSocket();
  socket->SetTimeout(5000);
  char request[4];
  int32_t got = 0;
  while (got < 4) {
    const int32_t n = socket->ReceiveBuf(request + got, 4 - got);
    if (n <= 0) {
      socket->Close();
      return;
    }
    got += n;
  }
  socket->SendBuf(request, 4);
}

int32_t StartServer(TServerSocket& server, bool overlapped, ScriptedThread::Body body) {
  server.SetAddress("127.0.0.1");
  server.SetPort(0);
  server.SetOverlappedRead(overlapped);
  if (body) {
    // Settings and handler go in before Open, since an active server refuses changed settings;
    // LocalPort then gives the port chosen for 0.
    server.Events().OnGetThread = [body](TServerClientWinSocket* socket) {
      return std::make_unique<ScriptedThread>(socket, body);
    };
  }
  server.Open();
  return server.LocalPort();
}

}  // namespace qel::test
