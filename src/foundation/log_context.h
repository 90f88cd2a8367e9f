// What the trace logs need to know of the request that the calling thread is running.
// The server's input object implements it and makes itself current through the context
// bridge; the logs read it to let a request raise its own trace level and to send lines
// to a per-method or per-user log.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

class LogContext {
 public:
  // The request's number, 0 when it has none.
  virtual int32_t GetRequestId() = 0;
  // Lines up to this level are written for the request whatever the global level.
  virtual int32_t GetTraceLevel() = 0;
  // 1: lines without a log name go to the method's log; 2: to the user's log.
  virtual int32_t GetTraceType() = 0;
  virtual std::string GetFullMethodName() = 0;
  virtual std::string GetUserName() = 0;

 protected:
  ~LogContext() = default;
};

}  // namespace qel
