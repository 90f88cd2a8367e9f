// The message queue of a thread: what the programs' main threads wait on. Other threads
// post numbered messages to it by thread id, as they would post window messages; timers
// turn into WM_TIMER messages when the queue has nothing else; and the signals a queue
// takes over (SIGTERM and SIGINT in the broker) arrive as messages of its choosing,
// usually WM_QUIT, so that a stop request is handled in order on the owning thread.
//
// There are no windows: Dispatch hands a message to the handler set for its number (the
// window procedure's stand-in), and WM_TIMER to its timer's procedure.
//
// Wake-ups go through an eventfd that posting threads and signal handlers write; the
// owning thread polls it with the time-out of its nearest timer.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

namespace qel::platform {

inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_ENDSESSION = 0x0016;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

struct TMsg {
  uint32_t message = WM_NULL;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  uint32_t time = 0;  // tick count when it was posted (or the timer fired)
};

// The kernel's id of the calling thread.
uint32_t GetCurrentThreadId();

// Posts to the queue of that thread. False when the thread has no queue or its queue is
// full (kMaxQueued messages wait already).
bool PostThreadMessage(uint32_t thread_id, uint32_t message, uintptr_t wparam = 0,
                       intptr_t lparam = 0);

class MessageLoop {
 public:
  using Handler = std::function<void(const TMsg&)>;
  using TimerProc = std::function<void(uintptr_t timer_id)>;

  static constexpr std::size_t kMaxQueued = 10000;

  // Makes the calling thread's queue. Raises std::system_error when the thread has one
  // already or the wake-up descriptor cannot be made.
  MessageLoop();
  // Gives the signals it took back to their previous actions and unregisters the queue.
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  uint32_t ThreadId() const { return thread_id_; }

  // From any thread. False when the queue is full.
  bool Post(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);
  // WM_QUIT with the exit code in wparam.
  void PostQuit(int exit_code);

  // The rest only on the owning thread.

  // The oldest posted message, else a WM_TIMER of a timer that is due. With remove, the
  // message leaves the queue and the timer starts its next period.
  bool Peek(TMsg& msg, bool remove);
  // Waits until Peek would find something, at most timeout_ms (negative: no limit).
  // True when something is there.
  bool Wait(int timeout_ms = -1);
  // Waits for the next message and removes it; false when it is WM_QUIT.
  bool Get(TMsg& msg);
  // WM_TIMER with a timer procedure calls it; any other message calls the handler of its
  // number; a message without either is dropped. Exceptions reach the caller.
  void Dispatch(const TMsg& msg);

  // An empty handler removes the number's handler.
  void SetHandler(uint32_t message, Handler handler);
  // Starts or restarts a timer of this queue; id 0 asks for a new id. Answers the id.
  // The first WM_TIMER comes one period after the call.
  uintptr_t SetTimer(uintptr_t id, uint32_t elapse_ms, TimerProc proc = {});
  bool KillTimer(uintptr_t id);

  // From now on the signal (1..63) posts the message to this queue. The handler only
  // marks the signal and wakes the queue; the message is queued when the owning thread
  // next looks. One queue of the process at a time takes signals; raises
  // std::system_error when another one has them.
  void PostOnSignal(int signal_number, uint32_t message, uintptr_t wparam = 0);

 private:
  struct Timer {
    uint32_t elapse_ms = 0;
    uint64_t due = 0;
    TimerProc proc;
  };
  struct SignalRoute {
    uint32_t message = WM_NULL;
    uintptr_t wparam = 0;
    struct sigaction previous {};
  };

  void Wake();
  void DrainWakeups();
  void TakePendingSignals();
  Timer* DueTimer(uint64_t now, uintptr_t& id);
  int PollTimeout(int timeout_ms) const;
  void ReleaseSignals();

  const uint32_t thread_id_;
  int wake_fd_ = -1;

  std::mutex lock_;  // guards queue_
  std::deque<TMsg> queue_;

  std::unordered_map<uint32_t, Handler> handlers_;
  std::map<uintptr_t, Timer> timers_;
  uintptr_t next_timer_id_ = 1;
  std::map<int, SignalRoute> signals_;
};

}  // namespace qel::platform
