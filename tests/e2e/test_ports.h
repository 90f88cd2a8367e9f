// Ports for the brokers under test. A broker listens on its port and the HTTP gateway on
// the port + 2 and + 3, and its messenger takes the port + 1, so a port is handed out with
// the three above it. Picking a port by binding port 0 and releasing it raced with the
// other test programs running side by side (and with every outgoing connection, which
// takes its local port from the same ephemeral range): now and then a broker lost its
// port and the test spoke to somebody else's server. Blocks come from below the ephemeral
// range instead, each held for the life of the test program by a lock on a file of its
// own, which every checkout on this machine shares and the kernel lets go when the
// program ends, however it ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace qel::test {

inline constexpr int32_t kTestPortFirst = 20000;
inline constexpr int32_t kTestPortLast = 32000;  // below the kernel's ephemeral range
inline constexpr int32_t kTestPortBlock = 4;

// A socket bound to the port of loopback (address reuse on), or -1.
inline int BoundLoopbackSocket(int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

inline bool PortBindable(int32_t port) {
  const int fd = BoundLoopbackSocket(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The first port of a block no other test program holds and nothing listens on now.
inline int32_t FreePort() {
  static std::mutex mutex;
  static std::minstd_rand draw(static_cast<uint32_t>(::getpid()) * 2654435761u);
  const std::lock_guard lock(mutex);
  const std::string folder = "/tmp/qel-test-ports";
  ::mkdir(folder.c_str(), 01777);
  constexpr int32_t kBlocks = (kTestPortLast - kTestPortFirst) / kTestPortBlock;
  for (int attempt = 0; attempt < kBlocks; ++attempt) {
    const int32_t port = kTestPortFirst + static_cast<int32_t>(draw() % kBlocks) * kTestPortBlock;
    const std::string path = folder + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    for (int32_t offset = 0; free && offset < kTestPortBlock; ++offset)
      free = PortBindable(port + offset);
    if (free) return port;  // the descriptor stays open: the block is ours until we end
    ::close(fd);
  }
  throw std::runtime_error("no free block of test ports");
}

// Something else listening on a port of loopback for as long as it lives, as another
// program holding a broker's port would.
class PortHolder {
 public:
  explicit PortHolder(int32_t port) : fd_(BoundLoopbackSocket(port)) {
    if (fd_ < 0 || ::listen(fd_, 4) != 0) {
      Release();
      throw std::runtime_error("port " + std::to_string(port) + " cannot be held");
    }
  }
  ~PortHolder() { Release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace qel::test
