/*
 * Wraps one IPv4 TCP descriptor with time-outs, event hooks and a listening mode. Sends and
 * receives answer the count moved, -1 for a time-out or -2 for a closed connection; other errors
 * go through Fail, which reports, disconnects and throws. They hold lock_ for their whole
 * duration, waiting included, as does Disconnect. Interrupt therefore takes only handle_mutex_,
 * which guards the descriptor number against being closed under it, and so can wake a thread that
 * is waiting with lock_ held.
 */
#include "wire/custom_win_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "wire/socket_trace.h"

namespace qel {

namespace socket_trace {

// strerrordesc_np is not translated, so the text does not vary with the locale; it answers null
// for unknown codes.
std::string SystemMessage(int code) {
  const char* text = ::strerrordesc_np(code);
  return text != nullptr ? text : "Unknown error " + std::to_string(code);
}

// Code 111 from connect gives "Erro de socket: Connection refused (111), na API 'connect'". It
// always throws, which callers rely on where no return follows.
void RaiseSocketError(int code, const char* api) {
  static const std::string& prefix = LastingAnsi("Erro de socket: ");
  throw ESocketError(prefix + SystemMessage(code) + " (" + std::to_string(code) + "), na API '" +
                     api + "'");
}

}  // namespace socket_trace

namespace {

using socket_trace::RaiseSocketError;

constexpr int32_t kMaxBacklog = 1000;

// A name takes precedence over an address, and with neither the socket listens on every local
// address. The result is in network byte order.
in_addr_t ListenAddress(const std::string& name, const std::string& address) {
  if (!name.empty()) {
    const uint32_t found = TCustomWinSocket::LookupName(name);
    // Binding every local address because a name did not resolve would open the port
    // wider than asked.
    if (found == 0) RaiseSocketError(EADDRNOTAVAIL, "gethostbyname");
    return found;
  }
  if (!address.empty()) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) RaiseSocketError(EINVAL, "inet_addr");
    return parsed.s_addr;
  }
  return htonl(INADDR_ANY);
}

}  // namespace

TCustomWinSocket::TCustomWinSocket(int handle) : handle_(handle), connected_(handle != -1) {}

// Closes without the disconnect event; the exchange makes sure that the descriptor is taken only
// once.
TCustomWinSocket::~TCustomWinSocket() {
  const int fd = handle_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void TCustomWinSocket::Accept(int /*handle*/) {}

void TCustomWinSocket::Disconnect(int handle) {
  std::lock_guard guard(lock_);
  // A handle that is no longer the current one is ignored, so a late caller cannot close a
  // connection attached since.
  if (handle == -1 || handle != handle_.load()) return;
  CloseSocket();
}

void TCustomWinSocket::CloseSocket() {
  // Raised while the descriptor is still open and connected_ still true, so a handler can still
  // ask for the peer's address.
  Event(this, seDisconnect);
  {
    // Held over both the exchange and the close: otherwise Interrupt could shut down a number that
    // the system has already given to another descriptor.
    std::lock_guard guard(handle_mutex_);
    const int fd = handle_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  connected_.store(false);
}

void TCustomWinSocket::AttachHandle(int handle) {
  std::lock_guard guard(lock_);
  {
    std::lock_guard handle_guard(handle_mutex_);
    handle_.store(handle);
  }
  // The new descriptor does not have our option yet. -1 equals no time-out, as those are compared
  // from 0 up, so the first receive that has to wait sets it.
  receive_timeout_set_ = -1;
  connected_.store(handle != -1);
}

void TCustomWinSocket::Interrupt() {
  std::lock_guard guard(handle_mutex_);
  const int fd = handle_.load();
  // Ends a wait in recv or poll but leaves the descriptor open; closing it stays with the thread
  // that owns the wait.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TCustomWinSocket::Listen(const std::string& name, const std::string& address,
                              const std::string& service, int32_t port, int32_t backlog) {
  std::lock_guard guard(lock_);
  if (connected_.load()) {
    static const std::string& message =
        LastingAnsi("Não é possível aguardar em um socket já aberto");
    throw ESocketError(message);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    static const std::string& message = LastingAnsi("Não é possível criar um novo socket");
    throw ESocketError(message);
  }
  // Stored early because SetAsyncStyles and the listen handler work on handle_; the catch block
  // puts -1 back.
  handle_.store(fd);
  try {
    // SO_REUSEADDR lets a restarted listener bind while connections of the previous run are still
    // in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ListenAddress(name, address);
    if (!service.empty()) port = LookupService(service);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      RaiseSocketError(errno, "bind");
    }
    // Applies a mode that was chosen before the descriptor existed.
    SetAsyncStyles(async_styles_);
    Event(this, seListen);
    if (::listen(fd, std::min(backlog, kMaxBacklog)) != 0) RaiseSocketError(errno, "listen");
    connected_.store(true);
  } catch (...) {
    handle_.store(-1);
    ::close(fd);
    throw;
  }
}

// Only zero or non-zero matters: 0 means blocking, any other mask non-blocking. The mask is
// remembered even without a descriptor.
void TCustomWinSocket::SetAsyncStyles(int32_t mask) {
  async_styles_ = mask;
  const int fd = handle_.load();
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, mask == 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// True also when poll reports an error or a hang-up; the send or recv that follows then gets the
// actual code. A signal restarts the wait with the full time-out.
bool TCustomWinSocket::WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  const int32_t timeout = timeout_.load();
  for (;;) {
    const int n = ::poll(&p, 1, timeout > 0 ? timeout : -1);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void TCustomWinSocket::Fail(int code, TErrorEvent error, const char* api) {
  // The handler gets a copy, so whatever it writes there does not change the code in the
  // exception.
  int32_t reported = code;
  Error(this, error, reported);
  // Takes lock_ again while SendBuf or ReceiveBuf holds it, so lock_ has to be recursive.
  Disconnect(handle_.load());
  RaiseSocketError(code, api);
}

// Both directions try first without waiting and wait for readiness only when the kernel
// has nothing to give or no room, so an operation that can go at once costs one system
// call. A receive waits in the kernel under the socket's receive time-out option, set
// only when the connection's time-out changes (it rarely does), so that waiting costs
// one system call too; sends wait for room with a poll of our own.
int32_t TCustomWinSocket::SendBuf(const void* buffer, int32_t count, bool more) {
  std::lock_guard guard(lock_);
  const int fd = handle_.load();
  if (!connected_.load() || fd < 0) return -2;
  if (count <= 0) return 0;  // the zero-byte test of an open connection
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a signal that would
    // end the process. The kernel may take fewer bytes than asked, so callers loop for the rest.
    const ssize_t n =
        ::send(fd, buffer, static_cast<size_t>(count),
               MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLOUT)) return -1;
      continue;
    }
    Fail(errno, eeSend, "send");
  }
}

int32_t TCustomWinSocket::ReceiveBuf(void* buffer, int32_t count) {
  std::lock_guard guard(lock_);
  const int fd = handle_.load();
  if (!connected_.load() || fd < 0) return -2;
  // The peek reads one byte into a local, so the caller's buffer is not touched and may be null;
  // the answer is 1 when data waits.
  const bool peek = count == -1;
  char peeked = 0;
  void* target = peek ? &peeked : buffer;
  const size_t size = peek ? 1 : static_cast<size_t>(std::max(count, 0));
  if (size == 0) return 0;
  // A blocking socket whose receive time-out option already says the connection's waits
  // in the kernel: one system call whether the data is there or not.
  const int32_t timeout = timeout_.load();
  bool in_kernel = async_styles_ == 0 && receive_timeout_set_ == std::max(timeout, 0);
  for (;;) {
    const ssize_t n =
        ::recv(fd, target, size, (peek ? MSG_PEEK : 0) | (in_kernel ? 0 : MSG_DONTWAIT));
    if (n > 0) return static_cast<int32_t>(n);
    if (n == 0) return -2;  // the peer closed its side
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (in_kernel) return -1;  // the time-out passed
      // With a new time-out of 5000 the first recv finds nothing, the option is set and the loop
      // waits in the kernel; the next receive that finds the option unchanged goes there directly.
      if (async_styles_ == 0 && ArmReceiveTimeout(fd, timeout)) {
        in_kernel = true;
        continue;
      }
      // Reached in non-blocking mode, or when the option could not be set.
      if (!WaitReady(fd, POLLIN)) return -1;
      continue;
    }
    Fail(errno, eeReceive, "recv");
  }
}

bool TCustomWinSocket::ArmReceiveTimeout(int fd, int32_t timeout) {
  const int32_t ms = std::max(timeout, 0);
  // 1500 ms becomes 1 s and 500000 µs; 0 gives a zero timeval, which SO_RCVTIMEO takes as no
  // limit.
  timeval limit{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
  receive_timeout_set_ = ms;
  return true;
}

std::string TCustomWinSocket::GetRemoteAddress() {
  std::lock_guard guard(lock_);
  const int fd = handle_.load();
  if (!connected_.load() || fd < 0) return {};
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Raises without closing the socket, unlike Fail.
    RaiseSocketError(errno, "getpeername");
  }
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &sa.sin_addr, text.data(), text.size());
  return text.data();
}

// After listening on port 0 this tells which port the system chose. It does not take lock_, so it
// answers while another thread waits in a receive.
int32_t TCustomWinSocket::LocalPort() {
  const int fd = handle_.load();
  if (fd < 0) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

uint32_t TCustomWinSocket::LookupName(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return address;
}

int32_t TCustomWinSocket::LookupService(const std::string& service) {
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buffer{};
  if (::getservbyname_r(service.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) !=
          0 ||
      found == nullptr) {
    return 0;
  }
  // s_port is in network byte order, while Listen expects a host-order port and converts it
  // itself.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// Handlers are optional and run on the calling thread. Disconnect and Listen call this with lock_
// held, so a handler must not wait for another thread that uses the socket.
void TCustomWinSocket::Event(TCustomWinSocket* socket, TSocketEvent event) {
  if (on_event_) on_event_(socket, event);
}

void TCustomWinSocket::Error(TCustomWinSocket* socket, TErrorEvent error, int32_t& code) {
  if (on_error_) on_error_(socket, error, code);
}

}  // namespace qel
