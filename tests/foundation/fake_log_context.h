// A request context with fixed answers, for tests of the code that reads the current one.
// It lives on the test's stack: its count only tells how many references are out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/com.h"
#include "foundation/log_context.h"

namespace qel::testing {

class FakeLogContext : public IUnknown, public LogContext {
 public:
  int32_t request_id = 0;
  int32_t trace_level = 0;
  int32_t trace_type = 0;
  std::string method = "lib.intf.method";
  std::string user = "user";
  std::atomic<int32_t> references{0};

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown) {
      AddRef();
      *object = static_cast<IUnknown*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++references; }
  int32_t Release() override { return --references; }

  int32_t GetRequestId() override { return request_id; }
  int32_t GetTraceLevel() override { return trace_level; }
  int32_t GetTraceType() override { return trace_type; }
  std::string GetFullMethodName() override { return method; }
  std::string GetUserName() override { return user; }
};

}  // namespace qel::testing
