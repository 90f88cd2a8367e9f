/*
 * Supplies defaults for transports: seeking, sizing, tracing and flushing do nothing, and TryLock
 * waits in Lock before answering true.
 */
#include "wire/custom_conn.h"

namespace qel {

int64_t TCustomConn::Seek(int64_t /*offset*/, SeekOrigin /*origin*/) {
  return 0;
}

void TCustomConn::SetSize(int64_t /*size*/) {}

void TCustomConn::Trace(std::string_view /*text*/) {}

bool TCustomConn::TryLock() {
  Lock();
  return true;
}

void TCustomConn::Flush() {}

}  // namespace qel
