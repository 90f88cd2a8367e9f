// A child process: the one way the system starts other programs (worker copies of the
// broker, the restarted broker, the node.js bridge, update and maintenance tools).
// The child gets its arguments as a vector (no shell ever parses them), standard input
// and output on pipes when asked, and only its three standard descriptors (and a fourth
// when one is handed on).
// Stopping asks the child to quit with SIGTERM and, after the grace period, kills it
// with SIGKILL when forced. By default freeing the object stops the child that way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(ProcessException, Exception);

class TProcess {
 public:
  enum class WaitResult : uint32_t { kObject0 = 0, kTimeout = 258, kFailed = 0xFFFFFFFF };
  // ExitCode while the child runs.
  static constexpr uint32_t kStillActive = 259;
  static constexpr int kDefaultStopWait = 20000;

  // A bare instance: set it up, then Start.
  TProcess() = default;
  // Starts the program at once in the directory (the current one when empty), hidden,
  // with output_handle (-1: none) as its standard output. Empty arguments are left out.
  TProcess(const std::string& program, const std::string& directory, int output_handle,
           bool idle_priority, const std::vector<std::string>& arguments);
  // Starts the program at once in the current directory; the argument text shows each
  // argument in double quotes. A detached child runs in a session of its own.
  static std::unique_ptr<TProcess> CreateQuoted(const std::string& program, bool detached,
                                                bool idle_priority,
                                                const std::vector<std::string>& arguments);
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;
  // Stops the child when StopOnFree (forced, after StopWait); never raises.
  ~TProcess();

  // The program is looked up on PATH when it holds no "/". Raises EOSError when the
  // child cannot be started, ProcessException when a child of this object still runs.
  void Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::string& directory, bool hidden, bool idle_priority);

  bool IsRunning();
  // kStillActive while running; the exit status once ended; 128 + signal number when a
  // signal ended it; 1 after a forced stop; 0 before any start.
  uint32_t ExitCode();
  // Negative milliseconds wait without limit. kFailed when nothing was started.
  WaitResult WaitFor(int milliseconds);
  // SIGTERM, then waits up to milliseconds. A child still running then is killed when
  // force is set, else ProcessException "Process is not responding" is raised.
  void Stop(int milliseconds, bool force);
  // Resident bytes of the child; 0 when it does not run or cannot be read.
  uint64_t GetWorkingSetSize();

  // Pipes for standard input and output; set before Start.
  bool UsePipes() const { return use_pipes_; }
  void SetUsePipes(bool use_pipes) { use_pipes_ = use_pipes; }
  // Without pipes: the descriptor that becomes the child's standard output (-1: none).
  void SetOutputHandle(int handle) { output_handle_ = handle; }
  // A descriptor of the parent's that the next Start passes on as the child's descriptor 3
  // (-1: none), so that what it holds (a lock) lasts as long as the child.
  void SetInheritedDescriptor(int handle) { inherited_handle_ = handle; }
  bool Detached() const { return detached_; }
  void SetDetached(bool detached) { detached_ = detached; }
  int StopWait() const { return stop_wait_; }
  void SetStopWait(int milliseconds) { stop_wait_ = milliseconds; }
  bool StopOnFree() const { return stop_on_free_; }
  void SetStopOnFree(bool stop_on_free) { stop_on_free_ = stop_on_free; }

  const std::string& Program() const { return program_; }
  // The arguments as one text for logs: a blank, then each argument and a blank.
  const std::string& Arguments() const { return arguments_; }
  bool IdlePriority() const { return idle_priority_; }
  bool Hidden() const { return hidden_; }
  pid_t ProcessId() const { return pid_; }
  // A descriptor that turns readable once the child has ended (-1 when the system gives
  // none): for waiting on it beside other events. It lives as long as this object's child.
  int EndHandle() const { return pidfd_; }

  // The parent's pipe ends (-1 without pipes).
  int InputWriter() const { return input_writer_; }
  int OutputReader() const { return output_reader_; }
  // Writes all of data to the child's standard input; EOSError when the child closed it.
  void WriteInput(std::string_view data);
  // Reads what the child wrote; 0 at the end of its output.
  std::size_t ReadOutput(void* buffer, std::size_t count);
  // Ends the child's standard input.
  void CloseInput();

 private:
  void Launch(const std::string& program, const std::vector<std::string>& arguments,
              std::string argument_text, const std::string& directory);
  bool TryReap();
  void Signal(int signal_number);
  void Release();

  int stop_wait_ = kDefaultStopWait;
  bool stop_on_free_ = true;
  std::string program_;
  std::string arguments_;
  bool idle_priority_ = false;
  bool hidden_ = false;
  bool use_pipes_ = false;
  bool detached_ = false;
  int output_handle_ = -1;
  int inherited_handle_ = -1;
  int input_writer_ = -1;
  int output_reader_ = -1;

  // Guards the reaping state below: another thread may reap the child (IsRunning) while
  // its owner uses it.
  std::mutex state_mutex_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  bool forced_ = false;
  uint32_t exit_code_ = 0;
};

}  // namespace qel
