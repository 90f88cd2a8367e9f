// The HTTP server's threads: the serving threads wait on one set for a plain connection
// whose next request came, for the queue of connections with a request in hand, and for
// the stop; Asio's threads beside them accept, run secure connections and finish what
// could not be done at once.
#include "http/http_server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/log_files.h"
#include "http/http_server_impl.h"

namespace qel {

thread_local THttpServerRequest* t_context = nullptr;
thread_local TMIMETypeCache* t_mime_types = nullptr;

// The connection joins the list before its descriptor is armed, because another serving thread may
// get the event and call Unpark before epoll_ctl even returns. For the same reason nothing here
// touches the connection after a successful call: it may already be served, or gone.
bool THttpApi2Server::TImpl::Park(std::shared_ptr<TServable> connection, int fd, bool added) {
  TServable* const parked = connection.get();
  {
    std::lock_guard lock(parked_lock);
    parked->parked_self = std::move(connection);
    parked->parked_prev = nullptr;
    parked->parked_next = parked_head;
    if (parked_head != nullptr) parked_head->parked_prev = parked;
    parked_head = parked;
    ++parked_count;
  }
  epoll_event wanted{};
  // One-shot: after one report the descriptor stays silent, so no second thread can pick up the
  // same connection until it is parked again with `added` true.
  wanted.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  wanted.data.ptr = parked;
  if (::epoll_ctl(wait_set, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &wanted) == 0) return true;
  WriteLog(0, std::string("HTTP_WAIT_ERROR ") + std::strerror(errno));
  // Drops the list's reference, which frees the connection when no one else holds it.
  Unpark(parked);
  return false;
}

std::shared_ptr<TServable> THttpApi2Server::TImpl::Unpark(TServable* connection) {
  std::lock_guard lock(parked_lock);
  // An empty parked_self marks a connection that is not in the list, so its links and the count
  // are left alone.
  if (!connection->parked_self) return nullptr;
  if (connection->parked_prev != nullptr)
    connection->parked_prev->parked_next = connection->parked_next;
  else
    parked_head = connection->parked_next;
  if (connection->parked_next != nullptr)
    connection->parked_next->parked_prev = connection->parked_prev;
  connection->parked_prev = connection->parked_next = nullptr;
  --parked_count;
  // The move empties parked_self, ending the connection's hold on itself; the caller now keeps it
  // alive.
  return std::move(connection->parked_self);
}

void THttpApi2Server::TImpl::Enqueue(std::shared_ptr<TServable> connection) {
  {
    std::lock_guard lock(queue_lock);
    queue.push_back(std::move(connection));
  }
  // Each entry adds one to the semaphore, and only after the push, so that a woken thread finds
  // the entry there.
  const uint64_t one = 1;
  if (::write(queue_event, &one, sizeof one) != sizeof one)
    WriteLog(0, std::string("HTTP_QUEUE_ERROR ") + std::strerror(errno));
}

void THttpApi2Server::TImpl::Serve() {
  THttpServerRequest context;
  // ContentTypeOf adds to the map it searches; a copy per thread lets it do so without a lock.
  TMIMETypeCache own_types = mime_types;
  t_context = &context;
  t_mime_types = &own_types;
  if (on_thread_start) on_thread_start(owner);
  for (;;) {
    epoll_event event{};
    const int count = ::epoll_wait(wait_set, &event, 1, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      WriteLog(0, std::string("HTTP_THREAD_ERROR ") + std::strerror(errno));
      // Keeps a lasting failure from spinning the thread and flooding the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (count == 0) continue;
    if (event.data.ptr == &stop_event) break;
    // An exception costs only the connection's current turn; the thread goes on to the next event.
    try {
      std::shared_ptr<TServable> connection;
      if (event.data.ptr == &queue_event) {
        uint64_t taken = 0;
        if (::read(queue_event, &taken, sizeof taken) != sizeof taken) continue;  // another took it
        // The lock ends with this block, so other threads can use the queue while OnQueued runs.
        std::lock_guard lock(queue_lock);
        if (queue.empty()) continue;
        connection = std::move(queue.front());
        queue.pop_front();
      }
      if (connection) {
        connection->OnQueued();
        continue;
      }
      connection = Unpark(static_cast<TServable*>(event.data.ptr));
      if (connection) connection->OnReady();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("HTTP_THREAD_ERROR ") + e.what());
    }
  }
  if (on_thread_end) on_thread_end(owner);
  t_context = nullptr;
  t_mime_types = nullptr;
}

// An exception from a handler leaves run(), which may simply be called again; a normal return,
// when the context is stopped or out of work, ends the thread.
void THttpApi2Server::TImpl::RunIo() {
  for (;;) {
    try {
      io->run();
      break;
    } catch (const std::exception& e) {
      WriteLog(0, std::string("HTTP_THREAD_ERROR ") + e.what());
    }
  }
}

}  // namespace qel
