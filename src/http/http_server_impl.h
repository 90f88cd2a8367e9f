// The HTTP server's shared state (THttpApi2Server::TImpl) and what the server's files share
// with it: the ports, the connections as the serving threads see them, and each serving
// thread's request context. Only the server's own files include it: http_server.cpp (the
// server object), http_connection.cpp (a client connection, from its admission to its
// close) and http_serving_threads.cpp (the serving threads with their wait set and queue).
#pragma once

#include "http/http_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/http_text.h"
#include "http/mime_types.h"

namespace qel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

struct TPortInfo {
  int32_t port = 0;
  bool https = false;
  std::vector<std::string> roots;  // from NormalizedRoot
  std::unique_ptr<tcp::acceptor> acceptor;
};

// The serving thread's request context and its copy of the content types
// (http_serving_threads.cpp).
extern thread_local THttpServerRequest* t_context;
extern thread_local TMIMETypeCache* t_mime_types;

// What the serving threads see of a connection: a plain connection waiting for its next
// request sits in their wait set (holding itself there), and any connection whose request
// came in through Asio waits in their queue.
class TServable {
 public:
  virtual ~TServable() = default;
  // Its descriptor was reported by the wait set (readable, or shut by its idle timer).
  virtual void OnReady() = 0;
  // Taken from the queue.
  virtual void OnQueued() = 0;

  TServable* parked_prev = nullptr;
  TServable* parked_next = nullptr;
  std::shared_ptr<TServable> parked_self;
};

struct THttpApi2Server::TImpl {
  explicit TImpl(THttpApi2Server& server) : owner(server) {
    wait_set = ::epoll_create1(EPOLL_CLOEXEC);
    queue_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ready = wait_set >= 0 && queue_event >= 0 && stop_event >= 0;
    for (int* event : {&queue_event, &stop_event}) {
      if (!ready) break;
      epoll_event wanted{};
      wanted.events = EPOLLIN;
      wanted.data.ptr = event;
      ready = ::epoll_ctl(wait_set, EPOLL_CTL_ADD, *event, &wanted) == 0;
    }
    if (!ready) {
      const std::string reason = std::strerror(errno);
      CloseEvents();
      throw EHttpApiServer("The HTTP server's wait set: " + reason);
    }
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~TImpl() { CloseEvents(); }

  void CloseEvents() {
    for (int* fd : {&wait_set, &queue_event, &stop_event, &spare_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  bool UnderRoot(const TPortInfo& port, const std::string& path) {
    std::shared_lock lock(ports_lock);
    if (port.roots.empty()) return true;
    const std::string lower = LowerText(path) + (path.ends_with('/') ? "" : "/");
    for (const std::string& root : port.roots)
      if (lower.starts_with(root)) return true;
    return false;
  }

  // Takes bytes of the body budget; false when they do not fit now.
  bool TakeBodyBytes(int64_t count) {
    int64_t taken = body_bytes.load();
    do {
      if (count > owner.Settings().body_budget - taken) return false;
    } while (!body_bytes.compare_exchange_weak(taken, taken + count));
    return true;
  }
  void GiveBodyBytes(int64_t count) { body_bytes -= count; }
  // Counts a connection of the address; false when the address holds its share already.
  bool EnterAddress(const std::string& address) {
    if (address.empty()) return true;
    std::lock_guard lock(addresses_lock);
    int32_t& count = addresses[address];
    if (count >= owner.Settings().max_connections_per_address) {
      if (count == 0) addresses.erase(address);
      return false;
    }
    ++count;
    return true;
  }
  void LeaveAddress(const std::string& address) {
    if (address.empty()) return;
    std::lock_guard lock(addresses_lock);
    const auto found = addresses.find(address);
    if (found != addresses.end() && --found->second <= 0) addresses.erase(found);
  }

  void Accept(TPortInfo& port);
  // Out of descriptors: the spare one is given up for a moment to take the connection
  // that waits longest off the port's queue, tell it why in a 503 and close it.
  void RefuseWithSpare(TPortInfo& port);
  void Admit(TPortInfo& port, tcp::socket socket);
  // Takes in the connections waiting in the port's queue (a stopping server answers
  // their requests 503): closing the port with them queued would reset them.
  void AdmitQueued(TPortInfo& port);
  void Serve();
  void RunIo();

  // Puts a plain connection in the serving threads' wait set until its descriptor is
  // readable; false (the connection is not kept) when the set refuses it.
  bool Park(std::shared_ptr<TServable> connection, int fd, bool added);
  // The reported connection, taken out of the parked list.
  std::shared_ptr<TServable> Unpark(TServable* connection);
  // Hands a connection with a request in hand to a serving thread.
  void Enqueue(std::shared_ptr<TServable> connection);

  THttpApi2Server& owner;
  TRequestCallback callback;
  TThreadCallback on_thread_start;
  TThreadCallback on_thread_end;
  THeadCheck head_check;
  std::vector<THttpCompressor> compressions;
  TMIMETypeCache mime_types;
  std::atomic<int32_t> connections{0};
  std::atomic<int64_t> body_bytes{0};
  std::mutex addresses_lock;
  std::unordered_map<std::string, int32_t> addresses;
  std::shared_mutex ports_lock;
  std::vector<std::unique_ptr<TPortInfo>> ports;
  std::optional<ssl::context> ssl_context;
  std::vector<std::thread> threads;
  // Asio's threads: accepting, secure connections, and every read and write a serving
  // thread could not finish at once. They never run the request callback.
  std::vector<std::thread> io_threads;
  // The serving threads wait on this set, each taking one ready descriptor at a time:
  // plain connections (one-shot, re-armed when the connection waits again), the queue's
  // event (a semaphore) and the stop event (never read, so every thread sees it).
  int wait_set = -1;
  int queue_event = -1;
  int stop_event = -1;
  std::mutex spare_lock;
  int spare_fd = -1;  // kept open for RefuseWithSpare
  std::mutex queue_lock;
  std::deque<std::shared_ptr<TServable>> queue;
  std::mutex parked_lock;
  TServable* parked_head = nullptr;
  // Connections in the parked list: idle, waiting for their next request.
  std::atomic<int32_t> parked_count{0};
  bool started = false;
  bool stopped = false;
  // Set by RefuseNewRequests: the seconds a refused request's client is told to wait (0
  // while requests are served).
  std::atomic<int32_t> refusing_for{0};
  // Destroying it frees the connections its pending handlers hold, which still use the
  // members above; Stop does so once the threads are gone.
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>();
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
};

}  // namespace qel
