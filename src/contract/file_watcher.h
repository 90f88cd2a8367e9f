// Watches library files for changes on behalf of the contract repository. One watcher
// serves the whole process: it is made by the first library that registers its file and
// goes away with the last one. Its thread waits on one change notification per folder
// that holds a watched file (inotify) and on a wake-up (an eventfd); when a folder
// changes, every watched file of that folder whose stamp changed gets its callback. The
// callbacks only note that a reload is due: the library reloads on its next use.
//
// A watch that cannot be made (the user's inotify instances or watches are used up, and
// every process of the user shares them) costs only the speed of the notice: the thread
// then compares the stamps of the files it could not watch every kPollMs, says once in
// the log that it watches by polling, and tries the watch again every kRetryWatchMs.
//
// The thread is stopped by a flag and the wake-up, then joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "contract/file_stamp.h"

namespace qel {

// The kernel's change notifications, through which every folder watch of the process
// goes (the library watcher's and the universe documents'). A test makes them fail as a
// user out of inotify instances or watches sees them: the environment variable
// QEL_FILE_WATCH_FAULT, or SetFileWatchFault, says "queue" (no queue can be made: EMFILE)
// or "watch" (no folder can be watched: ENOSPC).
// A new notification queue, or -1 with errno set.
int OpenWatchQueue();
// A watch of the folder in the queue, or -1 with errno set.
int AddFolderWatch(int queue, const std::string& folder, uint32_t events);
// Replaces the environment's fault ("", "queue" or "watch") for the rest of the process.
void SetFileWatchFault(const std::string& fault);

class TFileWatcher {
 public:
  using Callback = std::function<void()>;

  // How often files whose folder could not be watched are compared with their stamps.
  static constexpr int kPollMs = 1000;
  // How often a watch that could not be made is tried again.
  static constexpr int kRetryWatchMs = 30000;

  // The process's watcher, made when nobody holds one.
  static std::shared_ptr<TFileWatcher> Acquire();

  TFileWatcher();
  ~TFileWatcher();
  TFileWatcher(const TFileWatcher&) = delete;
  TFileWatcher& operator=(const TFileWatcher&) = delete;

  // Watches the file from the stamp it had when the caller read it (its present stamp
  // when none is given); answers the item's id. A change between that reading and the
  // moment the watch is in place is reported as well.
  int32_t Add(const std::string& path, Callback callback);
  int32_t Add(const std::string& path, Callback callback, const TFileStamp& known);
  // Stops watching; when it returns the item's callback is not running and never runs again.
  void Remove(int32_t id);

  // Number of watched items.
  std::size_t Count() const;
  // True while some watched folder goes without a watch and is polled.
  bool Polling() const { return polling_; }

 private:
  struct Item {
    std::string path;
    std::string folder;
    Callback callback;
    TFileStamp stamp;
  };

  void Execute();
  // Watches every folder of the items anew; false when some folder that exists could not
  // be watched (errno's text in `failure`).
  bool Rebuild(std::map<int, std::string>& watches, std::string& failure);
  void NotePolling(bool polling, const std::string& failure);
  void CheckFolder(const std::string& folder);
  void Wake();

  mutable std::mutex lock_;  // items_; held while callbacks run, so Remove waits for them
  std::map<int32_t, Item> items_;
  int32_t next_id_ = 1;
  int inotify_ = -1;  // -1 while no queue could be made; the thread's own after start
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> rebuild_{true};
  std::atomic<bool> polling_{false};
  std::thread thread_;
};

}  // namespace qel
