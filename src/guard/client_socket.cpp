/*
 * Connects a client socket and guards its settings. SetActive hands the stored settings to Open,
 * which picks a target, connects and reports progress through Event. The setters ignore an equal
 * value before checking for an open socket, so only a real change can throw.
 */
#include "guard/client_socket.h"

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"
#include "wire/conn_library.h"

namespace qel {
namespace {

[[noreturn]] void RaiseChangeWhileOpen() {
  static const std::string& message =
      LastingAnsi("Não é possível mudar um valor enquanto o socket está aberto");
  throw ESocketError(message);
}

}  // namespace

void TClientWinSocket::SetClientType(TClientType type) {
  if (type == client_type_) return;
  if (Connected()) RaiseChangeWhileOpen();
  client_type_ = type;
}

void TClientWinSocket::Open(const std::string& host, const std::string& address,
                            const std::string& service, int32_t port) {
  if (Connected()) {
    static const std::string& message = LastingAnsi("Socket já aberto");
    throw ESocketError(message);
  }
  Event(this, seLookup);
  TConnAddress target;
  // Host wins; address is used, marked numeric, only when host is empty.
  target.host = host.empty() ? address : host;
  target.numeric = host.empty();
  // A service name overrides the port: with "http" and 8080, 8080 is ignored.
  target.port = service.empty() ? port : LookupService(service);
  Event(this, seConnecting);
  const int handle = OpenTcpConnection(target, kConnectTimeout);
  AttachHandle(handle);
  // Blocking clients get no async styles; seConnect fires only after this setup.
  SetAsyncStyles(client_type_ == ctBlocking ? 0 : asRead | asWrite | asConnect | asClose);
  Event(this, seConnect);
}

void TClientSocket::CheckInactive() const {
  if (Active()) RaiseChangeWhileOpen();
}

void TClientSocket::SetActive(bool active) {
  if (active == socket_.Connected()) return;
  if (active)
    socket_.Open(host_, address_, service_, port_);
  else
    socket_.Close();
}

void TClientSocket::SetAddress(const std::string& address) {
  if (address == address_) return;
  CheckInactive();
  address_ = address;
}

void TClientSocket::SetHost(const std::string& host) {
  // Ignores case, so "HOST" over "host" keeps the old spelling, even while open.
  if (AnsiSameText(host, host_)) return;
  CheckInactive();
  host_ = host;
}

void TClientSocket::SetPort(int32_t port) {
  if (port == port_) return;
  CheckInactive();
  port_ = port;
}

void TClientSocket::SetService(const std::string& service) {
  if (AnsiSameText(service, service_)) return;
  CheckInactive();
  service_ = service;
}

// Passes no buffer, so the caller gets only ReceiveBuf's result.
int32_t PeekWaiting(TCustomWinSocket& socket) { return socket.ReceiveBuf(nullptr, -1); }

}  // namespace qel
