/*
 * Starts a thread that runs the server's Accept until the server stops, and goes back in 100 ms
 * after an exception.
 */
#include "wire/server_accept_thread.h"

#include <chrono>
#include <exception>
#include <string>

#include "foundation/log_files.h"
#include "wire/server_win_socket.h"

namespace qel {
namespace {

// A pass that fails at once would otherwise fail again at once, forever.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(100);

}  // namespace

// thread_ is declared last, so server_ and terminated_ are set before the new thread reads them.
TServerAcceptThread::TServerAcceptThread(TServerWinSocket* server)
    : server_(server), thread_([this] { Execute(); }) {}

TServerAcceptThread::~TServerAcceptThread() {
  Terminate();
  WaitFor();
}

void TServerAcceptThread::WaitFor() {
  // A thread cannot join itself, and a joined thread is no longer joinable, so a second call
  // returns at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TServerAcceptThread::Execute() {
  while (!Terminated()) {
    try {
      server_->Accept(server_->SocketHandle());
      if (!server_->Connected()) return;
    } catch (const std::exception& e) {
      WriteLog(0,
               std::string("ACCEPT_ERROR: Unexpected error at TServerAcceptThread.Execute:\r\n") +
                   e.what());
      std::this_thread::sleep_for(kPauseAfterFailure);
    }
  }
}

}  // namespace qel
