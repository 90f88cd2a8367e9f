/*
 * Implements the connection functions over a process-wide pool that maps handles to items, each
 * holding an address and at most one socket. UseConn takes an idle item or registers a new one and
 * opens its socket when needed; reads, writes and time-out changes find the item by handle and
 * work under its own lock; ReleaseConn either keeps it idle or closes it. Exceptions from the
 * sockets are turned into return values at the edge of the function table. A handle stays the same
 * when its socket is reopened, and must have come from UseConn.
 */
#include "wire/conn_library.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/log_files.h"
#include "platform/program.h"
#include "wire/custom_win_socket.h"
#include "wire/socket_trace.h"

namespace qel {
namespace {

using socket_trace::RaiseSocketError;

constexpr int32_t kConnectTimeout = 15000;
constexpr int32_t kDefaultMaxIdle = 4;
// In milliseconds, compared with differences of the tick count.
constexpr uint64_t kIdleLifetime = 10000;
// A goodbye that cannot leave at once is not worth waiting for.
constexpr int32_t kGoodbyeTimeout = 1000;
constexpr char kLogName[] = "QELCLIENT";

// Address and exclusivity are const and can be read under either lock. Items are held by
// shared_ptr, so a call that has found one can finish with it even if the pool drops it meanwhile.
struct TConnItem {
  TConnItem(std::string a, bool e) : address(std::move(a)), exclusive(e) {}

  const std::string address;
  const bool exclusive;
  // An item is born in use by the caller it is created for, so nobody else can take it while its
  // socket is still being opened.
  int32_t in_use = 1;     // under the pool's lock
  uint64_t last_use = 0;  // under the pool's lock

  std::mutex lock;  // guards the socket and the time-out
  std::unique_ptr<TCustomWinSocket> socket;
  // Kept apart from the socket so that Open can give it to a replacement; an item taken from idle
  // still carries the value its last user set.
  int32_t timeout = 0;
};

void Log(const std::string& text) {
  if (IsLogLevelEnabled(1)) WriteLog(1, text, kLogName);
}

bool IsDottedAddress(const std::string& host) {
  return !host.empty() && std::count(host.begin(), host.end(), '.') == 3 &&
         std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The result is in network byte order, ready for sockaddr_in.
in_addr_t TargetAddress(const TConnAddress& target) {
  if (target.host.empty()) {
    static const std::string& message = LastingAnsi("Não foi especificado endereço");
    throw ESocketError(message);
  }
  if (target.numeric) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, target.host.c_str(), &parsed) != 1)
      RaiseSocketError(EINVAL, "inet_addr");
    return parsed.s_addr;
  }
  const uint32_t found = TCustomWinSocket::LookupName(target.host);
  // 0.0.0.0 would reach this machine instead of the host that was asked for.
  if (found == 0) RaiseSocketError(EHOSTUNREACH, "gethostbyname");
  return found;
}

// Answers 0 when connected, else an errno value; a time-out of 0 or less waits without limit.
int WaitConnected(int fd, int32_t timeout_ms) {
  pollfd p{fd, POLLOUT, 0};
  const int n = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  // Readiness for writing only says that the attempt has ended; SO_ERROR says how it ended.
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error;
}

}  // namespace

int OpenTcpConnection(const TConnAddress& target, int32_t timeout_ms) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Resolved before the socket exists, so a failed lookup leaves no descriptor to close. The
  // lookup itself is not bounded by timeout_ms.
  sa.sin_addr.s_addr = TargetAddress(target);
  sa.sin_port = htons(static_cast<uint16_t>(target.port));
  // Non-blocking at first, since a blocking connect could not be limited by our time-out; the flag
  // is taken off again once connected.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    static const std::string& message = LastingAnsi("Não é possível criar um novo socket");
    throw ESocketError(message);
  }
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    error = errno == EINPROGRESS ? WaitConnected(fd, timeout_ms) : errno;
  }
  // The code was saved in a variable because close may change errno, and the close has to come
  // first because RaiseSocketError throws.
  if (error != 0) {
    ::close(fd);
    RaiseSocketError(error, "connect");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool IdleConnectionUsable(TCustomWinSocket& socket) {
  if (!socket.Connected()) return false;
  char byte = 0;
  const ssize_t n = ::recv(socket.SocketHandle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // A result of 0 means the peer closed and 1 means a stray byte; only "would block" shows a
  // connection that is open and quiet.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

namespace {

// Opens the item's socket anew; the caller holds the item's lock.
void Open(TConnItem& item, int32_t timeout_ms) {
  if (item.socket) item.socket->Close();
  item.socket.reset();
  Log("OPENING_SOCKET TO " + item.address);
  try {
    // Held in a local until it is fully set up, so a failure on the way leaves the item without a
    // socket and the descriptor is closed with the local.
    auto socket = std::make_unique<TCustomWinSocket>(
        OpenTcpConnection(ParseConnAddress(item.address), timeout_ms));
    // Blocking mode is what lets ReceiveBuf wait inside recv.
    socket->SetAsyncStyles(0);
    socket->SetTimeout(item.timeout);
    item.socket = std::move(socket);
  } catch (const std::exception& e) {
    Log("OPENING_SOCKET_ERROR TO " + item.address + ":" + e.what());
    throw;
  }
  Log("OPENING_SOCKET_SUCCESS TO " + item.address);
}

bool Usable(TConnItem& item) { return item.socket && IdleConnectionUsable(*item.socket); }

// Waits for the item's lock, so a call still running on the connection finishes first. A failed
// send is ignored, as the socket is closed either way.
void SayGoodbye(TConnItem& item) {
  std::lock_guard guard(item.lock);
  if (!item.socket) return;
  try {
    item.socket->SetTimeout(kGoodbyeTimeout);
    item.socket->SendBuf("QELC", 4);
  } catch (...) {
  }
  item.socket->Close();
  item.socket.reset();
}

// The pool's lock covers the map, the use counts and the idle limit, but no network work, so a
// slow connect to one host does not hold up the others. No method holds the pool's lock and an
// item's lock together; keep it so, or two threads could block each other.
class TConnPool {
 public:
  ~TConnPool() {
    for (auto& [handle, item] : items_) SayGoodbye(*item);
  }

  TConnHandle Acquire(const std::string& address, bool exclusive) {
    Log("CONNECTION_POOL_START");
    std::vector<std::shared_ptr<TConnItem>> expired;
    std::shared_ptr<TConnItem> item;
    TConnHandle handle = 0;
    {
      std::lock_guard guard(lock_);
      // Runs before TakeIdle so that an item past its lifetime is not handed out.
      TakeExpired(expired);
      if (!exclusive) handle = TakeIdle(address, item);
      if (!item) {
        handle = NewHandle();
        // Registered before it has a connection; the socket is opened below, outside the pool's
        // lock.
        item = std::make_shared<TConnItem>(address, exclusive);
        items_.emplace(handle, item);
      }
    }
    for (auto& old : expired) SayGoodbye(*old);
    try {
      std::lock_guard guard(item->lock);
      // A new item has no socket and is opened here; an idle one that went stale is reopened in
      // place under its old handle.
      if (!Usable(*item)) Open(*item, kConnectTimeout);
    } catch (...) {
      // The item's lock is already released here, as the guard ended with the try block; Forget
      // takes both locks in turn.
      Forget(handle);
      throw;
    }
    return handle;
  }

  void Release(TConnHandle handle) {
    std::shared_ptr<TConnItem> closing;
    {
      std::lock_guard guard(lock_);
      const auto it = items_.find(handle);
      if (it == items_.end()) return;
      TConnItem& item = *it->second;
      if (--item.in_use > 0) return;
      if (item.exclusive || IdleCount(item.address) >= max_idle_) {
        closing = it->second;
        items_.erase(it);
      } else {
        item.in_use = 0;
        item.last_use = platform::GetTickCount64();
      }
    }
    // Done after the pool's lock is released, because the goodbye may wait up to a second.
    if (closing) SayGoodbye(*closing);
  }

  std::shared_ptr<TConnItem> Find(TConnHandle handle) {
    std::lock_guard guard(lock_);
    const auto it = items_.find(handle);
    return it == items_.end() ? nullptr : it->second;
  }

  void SetMaxIdle(int32_t count) {
    std::lock_guard guard(lock_);
    max_idle_ = count;
  }

 private:
  // Takes idle items out of the map and leaves closing them to the caller, after the lock is
  // released. With last_use 15000 an item stays at tick 25000 and goes at 25001.
  void TakeExpired(std::vector<std::shared_ptr<TConnItem>>& expired) {
    const uint64_t now = platform::GetTickCount64();
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second->in_use == 0 && now - it->second->last_use > kIdleLifetime) {
        expired.push_back(it->second);
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Marks the item as used under the pool's lock, so two callers cannot get the same one.
  // Addresses are compared as text: "srv" and "srv:6015" do not share connections.
  TConnHandle TakeIdle(const std::string& address, std::shared_ptr<TConnItem>& item) {
    for (auto& [handle, candidate] : items_) {
      if (candidate->in_use == 0 && !candidate->exclusive && candidate->address == address) {
        candidate->in_use = 1;
        item = candidate;
        return handle;
      }
    }
    return 0;
  }

  int32_t IdleCount(const std::string& address) const {
    return static_cast<int32_t>(std::count_if(items_.begin(), items_.end(), [&](const auto& entry) {
      return entry.second->in_use == 0 && !entry.second->exclusive &&
             entry.second->address == address;
    }));
  }

  // The unsigned counter wraps from 4294967295 to 0; the loop skips 0, which means no handle, and
  // numbers that are still in the map.
  TConnHandle NewHandle() {
    while (next_ == 0 || items_.count(next_) != 0) ++next_;
    return next_++;
  }

  // Drops an item whose opening failed. No goodbye is sent, and an unknown handle is ignored.
  void Forget(TConnHandle handle) {
    std::shared_ptr<TConnItem> item;
    {
      std::lock_guard guard(lock_);
      const auto it = items_.find(handle);
      if (it == items_.end()) return;
      item = it->second;
      items_.erase(it);
    }
    std::lock_guard guard(item->lock);
    if (item->socket) item->socket->Close();
  }

  std::mutex lock_;
  std::unordered_map<TConnHandle, std::shared_ptr<TConnItem>> items_;
  TConnHandle next_ = 1;
  int32_t max_idle_ = kDefaultMaxIdle;
};

TConnPool& Pool() {
  static TConnPool pool;
  return pool;
}

// Opens the item again; failures leave it without a socket, so that it reports -2.
void ReconnectItem(TConnItem& item, int32_t timeout_ms) {
  try {
    Open(item, timeout_ms > 0 ? timeout_ms : kConnectTimeout);
  } catch (...) {
  }
}

// Callers see 0 instead of an exception. A null address becomes an empty one, which TargetAddress
// refuses, so it ends as 0 too.
TConnHandle UseConn(const char* address, uint8_t exclusive) {
  try {
    return Pool().Acquire(address != nullptr ? address : "", exclusive != 0);
  } catch (...) {
    return 0;
  }
}

void ReleaseConn(TConnHandle handle) {
  try {
    Pool().Release(handle);
  } catch (...) {
  }
}

int32_t WriteConn(TConnHandle handle, const void* buffer, int32_t count) {
  const auto item = Pool().Find(handle);
  if (!item) return -2;
  std::lock_guard guard(item->lock);
  if (!item->socket) return -2;
  try {
    return item->socket->SendBuf(buffer, count);
  } catch (...) {
    // Reopened at once so that the handle can serve a new exchange, yet -2 is still answered: what
    // was sent before is lost with the old connection.
    ReconnectItem(*item, kConnectTimeout);
    return -2;
  }
}

// A peer that closes in the normal way comes back from ReceiveBuf as -2 without an exception and
// is passed on without reopening; a failing recv throws and leads to the reconnect.
int32_t ReadConn(TConnHandle handle, void* buffer, int32_t count) {
  const auto item = Pool().Find(handle);
  if (!item) return -2;
  std::lock_guard guard(item->lock);
  if (!item->socket) return -2;
  try {
    return item->socket->ReceiveBuf(buffer, count);
  } catch (...) {
    ReconnectItem(*item, kConnectTimeout);
    return -2;
  }
}

int32_t SetConnTimeout(TConnHandle handle, int32_t milliseconds) {
  const auto item = Pool().Find(handle);
  if (!item) return 0;
  std::lock_guard guard(item->lock);
  const int32_t previous = item->timeout;
  // Stored even when there is no socket, so that the next Open applies it.
  item->timeout = milliseconds;
  if (item->socket) item->socket->SetTimeout(milliseconds);
  return previous;
}

void ConnReconnect(TConnHandle handle, int32_t milliseconds) {
  const auto item = Pool().Find(handle);
  if (!item) return;
  std::lock_guard guard(item->lock);
  ReconnectItem(*item, milliseconds);
}

void ConnSetPoolSize(int32_t count) {
  Pool().SetMaxIdle(count);
}

}  // namespace

// "srv" gives port 6015 and "srv:7000" gives 7000; "srv:", "srv:70x" and "srv:70000" all give 0.
TConnAddress ParseConnAddress(const std::string& address) {
  TConnAddress target;
  const auto colon = address.find(':');
  // Without a colon the position is npos, and substr then takes the whole text.
  target.host = address.substr(0, colon);
  target.numeric = IsDottedAddress(target.host);
  if (colon != std::string::npos) {
    const char* first = address.data() + colon + 1;
    const char* last = address.data() + address.size();
    int32_t port = 0;
    const auto [end, error] = std::from_chars(first, last, port);
    target.port = (error == std::errc() && end == last && port > 0 && port <= 65535) ? port : 0;
  }
  return target;
}

TConnFunctions SocketConnFunctions() {
  TConnFunctions functions;
  functions.UseConn = &UseConn;
  functions.ReleaseConn = &ReleaseConn;
  functions.WriteConn = &WriteConn;
  functions.ReadConn = &ReadConn;
  functions.SetConnTimeout = &SetConnTimeout;
  functions.ConnReconnect = &ConnReconnect;
  functions.ConnSetPoolSize = &ConnSetPoolSize;
  return functions;
}

}  // namespace qel
