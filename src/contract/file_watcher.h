// Watches library files for changes on behalf of the contract repository. One watcher
// serves the whole process: it is made by the first library that registers its file and
// goes away with the last one. Its thread waits on one change notification per folder
// that holds a watched file (inotify) and on a wake-up (an eventfd); when a folder
// changes, every watched file of that folder whose stamp changed gets its callback. The
// callbacks only note that a reload is due: the library reloads on its next use.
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

class TFileWatcher {
 public:
  using Callback = std::function<void()>;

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

 private:
  struct Item {
    std::string path;
    std::string folder;
    Callback callback;
    TFileStamp stamp;
  };

  void Execute();
  void Rebuild(std::map<int, std::string>& watches);
  void CheckFolder(const std::string& folder);
  void Wake();

  mutable std::mutex lock_;  // items_; held while callbacks run, so Remove waits for them
  std::map<int32_t, Item> items_;
  int32_t next_id_ = 1;
  int inotify_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> rebuild_{true};
  std::thread thread_;
};

}  // namespace qel
