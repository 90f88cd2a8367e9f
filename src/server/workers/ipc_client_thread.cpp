#include "server/workers/ipc_client_thread.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/log_files.h"
#include "foundation/os_error.h"
#include "foundation/shared_mon.h"
#include "server/port/pack_server_client.h"
#include "server/server.h"
#include "server/server_instance.h"
#include "wire/numbered_pipe_connection.h"
#include "wire/package.h"

namespace qel {
namespace {

constexpr char kPeerText[] = "IPC client";

int32_t ClientsCounter() {
  static const int32_t handle = SharedMon()->RegisterCounter("QELSERVER.CLIENTCOUNT");
  return handle;
}

}  // namespace

TqelIPCClientThread::TqelIPCClientThread(TqelServer* server, int32_t pipe_number)
    : server_(server), pipe_number_(pipe_number) {}

TqelIPCClientThread::~TqelIPCClientThread() = default;

void TqelIPCClientThread::Run() {
  SharedMon()->SetThreadInfo("IPC Client");
  try {
    Loop();
  } catch (...) {
  }
  SharedMon()->SetThreadInfo("");
}

void TqelIPCClientThread::Loop() {
  server_->AddConnectedClient(this);
  SharedMon()->IncrementCounter(ClientsCounter());
  struct Leave {
    TqelIPCClientThread& loop;
    ~Leave() {
      SharedMon()->DecrementCounter(ClientsCounter());
      loop.server_->RemoveConnectedClient(&loop);
    }
  } leave{*this};

  TIPCSClientConnection connection(InstanceName());
  if (!connection.Connect(pipe_number_)) {
    WriteLog(1, "ERROR_RUN_THREAD_IPC: !Exiting wait loop! no master pipe " +
                    std::to_string(pipe_number_), "CRITICAL");
    return;
  }
  {
    std::lock_guard guard(check_lock_);
    pipe_handle_ = connection.Handle();
    loop_done_ = false;
  }
  std::thread watch([this] { WatchDetach(); });
  struct EndWatch {
    TqelIPCClientThread& loop;
    std::thread& watch;
    ~EndWatch() {
      {
        std::lock_guard guard(loop.check_lock_);
        loop.loop_done_ = true;
        loop.pipe_handle_ = -1;
      }
      loop.check_wake_.notify_all();
      loop.loop_done_signal_.Raise();
      watch.join();
    }
  } end_watch{*this, watch};
  TqelPackage package(connection);
  package.SetTimeout(kPipeTimeout);
  // The master reads each reply whole and waits for nothing else: no "RECVOK" either way.
  package.SetAcknowledged(false);
  WriteLog(1, "DATA_READ_START_IPC");
  const std::string monitor_text = std::string(kPeerText) + " " + std::to_string(pipe_number_);
  while (!stop_.load() && !package.Closed()) {
    try {
      SharedMon()->SetThreadInfo(monitor_text.c_str());
      const int32_t kind = package.RecvSignature(kSignatureWait);
      if (kind == kSigClose || kind == kSigClosed) {
        WriteLog(1, "CLOSED_BY_CLIENT_IPC");
        break;
      }
      if (kind == kSigPackage) {
        WriteLog(1, "DATA_READ_START_IPC");
        {
          std::lock_guard guard(check_lock_);
          if (!handler_) handler_ = std::make_unique<TqelPackServerClient>(server_, true, "", kPeerText);
          serving_ = true;
        }
        struct Served {
          TqelIPCClientThread& loop;
          ~Served() {
            std::lock_guard guard(loop.check_lock_);
            loop.serving_ = false;
          }
        } served{*this};
        try {
          handler_->HandlePackage(package);
        } catch (...) {
          package.AbortSend();
          throw;
        }
      }
      if (!package.Closed()) package.Flush(kPipeTimeout);
    } catch (const EOSError& error) {
      // The master closed its end or ended: the worker's work is over.
      if (error.ErrorCode() != EPIPE && error.ErrorCode() != ECONNRESET) {
        WriteLog(1, std::string("ERROR_RUN_THREAD_IPC: !Exiting wait loop! EOSError: ") +
                        error.what() + " " + std::to_string(error.ErrorCode()), "CRITICAL");
      }
      break;
    } catch (const std::exception& error) {
      WriteLog(1, std::string("ERROR_RUN_THREAD_IPC: !Exiting wait loop! ") + error.what(),
               "CRITICAL");
      break;
    }
  }
}

bool TqelIPCClientThread::WaitForDetach() {
  int pipe = -1;
  {
    std::lock_guard guard(check_lock_);
    pipe = pipe_handle_;
  }
  if (pipe < 0 || loop_done_signal_.Fd() < 0) return false;
  // The pipe stays open until the loop has ended and this thread is joined. Only the
  // master's close wakes it, never a package that comes.
  pollfd handles[2] = {{pipe, POLLRDHUP, 0}, {loop_done_signal_.Fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(handles, 2, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void TqelIPCClientThread::WatchDetach() {
  // Until the master closes its end there is nothing to look at; from then on, the call
  // being served is cancelled at every look while it runs.
  WaitForDetach();
  std::unique_lock guard(check_lock_);
  while (!check_wake_.wait_for(guard, std::chrono::milliseconds(kDetachCheckInterval),
                               [this] { return loop_done_; })) {
    if (!serving_) continue;
    guard.unlock();
    CheckClientDetached();
    guard.lock();
  }
}

void TqelIPCClientThread::CheckClientDetached() {
  WriteLog(2, "IPC_DETTACH_CHECK_START");
  {
    std::unique_lock guard(check_lock_, std::try_to_lock);
    if (guard && serving_ && handler_ && pipe_handle_ >= 0) {
      WriteLog(2, "IPC_DETTACH_CHECK_ENTER");
      // Nothing is read: the master sends nothing while its call runs, and a look at the
      // socket's state tells an end it closed for writing, or closed whole.
      pollfd look{pipe_handle_, POLLIN | POLLRDHUP, 0};
      const int ready = ::poll(&look, 1, 0);
      const bool closed =
          ready < 0 ? errno != EINTR : (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if (closed) {
        if (!stop_.exchange(true)) WriteLog(1, "CLIENT_IPC_DETTACH_DETECTED");
        // Again at every look while the package runs: a call that has not begun yet
        // would clear an earlier cancel when it begins.
        handler_->Cancel();
      }
    }
  }
  WriteLog(2, "IPC_DETTACH_CHECK_END");
}

}  // namespace qel
