#include "stream/stream_counter.h"

namespace qel {

namespace {
// Constant-initialized, so they are valid before any start-up code and after shutdown.
constinit TStreamCounter used_buffers{"QELSTREAM.USEDBUFFERS"};
constinit TStreamCounter total_buffers{"QELSTREAM.TOTALBUFFERS"};
}  // namespace

TStreamCounter& UsedBuffersCounter() {
  return used_buffers;
}
TStreamCounter& TotalBuffersCounter() {
  return total_buffers;
}

}  // namespace qel
