// A request context with fixed answers, for tests of the code that reads the current one.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/log_context.h"

namespace qel::testing {

class FakeLogContext : public LogContext {
 public:
  int32_t request_id = 0;
  int32_t trace_level = 0;
  int32_t trace_type = 0;
  std::string method = "lib.intf.method";
  std::string user = "user";

  int32_t GetRequestId() override { return request_id; }
  int32_t GetTraceLevel() override { return trace_level; }
  int32_t GetTraceType() override { return trace_type; }
  std::string GetFullMethodName() override { return method; }
  std::string GetUserName() override { return user; }
};

}  // namespace qel::testing
