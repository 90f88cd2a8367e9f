#include "server/port/client_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "foundation/log_files.h"
#include "foundation/shared_mon.h"
#include "platform/program.h"
#include "server/port/basic_pack_server_client.h"
#include "server/port/socket_listener.h"
#include "wire/package.h"
#include "wire/package_scan.h"
#include "wire/server_client_thread.h"
#include "wire/server_conn.h"

namespace qel {
namespace {

uint64_t TickNow() {
  return platform::GetTickCount64();
}

void LogDetail(const std::string& text) {
  WriteLog(1, text);
}

// A connection reset before it was accepted has no peer address any more; it is still
// made, and its first read finds it closed.
std::string PeerAddress(TCustomWinSocket& socket) {
  try {
    return socket.GetRemoteAddress();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

TqelClientConnection::TqelClientConnection(int handle, TServerWinSocket* server,
                                           TqelSocketListener& listener)
    : TServerClientWinSocket(handle, server),
      listener_(listener),
      client_address_(PeerAddress(*this)),
      thread_text_("Socket client " + client_address_),
      last_activity_(TickNow()) {
  listener_.Register(this);
}

TqelClientConnection::~TqelClientConnection() {
  listener_.Unregister(this);
  try {
    End();
  } catch (...) {
  }
}

uint64_t TqelClientConnection::IdleMilliseconds() const {
  const uint64_t now = TickNow();
  const uint64_t last = last_activity_.load();
  return now > last ? now - last : 0;
}

bool TqelClientConnection::Expired() const {
  if (evicted_.load()) return true;
  const uint64_t idle = listener_.IdleTimeout();
  return IdleMilliseconds() >= (spoke_.load() ? idle : std::min(idle, listener_.SilentTimeout()));
}

void TqelClientConnection::Touch() {
  last_activity_.store(TickNow());
}

void TqelClientConnection::Begin() {
  LogDetail("CONN_START");
  conn_ = std::make_unique<TServerConn>(this);
  conn_->SetOnBeforeWrite([this](TServerConn&, bool& go_on) {
    TqelBasicPackServerClient* handler = current_handler_.load();
    go_on = handler == nullptr || !handler->IsCancelled();
  });
  listener_.ClientConnected(this);
  begun_ = true;
  package_ = std::make_unique<TqelPackage>(*conn_);
  package_->SetTimeout(kPackageTimeout);
  Touch();
}

void TqelClientConnection::End() {
  if (!begun_ || ended_) return;
  ended_ = true;
  package_.reset();
  LogDetail("CONN_END_START");
  {
    std::lock_guard guard(handlers_lock_);
    current_handler_.store(nullptr);
    handlers_.clear();
  }
  listener_.ClientDisconnected(this);
  LogDetail("CONN_END");
}

void TqelClientConnection::Serve(TServerClientThread& thread) {
  const ComPtr<ISharedMon>& monitor = SharedMon();
  monitor->ThreadStarted(thread_text_.c_str());
  try {
    if (!begun_) Begin();
    while (!ended_ && Round(thread, *monitor.Get()) && NextPackage(thread)) {
    }
  } catch (const std::exception& e) {
    LogDetail(std::string("ERROR_SOCKET_CLIENT_THREAD: !Aborted! thread: ") + e.what());
    Close();
    End();
  }
  monitor->ThreadEnded();
}

bool TqelClientConnection::ReadyForService() {
  Lock();
  bool ready = true;
  try {
    std::size_t length = 0;
    // A package read ahead with the previous one's acknowledgement needs no receive.
    const bool whole =
        HasBuffered() && ScanPackage(Buffered(), length) != TPackageScan::kIncomplete;
    if (!whole && FillAhead(kReadAheadLimit)) {
      ready = ScanPackage(Buffered(), length) != TPackageScan::kIncomplete ||
              Buffered().size() >= kReadAheadLimit;
    }
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  return ready;
}

bool TqelClientConnection::NextPackage(TServerClientThread& thread) {
  // Bytes already read ahead are looked at first; otherwise the wait below tells
  // whether anything arrived, without a receive that finds nothing.
  if (HasBuffered() && ReadyForService()) return KeepOrYield();
  // A client that calls again soon finds its thread still there: the connection is
  // watched here for a moment before it goes back to the event selection, unless other
  // connections wait for a thread.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kNextPackageWait;
  for (;;) {
    const auto left = deadline - Clock::now();
    const bool stay = !thread.Terminated() && left > Clock::duration::zero() &&
                      ServerWinSocket()->QueuedConnections() == 0;
    const auto slice = stay ? std::min<Clock::duration>(left, kNextPackageSlice)
                            : Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{SocketHandle(), POLLIN, 0};
    if (p.fd < 0) return true;  // closed under us: the round finds out
    const int n = ::ppoll(&p, 1, &wait, nullptr);
    if (n > 0 && ReadyForService()) return KeepOrYield();
    if (!stay) return false;
  }
}

bool TqelClientConnection::KeepOrYield() {
  // A client that calls back to back would keep its thread for good while connections
  // with requests of their own wait for one: when some wait, this one queues behind them
  // after a few packages in a row.
  if (ServerWinSocket()->QueuedConnections() == 0) {
    packages_in_turn_ = 0;
    return true;
  }
  if (++packages_in_turn_ < kPackagesInTurn) return true;
  packages_in_turn_ = 0;
  YieldReady();
  return false;
}

bool TqelClientConnection::Round(TServerClientThread& thread, ISharedMon& monitor) {
  if (Expired()) {
    Close();
    End();
    return false;
  }
  try {
    monitor.SetThreadInfo(thread_text_.c_str());
    LogDetail("DATA_READ_WAIT");
    const int32_t kind = package_->RecvSignature(kSignatureWait);
    if (kind != kSigNone && kind != kSigClosed) spoke_.store(true);
    HandleSignature(kind);
    if (Connected()) package_->Flush(kFlushTimeout);
  } catch (const std::exception& e) {
    LogDetail(std::string("ERROR_RUN_THREAD: !Exiting wait loop! : ") + e.what());
    Close();
    End();
    return false;
  }
  if (!Connected() || thread.Terminated() || package_->Closed() || Expired()) {
    if (Connected()) Close();
    End();
    return false;
  }
  return true;
}

void TqelClientConnection::HandleSignature(int32_t kind) {
  switch (kind) {
    case kSigPackage:
      HandleRequestPackage();
      break;
    case kSigClose:
    case kSigClosed:
      CloseByClient();
      break;
    case kSigFileTransfer:
    case kSigLocator:
      HandleServicePackage(kind);
      break;
    case kSigHttpGet:
      // An HTTP client on the binary port gets no answer; a send left open is aborted.
      try {
        package_->AbortSend();
      } catch (...) {
      }
      break;
    default:
      break;  // an idle round: nothing, "PING", an unserved signature
  }
}

void TqelClientConnection::CloseByClient() {
  LogDetail("CLOSED_BY_CLIENT");
  Close();
  LogDetail("CLOSED_BY_CLIENT_END");
}

void TqelClientConnection::HandleRequestPackage() {
  LogDetail("DATA_READ_START");
  Touch();
  const uint64_t start = TickNow();
  busy_.store(true);
  try {
    TqelBasicPackServerClient* handler = GetHandler(kSigPackage);
    if (handler != nullptr) handler->HandlePackage(*package_);
  } catch (...) {
    busy_.store(false);
    try {
      package_->AbortSend();
    } catch (...) {
    }
    return;
  }
  busy_.store(false);
  const uint64_t end = TickNow();
  listener_.Statistics().RequestDone(static_cast<uint32_t>(end - start),
                                     static_cast<uint32_t>(end));
}

void TqelClientConnection::HandleServicePackage(int32_t kind) {
  Touch();
  TqelBasicPackServerClient* handler = GetHandler(kind);
  if (handler == nullptr) {
    // The rest of the package cannot be told apart from the next one: the connection ends.
    WriteLog(1, "SIGNATURE_NOT_SERVED " + std::to_string(kind));
    Close();
    return;
  }
  busy_.store(true);
  try {
    handler->HandlePackage(*package_);
  } catch (...) {
    busy_.store(false);
    throw;
  }
  busy_.store(false);
}

TqelBasicPackServerClient* TqelClientConnection::GetHandler(int32_t kind) {
  std::lock_guard guard(handlers_lock_);
  auto found = handlers_.find(kind);
  if (found == handlers_.end()) {
    std::unique_ptr<TqelBasicPackServerClient> made =
        listener_.MakeHandler(kind, client_address_, client_address_);
    if (!made) return nullptr;
    found = handlers_.emplace(kind, std::move(made)).first;
  }
  current_handler_.store(found->second.get());
  return found->second.get();
}

bool TqelClientConnection::CheckClientDetached() {
  std::lock_guard guard(handlers_lock_);
  if (!TryLock()) return false;
  TqelBasicPackServerClient* handler = current_handler_.load();
  if (handler != nullptr && Connected()) {
    // A closed or reset connection reports at once; data waiting (read ahead or not) or
    // nothing means the client is still there.
    char byte = 0;
    const ssize_t n =
        HasBuffered() ? 1 : ::recv(SocketHandle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (closed) {
      LogDetail("CLIENT_SOCKET_DETTACH_DETECTED");
      handler->Cancel();
    }
  }
  Unlock();
  return true;
}

}  // namespace qel
