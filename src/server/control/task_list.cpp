/*
 * Builds a snapshot of the running commands and adds to each the processor and memory use of the
 * process that runs it. Refresh first copies the commands, then joins the worker statistics to
 * them by process id. Commands without a worker run in this process, so they share one measurement
 * made by OwnProcessUse. Item reads the copy, which stays as it is until the next Refresh.
 */
#include "server/control/task_list.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <algorithm>
#include <climits>

#include "foundation/exception.h"

#include "platform/program.h"
#include "server/pipeline/running_command.h"
#include "server/server.h"
#include "server/workers/worker_cache.h"

namespace qel {
namespace {

int64_t OwnResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  // The first two fields are the total and the resident size in pages, so 2560 resident pages of
  // 4096 bytes give 10485760. An unreadable file counts as 0.
  if (!(statm >> size_pages >> resident_pages)) return 0;
  return static_cast<int64_t>(resident_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace

void TqelTaskList::OwnProcessUse(int64_t& processor_use, int64_t& memory_use) {
  static std::mutex lock;
  static int64_t last_own = 0;
  static int64_t last_machine = 0;
  std::lock_guard guard(lock);
  const int64_t own = ProcessCpuTicks(::getpid());
  const int64_t machine = MachineCpuTicks();
  const int64_t machine_delta = machine - last_machine;
  // The first call has no earlier reading and gives 0, as does a call before the machine's ticks
  // have moved. Otherwise 50 own ticks out of 400 give 12.5, rounded to 13.
  processor_use = last_machine > 0 && machine_delta > 0
                      ? std::llround(100.0 * static_cast<double>(own - last_own) /
                                     static_cast<double>(machine_delta))
                      : 0;
  last_own = own;
  last_machine = machine;
  memory_use = OwnResidentBytes();
}

void TqelTaskList::Refresh() {
  items_.clear();
  const uint32_t now = platform::GetTickCount();
  server_.ForEachRunningCommand([&](const TRunningCommand& command) {
    const TRunningCommandDetails details = command.Details();
    TqelTaskItem& item = items_.emplace_back();
    item.request_id = command.RequestId();
    item.client_description = command.ClientAddress();
    item.request_description = command.Description();
    item.user_name = details.user_name;
    item.user_group = details.user_group;
    item.session_key = details.session_key;
    item.current_command = details.current_command;
    // Unsigned subtraction stays right when the tick count wraps: a start at 4294967290 and a now
    // of 10 give 16.
    item.elapsed_ms = static_cast<int32_t>(now - command.StartTick());
    item.system_command = command.IsSystemMethod();
    item.cancelled = details.cancelled;
    item.state = details.state;
    item.worker = details.worker_pid;
    item.shared = details.worker_pid <= 0;
    item.output_size = static_cast<int32_t>(std::min<int64_t>(details.output_size, INT32_MAX));
  });
  std::map<pid_t, TWorkerItemStat> by_worker;
  if (TWorkerCache* workers = server_.WorkerCache()) {
    for (const TWorkerItemStat& stat : workers->GetStats())
      if (stat.pid > 0) by_worker[stat.pid] = stat;
  }
  bool any_shared = false;
  for (TqelTaskItem& item : items_) {
    if (item.shared) {
      any_shared = true;
      continue;
    }
    const auto found = by_worker.find(item.worker);
    // A worker that is not in the statistics leaves the item's use at 0.
    if (found == by_worker.end()) continue;
    item.memory_use = found->second.working_set;
    item.processor_use = found->second.cpu_percent;
  }
  // OwnProcessUse moves a baseline that its callers share, so it runs once per refresh, and only
  // when an item needs it.
  if (!any_shared) return;
  int64_t processor = 0, memory = 0;
  OwnProcessUse(processor, memory);
  for (TqelTaskItem& item : items_) {
    if (!item.shared) continue;
    item.memory_use = memory;
    item.processor_use = processor;
  }
}

TqelTaskItem TqelTaskList::Item(int32_t index) const {
  if (index < 0 || index >= Count()) throw Exception("Task list index out of range: " + std::to_string(index));
  return items_[static_cast<size_t>(index)];
}

}  // namespace qel
