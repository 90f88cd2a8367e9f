// A request while it runs, as the server lists it: the task list, the cancel of tasks and
// the count of running calls of a method read it. The server command of the request
// pipeline registers itself with the server for as long as it runs.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// What the task list shows of a command beyond the fields every command answers.
struct TRunningCommandDetails {
  std::string user_name;
  std::string user_group;
  std::string session_key;
  std::string current_command;
  bool cancelled = false;
  uint8_t state = 0;
  int32_t worker_pid = -1;  // the worker process that runs it, -1 when it runs here
  int64_t output_size = 0;
};

class TRunningCommand {
 public:
  virtual int32_t RequestId() const = 0;
  virtual std::string ClientAddress() const = 0;
  // Tick count at which the command began.
  virtual uint32_t StartTick() const = 0;
  // The request's description tag.
  virtual std::string Description() const = 0;
  virtual std::string MethodName() const = 0;
  virtual bool IsSystemMethod() const = 0;
  // Asks the command to stop; it ends with an error reply.
  virtual void Cancel() = 0;
  // A copy taken under the command's own lock.
  virtual TRunningCommandDetails Details() const { return {}; }

 protected:
  ~TRunningCommand() = default;
};

}  // namespace qel
