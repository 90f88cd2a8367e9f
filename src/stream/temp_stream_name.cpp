/*
 * Builds temporary file names from a per-user folder, a process tag and an atomic counter. Each
 * new name checks the folder again, so one removed while the process runs is made anew. User 1000
 * in process 42 without TMPDIR gets /tmp/qel-1000/qelSTR42.<instance>%0 first.
 */
#include "stream/temp_stream_name.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "foundation/os_error.h"

namespace qel {

namespace {

constinit std::atomic<uint64_t> name_counter{0};

std::string BaseTempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty or relative TMPDIR gives way to /tmp.
  std::string base = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// The load address of the module holding this code: what the instance handle of a module
// is elsewhere.
uintptr_t ModuleInstance() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ModuleInstance), &info) != 0 && info.dli_fbase) {
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  return 0;
}

[[noreturn]] void RaiseNotPrivate(const std::string& folder) {
  throw EOSError("Temporary folder \"" + folder + "\" is not private to this user");
}

}  // namespace

std::string TempStreamFolder() {
  const std::string folder = BaseTempFolder() + "/qel-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) RaiseLastOSError();
  struct stat info {};
  // EEXIST does not tell what holds the path. lstat does not follow a link, so a link fails the
  // directory test below instead of passing as its target.
  if (::lstat(folder.c_str(), &info) != 0) RaiseLastOSError();
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) RaiseNotPrivate(folder);
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) RaiseLastOSError();
  return folder + "/";
}

std::string GetTempStreamFileName() {
  const uint64_t counter = name_counter.fetch_add(1);
  return TempStreamFolder() + "qelSTR" + TempStreamProcessTag() + "%" + std::to_string(counter);
}

const std::string& TempStreamProcessTag() {
  // Never destroyed, so the reference stays valid for streams closed during process exit.
  static const std::string& tag =
      *new std::string(std::to_string(::getpid()) + "." + std::to_string(ModuleInstance()));
  return tag;
}

}  // namespace qel
