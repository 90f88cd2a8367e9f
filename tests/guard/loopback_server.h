// A plain TCP server on loopback for the guard's socket and pool tests: it accepts every
// connection, keeps what each one sent, echoes it back when asked to, and can close a
// connection from its side. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

class LoopbackServer {
 public:
  explicit LoopbackServer(bool echo = false) : echo_(echo) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    for (Connection& connection : connections_)
      if (connection.fd >= 0) ::close(connection.fd);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  int Accepted() {
    std::lock_guard guard(lock_);
    return static_cast<int>(connections_.size());
  }
  // What connection `index` (in accept order) sent so far.
  std::string Received(int index) {
    std::lock_guard guard(lock_);
    return index < static_cast<int>(connections_.size()) ? connections_[index].received : "";
  }
  // How many connections sent exactly these bytes and then ended.
  int EndedWith(const std::string& bytes) {
    std::lock_guard guard(lock_);
    int count = 0;
    for (const Connection& connection : connections_)
      if (connection.ended && connection.received == bytes) ++count;
    return count;
  }
  int Ended() {
    std::lock_guard guard(lock_);
    int count = 0;
    for (const Connection& connection : connections_) count += connection.ended ? 1 : 0;
    return count;
  }
  // Closes connection `index` from the server's side.
  void Close(int index) {
    std::lock_guard guard(lock_);
    Connection& connection = connections_.at(static_cast<std::size_t>(index));
    // The shutdown goes out at once; a close alone waits for the serving thread's poll.
    if (connection.fd >= 0) {
      ::shutdown(connection.fd, SHUT_RDWR);
      ::close(connection.fd);
    }
    connection.fd = -1;
    connection.ended = true;
  }

  // Polls the condition every 10 ms, up to the limit.
  static bool Eventually(const std::function<bool()>& condition, int limit_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

 private:
  struct Connection {
    int fd = -1;
    std::string received;
    bool ended = false;
  };

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> waits{{listener_, POLLIN, 0}};
      {
        std::lock_guard guard(lock_);
        for (const Connection& connection : connections_)
          if (connection.fd >= 0) waits.push_back({connection.fd, POLLIN, 0});
      }
      if (::poll(waits.data(), waits.size(), 50) <= 0) continue;
      if (waits[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard guard(lock_);
        if (fd >= 0) connections_.push_back({fd, {}, false});
      }
      for (std::size_t i = 1; i < waits.size(); ++i)
        if (waits[i].revents != 0) Read(waits[i].fd);
    }
  }

  void Read(int fd) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    std::lock_guard guard(lock_);
    for (Connection& connection : connections_) {
      if (connection.fd != fd) continue;
      if (n > 0) {
        connection.received.append(buffer, static_cast<std::size_t>(n));
        if (echo_) ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        connection.fd = -1;
        connection.ended = true;
      }
    }
  }

  const bool echo_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Connection> connections_;
  std::thread thread_;
};

}  // namespace qel::test
