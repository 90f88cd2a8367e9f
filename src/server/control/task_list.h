// A snapshot of the requests the server runs now, for the task list that operators and
// the guard read ("qelsystem.tasks.list"): each running command with who runs it, for how
// long, and the processor and memory use of the process that runs it (its worker, or this
// process for a call that runs here).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

class TqelServer;

struct TqelTaskItem {
  int32_t request_id = 0;
  std::string client_description;
  std::string request_description;
  std::string user_name;
  std::string user_group;
  std::string session_key;
  std::string current_command;
  int32_t elapsed_ms = 0;
  bool system_command = false;
  bool cancelled = false;
  bool shared = true;       // runs in this process (no worker)
  int64_t memory_use = 0;   // resident bytes of the process that runs it
  int64_t processor_use = 0;  // its share of the machine's processor time, in percent
  uint8_t state = 0;
  int32_t worker = -1;      // the worker's process id, -1 for none
  int32_t output_size = 0;
};

class TqelTaskList {
 public:
  explicit TqelTaskList(TqelServer& server) : server_(server) {}

  // Copies the running commands (under the server's list lock), then, outside it, the
  // statistics of the processes that run them.
  void Refresh();
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // A copy; raises outside 0 .. Count() - 1.
  TqelTaskItem Item(int32_t index) const;

  // The processor share (percent of the machine since the previous call, for any caller)
  // and resident bytes of this process.
  static void OwnProcessUse(int64_t& processor_use, int64_t& memory_use);

 private:
  TqelServer& server_;
  std::vector<TqelTaskItem> items_;
};

}  // namespace qel
