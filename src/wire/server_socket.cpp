/*
 * Keeps the listening settings and passes them to the server socket when the component is
 * activated. The setters compare first and check second, so setting the present value again is
 * accepted even while the server is active.
 */
#include "wire/server_socket.h"

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"

namespace qel {

// The handle -1 stands for no socket yet; Listen opens the real one.
TServerSocket::TServerSocket() : socket_(std::make_unique<TServerWinSocket>(-1)) {}

TServerSocket::~TServerSocket() {
  SetActive(false);
}

void TServerSocket::SetActive(bool value) {
  // Opening an open server or closing a closed one does nothing.
  if (value == Active()) return;
  if (value) {
    socket_->Listen({}, address_, service_, port_, kListenBacklog);
  } else {
    socket_->Close();
  }
}

void TServerSocket::CheckInactive() const {
  if (Active()) {
    static const std::string& message =
        LastingAnsi("Não é possível mudar um valor enquanto o socket está aberto");
    throw ESocketError(message);
  }
}

void TServerSocket::SetAddress(const std::string& value) {
  if (value == address_) return;
  CheckInactive();
  address_ = value;
}

void TServerSocket::SetPort(int32_t value) {
  if (value == port_) return;
  CheckInactive();
  port_ = value;
}

void TServerSocket::SetService(const std::string& value) {
  if (value == service_) return;
  CheckInactive();
  service_ = value;
}

}  // namespace qel
