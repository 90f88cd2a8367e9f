// The guard's broker method calls, made without holding up its main thread: a call is
// queued, one thread of the caller runs the calls in turn over the binary port (through
// the guard's own connection functions), and each answer comes back to the main thread,
// which delivers it to the call's completion when its loop asks. With a login the caller
// logs in before its first call; a call that fails while logged in is made once more
// after a new login at once (a restarted broker knows no old ticket), and a new broker
// (NewBroker) is logged in to before the next call. A refused login is tried again only
// after a growing delay (login_backoff.h) and logged once; the ticket travels with every
// call of its thread. The login file is looked at before every call: a login changed
// there is logged in with at the next call, the delay of the old one's refusals dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/variant.h"
#include "guard/guard_login.h"
#include "guard/login_backoff.h"

namespace qel {

class TqelRecordset;

class TGuardCaller {
 public:
  // The answer's error flag and message tell a failed call.
  using TCompletion = std::function<void(TqelRecordset& answer)>;
  struct TCall {
    std::string method;
    std::string address;  // "host:port"
    std::vector<std::pair<std::string, Variant>> parameters;
    TCompletion completion;  // may be empty
  };
  static constexpr std::size_t kMaxQueued = 64;

  // `login_path` names the login file (guard_login.h); `wake` is called on the caller's
  // thread when an answer waits for delivery.
  TGuardCaller(std::string login_path, std::function<void()> wake);
  // Drops the calls not yet made and waits for the one running.
  ~TGuardCaller();
  TGuardCaller(const TGuardCaller&) = delete;
  TGuardCaller& operator=(const TGuardCaller&) = delete;

  // False when the queue is full (the call is not made).
  bool CallAsync(TCall call);
  // On the main thread: runs the completions of the answers that came.
  void DeliverAnswers();
  // The broker was started anew: its first call logs in first, without waiting out the
  // delay of refusals by the broker before.
  void NewBroker() { new_broker_.store(true); }

 private:
  struct TAnswer {
    TCompletion completion;
    std::unique_ptr<TqelRecordset> answer;
  };

  void Execute();
  std::unique_ptr<TqelRecordset> Run(const TCall& call);
  // Empty when logged in (or no login is to be made), else the failure.
  std::string LogIn(const std::string& address);

  // Takes a changed login file in; the caller's thread only.
  void RefreshLogin();

  TGuardLoginFile login_file_;  // the caller's thread only
  std::function<void()> wake_;
  std::string workstation_;
  bool logged_in_ = false;   // the caller's thread only
  TLoginBackoff backoff_;    // the caller's thread only
  std::atomic<bool> new_broker_{false};

  std::mutex lock_;
  std::condition_variable work_;
  std::deque<TCall> calls_;
  std::deque<TAnswer> answers_;
  bool terminated_ = false;
  std::thread thread_;
};

}  // namespace qel
