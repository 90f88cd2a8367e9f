// UDP datagrams over a BSD datagram socket. The receive wait is bounded by the time-out
// however many signals or dropped datagrams interrupt it.
#include "foundation/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/os_error.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHostName = 100;

std::string DottedText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The IPv4 addresses of a name, in the resolver's order; the resolver's error otherwise.
int Resolve(const std::string& name, std::vector<std::string>& addresses) {
  // Asking for IPv4 alone makes the cast to sockaddr_in below valid, and naming one socket type
  // keeps an address from being listed once per type.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return rc;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    addresses.push_back(DottedText(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr));
  }
  ::freeaddrinfo(found);
  return 0;
}

bool LocalHostName(std::string& name) {
  // The extra zeroed byte, which gethostname is not told about, keeps the text terminated even
  // when a long name fills the rest.
  char buffer[kMaxHostName + 1] = {};
  if (::gethostname(buffer, kMaxHostName) != 0) return false;
  name = buffer;
  return true;
}

// Chooses the destination in three ways: an empty text gives the broadcast address, a dotted one
// is converted directly, and anything else is looked up as a host name.
in_addr PeerOf(const std::string& address_text) {
  in_addr address{};
  if (address_text.empty()) {
    address.s_addr = htonl(INADDR_BROADCAST);
  } else if (IsDottedAddress(address_text)) {
    if (::inet_aton(address_text.c_str(), &address) == 0) {
      static const std::string& before = LastingAnsi("Não foi possível converter o endereço IP ");
      static const std::string& after = LastingAnsi(" para sua representação numérica");
      throw Exception(before + address_text + after);
    }
  } else {
    // A copy, because GetHostAddresses takes the name by writable reference. On success the
    // resolver's addresses precede the two fixed entries, so the front of the list is the first
    // resolved one.
    std::string name = address_text, error;
    std::vector<std::string> list;
    if (!GetHostAddresses(name, error, list, false)) throw Exception(error);
    ::inet_aton(list.front().c_str(), &address);
  }
  return address;
}

}  // namespace

TUdp::TUdp() {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw ESocketError(std::strerror(errno));
  const int on = 1;
  // Without this option the system refuses to send to the broadcast address.
  if (::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(socket_);
    throw ESocketError(std::strerror(error));
  }
}

TUdp::~TUdp() { ::close(socket_); }

void TUdp::CancelReceive() { cancel_.Raise(); }

void TUdp::Send(TUdpMsg& message) {
  // A received message keeps the address and port recorded by Receive, so the answer returns to
  // the sender's own port and not to port_.
  if (!message.received_) {
    message.peer_ = sockaddr_in{};
    message.peer_.sin_family = AF_INET;
    message.peer_.sin_port = htons(port_);
    message.peer_.sin_addr = PeerOf(message.address_);
  }
  // Comes after the peer is filled in, so even an empty message has its address checked and
  // recorded.
  if (message.text_.empty()) return;
  const auto* peer = reinterpret_cast<const sockaddr*>(&message.peer_);
  ssize_t sent;
  do {
    sent = ::sendto(socket_, message.text_.data(), message.text_.size(), MSG_NOSIGNAL, peer,
                    sizeof message.peer_);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) RaiseLastOSError();
}

void TUdp::Bind() {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port_);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!bind_address_.empty() && ::inet_pton(AF_INET, bind_address_.c_str(), &local.sin_addr) != 1)
    throw Exception("Invalid local address " + bind_address_);
  ::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

uint16_t TUdp::LocalPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

std::unique_ptr<TUdpMsg> TUdp::Receive() {
  Bind();
  const bool limited = time_out_ >= 0;
  // Fixed once, so interruptions do not extend the wait: with a time-out of 5000, a signal after
  // 2000 ms leaves 3000 for the next poll. A negative time-out leaves this value unused.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(time_out_, 0));
  for (;;) {
    const auto left =
        limited ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()
                : int64_t{-1};
    // The second entry lets CancelReceive wake the poll. A datagram that is already waiting is
    // still delivered before the cancellation counts.
    pollfd watch[2]{{socket_, POLLIN, 0}, {cancel_.Fd(), POLLIN, 0}};
    const int ready = ::poll(watch, 2, static_cast<int>(limited ? std::max<int64_t>(left, 0) : -1));
    if (ready < 0 && errno != EINTR) throw Exception("Error reading from socket");
    // Cancelled, with no datagram waiting.
    if (ready > 0 && (watch[1].revents & POLLIN) != 0 && (watch[0].revents & POLLIN) == 0)
      return nullptr;
    if (ready > 0) {
      char buffer[kMaxDatagram];
      auto message = std::make_unique<TUdpMsg>();
      socklen_t length = sizeof message->peer_;
      // Must not block: if the datagram vanished after poll reported it, a blocking read would
      // outlast both the deadline and a cancellation. Bytes beyond the buffer are discarded with
      // the datagram.
      const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&message->peer_), &length);
      // Zero is a valid empty datagram, not an end of stream.
      if (n >= 0) {
        message->received_ = true;
        message->text_.assign(buffer, static_cast<std::size_t>(n));
        return message;
      }
      // A datagram dropped after poll saw it (bad checksum) leaves nothing to read.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        throw Exception("Error reading from socket");
      }
    }
    // Tested after the poll, so a time-out of 0 still picks up a datagram that is already waiting.
    if (limited && left <= 0) return nullptr;
  }
}

std::string TUdp::GetLocalAddress() {
  std::string name;
  if (!LocalHostName(name)) throw Exception("Error reading localhost address");
  std::vector<std::string> addresses;
  if (Resolve(name, addresses) != 0 || addresses.empty()) return "";
  return addresses.front();
}

bool GetHostAddresses(std::string& host_name, std::string& error_text,
                      std::vector<std::string>& list, bool add_name) {
  error_text.clear();
  if (host_name.empty()) {
    if (!LocalHostName(host_name)) {
      error_text = std::strerror(errno);
      return false;
    }
    if (add_name) list.push_back(host_name);
  }
  // Resolve appends, so entries the caller already had in the list stay in front.
  const int rc = Resolve(host_name, list);
  list.push_back("LOCALHOST");
  list.push_back("127.0.0.1");
  if (rc == 0) return true;
  // Uses gai_strerror because getaddrinfo returns its own codes, which strerror does not know.
  error_text = std::string(::gai_strerror(rc)) + ": " + host_name;
  return false;
}

bool IsDottedAddress(std::string_view text) {
  if (std::count(text.begin(), text.end(), '.') != 3) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace qel
