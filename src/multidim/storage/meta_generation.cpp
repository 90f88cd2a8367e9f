#include "multidim/storage/meta_generation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel {
namespace {

constexpr char kWrittenFile[] = ".written";

// Closes the descriptor (and so drops its lock) at the end of the scope.
class TDescriptor {
 public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

int64_t ReadCount(int fd) {
  char text[32] = {};
  const ssize_t read = ::pread(fd, text, sizeof(text) - 1, 0);
  if (read <= 0) return 0;
  int64_t count = 0;
  for (ssize_t i = 0; i < read && text[i] >= '0' && text[i] <= '9'; ++i)
    count = count * 10 + (text[i] - '0');
  return count;
}

// What tells one state of a file from another: its identity, size and times. A file
// copied over a document in place keeps its name and inode but not its modification time
// (nor, mostly, its size).
std::string FileStamp(const struct stat& status) {
  return std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) + ":" +
         std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + ":" +
         std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
}

// One line per file of the folder (name and file stamp), sorted by name so that the
// listing's order does not count; hidden files (".written", a write's temporary file)
// are no documents.
std::string DocumentsStamp(const std::string& folder) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return "unlisted";
  std::vector<std::string> lines;
  const int fd = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    struct stat status {};
    if (::fstatat(fd, entry->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode)) continue;
    lines.push_back(std::string(entry->d_name) + "/" + FileStamp(status));
  }
  ::closedir(directory);
  std::sort(lines.begin(), lines.end());
  std::string stamp;
  for (const std::string& line : lines) stamp += line + "\n";
  return stamp;
}

// The count of ".written", the folder's change time and identity, and the stamp of every
// document in it: a document replaced through the methods, added, removed or overwritten
// in place (cp) changes it. A folder that does not exist has a stamp of its own.
std::string FolderStamp(const std::string& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return "none";
  int64_t written = 0;
  const TDescriptor file(::open((folder + kWrittenFile).c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() >= 0 && ::flock(file.Get(), LOCK_SH) == 0) written = ReadCount(file.Get());
  return std::to_string(written) + "/" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + "/" + std::to_string(status.st_ino) + "/" +
         std::to_string(status.st_dev) + "\n" + DocumentsStamp(folder);
}

bool IsDocumentKey(const std::string& key) {
  return key.rfind("xml.", 0) == 0 || key.rfind("uext.", 0) == 0 || key.rfind("mext.", 0) == 0;
}

struct TGenerations {
  std::mutex lock;
  std::map<std::string, std::string> stamps;  // folder -> stamp seen last
  int64_t generation = 0;
};

TGenerations& Generations() {
  static TGenerations generations;
  return generations;
}

}  // namespace

int64_t MetaDocumentsGeneration(const std::string& folder) {
  const std::string stamp = FolderStamp(folder);
  TGenerations& generations = Generations();
  std::lock_guard guard(generations.lock);
  const auto [seen, first] = generations.stamps.try_emplace(folder, stamp);
  if (!first && seen->second != stamp) {
    seen->second = stamp;
    ++generations.generation;
    CacheForget(IsDocumentKey);
  }
  return generations.generation;
}

int64_t MetaDocumentsGeneration() { return MetaDocumentsGeneration(MetaFolderPath()); }

void NoteMetaDocumentWritten(const std::string& folder) {
  const TDescriptor file(::open((folder + kWrittenFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (file.Get() < 0 || ::flock(file.Get(), LOCK_EX) != 0) return;
  const std::string text = std::to_string(ReadCount(file.Get()) + 1);
  if (::ftruncate(file.Get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(file.Get(), text.data(), text.size(), 0);
  }
}

}  // namespace qel
