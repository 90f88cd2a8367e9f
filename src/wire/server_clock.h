// The server's clock as seen from a client process: asking the server for its time is a
// network call, so it is asked once and the difference between its clock and the local
// one is kept; every later reading is the local clock moved by that difference, so the
// time goes on running between readings. Threads that read at once may each ask the
// server while the difference is not known yet; none waits on another's network call.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "recordset/date_time.h"

namespace qel {

class TServerClock {
 public:
  using TClock = std::function<TDateTime()>;

  // server_now asks the server (it may take long or fail); local_now reads this machine.
  TServerClock(TClock server_now, TClock local_now);

  // The server's current time. A failing first reading raises and leaves the difference
  // unknown, so that the next reading asks again.
  TDateTime Now();
  // Forgets the difference: the next reading asks the server again.
  void Reset();

 private:
  const TClock server_now_;
  const TClock local_now_;
  std::mutex mutex_;
  std::optional<TDateTime> offset_;  // server minus local, in days
};

}  // namespace qel
