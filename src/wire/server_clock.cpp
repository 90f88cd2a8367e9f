#include "wire/server_clock.h"

#include <utility>

namespace qel {

TServerClock::TServerClock(TClock server_now, TClock local_now)
    : server_now_(std::move(server_now)), local_now_(std::move(local_now)) {}

TDateTime TServerClock::Now() {
  {
    const std::lock_guard lock(mutex_);
    if (offset_) return local_now_() + *offset_;
  }
  // The server's answer stands for the middle of the time the question took.
  const TDateTime before = local_now_();
  const TDateTime server = server_now_();
  const TDateTime after = local_now_();
  const TDateTime offset = server - (before + (after - before) / 2);
  {
    const std::lock_guard lock(mutex_);
    if (!offset_) offset_ = offset;
  }
  return server + (after - before) / 2;
}

void TServerClock::Reset() {
  const std::lock_guard lock(mutex_);
  offset_.reset();
}

}  // namespace qel
