/*
 * Hands procedures from other threads to the main thread through one locked queue. Synchronize
 * queues a request, wakes the message loop and sleeps until the request is done; CheckSynchronize
 * takes requests in order of arrival, runs them and signals their senders. The taken and done
 * flags change only under the queue's lock, which is what lets a sender withdraw a request that
 * has not started.
 */
#include "platform/synchronize.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/message_loop.h"

namespace qel::platform {
namespace {

struct Request {
  std::function<void()> procedure;
  bool taken = false;
  bool done = false;
  std::exception_ptr error;
};

struct Queue {
  std::mutex lock;
  std::condition_variable arrived;  // a request is waiting (for the main thread)
  std::condition_variable finished;  // a request has run (for its sender)
  std::deque<std::shared_ptr<Request>> waiting;
};

Queue& TheQueue() {
  static Queue& queue = *new Queue;  // threads may still synchronize while the process exits
  return queue;
}

// On Linux the first thread's id equals the process id.
std::atomic<uint32_t> main_thread{static_cast<uint32_t>(::getpid())};

}  // namespace

uint32_t MainThreadId() {
  return main_thread.load();
}

void SetMainThreadId(uint32_t thread_id) {
  main_thread.store(thread_id);
}

bool IsMainThread() {
  return GetCurrentThreadId() == main_thread.load();
}

bool Synchronize(const std::function<void()>& procedure, const std::function<bool()>& give_up) {
  if (IsMainThread()) {
    procedure();
    return true;
  }
  auto request = std::make_shared<Request>();
  request->procedure = procedure;
  Queue& queue = TheQueue();
  std::unique_lock guard(queue.lock);
  queue.waiting.push_back(request);
  queue.arrived.notify_all();
  guard.unlock();
  PostThreadMessage(MainThreadId(), WM_NULL);
  // The main thread may have run the request before the lock is back; done is then set and the
  // loop is skipped.
  guard.lock();
  while (!request->done) {
    queue.finished.wait_for(guard, std::chrono::milliseconds(100));
    // Once taken, the procedure may be using the sender's variables, so the sender has to stay
    // until it is done. give_up is called with the queue locked and must not call Synchronize
    // itself.
    if (request->done || request->taken || !give_up || !give_up()) continue;
    for (auto it = queue.waiting.begin(); it != queue.waiting.end(); ++it) {
      if (*it == request) {
        queue.waiting.erase(it);
        break;
      }
    }
    return false;
  }
  if (request->error) std::rethrow_exception(request->error);
  return true;
}

bool CheckSynchronize(int timeout_ms) {
  Queue& queue = TheQueue();
  std::unique_lock guard(queue.lock);
  if (queue.waiting.empty() && timeout_ms > 0) {
    queue.arrived.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                           [&] { return !queue.waiting.empty(); });
  }
  bool ran = false;
  while (!queue.waiting.empty()) {
    const std::shared_ptr<Request> request = queue.waiting.front();
    queue.waiting.pop_front();
    request->taken = true;
    // Running unlocked lets other threads queue requests meanwhile; the loop picks those up too.
    guard.unlock();
    try {
      request->procedure();
    } catch (...) {
      request->error = std::current_exception();
    }
    guard.lock();
    request->done = true;
    ran = true;
    queue.finished.notify_all();
  }
  return ran;
}

}  // namespace qel::platform
