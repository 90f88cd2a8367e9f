/*
 * Forwards reads, writes, timeouts and reconnects to the bound connection functions over one
 * handle, which the constructor obtains and Disconnect or the destructor releases. Handle 0 stands
 * for no connection, and the forwarding methods test for it first, so after Disconnect they do
 * nothing or answer 0. The lock methods are empty, and TryLock succeeds at once.
 */
#include "wire/client_conn.h"

#include <algorithm>
#include <limits>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/exception.h"

namespace qel {
TClientConn::TClientConn(const std::string& address, bool exclusive)
    : functions_(BindConnFunctions()) {
  handle_ = functions_.UseConn(address.c_str(), exclusive ? 1 : 0);
  if (handle_ == 0) {
    static const std::string& prefix = LastingAnsi("Não foi possível contectar a ");
    throw Exception(prefix + address);
  }
}

TClientConn::~TClientConn() {
  if (handle_ != 0) functions_.ReleaseConn(handle_);
}

int64_t TClientConn::Read(void* buffer, int64_t count) {
  return handle_ == 0 ? 0 : functions_.ReadConn(handle_, buffer, ClampConnCount(count));
}

int64_t TClientConn::Write(const void* buffer, int64_t count) {
  return handle_ == 0
             ? 0
             : functions_.WriteConn(handle_, buffer, ClampConnCount(std::max<int64_t>(count, 0)));
}

void TClientConn::Reconnect(int32_t milliseconds) {
  if (handle_ != 0) functions_.ConnReconnect(handle_, milliseconds);
}

int32_t TClientConn::SetTimeout(int32_t milliseconds) {
  return handle_ == 0 ? 0 : functions_.SetConnTimeout(handle_, milliseconds);
}

void TClientConn::Lock() {}

void TClientConn::Unlock() {}

bool TClientConn::TryLock() {
  return true;
}

void TClientConn::Disconnect() {
  if (handle_ != 0) functions_.ReleaseConn(handle_);
  // Zeroing the handle keeps a second Disconnect, or the destructor, from releasing it again.
  handle_ = 0;
}

}  // namespace qel
