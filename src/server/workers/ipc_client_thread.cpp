#include "server/workers/ipc_client_thread.h"

#include <cerrno>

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
        if (!handler_) handler_ = std::make_unique<TqelPackServerClient>(server_, true, "", kPeerText);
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

}  // namespace qel
