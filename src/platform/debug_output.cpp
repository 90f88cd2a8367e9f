/*
 * Passes diagnostic texts to one process-wide sink, which a mutex guards while it is read or
 * exchanged.
 */
#include "platform/debug_output.h"

#include <mutex>
#include <utility>

namespace qel::platform {

namespace {

std::mutex& SinkLock() {
  static std::mutex lock;
  return lock;
}

DebugSink& Sink() {
  static DebugSink sink;
  return sink;
}

}  // namespace

void OutputDebugText(std::string_view text) {
  DebugSink sink;
  {
    const std::lock_guard<std::mutex> guard(SinkLock());
    sink = Sink();
  }
  // The copy is called after the lock is released, so a sink may itself call SetDebugSink or
  // OutputDebugText without deadlock.
  if (sink) sink(std::string(text));
}

DebugSink SetDebugSink(DebugSink sink) {
  const std::lock_guard<std::mutex> guard(SinkLock());
  return std::exchange(Sink(), std::move(sink));
}

}  // namespace qel::platform
