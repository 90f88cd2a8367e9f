// A web server of one page on loopback, for a browser to load a page from an origin of
// the test's choosing. It answers every GET of "/" with the page, anything else with 404,
// one request per connection, until it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qel::test {

// Binds and listens in the constructor, then hands the listening socket to one background thread,
// which accepts and answers clients one after another. The destructor raises a flag shared with
// that thread, joins it and only then closes the socket, so the thread never polls a closed
// descriptor.
class PageServer {
 public:
  // Port 0 takes any free port.
  PageServer(int32_t port, std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    // getsockname writes the bound address back, so with port 0 the number the system picked is
    // what port_ receives.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      // No thread was started, and -1 keeps the destructor from closing the descriptor a second
      // time.
      fd_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // 0 when the port could not be opened.
  int32_t Port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      // The 100 ms limit lets an idle loop notice stop_.
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      // Each recv waits at most two seconds, so a silent client cannot hold up the loop, or the
      // destructor's join, for good.
      timeval timeout{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string head;
      char buffer[4096];
      // The whole head is searched each time, since the blank line may be split between two reads.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      // The space after the slash ends the path: "GET /favicon.ico" gets the 404.
      const bool page = head.rfind("GET / ", 0) == 0;
      const std::string body = page ? page_ : std::string("not found");
      const std::string reply = std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      size_t sent = 0;
      while (sent < reply.size()) {
        // MSG_NOSIGNAL turns a client's early close into an error return instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(client);
    }
  }

  std::string page_;
  int fd_ = -1;
  int32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qel::test
