/*
 * Accepts connections and shares them out among a bounded set of client threads. The accept thread
 * runs Accept, which handles new connections, data on idle ones, and wake-ups for housekeeping.
 * GetClientThread gives a connection to an idle cached thread, a new thread or the waiting_ queue;
 * a client thread hands it back through ThreadDone, which arms, queues or drops it. lists_lock_
 * guards the lists and thread counts, is taken again by nested calls, and must not be held while
 * taking a connection's lock. Disconnect ends the accept thread first, then the client threads,
 * then the connections.
 */
#include "wire/server_win_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/log_files.h"
#include "platform/event_select.h"
#include "platform/program.h"
#include "wire/server_accept_thread.h"
#include "wire/server_client_thread.h"
#include "wire/server_client_win_socket.h"
#include "wire/socket_trace.h"

namespace qel {
namespace {

using socket_trace::Debug;
using socket_trace::Trace;

// The listening socket's token in the event selection; connections count from 1.
constexpr uint64_t kListenToken = 0;
// Stopping waits for the client threads in slices of this length.
constexpr auto kStopSlice = std::chrono::milliseconds(1000);
constexpr auto kWaitFailurePause = std::chrono::milliseconds(50);
// Out of memory (or of descriptors with no spare one), accept fails at once while the
// connection keeps waiting: the accept thread pauses rather than spin on it.
constexpr auto kAcceptShortagePause = std::chrono::milliseconds(100);
// Troubles of the accept thread are told at most once in this many milliseconds.
constexpr uint64_t kAcceptTroubleLogInterval = 1000;
// Connections taken from the listening queue per report of the listening socket.
constexpr int kAcceptBatch = 64;

[[noreturn]] void RaiseValueLocked() {
  static const std::string& message =
      LastingAnsi("Não é possível mudar um valor enquanto o socket está aberto");
  throw ESocketError(message);
}

// An item that is not in the list is no error.
template <typename T>
void EraseOne(std::vector<T*>& list, T* item) {
  const auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

bool IsResourceShortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace

TServerWinSocket::TServerWinSocket(int handle)
    : TCustomWinSocket(handle), select_(std::make_unique<platform::TEventSelect>()) {
  SetAsyncStyles(0);
}

TServerWinSocket::~TServerWinSocket() {
  // Ends the threads before any member goes away, since they use the lists and the event selection
  // to their last call.
  TServerWinSocket::Disconnect(SocketHandle());
  ReapThreads(true);
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

void TServerWinSocket::SetServerType(TServerType value) {
  if (value == server_type_) return;
  if (Connected()) RaiseValueLocked();
  // The present type has already returned above, so any value other than stThreadBlocking is
  // refused.
  if (value != stThreadBlocking) {
    static const std::string& message = LastingAnsi("Servidor não bloqueante não é suportado");
    throw ESocketError(message);
  }
  server_type_ = value;
  SetAsyncStyles(0);
}

void TServerWinSocket::SetOverlappedRead(bool value) {
  if (value == overlapped_read_) return;
  if (Connected()) RaiseValueLocked();
  overlapped_read_ = value;
}

int32_t TServerWinSocket::ThreadCacheSize() {
  std::lock_guard guard(lists_lock_);
  return thread_cache_size_;
}

void TServerWinSocket::SetThreadCacheSize(int32_t value) {
  std::lock_guard guard(lists_lock_);
  // Growing from 5 to 10 marks only the first 5 threads to stay, and shrinking from 10 to 3 only
  // the first 3. Nothing is ended here: ServeOnce reads the flag when a thread finishes its
  // connection, and EnterCache works it out afresh at the next assignment.
  const int32_t keep = std::min(thread_cache_size_, value);
  thread_cache_size_ = value;
  for (size_t i = 0; i < cached_threads_.size(); ++i) {
    cached_threads_[i]->SetKeepInCache(static_cast<int32_t>(i) < keep);
  }
}

int32_t TServerWinSocket::ActiveConnections() {
  std::lock_guard guard(lists_lock_);
  return static_cast<int32_t>(connections_.size());
}

int32_t TServerWinSocket::ActiveThreads() {
  std::lock_guard guard(lists_lock_);
  return static_cast<int32_t>(cached_threads_.size());
}

int32_t TServerWinSocket::IdleThreads() {
  std::lock_guard guard(lists_lock_);
  return static_cast<int32_t>(std::count_if(cached_threads_.begin(), cached_threads_.end(),
                                            [](auto* t) { return t->ClientSocket() == nullptr; }));
}

void TServerWinSocket::Listen(const std::string& name, const std::string& address,
                              const std::string& service, int32_t port, int32_t backlog) {
  TCustomWinSocket::Listen(name, address, service, port, backlog);
  if (!Connected() || server_type_ != stThreadBlocking) return;
  // The event selection needs the listening socket in non-blocking mode, as Winsock's
  // event selection sets it.
  const int fd = SocketHandle();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int error = select_->Watch(fd, kListenToken);
  if (error != 0) {
    // The listener is closed again, so a server that cannot be woken for new connections does not
    // count as active.
    CloseSocket();
    socket_trace::RaiseSocketError(error, "WSAEventSelect");
  }
  // Cleared before the thread starts, because Accept returns at once while it is set.
  stopping_.store(false);
  // A descriptor held in reserve: RefuseWithSpare gives it up to be able to accept, and so refuse,
  // a connection when the process has no other left.
  if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    accept_thread_ = std::make_unique<TServerAcceptThread>(this);
  } catch (...) {
    select_->Forget(fd);
    CloseSocket();
    throw;
  }
}

// Waits without a time limit, so whoever sets stopping_ must also call Wake. The flag is looked at
// again before each report, which lets a stop cut a long batch short.
void TServerWinSocket::Accept(int handle) {
  std::vector<platform::TSelectReport> reports;
  while (Connected() && !stopping_.load()) {
    if (!select_->Wait(reports, -1)) {
      WriteLog(0, "SOCKET_PROCESS_WAIT_UNKNOWN:" + std::to_string(errno));
      std::this_thread::sleep_for(kWaitFailurePause);
      continue;
    }
    // Every report of a batch is handled on its own: a connection whose report was
    // dropped would never be armed again, and nobody would serve it.
    for (const platform::TSelectReport& report : reports) {
      if (stopping_.load()) return;
      try {
        // A wake-up carries no reason, so the three jobs that may be due are done each time:
        // arming queued reads, joining ended threads and starting connections that wait for a
        // thread. Each finds nothing to do when its list is empty.
        if (report.token == platform::TEventSelect::kWakeToken) {
          ProcessReadQueue();
          ReapThreads(false);
          StartQueued();
        } else if (report.token == kListenToken) {
          AcceptReady(handle);
        } else {
          Completion(report.token, report.failed);
        }
      } catch (const std::exception& e) {
        WriteLog(0, std::string("ACCEPT_ERROR: Unexpected error at TServerAcceptThread.Execute:\r\n") +
                        e.what());
      }
    }
  }
}

void TServerWinSocket::AcceptReady(int handle) {
  // The listening socket does not block: take what is queued, up to a bound, so that a
  // burst of connections costs one wake-up and the other reports still get their turn.
  for (int i = 0; i < kAcceptBatch && !stopping_.load(); ++i) {
    if (!AcceptOne(handle)) return;
  }
}

// True means that the next queued connection may be tried, even if this one was refused or failed.
// False ends the round: the queue is empty, or a shortage would make the next call fail as well.
bool TServerWinSocket::AcceptOne(int handle) {
  Trace("SOCKET_ENUM_EVENTS");
  Trace("SOCKET_STARTED_ACCEPT");
  // On Linux the new handle does not inherit the listener's non-blocking mode. SOCK_CLOEXEC keeps
  // it from passing to programs the process starts.
  const int fd = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // Running out of descriptors is handled apart from the other shortages, because giving up the
    // spare one can help here.
    if (error == EMFILE || error == ENFILE) return RefuseWithSpare(handle);
    if (IsResourceShortage(error)) {
      LogAcceptTrouble("ACCEPT_ERROR: " + socket_trace::SystemMessage(error));
      std::this_thread::sleep_for(kAcceptShortagePause);
      return false;
    }
    // A connection reset while it waited in the queue is gone; the next one may be fine.
    return error == ECONNABORTED || error == EPROTO || error == EPERM || error == EINTR;
  }
  if (!TakeOrRefuse(fd)) return true;
  // From here the handle belongs to the connection object: a constructor that fails
  // closes it with the half-made object, so it is never closed here as well.
  TServerClientWinSocket* socket = nullptr;
  try {
    socket = GetClientSocket(fd);
  } catch (const std::exception& e) {
    WriteLog(0, std::string("ACCEPT_ERROR: ") + e.what());
    return true;
  }
  socket->SetAsyncStyles(0);
  socket->AddRef();  // the service reference, given back when the connection's service ends
  try {
    Event(socket, seAccept);
    // In overlapped mode a new connection costs no thread until its first bytes arrive; otherwise
    // it gets a thread, or a place in the queue, at once.
    if (overlapped_read_) {
      socket->ScheduleRead();
    } else {
      GetClientThread(socket);
    }
  } catch (const std::exception& e) {
    WriteLog(0, std::string("ACCEPT_ERROR: ") + e.what());
    // Closes the connection and gives back the service reference taken above; the socket must not
    // be used afterwards.
    DropSocket(socket);
    return true;
  }
  Trace("SOCKET_ACCEPT");
  return true;
}

// A limit of 0 or less means no limit. With a limit of 100, a connection that finds 99 registered
// is taken, and one that finds 100 is taken only if the handler answers true. No object owns the
// handle yet, so a refusal closes it here.
bool TServerWinSocket::TakeOrRefuse(int fd) {
  const int32_t limit = max_connections_.load();
  if (limit <= 0 || ActiveConnections() < limit) return true;
  if (events_.OnConnectionLimit && events_.OnConnectionLimit()) return true;
  // Closed before a byte is read: the client sees its connection end at once.
  ::close(fd);
  LogAcceptTrouble("CONNECTION_REFUSED: " + std::to_string(limit) + " connections served");
  return false;
}

// Closing the spare descriptor frees one place, which accept uses to take the connection off the
// queue; it is closed at once and the spare is opened again. Without this the connection would
// stay queued while accept kept failing. If no connection could be taken this way, the thread
// pauses and the round ends.
bool TServerWinSocket::RefuseWithSpare(int handle) {
  const std::string shortage = "ACCEPT_ERROR: " + socket_trace::SystemMessage(EMFILE);
  if (spare_fd_ >= 0) {
    ::close(spare_fd_);
    const int fd = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      LogAcceptTrouble(shortage + " (connection refused)");
      return true;
    }
  } else {
    // An earlier attempt to reopen the spare failed, so it is tried again for the next shortage.
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  LogAcceptTrouble(shortage);
  std::this_thread::sleep_for(kAcceptShortagePause);
  return false;
}

// If a line is written at tick 5000, troubles at 5200 and 5900 are only counted, and one at 6100
// is written with "(2 more not logged)". A stored time of 0 means that nothing was written yet.
// The calls come down from Accept on the accept thread, so the two fields have no lock.
void TServerWinSocket::LogAcceptTrouble(const std::string& text) {
  const uint64_t now = platform::GetTickCount64();
  if (accept_trouble_logged_ != 0 && now - accept_trouble_logged_ < kAcceptTroubleLogInterval) {
    ++accept_trouble_unlogged_;
    return;
  }
  std::string line = text;
  if (accept_trouble_unlogged_ > 0)
    line += " (" + std::to_string(accept_trouble_unlogged_) + " more not logged)";
  accept_trouble_unlogged_ = 0;
  accept_trouble_logged_ = now;
  WriteLog(0, line);
}

// A handler may supply an object of a derived class; when it gives null, or there is no handler,
// the plain class is used.
TServerClientWinSocket* TServerWinSocket::GetClientSocket(int handle) {
  TServerClientWinSocket* socket = nullptr;
  if (events_.OnGetSocket) socket = events_.OnGetSocket(handle);
  if (socket == nullptr) socket = new TServerClientWinSocket(handle, this);
  return socket;
}

// The token is the connection's id, looked up afresh, so a late report for a connection that has
// gone finds nothing. The reference is taken under the lists lock and keeps the object alive until
// the end of this call.
void TServerWinSocket::Completion(uint64_t token, bool failed) {
  TServerClientWinSocket* socket = nullptr;
  {
    std::lock_guard guard(lists_lock_);
    const auto found = connections_.find(token);
    if (found != connections_.end() && found->second->TryAddRef()) socket = found->second;
  }
  if (socket == nullptr) return;  // gone since the report was made
  try {
    socket->Completion(failed);
  } catch (const std::exception& e) {
    WriteLog(0, std::string("Exception at FileIOCompletionRoutine:") + e.what());
    // No thread took the connection and no read waits for it: nobody would serve it.
    if (socket->ServerClientThread() == nullptr && !socket->ReadPending()) DropSocket(socket);
  } catch (...) {
    WriteLog(0, "Exception at FileIOCompletionRoutine: unknown");
    if (socket->ServerClientThread() == nullptr && !socket->ReadPending()) DropSocket(socket);
  }
  socket->Release();
}

void TServerWinSocket::ProcessReadQueue() {
  Trace("SOCKET_PROCESS_WAIT_START");
  std::vector<TServerClientWinSocket*> queue;
  {
    std::lock_guard guard(lists_lock_);
    // The queue is taken over in one step and the work is done without the lists lock, because
    // ScheduleRead takes each connection's lock. The references are added before the lock goes, so
    // no queued connection can be freed meanwhile.
    queue.swap(read_queue_);
    for (TServerClientWinSocket* socket : queue) socket->AddRef();
  }
  for (TServerClientWinSocket* socket : queue) {
    try {
      socket->ScheduleRead();
      if (!socket->Connected()) DropSocket(socket);
    } catch (const std::exception& e) {
      WriteLog(0,
               std::string("ACCEPT_ERROR: Unexpected error at TServerAcceptThread.Execute:\r\n") +
                   e.what());
      DropSocket(socket);
    }
    socket->Release();
  }
  Trace("SOCKET_PROCESS_WAIT_END");
}

// Ends the service of a connection. It gives back the service reference, so it may run once per
// connection, and a caller that goes on using the socket must hold a reference of its own.
void TServerWinSocket::DropSocket(TServerClientWinSocket* socket) {
  socket->Disconnect(socket->SocketHandle());
  socket->Release();
}

// Tries an idle cached thread, then the queue if the thread limit is reached, and otherwise makes
// a thread. The reference taken first covers the handover; a queued connection keeps it until it
// is taken from the queue.
void TServerWinSocket::GetClientThread(TServerClientWinSocket* socket) {
  socket->AddRef();
  Trace("SOCKET_THREAD_GET");
  // Ended threads are joined when their end wakes the accept thread, not on this road.
  {
    std::lock_guard guard(lists_lock_);
    for (TServerClientThread* thread : cached_threads_) {
      if (thread->ClientSocket() == nullptr && !thread->Terminated()) {
        Trace("SOCKET_THREAD_REACTIVATE");
        // Assigned under the lists lock, so the thread cannot retire or be given a second
        // connection between the test and the assignment.
        thread->AssignSocket(socket);
        socket->Release();
        return;
      }
    }
    if (live_threads_ >= max_threads_) {
      // Every thread is busy: the connection waits for the first one that gets free,
      // keeping the reference taken above.
      waiting_.push_back(socket);
      waiting_count_.store(static_cast<int32_t>(waiting_.size()));
      // Logged once per shortage: StartQueued clears the flag when it finds the queue empty.
      if (!full_logged_) {
        full_logged_ = true;
        WriteLog(0, "SOCKET_THREADS_FULL: all " + std::to_string(max_threads_) +
                        " client threads are busy; connections wait for one");
      }
      return;
    }
  }
  try {
    MakeThread(socket);
  } catch (...) {
    socket->Release();
    throw;
  }
  socket->Release();
}

// Takes the handler's thread or, failing that, the default one, and assigns the connection if the
// constructor has not done so. A thread created suspended is listed here but must be resumed by
// others.
bool TServerWinSocket::MakeThread(TServerClientWinSocket* socket) {
  std::unique_ptr<TServerClientThread> made;
  if (events_.OnGetThread) made = events_.OnGetThread(socket);
  if (!made) made = GetServerThread(socket);
  TServerClientThread* thread = made.get();
  if (thread->ClientSocket() != socket) thread->AssignSocket(socket);
  {
    std::lock_guard guard(lists_lock_);
    // Listed and counted before it starts: a short-lived thread may reach ThreadFinished at once,
    // and that call lowers the count.
    threads_.push_back(std::move(made));
    ++live_threads_;
  }
  if (!thread->CreatedSuspended()) {
    try {
      thread->Resume();
    } catch (...) {
      // The thread never ran, so nobody else will undo the handover: both links, the cache entry,
      // the count and the list entry are taken back here. Erasing the entry destroys the thread
      // object.
      std::lock_guard guard(lists_lock_);
      LeaveCache(thread);
      socket->thread_.store(nullptr);
      thread->socket_.store(nullptr);
      --live_threads_;
      std::erase_if(threads_, [thread](const auto& t) { return t.get() == thread; });
      throw;
    }
  }
  return true;
}

// Goes on until the queue is empty, the server stops, or there is neither an idle thread nor room
// for a new one. With a limit of 8, 7 live threads, none idle, and 3 waiting connections, it
// starts one thread and leaves 2 in the queue.
void TServerWinSocket::StartQueued() {
  for (;;) {
    TServerClientWinSocket* socket = nullptr;
    {
      std::lock_guard guard(lists_lock_);
      if (waiting_.empty() || stopping_.load()) {
        if (waiting_.empty()) full_logged_ = false;
        return;
      }
      for (TServerClientThread* thread : cached_threads_) {
        if (thread->ClientSocket() == nullptr && !thread->Terminated()) {
          socket = waiting_.front();
          waiting_.pop_front();
          waiting_count_.store(static_cast<int32_t>(waiting_.size()));
          thread->AssignSocket(socket);
          break;
        }
      }
      if (socket == nullptr) {
        if (live_threads_ >= max_threads_) return;
        socket = waiting_.front();
        waiting_.pop_front();
        waiting_count_.store(static_cast<int32_t>(waiting_.size()));
        try {
          MakeThread(socket);
        } catch (const std::exception& e) {
          WriteLog(0, std::string("SOCKET_THREAD_ERROR: ") + e.what());
          // Back to the front with its reference kept, so the connection does not lose its turn; a
          // later wake-up tries again.
          waiting_.push_front(socket);
          waiting_count_.store(static_cast<int32_t>(waiting_.size()));
          return;
        }
      }
    }
    // The queue's reference is given back; the service reference still holds the connection.
    socket->Release();
  }
}

int32_t TServerWinSocket::MaxThreads() {
  std::lock_guard guard(lists_lock_);
  return max_threads_;
}

void TServerWinSocket::SetMaxThreads(int32_t value) {
  {
    std::lock_guard guard(lists_lock_);
    // The limit is at least 1, since with 0 no thread could be made and connections would wait
    // without end. Lowering it ends no running thread; it only holds back new ones.
    max_threads_ = std::max(value, 1);
  }
  // A higher limit may have room for waiting connections, which the accept thread starts on this
  // wake-up.
  select_->Wake();
}

std::unique_ptr<TServerClientThread> TServerWinSocket::GetServerThread(
    TServerClientWinSocket* socket) {
  return std::make_unique<TServerClientThread>(false, socket);
}

// Takes the connection back from a thread and, if the thread stays, gives it the next one from the
// queue. Both happen under one hold of the lists lock, so no other caller sees the thread as idle
// in between. A connection that yielded goes to the back of the queue first; if it is alone there,
// the same thread takes it again.
void TServerWinSocket::ThreadDone(TServerClientThread* thread, bool keep) {
  TServerClientWinSocket* current = thread->ClientSocket();
  // Looked at before the lists lock: a connection's lock never nests inside it.
  const bool open = current != nullptr && current->Connected() && !current->PeerClosed();
  bool drop = false;
  bool arm = false;
  TServerClientWinSocket* socket = nullptr;
  TServerClientWinSocket* next = nullptr;
  {
    std::lock_guard guard(lists_lock_);
    socket = ClientDone(thread, open, keep, drop, arm);
    if (!keep) {
      LeaveCache(thread);
    } else if (!waiting_.empty() && !thread->Terminated() && !stopping_.load()) {
      // A thread that stays takes the connection that waited longest.
      next = waiting_.front();
      waiting_.pop_front();
      waiting_count_.store(static_cast<int32_t>(waiting_.size()));
      thread->AssignSocket(next);
    }
  }
  // The queue's reference; the thread relies on the service reference from here on.
  if (next != nullptr) next->Release();
  if (socket == nullptr) return;
  if (arm) {
    // The thread arms the connection's wait itself: the accept thread is neither woken
    // nor asked for anything until the client's next bytes arrive.
    try {
      // Done after ClientDone has cleared the links: a report may come at once, and ProcessReady
      // hands the connection over only if its thread_ is null.
      socket->ScheduleRead();
      drop = !socket->Connected();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("ACCEPT_ERROR: ") + e.what());
      drop = true;
    }
  }
  if (drop) DropSocket(socket);
  // Gives back the reference that ClientDone added for this method.
  socket->Release();
}

// Runs under the caller's lists lock, unlinks thread and connection, and says through drop and arm
// what the caller must do once the lock is released. Outside overlapped mode drop is always set,
// so a connection gets one service only. The returned socket carries an extra reference that the
// caller must release.
TServerClientWinSocket* TServerWinSocket::ClientDone(TServerClientThread* thread, bool open,
                                                     bool keep, bool& drop, bool& arm) {
  TServerClientWinSocket* socket = thread->ClientSocket();
  if (socket == nullptr) return nullptr;
  socket->AddRef();
  Trace("SOCKET_PROCESS_FINISHED");
  socket->thread_.store(nullptr);
  thread->socket_.store(nullptr);
  drop = !(overlapped_read_ && open);
  // Read and cleared in one step, so a request to yield counts for one handover only.
  const bool ready = socket->yield_ready_.exchange(false);
  if (!drop && ready) {
    // Served in turn with the connections that waited before it.
    socket->AddRef();
    waiting_.push_back(socket);
    waiting_count_.store(static_cast<int32_t>(waiting_.size()));
    // A thread that leaves, or room for one more thread, lets the accept thread start one.
    if (!keep || live_threads_ < max_threads_) select_->Wake();
  } else if (!drop && !stopping_.load()) {
    arm = true;
  } else if (!drop) {
    // While the server stops no new wait is armed; the connection is put in read_queue_, at most
    // once.
    if (std::find(read_queue_.begin(), read_queue_.end(), socket) != read_queue_.end()) {
      Trace("READ_QUEUE_DUP");
    } else {
      read_queue_.push_back(socket);
    }
    select_->Wake();
  }
  return socket;
}

void TServerWinSocket::RegisterConnection(TServerClientWinSocket* socket) {
  std::lock_guard guard(lists_lock_);
  connections_.emplace(socket->Id(), socket);
}

// Both Disconnect and the destructor come here, so a connection already removed is accepted.
// waiting_ is left alone: it holds a reference, so its entries stay valid until they are taken
// out.
void TServerWinSocket::RemoveFromLists(TServerClientWinSocket* socket) {
  std::lock_guard guard(lists_lock_);
  const auto found = connections_.find(socket->Id());
  if (found != connections_.end() && found->second == socket) connections_.erase(found);
  EraseOne(read_queue_, socket);
}

void TServerWinSocket::EnterCache(TServerClientThread* thread) {
  std::lock_guard guard(lists_lock_);
  if (!thread->cached_) {
    cached_threads_.push_back(thread);
    thread->cached_ = true;
  }
  // The count includes this thread. With a cache size of 2 the first two threads are kept, while a
  // third sees 3 entries and ends after its connection.
  thread->SetKeepInCache(thread_cache_size_ >= static_cast<int32_t>(cached_threads_.size()));
}

void TServerWinSocket::LeaveCache(TServerClientThread* thread) {
  std::lock_guard guard(lists_lock_);
  if (!thread->cached_) return;
  EraseOne(cached_threads_, thread);
  thread->cached_ = false;
}

// GetClientThread looks for idle threads under the same lock. Either it has assigned a connection
// and this returns false, or the thread leaves the cache first and is no longer found.
bool TServerWinSocket::RetireIdleThread(TServerClientThread* thread) {
  std::lock_guard guard(lists_lock_);
  if (thread->ClientSocket() != nullptr) return false;  // work arrived meanwhile
  LeaveCache(thread);
  return true;
}

// Moves the ended threads out of the list and joins them. With all set it also takes threads that
// were never started, which have nothing to join and would otherwise stay in the list for good.
void TServerWinSocket::ReapThreads(bool all) {
  std::vector<std::unique_ptr<TServerClientThread>> done;
  {
    std::lock_guard guard(lists_lock_);
    auto it = std::stable_partition(threads_.begin(), threads_.end(), [all](const auto& t) {
      return !(t->Finished() || (all && !t->started_.load()));
    });
    std::move(it, threads_.end(), std::back_inserter(done));
    threads_.erase(it, threads_.end());
  }
  // Joined without the lists lock: a thread marked Finished may still be about to take that lock
  // in ThreadFinished, and would then never end.
  for (auto& thread : done) {
    if (thread->thread_.joinable()) thread->thread_.join();
  }
}

void TServerWinSocket::Event(TCustomWinSocket* socket, TSocketEvent event) {
  switch (event) {
    case seListen:
      if (events_.OnListen) events_.OnListen(socket);
      break;
    case seAccept:
      if (events_.OnAccept) events_.OnAccept(socket);
      break;
    case seDisconnect:
      if (events_.OnDisconnect) events_.OnDisconnect(socket);
      break;
    default:
      TCustomWinSocket::Event(socket, event);
  }
}

void TServerWinSocket::ClientEvent(TCustomWinSocket* socket, TSocketEvent event) {
  switch (event) {
    case seConnect:
      if (events_.OnClientConnect) events_.OnClientConnect(socket);
      break;
    case seDisconnect:
      if (events_.OnClientDisconnect) events_.OnClientDisconnect(socket);
      break;
    case seRead:
      if (events_.OnClientRead) events_.OnClientRead(socket);
      break;
    case seWrite:
      if (events_.OnClientWrite) events_.OnClientWrite(socket);
      break;
    default:
      break;
  }
}

void TServerWinSocket::ClientError(TCustomWinSocket* socket, TErrorEvent error, int32_t& code) {
  if (events_.OnClientError) events_.OnClientError(socket, error, code);
}

void TServerWinSocket::ThreadStart(TServerClientThread* thread) {
  if (events_.OnThreadStart) events_.OnThreadStart(thread);
}

void TServerWinSocket::ThreadEnd(TServerClientThread* thread) {
  if (events_.OnThreadEnd) events_.OnThreadEnd(thread);
}

void TServerWinSocket::ThreadFinished() {
  {
    std::lock_guard guard(lists_lock_);
    // Lowered before the wake-up below, so that StartQueued already sees room for a new thread.
    --live_threads_;
  }
  { std::lock_guard guard(finished_lock_); }
  // Finished is set without finished_lock_. Taking that lock once, empty, makes sure that a waiter
  // which saw the thread unfinished is already asleep, so this notification reaches it.
  finished_event_.notify_all();
  select_->Wake();
}

// The order matters: with the accept thread gone no new client threads are made, and with the
// client threads gone nobody uses the connections that are freed last. The accept and client
// threads are stopped whatever handle is passed; the handle only decides whether the listener is
// closed.
void TServerWinSocket::Disconnect(int handle) {
  Lock();
  Debug("Disconnecting listen Socket");
  if (accept_thread_) {
    accept_thread_->Terminate();
    // Set before Wake, so that the woken loop finds it and returns instead of waiting again.
    stopping_.store(true);
    select_->Wake();
    accept_thread_->WaitFor();
    accept_thread_.reset();
  }
  if (Connected() && handle != -1 && handle == SocketHandle()) {
    select_->Forget(handle);
    CloseSocket();
  }
  int32_t saved_cache_size = 0;
  {
    std::lock_guard guard(lists_lock_);
    saved_cache_size = thread_cache_size_;
    // With size 0, a connection assigned from now on marks its thread not to be kept. The old size
    // is put back at the end, so the server can listen again with the same settings.
    thread_cache_size_ = 0;
  }
  Debug("Closing and terminating clients");
  TerminateThreads();
  Debug("Waiting for client shutdown");
  WaitForClientThreads();
  Debug("Os worker threads aqui devem estar liberados");
  std::deque<TServerClientWinSocket*> waiting;
  {
    std::lock_guard guard(lists_lock_);
    waiting.swap(waiting_);
    waiting_count_.store(0);
    full_logged_ = false;
  }
  // Gives back the queue's references only; connections still registered are freed by the next
  // step.
  for (TServerClientWinSocket* socket : waiting) socket->Release();
  FreeConnections();
  {
    std::lock_guard guard(lists_lock_);
    read_queue_.clear();
    thread_cache_size_ = saved_cache_size;
  }
  stopping_.store(false);
  Unlock();
  Debug("ServerSocket Disconnected");
}

void TServerWinSocket::TerminateThreads() {
  std::lock_guard guard(lists_lock_);
  // Terminate also signals the work event, so an idle thread ends at once, while a busy one sees
  // the flag when its service next looks at it.
  for (auto& thread : threads_) thread->Terminate();
}

// Returns once threads_ is empty. A thread stuck in a receive uses up the first slice of 1000 ms,
// then the connections are interrupted, and it can end during the next one. The interruption is
// made once.
void TServerWinSocket::WaitForClientThreads() {
  bool interrupted = false;
  for (;;) {
    ReapThreads(true);
    TServerClientThread* first = nullptr;
    {
      std::lock_guard guard(lists_lock_);
      if (threads_.empty()) return;
      // The pointer stays valid without the lock: the accept thread has ended, and after that
      // threads are removed by the ReapThreads call in this same loop.
      first = threads_.front().get();
    }
    bool finished = false;
    {
      std::unique_lock lock(finished_lock_);
      finished = finished_event_.wait_for(lock, kStopSlice, [first] { return first->Finished(); });
    }
    if (!finished && !interrupted) {
      // A thread still blocked in a send or receive after the first slice gets its
      // connection shut down under it, so that it sees the close and ends.
      std::lock_guard guard(lists_lock_);
      for (const auto& [id, socket] : connections_) socket->Interrupt();
      interrupted = true;
    }
  }
}

// Must run after the threads have ended, since it deletes connections whatever their reference
// count. It works on a copy because each destructor erases its own entry from connections_.
void TServerWinSocket::FreeConnections() {
  std::vector<TServerClientWinSocket*> remaining;
  {
    std::lock_guard guard(lists_lock_);
    for (const auto& [id, socket] : connections_) remaining.push_back(socket);
    for (TServerClientWinSocket* socket : remaining) socket->keep_registered_ = true;
  }
  for (TServerClientWinSocket* socket : remaining) {
    socket->Disconnect(socket->SocketHandle());
    // References left over belong to nobody now; clearing them and the thread link keeps the
    // destructor's checks from logging errors.
    socket->ref_count_.store(0);
    socket->thread_.store(nullptr);
    delete socket;
  }
}

}  // namespace qel
