// The vocabulary of the socket classes: server types, error and socket event numbers,
// the exception every socket failure raises, and the shapes of the event handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(ESocketError, Exception);

enum TServerType : int32_t { stNonBlocking = 0, stThreadBlocking = 1 };

enum TErrorEvent : int32_t {
  eeGeneral = 0,
  eeSend = 1,
  eeReceive = 2,
  eeConnect = 3,
  eeDisconnect = 4,
  eeAccept = 5
};

enum TSocketEvent : int32_t {
  seLookup = 0,
  seConnecting = 1,
  seConnect = 2,
  seDisconnect = 3,
  seListen = 4,
  seAccept = 5,
  seWrite = 6,
  seRead = 7
};

class TCustomWinSocket;
class TServerClientWinSocket;
class TServerClientThread;

using TSocketNotifyEvent = std::function<void(TCustomWinSocket* socket)>;
// The handler may set code to 0 to mark the error as handled.
using TSocketErrorEvent =
    std::function<void(TCustomWinSocket* socket, TErrorEvent error, int32_t& code)>;
// Supplies the object for an accepted handle; nullptr lets the server make a plain one.
using TGetSocketEvent = std::function<TServerClientWinSocket*(int handle)>;
// Supplies a new thread for a socket; nullptr lets the server make a plain one.
using TGetThreadEvent =
    std::function<std::unique_ptr<TServerClientThread>(TServerClientWinSocket* socket)>;
using TThreadNotifyEvent = std::function<void(TServerClientThread* thread)>;
// At the connection limit: may free a place (by ending a connection that is worth less
// than a new one) and answers whether the new connection is taken.
using TConnectionLimitEvent = std::function<bool()>;

// The events of a server socket and its clients. Set them before the server listens:
// they are called from the accept thread and the client threads.
struct TServerSocketEvents {
  TSocketNotifyEvent OnListen;
  TSocketNotifyEvent OnAccept;
  TSocketNotifyEvent OnDisconnect;  // the listening socket closed
  TGetSocketEvent OnGetSocket;
  TGetThreadEvent OnGetThread;
  TThreadNotifyEvent OnThreadStart;
  TThreadNotifyEvent OnThreadEnd;
  TSocketNotifyEvent OnClientConnect;
  TSocketNotifyEvent OnClientDisconnect;
  TSocketNotifyEvent OnClientRead;
  TSocketNotifyEvent OnClientWrite;
  TSocketErrorEvent OnClientError;
  TConnectionLimitEvent OnConnectionLimit;
};

}  // namespace qel
