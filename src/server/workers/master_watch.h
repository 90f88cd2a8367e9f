// A worker process dies with its master. The pipe loop notices a closed pipe only between
// packages; a call that runs long (a statement that takes minutes, a hung method) would
// keep the worker, its database attachment and its locks alive long after a master killed
// outright. A thread of the worker looks at its parent every moment and ends the process
// at once when the master is gone (the worker was handed to another parent).
//
// The kernel's parent-death signal does not serve here: it follows the thread that
// started the child, and the master starts its workers on short-lived threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qel {

class TMasterWatch {
 public:
  // How often the parent is looked at.
  static constexpr int32_t kIntervalMs = 200;
  // The exit code of a worker that found its master gone.
  static constexpr int kMasterGoneExit = 4;

  // Watches the process's parent as it is now.
  TMasterWatch();
  ~TMasterWatch();
  TMasterWatch(const TMasterWatch&) = delete;
  TMasterWatch& operator=(const TMasterWatch&) = delete;

 private:
  void Watch();

  const int master_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qel
