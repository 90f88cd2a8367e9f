/*
 * Gives the tests blocking loopback sockets whose waits for incoming data or connections are
 * bounded, so a silent peer ends in a result and not in a hang. Each wait goes through poll before
 * recv or accept, and longer reads repeat short polls against a steady-clock deadline. Client and
 * listener own their descriptor and hold -1 once it is closed.
 */
#include "wire/loopback_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace qel::test {
namespace {

sockaddr_in Loopback(int32_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// poll also reports a hang-up or a socket error as an event, so true may mean that the following
// recv returns 0 or fails. A time-out gives false.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

RawClient::RawClient(int32_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = Loopback(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    // A failed connect does not throw; Connected then returns false.
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  Close();
}

void RawClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return, where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
}

std::string RawClient::Receive(size_t max, int timeout_ms) {
  if (!Readable(fd_, timeout_ms)) return {};
  std::string bytes(max, '\0');
  const ssize_t n = ::recv(fd_, bytes.data(), max, 0);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

std::string RawClient::ReceiveExactly(size_t n, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < n && std::chrono::steady_clock::now() < deadline) {
    // Short slices of 20 ms let the loop look at the deadline again while nothing arrives.
    if (!Readable(fd_, 20)) continue;
    // Never reads past n, so that bytes after a header stay in the socket for the next call.
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

bool RawClient::SeesClose(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Readable(fd_, 20)) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) return true;
  }
  return false;
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, which matters because the destructor calls it again.
  fd_ = -1;
}

void RawClient::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  const linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

RawListener::RawListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname reads the choice back below.
  sockaddr_in sa = Loopback(0);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd_, 64) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

RawListener::~RawListener() {
  Close();
}

int RawListener::Accept(int timeout_ms) {
  if (!Readable(fd_, timeout_ms)) return -1;
  // The caller owns the returned descriptor, for example by adopting it into a RawClient.
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void RawListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int32_t ClosedPort() {
  RawListener listener;
  const int32_t port = listener.Port();
  listener.Close();
  return port;
}

}  // namespace qel::test
