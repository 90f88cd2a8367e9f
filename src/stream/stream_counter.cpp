#include "stream/stream_counter.h"

namespace qel {

namespace {
// Constant-initialized, so they are valid before any start-up code and after shutdown.
constinit TStreamCounter used_buffers{"QELSTREAM.USEDBUFFERS"};
constinit TStreamCounter total_buffers{"QELSTREAM.TOTALBUFFERS"};
}  // namespace

std::size_t TStreamCounter::ThreadShare() {
  static constinit std::atomic<std::size_t> next{0};
  static constinit thread_local std::size_t share = kShares;
  if (share == kShares) share = next.fetch_add(1, std::memory_order_relaxed) % kShares;
  return share;
}

TStreamCounter& UsedBuffersCounter() {
  return used_buffers;
}
TStreamCounter& TotalBuffersCounter() {
  return total_buffers;
}

}  // namespace qel
