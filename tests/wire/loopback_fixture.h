// Plain loopback sockets for the tests: a client that connects to 127.0.0.1, a listener
// on a port of its own choosing, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qel::test {

// Polls the condition every 5 ms for at most the given time.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

class RawClient {
 public:
  struct Adopt {};

  explicit RawClient(int32_t port);
  // Takes over an open handle (a connection accepted by a RawListener).
  RawClient(Adopt, int fd) : fd_(fd) {}
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // What arrives within the time, at most max bytes; empty on time-out or close.
  std::string Receive(size_t max, int timeout_ms = 5000);
  // Exactly n bytes, or fewer when the time runs out or the peer closes.
  std::string ReceiveExactly(size_t n, int timeout_ms = 5000);
  // True when the peer closes within the time (bytes still waiting are read and dropped).
  bool SeesClose(int timeout_ms = 5000);
  void Close();
  // Closes with a reset instead of an orderly close.
  void Reset();
  int Handle() const { return fd_; }

 private:
  int fd_ = -1;
};

class RawListener {
 public:
  RawListener();
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int32_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection, or -1 when none comes within the time.
  int Accept(int timeout_ms = 5000);
  void Close();

 private:
  int fd_ = -1;
  int32_t port_ = 0;
};

// A port on which nothing listens (bound once, then closed).
int32_t ClosedPort();

}  // namespace qel::test
