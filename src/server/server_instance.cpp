/*
 * Derives the values that separate one installation from another from a CRC-32 of its program
 * folder. The two texts handed out by reference are built on first use and never freed, so they
 * stay readable during process exit.
 */
#include "server/server_instance.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/crc32.h"
#include "platform/program.h"

namespace qel {

std::string InstanceNameFor(std::string_view program_folder) {
  return "IPC_" + std::to_string(CRC32OfString(program_folder));
}

const std::string& InstanceName() {
  static const std::string& name = *new std::string(InstanceNameFor(platform::ProgramFolder()));
  return name;
}

int32_t InstanceNumber() {
  return static_cast<int32_t>(CRC32OfString(platform::ProgramFolder()));
}

const std::string& QueueLogFolder() {
  // An empty result is kept too: a failed creation is not tried again.
  static const std::string& folder = *new std::string([] {
    const std::string path = platform::ProgramFolder() + "queuelog";
    struct stat st {};
    // A folder from an earlier run gives EEXIST, which is accepted; the stat below then rejects a
    // plain file of that name.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return path + "/";
  }());
  return folder;
}

}  // namespace qel
