// The JavaScript bridge's transport: one node child per TNodeInvoker, started with the
// entry script "castelwyne.server.entry-node.js" from the program's folder (as an argument
// vector, never through a shell), spoken to one line at a time over its standard input
// and output. node keeps running between calls; one that ended is started again by the
// next call.
//
// A child serves one call at a time: the process keeps a bounded pool of invokers
// (javascript_processes, one per core by default), so concurrent calls never share a
// line stream; a call waits at most 60 s for a free one. A call made from inside a
// JavaScript method's call waits for neither (what it would wait for may be its
// caller's): without a free invoker it gets one of its own, without a free place a child
// beyond the bound, each ending with the call. The same setting bounds the node
// children of all the broker's processes together: each child holds one of that many
// places, shared through the runtime folder, for its life, and a child idle for
// kNodeIdleExitMs ends by itself. A child that ends in the middle of a call fails that
// call with "Error running node bridge"; a cancelled call, a call past its time limit
// (javascript_call_limit), or a line longer than kMaxLineBytes, ends the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "foundation/process.h"
#include "server/methods/js_invoker.h"

namespace qel {

inline constexpr char kNodeEntryScript[] = "castelwyne.server.entry-node.js";
// The entry script ends a child idle this long (its kIdleExitMs).
inline constexpr int kNodeIdleExitMs = 20000;

class TNodeInvoker final : public TJsInvoker {
 public:
  // A line from node longer than this ends the child.
  static constexpr std::size_t kMaxLineBytes = 64u << 20;

  // The debugger argument ("--inspect=<value>", or empty) and the folder of the entry
  // script, ending in "/".
  TNodeInvoker(std::string debugger_argument, std::string folder);
  ~TNodeInvoker() override;

  // The running child's process id, or -1.
  pid_t ChildId() const;

 protected:
  void InvokeModule(const std::string& full_name, IqelInput* input, IqelOutput* output,
                    IqelDataPool* data_pool) override;

 private:
  void EnsureStarted(IqelInput* input);
  // Lines of the running call until its end.
  void Exchange(IqelInput* input);
  // The next line without its LF; watches the call's cancel while it waits.
  std::string ReadLine(IqelInput* input);
  void WriteLine(const std::string& line);
  // Notes whether the child, found ended, had ended by itself before the call reached it.
  void NoteEnded();
  // Forgets the child (its object stops it when it still runs).
  void DropChild();
  // Ends the child of a call that ran beyond the places, once the call is over.
  void EndUnplacedChild();
  // Ends and forgets the child, then raises the message.
  [[noreturn]] void Fail(const std::string& message);

  std::string debugger_;
  std::string folder_;
  std::unique_ptr<TProcess> child_;
  std::string buffer_;
  std::chrono::steady_clock::time_point last_used_{};
  std::chrono::steady_clock::time_point deadline_{};
  int32_t limit_s_ = 0;
  int slot_ = -1;            // the new child's place, until it is ready
  bool placed_ = false;      // the child holds a place (a nested call's may run beyond them)
  int32_t lines_read_ = 0;   // of the running call
  bool left_idle_ = false;   // the last failure: the child had ended by itself, unused
};

// Runs a JavaScript method on a free invoker of the process's pool.
void RunJavaScriptMethod(const std::string& full_name, IqelInput* input, IqelOutput* output,
                         IqelDataPool* data_pool);
// Makes the process's pool at once, with the debugger argument (one child then).
void StartJavaScriptBridge(const std::string& debugger_argument);

}  // namespace qel
