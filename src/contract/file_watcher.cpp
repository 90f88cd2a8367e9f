/*
 * Reports changed files to callbacks from one background thread. Add and Remove alter the item map
 * under lock_, set rebuild_ and wake the thread, which then makes its folder watches anew and
 * compares stamps. Folder events only say where to look: CheckFolder decides by the stamp whether
 * a file changed. When a watch is missing, the same thread falls back to comparing at intervals
 * until Rebuild succeeds.
 */
#include "contract/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "foundation/log_files.h"
#include "foundation/message_box.h"
#include "foundation/os_error.h"

namespace qel {

namespace {

// Folders are watched instead of files, so a file that is deleted and made again, or replaced by a
// rename, still gives an event.
constexpr uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// After a failure in the thread it pauses this long before it goes on, so that a lasting
// fault cannot keep a core busy.
constexpr int kPauseAfterErrorMs = 1000;

enum TWatchFault : int { kFollowEnvironment = -1, kNoFault = 0, kQueueFault = 1, kWatchFault = 2 };

std::atomic<int>& FaultOverride() {
  static std::atomic<int> fault{kFollowEnvironment};
  return fault;
}

// Any other text means no fault, so SetFileWatchFault("") switches the fault off even when the
// environment variable asks for one.
int FaultOf(std::string_view text) {
  if (text == "queue") return kQueueFault;
  if (text == "watch") return kWatchFault;
  return kNoFault;
}

int CurrentFault() {
  const int fault = FaultOverride().load();
  if (fault != kFollowEnvironment) return fault;
  const char* text = std::getenv("QEL_FILE_WATCH_FAULT");
  return text == nullptr ? kNoFault : FaultOf(text);
}

// Once per process while the watches are missing: the line an operator looks for.
std::atomic<bool>& PollingLogged() {
  static std::atomic<bool> logged{false};
  return logged;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "/a/b.qel" gives "/a", "/b.qel" gives "/" and a bare "b.qel" gives ".".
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

// A weak pointer, so this entry does not keep the watcher and its thread alive.
std::weak_ptr<TFileWatcher>& Shared() {
  static std::weak_ptr<TFileWatcher> watcher;
  return watcher;
}

}  // namespace

int OpenWatchQueue() {
  if (CurrentFault() == kQueueFault) {
    errno = EMFILE;
    return -1;
  }
  return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

int AddFolderWatch(int queue, const std::string& folder, uint32_t events) {
  if (CurrentFault() == kWatchFault) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(queue, folder.c_str(), events);
}

void SetFileWatchFault(const std::string& fault) {
  FaultOverride().store(FaultOf(fault));
}

// The lock covers both the look and the making, so two callers at the same time cannot end up with
// two shared watchers.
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
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without the wake-up the thread could not be told to stop, so this failure is raised, unlike a
  // missing queue.
  if (wake_ < 0) RaiseLastOSError();
  // Without a queue the thread polls and makes one later (see Execute).
  inotify_ = OpenWatchQueue();
  // Started last, because Execute uses both descriptors from its first pass.
  thread_ = std::thread([this] { Execute(); });
}

// The flag is set before the wake-up so the woken thread sees it, and the descriptors are closed
// after the join because the thread polls them until it ends.
TFileWatcher::~TFileWatcher() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
  if (inotify_ >= 0) ::close(inotify_);
}

void TFileWatcher::Wake() {
  const uint64_t one = 1;
  // A write refused because the counter is full does no harm: the descriptor is readable already.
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
  // Set after the item is in the map and before the wake-up, so the pass that sees the flag also
  // finds the item.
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

bool TFileWatcher::Rebuild(std::map<int, std::string>& watches, std::string& failure) {
  // Makes up for a queue that could not be made in the constructor or on an earlier try.
  if (inotify_ < 0) inotify_ = OpenWatchQueue();
  if (inotify_ < 0) {
    failure = std::strerror(errno);
    return false;
  }
  for (const auto& [wd, folder] : watches) ::inotify_rm_watch(inotify_, wd);
  watches.clear();
  // The set leaves one watch per folder however many items lie in it, and lets lock_ go before the
  // watch calls.
  std::set<std::string> folders;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, item] : items_) folders.insert(item.folder);
  }
  bool complete = true;
  for (const std::string& folder : folders) {
    const int wd = AddFolderWatch(inotify_, folder, kFolderEvents | IN_ONLYDIR);
    if (wd >= 0) {
      watches[wd] = folder;
    } else if (errno != ENOENT && errno != ENOTDIR) {  // a folder that is gone cannot change
      failure = std::strerror(errno);
      complete = false;
    }
  }
  return complete;
}

void TFileWatcher::NotePolling(bool polling, const std::string& failure) {
  polling_ = polling;
  // The exchange makes the process log once for each switch between polling and watching, not at
  // every retry.
  if (polling && !PollingLogged().exchange(true)) {
    WriteLog(0, "FILE_WATCH_POLLING library files are compared every " +
                    std::to_string(kPollMs) + " ms: no watch could be made (" + failure + ")");
  } else if (!polling && PollingLogged().exchange(false)) {
    WriteLog(0, "FILE_WATCH_RESTORED library files are watched again");
  }
}

// An empty folder name means every item. Callbacks run with lock_ held, so a callback must not
// call Add, Remove or Count on this watcher.
void TFileWatcher::CheckFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [id, item] : items_) {
    if (!folder.empty() && item.folder != folder) continue;
    const TFileStamp stamp = TFileStamp::Of(item.path);
    if (stamp == item.stamp) continue;
    // Stored before the callback runs, so one change is reported once even if the callback throws.
    item.stamp = stamp;
    if (item.callback) item.callback();
  }
}

// While a folder goes unwatched every item is compared at each poll interval; polling
// items of watched folders as well costs a few stat calls and keeps the loop plain.
void TFileWatcher::Execute() {
  std::map<int, std::string> watches;
  // Aligned because the bytes are read in place as inotify_event records.
  alignas(inotify_event) char events[16384];
  int64_t retry_at = 0;
  while (!stop_) {
    try {
      // The flag is cleared before Rebuild reads the items; an Add that comes during the rebuild
      // sets it again and causes another pass.
      if (rebuild_.exchange(false) || (polling_ && NowMs() >= retry_at)) {
        std::string failure;
        const bool complete = Rebuild(watches, failure);
        NotePolling(!complete, failure);
        if (!complete) retry_at = NowMs() + kRetryWatchMs;
        CheckFolder({});  // what changed before the watches were in place
      }
      pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
      // Sleeps without limit while every watch is in place and at most kPollMs while polling;
      // without a queue only the wake-up is waited for.
      const int ready = ::poll(fds, inotify_ >= 0 ? 2 : 1, polling_ ? kPollMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        RaiseLastOSError();
      }
      if (ready == 0) {
        CheckFolder({});
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        // Reading sets the counter back to zero; otherwise the next poll would return at once.
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      }
      if (inotify_ < 0 || (fds[1].revents & POLLIN) == 0 || stop_) continue;
      std::set<std::string> changed;
      ssize_t n;
      // The queue does not block, so this reads until it is empty, and the set turns many events
      // of one folder into one check.
      while ((n = ::read(inotify_, events, sizeof events)) > 0) {
        for (char* p = events; p < events + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(p);
          if (event->mask & IN_Q_OVERFLOW) changed.insert(std::string());  // every folder
          const auto it = watches.find(event->wd);
          if (it != watches.end()) changed.insert(it->second);
          // Records vary in length: the name that follows the fixed part takes event->len bytes.
          p += sizeof(inotify_event) + event->len;
        }
      }
      for (const std::string& folder : changed) CheckFolder(folder);
    } catch (const std::exception& error) {
      MessageBox(error.what(), "TFileWatcher.Execute error", MB_OK | MB_ICONERROR);
      // Pauses on the wake-up descriptor instead of sleeping, so a stop request ends the pause
      // early.
      pollfd wake = {wake_, POLLIN, 0};
      ::poll(&wake, 1, kPauseAfterErrorMs);
    }
  }
}

}  // namespace qel
