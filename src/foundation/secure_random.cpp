#include "foundation/secure_random.h"

#include <pthread.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/exception.h"

namespace qel {

namespace {

void ReadSystemRandom(unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Exception(std::string("System randomness unavailable: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

// Small requests (ids, GUIDs, call numbers: one or more on every request) are served from
// a block of the system's bytes kept per thread, so that they cost no system call each.
// Bytes are handed out once and wiped as they go; a child made by fork moves the
// generation on, so it never hands out what its parent's block still holds.
constexpr size_t kBlockSize = 1024;
constexpr size_t kLargestFromBlock = 64;

std::atomic<uint64_t> g_fork_generation{0};

struct TRandomBlock {
  unsigned char bytes[kBlockSize];
  size_t used = kBlockSize;
  uint64_t generation = 0;
  ~TRandomBlock() { ::explicit_bzero(bytes, sizeof bytes); }
};

void TakeFromBlock(unsigned char* out, size_t size) {
  static const bool fork_hook = [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)fork_hook;
  thread_local TRandomBlock block;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (block.used + size > kBlockSize || block.generation != generation) {
    ReadSystemRandom(block.bytes, kBlockSize);
    block.used = 0;
    block.generation = generation;
  }
  std::memcpy(out, block.bytes + block.used, size);
  ::explicit_bzero(block.bytes + block.used, size);
  block.used += size;
}

}  // namespace

void SecureRandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  if (size <= kLargestFromBlock) {
    TakeFromBlock(out, size);
  } else {
    ReadSystemRandom(out, size);
  }
}

std::string SecureRandomString(size_t size) {
  std::string bytes(size, '\0');
  SecureRandomBytes(bytes.data(), size);
  return bytes;
}

uint64_t SecureRandomUInt64() {
  uint64_t value = 0;
  SecureRandomBytes(&value, sizeof value);
  return value;
}

uint64_t SecureRandomBelow(uint64_t bound) {
  if (bound == 0) return 0;
  // Rejects the top partial range so that every residue is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    const uint64_t value = SecureRandomUInt64();
    if (value < limit) return value % bound;
  }
}

TGUID NewGuid() {
  unsigned char bytes[16];
  SecureRandomBytes(bytes, sizeof bytes);
  TGUID guid;
  guid.d1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  guid.d2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  guid.d3 = static_cast<uint16_t>(((bytes[6] | bytes[7] << 8) & 0x0FFF) | 0x4000);
  std::memcpy(guid.d4, bytes + 8, 8);
  guid.d4[0] = static_cast<uint8_t>((guid.d4[0] & 0x3F) | 0x80);
  return guid;
}

}  // namespace qel
