// The HTTP client of the drivers that call the broker's gateway or an HTTP peer: a blocking
// keep-alive connection on loopback, one request at a time, its reply read whole.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace qel::bench {

// A blocking keep-alive client: one request at a time, its reply read whole.
class HttpClient {
 public:
  explicit HttpClient(int32_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpClient() { ::close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One round trip; the reply's body in `body` when asked for. False when the reply did
  // not come whole or was not a 200. Further header lines ("Name: value\r\n" each) go
  // with the request.
  bool Get(const std::string& path, std::string* body = nullptr, const std::string& headers = {}) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Accept: application/json\r\nConnection: keep-alive\r\n" +
                                headers + "\r\n";
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size()))
      return false;
    for (;;) {
      const size_t head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t at = pending_.find("Content-Length:");
        if (at == std::string::npos || at > head) at = pending_.find("content-length:");
        const size_t length =
            at == std::string::npos || at > head ? 0 : std::strtoul(pending_.c_str() + at + 15, nullptr, 10);
        if (pending_.size() >= head + 4 + length) {
          const bool ok = pending_.compare(0, 12, "HTTP/1.1 200") == 0;
          if (body != nullptr) *body = pending_.substr(head + 4, length);
          pending_.erase(0, head + 4 + length);
          return ok;
        }
      }
      char block[16384];
      const ssize_t got = ::recv(fd_, block, sizeof block, 0);
      if (got <= 0) return false;
      pending_.append(block, static_cast<size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

}  // namespace qel::bench
