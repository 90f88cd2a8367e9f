/*
 * Runs a client thread from its first assignment to its end. AssignSocket links thread and
 * connection, enters the thread in the server's cache and sets the work flag; WaitForWork consumes
 * the flag, ServeOnce runs ClientExecute, and the server's ThreadDone takes the connection back,
 * perhaps giving the next one at once. The thread needs a connection before it runs, because the
 * first AssignSocket sets server_. When the loop ends, Run returns a connection still held, leaves
 * the cache and reports the end to the server.
 */
#include "wire/server_client_thread.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "foundation/log_files.h"
#include "wire/server_client_win_socket.h"
#include "wire/server_win_socket.h"
#include "wire/socket_trace.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// A waiting thread looks at its state at least this often.
constexpr int32_t kWorkWaitSlice = 10000;
// How long the default service waits for the socket before it looks at its state again.
constexpr int kEventPollMs = 500;

std::atomic<int32_t> live_threads{0};

}  // namespace

int32_t TServerClientThread::LiveCount() {
  return live_threads.load();
}

TServerClientThread::TServerClientThread(bool create_suspended, TServerClientWinSocket* socket)
    : create_suspended_(create_suspended) {
  live_threads.fetch_add(1);
  AssignSocket(socket);
}

TServerClientThread::~TServerClientThread() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable would end
      // the process.
      thread_.detach();
    } else {
      Terminate();
      thread_.join();
    }
  }
  live_threads.fetch_sub(1);
}

void TServerClientThread::Resume() {
  if (started_.exchange(true)) return;
  thread_ = std::thread([this] { Run(); });
}

void TServerClientThread::Terminate() {
  terminated_.store(true);
  SetWorkEvent();
}

void TServerClientThread::SetWorkEvent() {
  {
    // The flag changes under the mutex so that a waiter cannot miss it between its check and its
    // sleep. It stays set until WaitForWork clears it, so a signal sent before the thread starts
    // still counts.
    std::lock_guard guard(work_mutex_);
    work_ = true;
  }
  work_event_.notify_one();
}

void TServerClientThread::AssignSocket(TServerClientWinSocket* socket) {
  if (socket == nullptr) {
    throw Exception("Assertion failure (server_client_thread): no socket", "EAssertionFailed");
  }
  if (socket == socket_.load()) return;
  if (server_ == nullptr) {  // fixed before the thread runs
    server_ = socket->ServerWinSocket();
    overlapped_ = server_->OverlappedRead();
  }
  socket->thread_.store(this);
  socket_.store(socket);
  // EnterCache takes the lists lock, which GetClientThread already holds when it calls here, so
  // that lock must be recursive.
  server_->EnterCache(this);
  SetWorkEvent();
}

void TServerClientThread::Run() {
  Execute();
  // Told to end before it served the connection it was given: the connection goes back.
  if (ClientSocket() != nullptr) {
    try {
      server_->ThreadDone(this, false);
    } catch (...) {
    }
  }
  DoTerminate();
  // Set before ThreadFinished, whose wake-ups make the server look for threads that are Finished.
  finished_.store(true);
  // The server joins and frees ended threads; the stop joins every thread before the
  // server goes away, so the server is still there for this last call.
  server_->ThreadFinished();
}

void TServerClientThread::DoTerminate() {
  if (server_ != nullptr) server_->LeaveCache(this);
}

bool TServerClientThread::WaitForWork() {
  const int32_t slice = overlapped_ ? server_->IdleThreadTimeout() : kWorkWaitSlice;
  std::unique_lock lock(work_mutex_);
  for (;;) {
    if (work_event_.wait_for(lock, std::chrono::milliseconds(slice), [this] { return work_; })) {
      work_ = false;
      return !Terminated();
    }
    if (Terminated()) return false;
    // In overlapped mode one empty slice goes back to Execute, which decides whether to retire;
    // otherwise the wait goes on until there is work or Terminate is called.
    if (overlapped_) return false;
  }
}

void TServerClientThread::ServeOnce(bool& ending) {
  if (socket_.load() != nullptr) ClientExecute();
  // Read after the service, since SetThreadCacheSize may have changed the keep flag meanwhile.
  ending = Terminated() || !KeepInCache();
  server_->ThreadDone(this, !ending);
}

void TServerClientThread::Execute() {
  server_->ThreadStart(this);
  auto idle_since = Clock::now();
  try {
    while (!Terminated()) {
      if (WaitForWork()) {
        bool ending = false;
        ServeOnce(ending);
        if (ending) break;
        idle_since = Clock::now();
        continue;
      }
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_since);
      // With an idle time of 5000 ms, one empty wait lasts 5000 ms and meets the limit.
      // RetireIdleThread still refuses when a connection was assigned in between, and the loop
      // then serves it.
      if (overlapped_ && idle.count() >= server_->IdleThreadTimeout() &&
          server_->RetireIdleThread(this)) {
        socket_trace::Debug("Idle");
        break;
      }
    }
  } catch (const std::exception& e) {
    EndService(&e);
  } catch (...) {
    EndService(nullptr);
  }
  server_->ThreadEnd(this);
}

void TServerClientThread::EndService(const std::exception* error) {
  if (error != nullptr) {
    HandleException(*error);
  } else {
    HandleException(Exception("Unknown exception"));
  }
  SetKeepInCache(false);
  // The connection must not stay with a thread that no longer serves it.
  try {
    // In overlapped mode this arms the connection again if its peer is still there; otherwise it
    // is closed.
    server_->ThreadDone(this, false);
  } catch (...) {
  }
}

void TServerClientThread::ClientExecute() {
  TServerClientWinSocket* socket = ClientSocket();
  while (!Terminated() && socket->Connected()) {
    // POLLOUT is asked for only when a write handler exists: a socket with room to send would make
    // poll return at once, over and over.
    const bool want_write = static_cast<bool>(server_->Events().OnClientWrite);
    pollfd p{socket->SocketHandle(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, kEventPollMs) <= 0) continue;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // A close by the peer also makes the socket readable. The count -1 asks without taking
      // bytes, and an answer other than 1 ends the service.
      if (socket->ReceiveBuf(nullptr, -1) != 1) {
        socket->Close();
        return;
      }
      ClientEvent(seRead);
    }
    if ((p.revents & POLLOUT) != 0) ClientEvent(seWrite);
  }
}

void TServerClientThread::ClientEvent(TSocketEvent event) {
  server_->ClientEvent(socket_.load(), event);
}

void TServerClientThread::ClientError(TErrorEvent error, int32_t& code) {
  server_->ClientError(socket_.load(), error, code);
}

void TServerClientThread::HandleException(const std::exception& error) {
  WriteLog(0, error.what());
}

}  // namespace qel
