// A socket server on 127.0.0.1 (port chosen by the system) whose client threads run a
// service body given by the test.
#pragma once

#include <functional>
#include <memory>

#include "wire/server_client_thread.h"
#include "wire/server_client_win_socket.h"
#include "wire/server_socket.h"

namespace qel::test {

class ScriptedThread : public TServerClientThread {
 public:
  using Body = std::function<void(TServerClientThread& thread)>;

  ScriptedThread(TServerClientWinSocket* socket, Body body)
      : TServerClientThread(false, socket), body_(std::move(body)) {}

 protected:
  void ClientExecute() override { body_(*this); }

 private:
  Body body_;
};

// Reads one 4-byte request and answers it; a connection lost on the way is closed.
void EchoFour(TServerClientThread& thread);

// Listens with threads that run the body (none: the threads' default service).
int32_t StartServer(TServerSocket& server, bool overlapped, ScriptedThread::Body body);

}  // namespace qel::test
