/*
 * Mirrors the library files of one folder into the "apps/" folder that clients update from.
 * Refresh compares each file's size and time with the stamps of its last run, publishes what is
 * new or changed, withdraws what has gone, and after a change has the global version worked out
 * from all descriptors found there. The stamps live in memory, so a new process publishes
 * everything once. Errors end the run with a log line and do not reach the caller.
 */
#include "server/files/library_publisher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/crc32.h"
#include "foundation/log_files.h"
#include "foundation/server_settings.h"
#include "platform/program.h"
#include "wire/module_update_names.h"

namespace qel {
namespace fs = std::filesystem;
namespace {

constexpr char kVersionFile[] = "_version.ini";

bool EndsWithNoCase(const std::string& text, std::string_view tail) {
  // The strict comparison wants at least one character before the tail: "a.qel" passes, a file
  // named just ".qel" does not.
  return text.size() > tail.size() &&
         AnsiSameText(std::string_view(text).substr(text.size() - tail.size()), tail);
}

bool IsLibraryFile(const std::string& name) {
  return EndsWithNoCase(name, ".qel") || EndsWithNoCase(name, ".qelo");
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EModuleUpdateError("Can not read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Writes the bytes beside the file and renames them into its place.
void WriteReplacing(const std::string& path, const std::string& bytes) {
  // The process id keeps two broker processes that publish the same file from writing into one
  // temporary.
  const std::string temp = path + ".~pub" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open or write stays failed, so this one test covers those errors
    // too. The block around it closes the file before the rename.
    if (!out.flush()) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw EModuleUpdateError("Can not write " + temp);
    }
  }
  std::error_code error;
  fs::rename(temp, path, error);
  if (error) {
    fs::remove(temp, error);
    throw EModuleUpdateError("Can not publish " + path);
  }
}

}  // namespace

TqelLibraryPublisher::TqelLibraryPublisher(std::string library_folder, std::string files_folder)
    : library_folder_(std::move(library_folder)), files_folder_(std::move(files_folder)) {}

void TqelLibraryPublisher::Refresh() {
  const std::lock_guard guard(lock_);
  // The first run counts as a change even without libraries, so that descriptors already in the
  // folder get into the version.
  bool changed = first_;
  first_ = false;
  try {
    fs::create_directories(AppsFolder());
    std::set<std::string> present;
    std::error_code error;
    for (fs::directory_iterator it(library_folder_, error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      std::error_code ignored;
      if (!IsLibraryFile(name) || !it->is_regular_file(ignored)) continue;
      struct stat st {};
      // A file that vanishes after it was listed is not entered in present, so the loop below
      // withdraws it if it had been published.
      if (::stat(it->path().c_str(), &st) != 0) continue;
      present.insert(name);
      // Time is kept in nanoseconds: 12 seconds and 5 nanoseconds make 12000000005. Two writes
      // within one second can thus still differ.
      const Stamp stamp{st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                        st.st_mtim.tv_nsec};
      const auto known = published_.find(name);
      if (known != published_.end() && known->second == stamp) continue;
      // The stamp was taken before the file is read and is noted after Publish returns. A failed
      // publish is therefore tried again on the next run, and a file changed during the read shows
      // a different stamp then.
      Publish(name);
      published_[name] = stamp;
      changed = true;
    }
    for (auto it = published_.begin(); it != published_.end();) {
      if (present.count(it->first) != 0) {
        ++it;
        continue;
      }
      Withdraw(it->first);
      it = published_.erase(it);
      changed = true;
    }
    if (changed) WriteGlobalVersion();
  } catch (const std::exception& e) {
    WriteLog(0, std::string("LIBRARY_PUBLISH_FAILED ") + e.what());
  }
}

void TqelLibraryPublisher::Publish(const std::string& name) {
  const std::string bytes = ReadWhole(library_folder_ + name);
  // The copy goes in before its descriptor, so that a new checksum is not announced ahead of the
  // bytes it belongs to.
  WriteReplacing(AppsFolder() + name, bytes);
  // The checksum alone decides: with an age, a library replaced within the two seconds of
  // one file age would keep its old copy on the clients.
  WriteReplacing(AppsFolder() + name + ".upd",
                 "[Attributes]\r\nCheckSum=" + DescriptorCrcText(crc32(bytes.data(), bytes.size())) +
                     "\r\nAge=0\r\n");
  WriteLog(1, "LIBRARY_PUBLISHED " + name);
}

void TqelLibraryPublisher::Withdraw(const std::string& name) {
  std::error_code ignored;
  // A copy that is already gone is no error; the descriptor is written either way.
  fs::remove(AppsFolder() + name, ignored);
  // A client that asks again learns that the file is gone.
  WriteReplacing(AppsFolder() + name + ".upd", "[Attributes]\r\nExists=0\r\n");
  WriteLog(1, "LIBRARY_WITHDRAWN " + name);
}

void TqelLibraryPublisher::WriteGlobalVersion() {
  std::vector<std::string> descriptors;
  std::error_code error;
  for (fs::directory_iterator it(AppsFolder(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (IsDescriptorName(name)) descriptors.push_back(name);
  }
  // Directory order is not fixed and the checksum depends on order; sorting gives the same files
  // the same version.
  std::sort(descriptors.begin(), descriptors.end());
  uint32_t state = 0xFFFFFFFF;
  for (const std::string& name : descriptors) {
    // The name is part of the sum, so a renamed descriptor changes the version too. One that can
    // not be read adds its name alone.
    state = UpdateCRC32String(name + "\n", state);
    try {
      state = UpdateCRC32String(ReadWhole(AppsFolder() + name), state);
    } catch (const EModuleUpdateError&) {
    }
  }
  const std::string text =
      "[Attributes]\r\nGlobalVersion=" + std::to_string(~state) + "\r\n";
  const std::string path = AppsFolder() + kVersionFile;
  std::string current;
  try {
    current = ReadWhole(path);
  } catch (const EModuleUpdateError&) {
  }
  // An unchanged version leaves the file alone, also when another process has already written the
  // same result. A missing file reads as empty and so gets written.
  if (current != text) WriteReplacing(path, text);
}

void RefreshPublishedLibraries() {
  if (!TqelServerCfg::PublishLibraries()) return;
  // Made once and kept for the life of the process, together with its stamps, so later calls copy
  // just what changed.
  static TqelLibraryPublisher publisher(platform::ProgramFolder(),
                                        platform::ProgramFolder() + "files/");
  publisher.Refresh();
}

}  // namespace qel
