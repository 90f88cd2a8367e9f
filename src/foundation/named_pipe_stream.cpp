#include "foundation/named_pipe_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/os_error.h"
#include "platform/runtime_folder.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline (-1 without one), never below 0.
// How long an accept out of descriptors waits before it tries again.
constexpr int kShortageSlice = 20;

int RemainingMs(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path))
    throw ENamedPipeError("Pipe path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

int NewSocket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseLastOSError();
  return fd;
}

std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TNamedPipeStream

TNamedPipeStream::TNamedPipeStream(std::string name, TAccess access)
    : name_(std::move(name)), access_(access) {}

TNamedPipeStream::~TNamedPipeStream() { TNamedPipeStream::Close(); }

std::string TNamedPipeStream::PathOf(const std::string& name) {
  return platform::RuntimeFolder::ObjectPath(UpperAscii(name), "pipe");
}

void TNamedPipeStream::RequireOpen() const {
  if (!IsOpen()) throw ENamedPipeError("This operation is illegal when the pipe is closed.");
}

void TNamedPipeStream::RequireClosed() const {
  if (IsOpen()) throw ENamedPipeError("This operation is illegal when the pipe is open.");
}

void TNamedPipeStream::Adopt(int fd) {
  TNamedPipeStream::Close();  // only the connection: a server keeps its listener
  fd_ = fd;
}

void TNamedPipeStream::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TNamedPipeStream::WaitReady(short events) const {
  if (timeout_ms_ <= 0) return true;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, RemainingMs(true, deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) RaiseLastOSError();
  }
}

int64_t TNamedPipeStream::Read(void* buffer, int64_t count) {
  RequireOpen();
  if (count <= 0) return 0;
  // Bytes already there are taken at once; the wait within the time-out comes only when
  // none are.
  int flags = MSG_DONTWAIT;
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, static_cast<size_t>(count), flags);
    if (got > 0) return got;
    if (got == 0) RaiseOSError(EPIPE);  // the other end closed its pipe
    if (errno == EINTR) continue;
    if (flags == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) RaiseLastOSError();
    if (!WaitReady(POLLIN)) return 0;
    flags = 0;
  }
}

int64_t TNamedPipeStream::ReadAwaited(void* buffer, int64_t count) {
  RequireOpen();
  if (count <= 0) return 0;
  if (!WaitReady(POLLIN)) return 0;
  return Read(buffer, count);
}

int64_t TNamedPipeStream::Write(const void* buffer, int64_t count) {
  RequireOpen();
  const char* bytes = static_cast<const char*>(buffer);
  int64_t written = 0;
  // The pipe usually has room: the wait for it comes only once a send found none.
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  while (written < count) {
    if (flags == MSG_NOSIGNAL && !WaitReady(POLLOUT)) break;
    const ssize_t put = ::send(fd_, bytes + written, static_cast<size_t>(count - written), flags);
    if (put >= 0) {
      written += put;
      if (put == 0) flags = MSG_NOSIGNAL;
      continue;
    }
    if (errno == EINTR) continue;
    if (flags == MSG_NOSIGNAL || (errno != EAGAIN && errno != EWOULDBLOCK)) RaiseLastOSError();
    flags = MSG_NOSIGNAL;
  }
  return written;
}

int64_t TNamedPipeStream::Seek(int64_t offset, SeekOrigin origin) {
  if (offset == 0 && origin == SeekOrigin::kCurrent) return 0;
  throw ENamedPipeError("Can not seek");
}

void TNamedPipeStream::SetSize(int64_t) { throw ENamedPipeError("Can not set the size of a pipe"); }

void TNamedPipeStream::Flush() { RequireOpen(); }

// ---------------------------------------------------------------------------------------
// TNamedPipeServerStream

// The listening socket of one pipe name, shared by this process's server streams of that
// name. A lock file held beside it tells other processes that the name is taken, so a
// socket file left by a process that died is recognised as free and replaced.
class TNamedPipeServerStream::Listener {
 public:
  static std::shared_ptr<Listener> Take(const std::string& name, int32_t max_instances) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<Listener>> listeners;
    std::lock_guard lock(mutex);
    const std::string path = PathOf(name);
    std::erase_if(listeners, [](const auto& entry) { return entry.second.expired(); });
    if (auto existing = listeners[path].lock()) {
      if (max_instances == 1 || existing->single_) RaiseOSError(EADDRINUSE);
      return existing;
    }
    auto listener = std::make_shared<Listener>(path, max_instances == 1);
    listeners[path] = listener;
    return listener;
  }

  Listener(std::string path, bool single) : path_(std::move(path)), single_(single) {
    lock_fd_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) RaiseLastOSError();
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno == EWOULDBLOCK ? EADDRINUSE : errno;
      ::close(lock_fd_);
      RaiseOSError(error);
    }
    ::unlink(path_.c_str());  // a leftover of a process that is gone
    // A constructor that raises runs no destructor: the lock file is closed here, or a
    // process out of descriptors would lose one (and the name) at every try.
    try {
      fd_ = NewSocket();
    } catch (...) {
      Release();
      throw;
    }
    const sockaddr_un address = AddressOf(path_);
    // The socket file takes the socket's own permissions (less the process's umask), so
    // the name is owner-only from its first moment without touching the process-wide
    // umask, which other threads' files depend on.
    if (::fchmod(fd_, 0600) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0 ||
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
      const int error = errno;
      Release();
      RaiseOSError(error);
    }
  }

  ~Listener() { Release(); }

  // The next client within the time-out, or -1; -1 at once when cancel_fd is readable
  // and no client waits.
  int Accept(int32_t milliseconds, int cancel_fd) {
    const bool limited = milliseconds >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) return client;
      // Out of descriptors the client stays queued and the socket stays readable: waiting
      // on it would spin, so the time passes in short slices until a descriptor is free.
      const bool shortage = errno == EMFILE || errno == ENFILE;
      if (!shortage && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      pollfd p[2]{{fd_, shortage ? short{0} : short{POLLIN}, 0}, {cancel_fd, POLLIN, 0}};
      const int left = RemainingMs(limited, deadline);
      const bool sliced = shortage && (left < 0 || left > kShortageSlice);
      const int ready = ::poll(p, 2, sliced ? kShortageSlice : left);
      if (shortage && ready == 0 && left != 0) continue;
      if (ready == 0 || (p[1].revents & POLLIN) != 0) return -1;
    }
  }

 private:
  void Release() {
    if (fd_ >= 0) {
      ::unlink(path_.c_str());
      ::close(fd_);
      fd_ = -1;
    }
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
  }

  std::string path_;
  bool single_;
  int fd_ = -1;
  int lock_fd_ = -1;
};

TNamedPipeServerStream::TNamedPipeServerStream(std::string name, TAccess access)
    : TNamedPipeStream(std::move(name), access) {}

TNamedPipeServerStream::~TNamedPipeServerStream() { TNamedPipeServerStream::Close(); }

void TNamedPipeServerStream::CancelListen() { cancel_.Raise(); }

void TNamedPipeServerStream::Open() {
  if (listener_) throw ENamedPipeError("This operation is illegal when the pipe is open.");
  listener_ = Listener::Take(Name(), max_instances_);
}

bool TNamedPipeServerStream::Listen(int32_t milliseconds) {
  if (!overlapped_)
    throw ENamedPipeError("This operation requires a pipe with an overlapped feature enabled.");
  if (!listener_) throw ENamedPipeError("This operation is illegal when the pipe is closed.");
  if (IsOpen()) return true;
  const int client = listener_->Accept(milliseconds, cancel_.Fd());
  if (client < 0) return false;
  Adopt(client);
  return true;
}

void TNamedPipeServerStream::Disconnect() { TNamedPipeStream::Close(); }

void TNamedPipeServerStream::Close() {
  TNamedPipeStream::Close();
  listener_.reset();
}

// ---------------------------------------------------------------------------------------
// TNamedPipeClientStream

void TNamedPipeClientStream::Open() {
  RequireClosed();
  const int fd = NewSocket();
  const sockaddr_un address = AddressOf(PathOf(Name()));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    RaiseOSError(error);
  }
  Adopt(fd);
}

bool TNamedPipeClientStream::Connect(int32_t milliseconds, bool retry) {
  RequireClosed();
  const bool limited = milliseconds > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (milliseconds != 0) {
      const int left = RemainingMs(limited, deadline);
      if (left == 0 || !WaitForPipe(left, retry)) return false;
    }
    try {
      Open();
      return true;
    } catch (const EOSError& error) {
      // A listener that is gone, not listening yet (its socket file appears at bind, a
      // moment before it listens) or whose queue is full: the pipe is busy.
      if (error.ErrorCode() != ECONNREFUSED && error.ErrorCode() != EAGAIN &&
          error.ErrorCode() != ENOENT)
        throw;
    }
    if (milliseconds == 0 || !retry || RemainingMs(limited, deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool TNamedPipeClientStream::WaitForPipe(int32_t milliseconds, bool retry) {
  if (milliseconds == 0)
    throw ENamedPipeError("Invalid timeout value (" + std::to_string(milliseconds) + ").");
  const bool limited = milliseconds > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  const std::string path = PathOf(Name());
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      if (S_ISSOCK(info.st_mode)) return true;
      // Something else under the pipe's name: no pipe (yet).
    } else if (errno != ENOENT) {
      RaiseLastOSError();
    }
    if (!retry || RemainingMs(limited, deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qel
