/*
 * Turns a system name into a per-user POSIX shared-memory object and maps it read-write. The
 * constructor works in a fixed order: build the name, open or create the object, check or set its
 * size, map it, close the descriptor. Failures after the open are collected in one error variable,
 * so that the descriptor is closed before anything is thrown. The constructor, Remove and
 * ExistingNames share the naming rule of ObjectNameOf.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qel::platform {

namespace {

constexpr std::size_t kMaxObjectName = 255;

[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::string StripPrefix(const std::string& name) {
  for (const char* prefix : {"Global\\", "Local\\"}) {
    const std::string p = prefix;
    if (name.compare(0, p.size(), p) == 0) return name.substr(p.size());
  }
  return name;
}

// Returns a descriptor, or -1 with errno set for the caller. O_EXCL makes sure that an object
// already there is never taken over: it is unlinked and creation is tried once more.
int CreateFresh(const std::string& object_name, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::shm_open(object_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    ::shm_unlink(object_name.c_str());  // stale: its creator is gone
  }
  // shm_unlink may have changed errno, and the caller reports it.
  errno = EEXIST;
  return -1;
}

}  // namespace

// For user 1000, "Global\a/b" becomes "/qel-1000-a_b". The loop starts at 1 to keep the leading
// slash.
std::string TSharedMemory::ObjectNameOf(const std::string& name) {
  std::string result = "/qel-" + std::to_string(::geteuid()) + "-" + StripPrefix(name);
  for (std::size_t i = 1; i < result.size(); ++i) {
    if (result[i] == '/' || result[i] == '\\') result[i] = '_';
  }
  return result;
}

std::vector<std::string> TSharedMemory::ExistingNames(const std::string& prefix) {
  // glibc keeps shared-memory objects as files of /dev/shm.
  const std::string object_prefix = ObjectNameOf(prefix).substr(1);
  // The length of "qel-<uid>-" without the slash, 9 for user 1000; cutting it off leaves the
  // system name, with '_' where slashes were.
  const std::size_t user_part = ObjectNameOf("").size() - 1;
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string file = entry.path().filename().string();
    if (file.compare(0, object_prefix.size(), object_prefix) == 0) {
      names.push_back(file.substr(user_part));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool TSharedMemory::Remove(const std::string& name) {
  return ::shm_unlink(ObjectNameOf(name).c_str()) == 0;
}

TSharedMemory::TSharedMemory(const std::string& name, std::size_t size, Mode mode,
                             const TSecurityAttributes* attributes)
    : object_name_(ObjectNameOf(name)), size_(size) {
  if (object_name_.size() > kMaxObjectName) Fail(ENAMETOOLONG, "shared memory " + name);
  const bool create = mode == Mode::kCreateFresh;
  const bool shared = mode == Mode::kOpenOrCreate;
  const mode_t object_mode = ObjectMode(attributes);
  int fd = -1;
  if (create) {
    fd = CreateFresh(object_name_, object_mode);
  } else {
    fd = ::shm_open(object_name_.c_str(), O_RDWR | O_CLOEXEC | (shared ? O_CREAT : 0),
                    shared ? object_mode : 0);
  }
  if (fd < 0) Fail(errno, "shared memory " + name);
  struct stat info {};
  int error = 0;
  if (create) {
    // The umask can take bits away from the mode given to shm_open, so fchmod sets it exactly.
    if (::fchmod(fd, object_mode) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) error = errno;
  } else if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (info.st_uid != ::geteuid()) {
    error = EACCES;
  } else if (shared && info.st_size == 0) {
    // Just made (by this process or another one): its bytes are zero.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) error = errno;
  } else if (static_cast<std::size_t>(info.st_size) < size) {
    error = EINVAL;
  }
  void* data =
      error ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (!error && data == MAP_FAILED) error = errno;
  ::close(fd);
  if (error) {
    // Only an object made fresh here is removed; one that was opened may be in use elsewhere.
    if (create) ::shm_unlink(object_name_.c_str());
    Fail(error, "shared memory " + name);
  }
  data_ = static_cast<uint8_t*>(data);
  if (create) creator_pid_ = ::getpid();
}

TSharedMemory::~TSharedMemory() {
  ::munmap(data_, size_);
  // A forked child inherits the mapping but not the name.
  if (creator_pid_ != 0 && creator_pid_ == ::getpid()) ::shm_unlink(object_name_.c_str());
}

}  // namespace qel::platform
