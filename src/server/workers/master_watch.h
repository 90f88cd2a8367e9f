// A worker process dies with its master. The pipe loop notices a closed pipe only between
// packages; a call that runs long (a statement that takes minutes, a hung method) would
// keep the worker, its database attachment and its locks alive long after a master killed
// outright. A thread of the worker looks at its parent every moment and ends the process
// at once when the master is gone (the worker was handed to another parent).
//
// The kernel's parent-death signal does not serve here: it follows the thread that
// started the child, and the master starts its workers on short-lived threads. The watch
// sleeps on a descriptor of the master's process, which turns readable when it ends, and
// costs an idle worker nothing; only where the system gives no such descriptor does it
// look at the parent every moment.
//
// The master names itself on the worker's command line, and the watch compares the
// parent with that id from its first look: a worker whose master died while it was
// still starting (a loaded machine takes seconds to load the program) has already been
// handed to another parent, and a watch that took that parent for the master would never
// end it. Such a worker would live on and, once started, connect to the pipe of the same
// number that the next broker of the installation opens.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/cancel_signal.h"

namespace qel {

class TMasterWatch {
 public:
  // How often the parent is looked at when the master's end cannot be waited for.
  static constexpr int32_t kIntervalMs = 200;
  // The exit code of a worker that found its master gone.
  static constexpr int kMasterGoneExit = 4;

  // Watches the master of that process id; with none (0), the process's parent as it is
  // now. A parent other than the master ends the process at the first look.
  explicit TMasterWatch(int master = 0);
  ~TMasterWatch();
  TMasterWatch(const TMasterWatch&) = delete;
  TMasterWatch& operator=(const TMasterWatch&) = delete;

  // Ends the process, as the watch does, when the master ends within `wait_ms`. For the
  // moment the pipe to the master closed: the master closes it to stop the worker, and a
  // master that dies closes it too, a moment before the worker is handed to another
  // parent; without this look the worker would end as if stopped.
  void EndIfMasterEnds(int32_t wait_ms);

 private:
  void Watch();
  // Sleeps until the master's handle or the stop's turns readable; false when they cannot
  // be waited on.
  bool WaitForMasterEnd();
  void EndIfMasterGone() const;

  const int master_;
  // Readable once the master has ended (-1 when it could not be opened).
  int master_handle_ = -1;
  TCancelSignal stop_signal_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qel
