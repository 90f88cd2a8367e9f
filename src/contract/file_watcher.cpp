#include "contract/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "foundation/message_box.h"
#include "foundation/os_error.h"

namespace qel {

namespace {

constexpr uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// After a failure in the thread it pauses this long before it goes on, so that a lasting
// fault cannot keep a core busy.
constexpr int kPauseAfterErrorMs = 1000;

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::mutex& SharedLock() {
  static std::mutex lock;
  return lock;
}

std::weak_ptr<TFileWatcher>& Shared() {
  static std::weak_ptr<TFileWatcher> watcher;
  return watcher;
}

}  // namespace

std::shared_ptr<TFileWatcher> TFileWatcher::Acquire() {
  std::lock_guard<std::mutex> guard(SharedLock());
  std::shared_ptr<TFileWatcher> watcher = Shared().lock();
  if (!watcher) {
    watcher = std::make_shared<TFileWatcher>();
    Shared() = watcher;
  }
  return watcher;
}

TFileWatcher::TFileWatcher() {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) RaiseLastOSError();
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    const int error = errno;
    ::close(inotify_);
    RaiseOSError(error);
  }
  thread_ = std::thread([this] { Execute(); });
}

TFileWatcher::~TFileWatcher() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
  ::close(inotify_);
}

void TFileWatcher::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

int32_t TFileWatcher::Add(const std::string& path, Callback callback) {
  return Add(path, std::move(callback), TFileStamp::Of(path));
}

int32_t TFileWatcher::Add(const std::string& path, Callback callback, const TFileStamp& known) {
  int32_t id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = next_id_++;
    items_.emplace(id, Item{path, FolderOf(path), std::move(callback), known});
  }
  rebuild_ = true;
  Wake();
  return id;
}

void TFileWatcher::Remove(int32_t id) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    items_.erase(id);
  }
  rebuild_ = true;
  Wake();
}

std::size_t TFileWatcher::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return items_.size();
}

void TFileWatcher::Rebuild(std::map<int, std::string>& watches) {
  for (const auto& [wd, folder] : watches) ::inotify_rm_watch(inotify_, wd);
  watches.clear();
  std::set<std::string> folders;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, item] : items_) folders.insert(item.folder);
  }
  for (const std::string& folder : folders) {
    const int wd = ::inotify_add_watch(inotify_, folder.c_str(), kFolderEvents | IN_ONLYDIR);
    if (wd >= 0) watches[wd] = folder;  // a folder that is gone cannot change
  }
}

void TFileWatcher::CheckFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [id, item] : items_) {
    if (!folder.empty() && item.folder != folder) continue;
    const TFileStamp stamp = TFileStamp::Of(item.path);
    if (stamp == item.stamp) continue;
    item.stamp = stamp;
    if (item.callback) item.callback();
  }
}

void TFileWatcher::Execute() {
  std::map<int, std::string> watches;
  alignas(inotify_event) char events[16384];
  while (!stop_) {
    try {
      if (rebuild_.exchange(false)) {
        Rebuild(watches);
        CheckFolder({});  // what changed before the watches were in place
      }
      pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        RaiseLastOSError();
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      }
      if ((fds[1].revents & POLLIN) == 0 || stop_) continue;
      std::set<std::string> changed;
      ssize_t n;
      while ((n = ::read(inotify_, events, sizeof events)) > 0) {
        for (char* p = events; p < events + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(p);
          if (event->mask & IN_Q_OVERFLOW) changed.insert(std::string());  // every folder
          const auto it = watches.find(event->wd);
          if (it != watches.end()) changed.insert(it->second);
          p += sizeof(inotify_event) + event->len;
        }
      }
      for (const std::string& folder : changed) CheckFolder(folder);
    } catch (const std::exception& error) {
      MessageBox(error.what(), "TFileWatcher.Execute error", MB_OK | MB_ICONERROR);
      pollfd wake = {wake_, POLLIN, 0};
      ::poll(&wake, 1, kPauseAfterErrorMs);
    }
  }
}

}  // namespace qel
