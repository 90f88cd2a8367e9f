#include "multidim/storage/meta_generation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "contract/file_watcher.h"
#include "foundation/log_files.h"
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

// A name whose file can change through another name, outside the folder, where no watch
// of the folder sees it: a symbolic link, or a file of more than one hard link.
bool LinkedFromElsewhere(const struct stat& status) {
  return S_ISLNK(status.st_mode) || (S_ISREG(status.st_mode) && status.st_nlink > 1);
}

// One line per file of the folder (name and file stamp), sorted by name so that the
// listing's order does not count; hidden files (".written", a write's temporary file)
// are no documents. linked tells whether a document is linked from elsewhere.
std::string DocumentsStamp(const std::string& folder, bool& linked) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return "unlisted";
  std::vector<std::string> lines;
  const int fd = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    struct stat status {};
    if (entry->d_type == DT_LNK ||
        (entry->d_type == DT_UNKNOWN && ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode)))
      linked = true;
    if (::fstatat(fd, entry->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode)) continue;
    if (LinkedFromElsewhere(status)) linked = true;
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
std::string FolderStamp(const std::string& folder, bool& linked) {
  linked = false;
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return "none";
  int64_t written = 0;
  const TDescriptor file(::open((folder + kWrittenFile).c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() >= 0 && ::flock(file.Get(), LOCK_SH) == 0) written = ReadCount(file.Get());
  return std::to_string(written) + "/" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + "/" + std::to_string(status.st_ino) + "/" +
         std::to_string(status.st_dev) + "\n" + DocumentsStamp(folder, linked);
}

bool IsDocumentKey(const std::string& key) {
  return key.rfind("xml.", 0) == 0 || key.rfind("uext.", 0) == 0 || key.rfind("mext.", 0) == 0;
}

// What changes a folder's stamp, as the kernel tells it of the folder's entries: a
// document written, truncated, its times or mode set, added, removed or renamed; the
// folder itself removed or moved.
constexpr uint32_t kWatchedEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct TFolderState {
  std::string stamp;  // seen last
  int watch = -1;     // while watched, no stamp is taken: the events tell a change
};

// The generation and, per folder, its stamp and watch. A watched folder costs a request
// one read of the process's notification queue, which holds every change of the folder's
// entries made before the request came, in whichever process made it: the events are
// queued by the call that changed the file. A folder without a watch (none could be set,
// the folder does not exist, or a document in it is linked from elsewhere) is stamped at
// every look. A queue that could not be made is tried again after kRetryQueue.
struct TGenerations {
  std::mutex lock;
  std::map<std::string, TFolderState> folders;
  int64_t generation = 0;
  int notify = -1;     // the notification queue of notify_pid
  pid_t notify_pid = 0;
  std::chrono::steady_clock::time_point retry_at{};
  bool polling_logged = false;  // while folders go unwatched: said once in the log
};

constexpr std::chrono::milliseconds kRetryQueue{30000};

// Says once, until a watch is made again, that the documents are stamped at every look.
void NotePolling(TGenerations& generations, bool polling, int error) {
  if (polling == generations.polling_logged) return;
  generations.polling_logged = polling;
  if (polling) {
    WriteLog(0, std::string("UNIVERSE_DOCUMENTS_POLLING the documents' folder is compared at "
                            "every use: no watch could be made (") +
                    std::strerror(error) + ")");
  } else {
    WriteLog(0, "UNIVERSE_DOCUMENTS_WATCHED the documents' folder is watched again");
  }
}

TGenerations& Generations() {
  static TGenerations generations;
  return generations;
}

// Drops the watch of a folder, and so of every other name of the same folder (a watch
// belongs to the folder, not to a path).
void Forget(TGenerations& generations, TFolderState& state, int notify) {
  const int watch = state.watch;
  if (watch < 0) return;
  if (notify >= 0) ::inotify_rm_watch(notify, watch);
  for (auto& [folder, other] : generations.folders)
    if (other.watch == watch) other.watch = -1;
}

// The queue of this process: a child forked with its parent's queue would take events
// from it, so it makes its own and watches afresh.
int NotifyQueue(TGenerations& generations) {
  const pid_t pid = ::getpid();
  if (generations.notify_pid == pid &&
      (generations.notify >= 0 || std::chrono::steady_clock::now() < generations.retry_at))
    return generations.notify;
  if (generations.notify >= 0) ::close(generations.notify);
  for (auto& [folder, state] : generations.folders) state.watch = -1;
  generations.notify = OpenWatchQueue();
  generations.notify_pid = pid;
  if (generations.notify < 0) {
    NotePolling(generations, true, errno);
    generations.retry_at = std::chrono::steady_clock::now() + kRetryQueue;
  }
  return generations.notify;
}

// Reads every queued event; true when one tells a change of a document, of ".written",
// or of a watched folder itself (whose watch is then gone: the folder is stamped again
// and watched anew), or when the queue overflowed.
bool DrainEvents(TGenerations& generations, int notify) {
  bool changed = false;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t read = ::read(notify, buffer, sizeof(buffer));
    if (read <= 0) {
      if (read < 0 && errno == EINTR) continue;
      return changed;
    }
    for (ssize_t at = 0; at < read;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        changed = true;
        continue;
      }
      if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        for (auto& [folder, state] : generations.folders) {
          if (state.watch != event->wd) continue;
          if ((event->mask & IN_IGNORED) == 0) ::inotify_rm_watch(notify, state.watch);
          state.watch = -1;
          changed = true;
        }
        continue;
      }
      // A hidden file is no document (a write's temporary file), save the count of writes.
      const char* name = event->len > 0 ? event->name : "";
      if (name[0] == '.' && std::string_view(name) != kWrittenFile) continue;
      changed = true;
      // A link put in the folder (symbolic, or a second name of a file): the file changes
      // through a name the watch does not see, so the folder is stamped from now on.
      if ((event->mask & (IN_CREATE | IN_MOVED_TO)) == 0) continue;
      for (auto& [folder, state] : generations.folders) {
        struct stat status {};
        if (state.watch != event->wd) continue;
        const std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
        if (::lstat(path.c_str(), &status) == 0 && LinkedFromElsewhere(status)) {
          Forget(generations, state, notify);
          break;
        }
      }
    }
  }
}

}  // namespace

int64_t MetaDocumentsGeneration(const std::string& folder) {
  TGenerations& generations = Generations();
  std::lock_guard guard(generations.lock);
  const int notify = NotifyQueue(generations);
  bool changed = notify >= 0 && DrainEvents(generations, notify);
  const auto [found, first] = generations.folders.try_emplace(folder);
  TFolderState& state = found->second;
  if (state.watch < 0) {
    // The watch first: a change after it is an event, one before it shows in the stamp.
    if (notify >= 0) {
      state.watch = AddFolderWatch(notify, folder, kWatchedEvents);
      const int error = errno;
      if (state.watch >= 0) NotePolling(generations, false, 0);
      else if (error != ENOENT && error != ENOTDIR) NotePolling(generations, true, error);
    }
    bool linked = false;
    std::string stamp = FolderStamp(folder, linked);
    if (linked) Forget(generations, state, notify);
    if (!first && stamp != state.stamp) changed = true;
    state.stamp = std::move(stamp);
  }
  if (changed) {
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
