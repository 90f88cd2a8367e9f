/*
 * Runs JavaScript methods on node children borrowed from one process-wide pool: a call goes out as
 * one line, and the child's messages are answered until one of them ends the call.
 * RunJavaScriptMethod takes an invoker and gives it back on success or failure; the invoker starts
 * its child at its first call and keeps it for later ones. A failed read or write goes through
 * Fail, which drops the child, so the next call on that invoker begins with a new process and an
 * empty buffer.
 */
#include "server/node_invoker.h"

#include <poll.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/keyed_cache.h"
#include "foundation/log_files.h"
#include "foundation/os_error.h"
#include "foundation/server_settings.h"
#include "platform/program.h"

namespace qel {
namespace {

constexpr char kBridgeFailed[] = "Error running node bridge";
// How long a starting child may take to say it is ready.
constexpr int kStartLimitMs = 30000;
// How often a waiting read looks at the call's cancel.
constexpr int kCancelPollMs = 200;

// Making an invoker starts no process, so the capacity bounds the children without starting them
// ahead of need.
class TNodePool final : public TCache<TNodeInvoker> {
 public:
  explicit TNodePool(std::string debugger) : debugger_(std::move(debugger)) {}

 protected:
  std::unique_ptr<TNodeInvoker> NewObject() override {
    return std::make_unique<TNodeInvoker>(debugger_, platform::ProgramFolder());
  }

 private:
  std::string debugger_;
};

std::mutex pool_lock;
TNodePool* pool = nullptr;  // made once, kept for the life of the process

// The call that makes the pool settles its debugger argument and capacity; later arguments are
// ignored. StartJavaScriptBridge must therefore run before the first method for its argument to
// count, since RunJavaScriptMethod passes an empty one. The reference stays good outside the lock
// because the pool is never replaced.
TNodePool& Pool(const std::string& debugger) {
  std::lock_guard guard(pool_lock);
  if (pool == nullptr) {
    pool = new TNodePool(debugger);
    int32_t capacity = TqelServerCfg::JavaScriptProcesses();
    // hardware_concurrency may answer 0 when the count is unknown: that and a single core both
    // give 2, while 8 cores give 8.
    if (capacity <= 0) capacity = static_cast<int32_t>(std::max(2u, std::thread::hardware_concurrency()));
    // One child under a debugger, so that the one attached sees every call.
    pool->SetCapacity(debugger.empty() ? capacity : 1);
  }
  return *pool;
}

}  // namespace

TNodeInvoker::TNodeInvoker(std::string debugger_argument, std::string folder)
    : debugger_(std::move(debugger_argument)), folder_(std::move(folder)) {}

TNodeInvoker::~TNodeInvoker() {
  if (child_) {
    // Its input closes with it: the entry script ends at the end of its input.
    child_->SetStopWait(2000);
  }
}

pid_t TNodeInvoker::ChildId() const { return child_ ? child_->ProcessId() : -1; }

// Errors from Stop are swallowed so that the caller gets the message given here. The child goes
// even when it still runs, because lines it had yet to send for this call would be read as answers
// to the next one.
void TNodeInvoker::Fail(const std::string& message) {
  if (child_) {
    try {
      child_->Stop(0, true);
    } catch (...) {
    }
    child_.reset();
  }
  buffer_.clear();
  throw Exception(message);
}

void TNodeInvoker::EnsureStarted() {
  if (child_ && child_->IsRunning()) return;
  child_.reset();
  buffer_.clear();
  std::vector<std::string> arguments;
  // node reads its own options only ahead of the script; placed after it, they would reach the
  // script as arguments.
  if (!debugger_.empty()) {
    arguments.push_back(debugger_);
    arguments.push_back("--nolazy");
  }
  arguments.push_back(folder_ + kNodeEntryScript);
  // Held in a local until Start succeeds, so a failed start leaves child_ null and the next call
  // tries again.
  auto child = std::make_unique<TProcess>();
  child->SetUsePipes(true);
  child->SetStopWait(2000);
  try {
    child->Start("node", arguments, folder_, true, false);
  } catch (const std::exception& e) {
    WriteLog(0, std::string("NODE_BRIDGE_START_FAILED ") + e.what(), "FAULTS");
    throw Exception(kBridgeFailed);
  }
  child_ = std::move(child);
  if (!child_->IsRunning()) Fail(kBridgeFailed);
  // The entry script's first line says it is ready; what it says does not matter.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  while (buffer_.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) Fail(kBridgeFailed);
    pollfd ready{child_->OutputReader(), POLLIN, 0};
    // The short wait brings a silent child back to the deadline check every 200 ms; an interrupted
    // poll also just goes round again.
    if (::poll(&ready, 1, kCancelPollMs) <= 0) continue;
    char block[4096];
    const std::size_t got = child_->ReadOutput(block, sizeof block);
    if (got == 0) Fail(kBridgeFailed);
    buffer_.append(block, got);
  }
  // Drops only the ready line: bytes that came in the same read after its LF stay for ReadLine.
  buffer_.erase(0, buffer_.find('\n') + 1);
  WriteLog(1, "NODE_BRIDGE_STARTED PID=" + std::to_string(child_->ProcessId()));
}

std::string TNodeInvoker::ReadLine(IqelInput* input) {
  static const std::string cancelled = Ansi("A requisição foi cancelada");
  // Where the next search begins, so that a long line is not scanned again after each read. With
  // "abc" buffered it becomes 3; once "d\ne" arrives the LF is found at 4, "abcd" is returned and
  // "e" stays for the next call.
  std::size_t searched = 0;
  for (;;) {
    const std::size_t end = buffer_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    searched = buffer_.size();
    // Reached only while no whole line is buffered, so the buffer can pass the limit by one read,
    // at most 65535 bytes, before the call fails.
    if (buffer_.size() > kMaxLineBytes)
      Fail("A line from the node bridge is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    pollfd ready{child_->OutputReader(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, kCancelPollMs);
    if (polled <= 0) {
      if (input != nullptr && !input->CanContinue()) Fail(cancelled);
      continue;
    }
    char block[65535];
    const std::size_t got = child_->ReadOutput(block, sizeof block);
    if (got == 0) Fail(kBridgeFailed);  // node ended in the middle of the call
    buffer_.append(block, got);
  }
}

void TNodeInvoker::WriteLine(const std::string& line) {
  try {
    child_->WriteInput(line + "\n");
  } catch (const std::exception&) {
    Fail(kBridgeFailed);
  }
}

void TNodeInvoker::InvokeModule(const std::string& full_name, IqelInput* input, IqelOutput*,
                                IqelDataPool*) {
  EnsureStarted();
  WriteLine(InvokeLine(full_name, input));
  for (;;) {
    const std::string line = ReadLine(input);
    std::string reply;
    const bool go_on = HandleMessage(line, reply);
    // The reply goes out before go_on is looked at, so a message that ends the call can still be
    // answered.
    if (!reply.empty()) WriteLine(reply);
    if (!go_on) return;
  }
}

void RunJavaScriptMethod(const std::string& full_name, IqelInput* input, IqelOutput* output,
                         IqelDataPool* data_pool) {
  TNodePool& nodes = Pool({});
  TCacheBucket<TNodeInvoker>* bucket = nodes.Acquire();
  try {
    bucket->object->Invoke(full_name, input, output, data_pool);
  } catch (...) {
    nodes.Release(bucket);
    throw;
  }
  nodes.Release(bucket);
}

void StartJavaScriptBridge(const std::string& debugger_argument) { Pool(debugger_argument); }

}  // namespace qel
